"""An in-memory UDP network of `QuicEndpoint`s for the endpoint tests.

Each endpoint sits at one or more addresses ((host, port) tuples, as asyncio
reports them). Datagrams take `delay` seconds to arrive; the clock is
virtual and jumps to the next arrival or timer when nothing else happens.
`tamper(source, destination, data)` may drop (return None) or rewrite a
datagram on its way, and `inject(data, source, destination)` puts a foreign
datagram on the wire, so tests can add garbage and spoofed traffic.

With `link` (keyword arguments of netsim.Link: delay, bandwidth, queue,
loss, ...) every direction between two addresses is a bottleneck link of
the recovery simulator instead, seeded, so that migration can be shown
under the same conditions as loss recovery; a new address is a new path
with a queue of its own.

A tiny HTTP/3 application runs on both ends: a server that answers every
request with a body named by its path (`/size/N` gives N bytes) and echoes
the length of any upload, and clients that fetch and record what arrived.
"""

from __future__ import annotations

import heapq
import itertools
import random

import wirl
from netsim import Link

AUTHORITY = b"example.test"


def microseconds(seconds):
    return round(seconds * 1e6)


def body_for(path, size):
    seed = path.encode()
    return (seed * (size // max(1, len(seed)) + 1))[:size]


class Network:
    def __init__(self, delay=0.005, link=None, seed=1):
        self.delay = delay
        self.link_options = link
        self.rng = random.Random(seed)
        self.links = {}  # (source, destination) -> Link
        self.rebinding = {}  # id(endpoint) -> the address its next datagram takes
        self.now = 1.0
        self.endpoints = {}  # address -> endpoint
        self.owner = {}  # id(endpoint) -> its current address
        self.queue = []  # (arrival, order, data, source, destination)
        self.order = itertools.count()
        self.tamper = None
        self.delivered = 0
        # Anti-amplification, judged from outside (RFC 9000 §8): a server
        # address `watch`ed sends an address no more than three times what it
        # received from there until that address is validated, which the
        # network takes to be when one of the server's datagrams reached a
        # socket at that address and that socket sent again afterwards.
        self.watched = set()
        self.received_from = {}  # (server, address) -> bytes
        self.sent_to = {}
        self.reached = set()
        self.validated = set()
        self.worst_ratio = 0.0

    def attach(self, endpoint, address):
        self.endpoints[address] = endpoint
        self.owner[id(endpoint)] = address

    def move(self, endpoint, address):
        """The endpoint's socket now shows another address, at once: what
        was sent to the old one is lost from now on."""
        old = self.owner[id(endpoint)]
        del self.endpoints[old]
        self.attach(endpoint, address)

    def rebind(self, endpoint, address):
        """NAT rebinding: the endpoint's next outgoing datagram leaves from
        `address` (the NAT made a new mapping for it), and from then on
        what is sent to the old address is lost."""
        self.rebinding[id(endpoint)] = address

    def inject(self, data, source, destination):
        self._account(source, destination, len(data))
        if self.link_options is not None:
            link = self.links.get((source, destination))
            if link is None:
                link = self.links[(source, destination)] = Link(self.rng, **self.link_options)
            link.submit(self.now, data)
            return
        heapq.heappush(self.queue, (self.now + self.delay, next(self.order), data, source, destination))

    def flush(self, endpoint, *connections):
        datagrams = endpoint.datagrams_to_send(*connections)
        if datagrams and id(endpoint) in self.rebinding:
            self.move(endpoint, self.rebinding.pop(id(endpoint)))
        source = self.owner[id(endpoint)]
        for data, destination in datagrams:
            if self.tamper is not None:
                data = self.tamper(source, destination, data)
                if data is None:
                    continue
            self.inject(data, source, destination)

    def _account(self, source, destination, size):
        if source in self.watched:
            pair = (source, destination)
            self.sent_to[pair] = self.sent_to.get(pair, 0) + size
            if pair not in self.validated:
                received = self.received_from.get(pair, 0)
                assert self.sent_to[pair] <= 3 * received, (pair, self.sent_to[pair], received)
                self.worst_ratio = max(self.worst_ratio, self.sent_to[pair] / max(1, received))
        if destination in self.watched:
            pair = (destination, source)
            self.received_from[pair] = self.received_from.get(pair, 0) + size
            if pair in self.reached:
                self.validated.add(pair)

    def step(self):
        """Delivers what is due and fires due timers; False when nothing is left to do."""
        for endpoint in list(self.endpoints.values()):
            self.flush(endpoint)
        deadlines = [self.queue[0][0]] if self.queue else []
        deadlines += [t for t in (link.next_arrival() for link in self.links.values()) if t is not None]
        for endpoint in self.endpoints.values():
            deadline = endpoint.next_timeout()
            if deadline is not None:
                deadlines.append(deadline / 1e6)
        if not deadlines:
            return False
        self.now = max(self.now, min(deadlines))
        now = microseconds(self.now)
        arrived = []
        while self.queue and self.queue[0][0] <= self.now:
            _, _, data, source, destination = heapq.heappop(self.queue)
            arrived.append((data, source, destination))
        for (source, destination), link in self.links.items():
            arrived.extend((data, source, destination) for data, _ in link.arrivals(self.now))
        for data, source, destination in arrived:
            endpoint = self.endpoints.get(destination)
            if endpoint is not None:
                self.delivered += 1
                if source in self.watched:
                    self.reached.add((source, destination))
                endpoint.receive_datagram(data, source, now)
        for endpoint in list(self.endpoints.values()):
            endpoint.handle_timeout(now)
        return True

    def run(self, until, limit=200_000, apps=()):
        for _ in range(limit):
            for app in apps:
                app.pump()
            if until():
                return self.now
            if not self.step():
                for app in apps:
                    app.pump()
                if until():
                    return self.now
                raise AssertionError("the network went quiet before the condition held")
        raise AssertionError("the condition did not hold within the step limit")


class Server:
    """Answers GET /size/N with N bytes and POST with the length it received."""

    def __init__(self, endpoint, network):
        self.endpoint = endpoint
        self.network = network
        self.connections = []
        self.requests = 0
        self.uploads = {}

    def pump(self):
        self.connections.extend(self.endpoint.accept())
        for connection in list(self.endpoint.connections):
            if connection.is_closed():
                continue
            while True:
                event = connection.next_event()
                if event is wirl.NEED_DATA or event is wirl.CONNECTION_CLOSED:
                    break
                if isinstance(event, wirl.Request):
                    self.uploads[(id(connection), event.stream_id)] = [bytes(event.target), 0]
                    if event.end_stream:
                        self._answer(connection, event.stream_id)
                elif isinstance(event, wirl.Data):
                    self.uploads[(id(connection), event.stream_id)][1] += len(event.data)
                    connection.consume_data(event.stream_id, len(event.data))
                elif isinstance(event, wirl.EndOfMessage):
                    self._answer(connection, event.stream_id)
            # Credit handed back by consume_data leaves with this connection's
            # next drain; a connection the application acted on is named.
            self.network.flush(self.endpoint, connection)

    def _answer(self, connection, stream_id):
        target, received = self.uploads.pop((id(connection), stream_id))
        self.requests += 1
        if target.startswith(b"/size/"):
            body = body_for(target.decode(), int(target[6:]))
        else:
            body = str(received).encode()
        stream = connection.stream(stream_id)
        stream.send_response(200, [(b"content-length", str(len(body)).encode())])
        stream.send_data(body)
        stream.end_message()
        self.network.flush(self.endpoint, connection)


class Client:
    """Fetches over one connection of a client endpoint and keeps the responses."""

    def __init__(self, endpoint, network, server_address, certificate, **options):
        self.endpoint = endpoint
        self.network = network
        self.connection = endpoint.connect(server_address, microseconds(network.now),
                                           server_name=b"localhost", server_certificate=certificate, **options)
        self.started = False
        self.responses = {}  # stream id -> [status, body bytearray, done]
        self.closed = False

    def ready(self):
        """The server's transport parameters are in: requests may be opened."""
        return self.connection.peer_transport_params() is not None

    def get(self, path, body=None):
        fields = [(b"host", AUTHORITY)]
        stream = self.connection.send_request(b"POST" if body is not None else b"GET", path.encode(), b"3", fields)
        if body is not None:
            stream.send_data(body)
        stream.end_message()
        self.responses[stream.stream_id] = [None, bytearray(), False]
        self.network.flush(self.endpoint, self.connection)
        return stream.stream_id

    def done(self, stream_id):
        return self.responses[stream_id][2]

    def body(self, stream_id):
        return bytes(self.responses[stream_id][1])

    def pump(self):
        connection = self.connection
        if connection.is_closed():
            self.closed = True
            return
        while True:
            event = connection.next_event()
            if event is wirl.NEED_DATA:
                break
            if event is wirl.CONNECTION_CLOSED:
                self.closed = True
                break
            if isinstance(event, wirl.Response):
                self.responses[event.stream_id][0] = event.status_code
            elif isinstance(event, wirl.Data):
                self.responses[event.stream_id][1] += event.data
                connection.consume_data(event.stream_id, len(event.data))
            elif isinstance(event, wirl.EndOfMessage):
                self.responses[event.stream_id][2] = True
        self.network.flush(self.endpoint, connection)


SERVER = ("192.0.2.1", 443)


def credentials(certificates):
    return {"certificates": list(certificates.chain_der), "private_key_scalar": certificates.scalar}


class Setup:
    def __init__(self, certificates, network=None, **server_options):
        self.certificates = certificates
        self.network = Network(**(network or {}))
        self.endpoint = wirl.QuicEndpoint(credentials=credentials(certificates), **server_options)
        self.network.attach(self.endpoint, SERVER)
        self.server = Server(self.endpoint, self.network)
        self.clients = []
        self.client_endpoints = []

    def client_endpoint(self, address):
        endpoint = wirl.QuicEndpoint()
        self.network.attach(endpoint, address)
        self.client_endpoints.append(endpoint)
        return endpoint

    def client(self, endpoint, **options):
        client = Client(endpoint, self.network, SERVER, self.certificates.leaf_der, **options)
        self.clients.append(client)
        return client

    def run(self, until, **kwargs):
        return self.network.run(until, apps=[self.server, *self.clients], **kwargs)

    def fetch(self, client, path, body=None):
        self.run(client.ready)
        stream_id = client.get(path, body)
        self.run(lambda: client.done(stream_id))
        return client.responses[stream_id][0], client.body(stream_id)
