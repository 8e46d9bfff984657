"""A deterministic network between two QUIC endpoints, for tests.

Two endpoints (anything with `send()`, `receive(datagram)`, `timer()` and
`fire(now)`, as in quic_support: wirl connections and black-box peers alike)
are joined by one link per direction. A link models a bottleneck: datagrams
queue behind each other and leave at the link's bandwidth, a queue deeper
than its limit drops them, and each then travels for the one-way delay.
On top of that a link can lose datagrams at random (alone or in bursts),
hold some back so they arrive out of order, duplicate them, flip a byte in
them, mark them ECN-CE, or go dark for periods.

Time is virtual: the loop jumps from one event (an arrival or a timer) to
the next, so a minute of simulated transfer costs only the endpoints' CPU.
Every random choice comes from one seeded generator, so a run is exactly
reproducible from its seed.
"""

import heapq
import random

# How far the clock moves past a timer that was fired and asks to fire
# again at the same instant (a stack whose floating-point deadline is a hair
# later than it computes): the next reading of a real clock is later too.
TIMER_SLACK = 1e-6


class Link:
    """One direction of the network."""

    def __init__(self, rng, delay=0.015, bandwidth=10e6, queue=25, loss=0.0, burst=1, reorder=0.0,
                 reorder_delay=0.020, duplicate=0.0, corrupt=0.0, ce=0.0, blackhole=None, drop=None, log=None):
        self.rng = rng
        self.delay = delay
        self.bandwidth = bandwidth  # bits per second; None: no bottleneck
        self.queue = queue
        self.loss = loss
        self.burst = burst
        self.reorder = reorder
        self.reorder_delay = reorder_delay
        self.duplicate = duplicate
        self.corrupt = corrupt
        self.ce = ce
        self.blackhole = blackhole  # (seconds up, seconds down), repeating
        self.drop = drop  # drop(index) -> bool, for scripted losses (index from 1)
        self.log = log  # a list to record ("sent" | "arrived", time, datagram) in, or None
        self.in_flight = []  # heap of (arrival, sequence, datagram, ecn)
        self.departures = []  # departure times of datagrams still in the bottleneck queue
        self.last_departure = 0.0
        self.burst_left = 0
        self.sequence = 0
        self.submitted = 0
        self.stats = {"sent": 0, "bytes": 0, "dropped": 0, "queue_drops": 0, "lost_bytes": 0, "corrupted": 0,
                      "ce_marked": 0, "delivered": 0}

    def down(self, now):
        if self.blackhole is None:
            return False
        up, dark = self.blackhole
        return now % (up + dark) >= up

    def submit(self, now, datagram, ecn=0):
        self.submitted += 1
        self.stats["sent"] += 1
        self.stats["bytes"] += len(datagram)
        if self.log is not None:
            self.log.append(("sent", now, datagram))
        if self._lost(now):
            self.stats["dropped"] += 1
            self.stats["lost_bytes"] += len(datagram)
            return
        departure = now
        if self.bandwidth:
            self.departures = [t for t in self.departures if t > now]
            if len(self.departures) >= self.queue:
                self.stats["queue_drops"] += 1
                self.stats["lost_bytes"] += len(datagram)
                return
            departure = max(now, self.last_departure) + len(datagram) * 8 / self.bandwidth
            self.last_departure = departure
            self.departures.append(departure)
        arrival = departure + self.delay
        if self.reorder and self.rng.random() < self.reorder:
            arrival += self.reorder_delay
        if self.corrupt and self.rng.random() < self.corrupt:
            data = bytearray(datagram)
            data[self.rng.randrange(len(data))] ^= 1 << self.rng.randrange(8)
            datagram = bytes(data)
            self.stats["corrupted"] += 1
        if ecn == 2 and self.ce and self.rng.random() < self.ce:
            ecn = 3
            self.stats["ce_marked"] += 1
        self._schedule(arrival, datagram, ecn)
        if self.duplicate and self.rng.random() < self.duplicate:
            self._schedule(arrival + 0.001, datagram, ecn)

    def _lost(self, now):
        if self.drop is not None and self.drop(self.submitted):
            return True
        if self.down(now):
            return True
        if self.burst_left > 0:
            self.burst_left -= 1
            return True
        if self.loss and self.rng.random() < self.loss:
            self.burst_left = self.rng.randint(1, self.burst) - 1
            return True
        return False

    def _schedule(self, arrival, datagram, ecn):
        self.sequence += 1
        heapq.heappush(self.in_flight, (arrival, self.sequence, datagram, ecn))

    def next_arrival(self):
        return self.in_flight[0][0] if self.in_flight else None

    def arrivals(self, now):
        out = []
        while self.in_flight and self.in_flight[0][0] <= now:
            _, _, datagram, ecn = heapq.heappop(self.in_flight)
            out.append((datagram, ecn))
            if self.log is not None:
                self.log.append(("arrived", now, datagram))
        self.stats["delivered"] += len(out)
        return out


class Network:
    """Two endpoints and the links between them; `ab` carries a's datagrams
    to b. Link settings shared by both directions are keyword arguments;
    `ab` and `ba` dictionaries override them per direction."""

    def __init__(self, a, b, seed=1, ab=None, ba=None, **shared):
        self.rng = random.Random(seed)
        self.a, self.b = a, b
        self.ab = Link(self.rng, **{**shared, **(ab or {})})
        self.ba = Link(self.rng, **{**shared, **(ba or {})})
        self.now = 0.0

    def _set_time(self, now):
        self.now = now
        self.a.now = self.b.now = now

    def _flush(self, source, link):
        marking = getattr(source, "ecn_codepoint", None)
        ecn = marking() if marking is not None else 0
        for datagram in source.send():
            link.submit(self.now, datagram, ecn)

    def _deliver(self, target, arrivals):
        takes_ecn = getattr(target, "receives_ecn", False)
        for datagram, ecn in arrivals:
            if takes_ecn:
                target.receive(datagram, ecn)
            else:
                target.receive(datagram)

    def run(self, until, start=None, limit=600.0, max_steps=2_000_000):
        """Runs until `until()` holds, and returns the virtual time. Fails
        when nothing is left to happen, or past `limit` seconds of virtual
        time since the start.

        `until()` is asked after every delivery and timer, before the
        endpoints send: it may act as the application (issue the next
        request, read what arrived), and what it queues leaves at once."""
        if start is not None:
            self._set_time(start)
        begin = self.now
        fired = set()  # endpoints whose timer fired at the current instant
        for _ in range(max_steps):
            if until():
                return self.now
            self._flush(self.a, self.ab)
            self._flush(self.b, self.ba)
            candidates = [t for t in (self.ab.next_arrival(), self.ba.next_arrival()) if t is not None]
            for endpoint in (self.a, self.b):
                deadline = endpoint.timer()
                if deadline is not None:
                    candidates.append(max(deadline, self.now + TIMER_SLACK) if endpoint in fired else deadline)
            if not candidates:
                raise AssertionError("the network went quiet before the scenario completed")
            now = max(self.now, min(candidates))
            if now - begin > limit:
                raise AssertionError(f"not done after {limit} s of virtual time")
            if now > self.now:
                fired.clear()
            self._set_time(now)
            self._deliver(self.b, self.ab.arrivals(now))
            self._deliver(self.a, self.ba.arrivals(now))
            for endpoint in (self.a, self.b):
                deadline = endpoint.timer()
                if deadline is not None and deadline <= now and endpoint not in fired:
                    endpoint.fire(now)
                    fired.add(endpoint)
        raise AssertionError("too many steps")
