"""HTTP/3 sessions over the simulated network, and what a test reads off the
wire.

A `Session` is an h3_support client and server (wirl, aioquic or qh3 in
either role, the server running h3_support's application) joined by
netsim's links, so every condition of the network applies to a real HTTP/3
exchange: the client fetches `/bytes/N` bodies and each one is checked
byte for byte against what the server sent. A session can keep a log of
every datagram each side sent and received, for the checks that look at
the wire itself: the packet types of long headers (RFC 9000 §17.2), the
bytes a server sent before the client's address was validated (RFC 9000
§8.1), and, with the secrets a peer writes to its key log, the key phase
bit of short headers under header protection (RFC 9001 §5.4, §6).

The scenario functions at the end run the rows of the scenario table and
return what was measured; tests/python/test_h3_netsim_scenarios.py asserts
on them and bench/netsim_table.py prints them for BENCHMARKS.md.
"""

from __future__ import annotations

import collections
import io

from h3_support import make_endpoint, pattern, serve
from netsim import Network

START = 1.0  # virtual time of the client's first datagram

# Long header packet types of QUIC version 1 (RFC 9000 §17.2).
INITIAL, ZERO_RTT, HANDSHAKE, RETRY = range(4)
SHORT = "1-RTT"
VERSION_NEGOTIATION = "version negotiation"


# -- the wire ------------------------------------------------------------------------


def _varint(data, offset):
    length = 1 << (data[offset] >> 6)
    value = data[offset] & 0x3F
    for index in range(1, length):
        value = (value << 8) | data[offset + index]
    return value, offset + length


Packet = collections.namedtuple("Packet", "kind dcid scid start end")
"""One packet of a datagram: its kind (a long header type, SHORT or
VERSION_NEGOTIATION), its connection IDs where the header shows them
(a short header's DCID length is not on the wire: b"" here), and where it
lies in the datagram."""


def packets(datagram):
    """The packets coalesced in a datagram (RFC 9000 §12.2), read from the
    parts of their headers that header protection leaves in the clear.
    Stops at the first thing that does not parse (a damaged datagram)."""
    out = []
    offset = 0
    try:
        while offset < len(datagram):
            first = datagram[offset]
            if not first & 0x40:
                break  # no fixed bit: padding after the last packet
            if not first & 0x80:
                out.append(Packet(SHORT, b"", b"", offset, len(datagram)))
                break
            version = int.from_bytes(datagram[offset + 1:offset + 5], "big")
            at = offset + 5
            dcid = datagram[at + 1:at + 1 + datagram[at]]
            at += 1 + datagram[at]
            scid = datagram[at + 1:at + 1 + datagram[at]]
            at += 1 + datagram[at]
            if version == 0:
                out.append(Packet(VERSION_NEGOTIATION, dcid, scid, offset, len(datagram)))
                break
            kind = (first >> 4) & 0x03
            if kind == RETRY:
                out.append(Packet(RETRY, dcid, scid, offset, len(datagram)))
                break
            if kind == INITIAL:
                token_length, at = _varint(datagram, at)
                at += token_length
            length, at = _varint(datagram, at)
            if at + length > len(datagram):
                break
            out.append(Packet(kind, dcid, scid, offset, at + length))
            offset = at + length
    except IndexError:
        pass
    return out


class KeyLog(io.StringIO):
    """A key log in the NSS format, as a peer writes it when its
    configuration has `secrets_log_file`: the 1-RTT traffic secrets of each
    side, by label."""

    def secrets(self):
        found = {}
        for line in self.getvalue().splitlines():
            parts = line.split()
            if len(parts) == 3:
                found[parts[0]] = bytes.fromhex(parts[2])
        return found


def _expand_label(secret, label, length):
    # HKDF-Expand-Label of TLS 1.3 (RFC 8446 §7.1) with SHA-256 and an empty
    # context, as QUIC derives its header protection key (RFC 9001 §5.1).
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand

    full = b"tls13 " + label
    info = length.to_bytes(2, "big") + bytes([len(full)]) + full + b"\x00"
    return HKDFExpand(hashes.SHA256(), length, info).derive(secret)


class KeyPhaseReader:
    """Reads the key phase bit of 1-RTT packets protected with
    AES-128-GCM: the header protection key outlives key updates (RFC 9001
    §6), so the first 1-RTT traffic secret of a side unmasks every short
    header it sends (RFC 9001 §5.4.3)."""

    def __init__(self, traffic_secret, dcid_length):
        from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

        key = _expand_label(traffic_secret, b"quic hp", 16)
        self.cipher = Cipher(algorithms.AES(key), modes.ECB())
        self.dcid_length = dcid_length

    def phase(self, datagram):
        """The key phase of the datagram's 1-RTT packet, or None without one."""
        for packet in packets(datagram):
            if packet.kind != SHORT:
                continue
            # The sample starts 4 bytes after the packet number's first byte.
            sample_at = packet.start + 1 + self.dcid_length + 4
            sample = datagram[sample_at:sample_at + 16]
            if len(sample) < 16:
                return None
            encryptor = self.cipher.encryptor()
            mask = encryptor.update(sample) + encryptor.finalize()
            first = datagram[packet.start] ^ (mask[0] & 0x1F)
            return (first >> 2) & 1
        return None


# -- sessions ----------------------------------------------------------------------------


class Session:
    """A client and a server of the named stacks on a simulated network.
    `conditions` are netsim's link settings (`ab` carries the client's
    datagrams); `client_transport` replaces a wirl client's transport
    parameters, `client_configuration` and `server_configuration` set
    fields of a Python stack's configuration. With `log`, every datagram
    each side sends and receives is kept (`client_log`, `server_log`)."""

    def __init__(self, pair, certificates, tmp_path, seed=1, client_transport=None, client_configuration=None,
                 server_configuration=None, log=False, **conditions):
        client_stack, server_stack = pair
        self.pair = pair
        self.client = make_endpoint(client_stack, True, certificates, tmp_path, wirl_transport=client_transport,
                                    peer_configuration=client_configuration)
        self.server = make_endpoint(server_stack, False, certificates, tmp_path, app=serve,
                                    peer_configuration=server_configuration)
        self.client_log = [] if log else None
        self.server_log = [] if log else None
        ab = {**conditions.pop("ab", {}), "log": self.client_log}
        ba = {**conditions.pop("ba", {}), "log": self.server_log}
        self.network = Network(self.client, self.server, seed=seed, ab=ab, ba=ba, **conditions)

    def handshake(self, limit=60.0):
        """Runs until both sides have the other's SETTINGS (the handshake is
        done both ways and HTTP/3 is up); returns how long it took."""
        end = self.network.run(lambda: self.client.peer_settings() is not None and
                               self.server.peer_settings() is not None, start=START, limit=limit)
        return end - START

    def fetch(self, sizes, limit=300.0, during=None):
        """Fetches one /bytes/N body per size, all at once, and checks every
        exchange byte for byte. `during()` is called as the application at
        every step. Returns the seconds from the requests to the last byte."""
        stream_ids = [self.client.request(b"GET", b"/bytes/%d" % size) for size in sizes]
        messages = self.client.messages

        def done():
            if during is not None:
                during()
            return all(messages[stream_id].finished for stream_id in stream_ids)

        begin = self.network.now
        end = self.network.run(done, limit=limit)
        for stream_id, size in zip(stream_ids, sizes):
            self.check_body(stream_id, size)
        return end - begin

    def check_body(self, stream_id, size):
        message = self.client.messages[stream_id]
        assert message.head is not None and message.head.status == 200, (stream_id, message)
        assert message.ended and message.reset is None, (stream_id, message)
        assert len(message.body) == size, (stream_id, len(message.body), size)
        assert bytes(message.body) == pattern(stream_id, size), f"stream {stream_id}: the body differs"

    def check_clean(self):
        """Neither side closed the connection or saw anything out of place."""
        for endpoint in (self.client, self.server):
            role = f"{'client' if endpoint.is_client else 'server'} ({endpoint.stack})"
            assert endpoint.terminated is None, f"{role} closed: {endpoint.terminated}"
            assert endpoint.anomalies == [], role

    def request_key_update(self):
        if self.client.stack == "wirl":
            self.client.connection.request_key_update()
        else:
            self.client.quic.request_key_update()

    def timeline(self):
        """The server's view of the wire in order: ("received" | "sent",
        time, datagram). At one instant, what arrived is handled before the
        server sends (netsim delivers, then flushes)."""
        arrived = [("received", time, datagram) for event, time, datagram in self.client_log if event == "arrived"]
        sent = [("sent", time, datagram) for event, time, datagram in self.server_log if event == "sent"]
        order = {"received": 0, "sent": 1}
        return sorted(arrived + sent, key=lambda entry: (entry[1], order[entry[0]]))


Measure = collections.namedtuple("Measure", "seconds payload extra")
"""What a scenario measured: virtual seconds of its timed part, the body
bytes delivered in that time, and facts particular to the scenario."""


def goodput(measure):
    """Body bits per second of virtual time."""
    return measure.payload * 8 / measure.seconds if measure.seconds else 0.0


LINK = 10e6  # the default bottleneck, bits per second
SMALL_WINDOW = 4 * 1200  # "a few packets" of flow-control credit


def small_window_client():
    """A client's flow-control windows of a few packets, for each stack."""
    transport = {"max_idle_timeout": 60_000, "initial_max_data": SMALL_WINDOW,
                 "initial_max_stream_data_bidi_local": SMALL_WINDOW}
    configuration = {"max_data": SMALL_WINDOW, "max_stream_data": SMALL_WINDOW}
    return {"client_transport": transport, "client_configuration": configuration}


# -- the scenario table ---------------------------------------------------------------------


def _first_flights(session):
    """When the first datagram from the server reached the client, and when
    the client sent each datagram carrying an Initial packet before that."""
    first_answer = min(time for event, time, _ in session.server_log if event == "arrived")
    sent = [time for event, time, datagram in session.client_log
            if event == "sent" and time < first_answer and any(packet.kind == INITIAL for packet in packets(datagram))]
    return {"first_answer": first_answer, "initials_before_answer": sent}


def handshake(pair, certificates, tmp_path, seed=1):
    """One handshake and one 1 KB request/response on the default link."""
    session = Session(pair, certificates, tmp_path, seed=seed, log=True)
    took = session.handshake()
    elapsed = session.fetch([1000], limit=5)
    session.check_clean()
    kinds = {packet.kind for _, _, datagram in session.server_log for packet in packets(datagram)}
    return Measure(took + elapsed, 1000, {"handshake": took, "server_packet_kinds": kinds, **_first_flights(session)})


def transfer(pair, certificates, tmp_path, sizes=(2_000_000, 3_000_000, 5_000_000), seed=1, small_windows=True,
             **conditions):
    """Bodies of the given sizes fetched in parallel; the client's windows
    are a few packets unless `small_windows` is False."""
    options = small_window_client() if small_windows else {}
    session = Session(pair, certificates, tmp_path, seed=seed, **options, **conditions)
    session.handshake()
    elapsed = session.fetch(list(sizes))
    session.check_clean()
    return Measure(elapsed, sum(sizes), {"session": session})


def longrtt(pair, certificates, tmp_path, seed=1):
    """750 ms one way: the first round trip outlasts the client's first
    probe timeout, so the ClientHello goes out again before any answer."""
    session = Session(pair, certificates, tmp_path, seed=seed, log=True, delay=0.75)
    took = session.handshake()
    elapsed = session.fetch([1000], limit=10)
    session.check_clean()
    return Measure(took + elapsed, 1000, {"handshake": took, **_first_flights(session)})


MULTIPLEXED_FILES = 1999
# The concurrent requests every server here allows (wirl's test servers
# advertise initial_max_streams_bidi 128, as aioquic does by default).
SERVER_STREAM_LIMIT = 128


def multiplexing(pair, certificates, tmp_path, files=MULTIPLEXED_FILES, seed=1):
    """`files` bodies of 32 bytes, each request sent as soon as the
    server's stream limit lets it: a wirl client refuses a request beyond
    the limit, and a stack that would queue it instead (aioquic) is given
    no more than SERVER_STREAM_LIMIT requests at once."""
    session = Session(pair, certificates, tmp_path, seed=seed)
    session.handshake()
    client = session.client
    stream_ids = []
    open_ids = set()
    most_open = 0
    seen = len(client.ended_order)

    def application():
        nonlocal most_open, seen
        open_ids.difference_update(client.ended_order[seen:])
        seen = len(client.ended_order)
        while len(stream_ids) < files and len(open_ids) < SERVER_STREAM_LIMIT:
            try:
                stream_id = client.request(b"GET", b"/bytes/32")
            except client.stream_limit_refusal:
                break
            stream_ids.append(stream_id)
            open_ids.add(stream_id)
        most_open = max(most_open, len(open_ids))
        return len(stream_ids) == files and not open_ids

    begin = session.network.now
    end = session.network.run(application, limit=60)
    for stream_id in stream_ids:
        session.check_body(stream_id, 32)
    session.check_clean()
    return Measure(end - begin, 32 * files, {"most_open": most_open, "streams": len(set(stream_ids))})


Outcome = collections.namedtuple("Outcome", "seed seconds failure client_end server_end")
"""One of many handshakes: the seconds it took to complete (None if it did
not), what the harness saw go wrong, and how each endpoint's connection
ended (None while open; a peer stack's (code, reason))."""


def handshakes(pair, certificates, tmp_path, count=50, first_seed=100, **conditions):
    """`count` handshakes in a row, each on a fresh network with its own
    seed, each followed by a 1 KB request/response. The time is the sum
    over the completed ones; `outcomes` has every one."""
    outcomes = []
    struck = 0
    for seed in range(first_seed, first_seed + count):
        session = Session(pair, certificates, tmp_path, seed=seed, **conditions)
        try:
            took = session.handshake(limit=120) + session.fetch([1000], limit=120)
            session.check_clean()
            outcomes.append(Outcome(seed, took, None, None, None))
        except AssertionError as error:
            outcomes.append(Outcome(seed, None, str(error).splitlines()[0], session.client.terminated,
                                    session.server.terminated))
        ab, ba = session.network.ab.stats, session.network.ba.stats
        struck += (ab["dropped"] + ab["corrupted"] + ba["dropped"] + ba["corrupted"]) > 0
    completed = sorted(outcome.seconds for outcome in outcomes if outcome.seconds is not None)
    return Measure(sum(completed), 1000 * len(completed),
                   {"outcomes": outcomes, "struck": struck, "completed": len(completed),
                    "median": completed[len(completed) // 2] if completed else None,
                    "slowest": completed[-1] if completed else None})


def amplificationlimit(pair, certificates, tmp_path, seed=1):
    """A server whose certificate chain does not fit in three times the
    client's first datagram, and the client's datagrams 2 to 7 lost: the
    server must wait for more bytes from the client before it sends the rest
    (RFC 9000 §8.1). `certificates` must carry a long chain."""
    session = Session(pair, certificates, tmp_path, seed=seed, log=True, ab={"drop": lambda index: 2 <= index <= 7})
    took = session.handshake()
    elapsed = session.fetch([1000], limit=10)
    session.check_clean()
    received = sent = 0
    worst = 0.0  # the largest sent / received ratio before validation
    sent_before_validation = 0
    for event, _, datagram in session.timeline():
        if event == "received":
            received += len(datagram)
            # A Handshake packet from the client proves its address.
            if any(packet.kind == HANDSHAKE for packet in packets(datagram)):
                break
        else:
            sent += len(datagram)
            sent_before_validation = sent
            worst = max(worst, sent / received)
    chain_bytes = sum(len(certificate) for certificate in certificates.chain_der)
    return Measure(took + elapsed, 1000, {"worst_ratio": worst, "sent_before_validation": sent_before_validation,
                                          "chain_bytes": chain_bytes,
                                          "client_dropped": session.network.ab.stats["dropped"]})


KEY_UPDATE_AFTER = 500_000  # body bytes the client has when it updates its keys


def keyupdate(pair, certificates, tmp_path, size=3_000_000, seed=1):
    """A `size` download during which the client starts a key update once
    KEY_UPDATE_AFTER body bytes arrived. Where a peer stack writes a key log
    (not wirl), the key phase of every 1-RTT packet each side sent is read
    off the wire: `phases` maps "client" and "server" to the phases seen,
    in order without repeats."""
    keylog = KeyLog()
    peer_fields = None
    if pair != ("wirl", "wirl"):
        peer_fields = {"secrets_log_file": keylog, "cipher_suites": [_aes_128_gcm(pair)]}
    session = Session(pair, certificates, tmp_path, seed=seed, log=True,
                      client_configuration=peer_fields if pair[0] != "wirl" else None,
                      server_configuration=peer_fields if pair[1] != "wirl" else None)
    session.handshake()
    updated = []

    def application():
        if not updated and sum(len(m.body) for m in session.client.messages.values()) >= KEY_UPDATE_AFTER:
            session.request_key_update()
            updated.append(session.network.now)

    elapsed = session.fetch([size], during=application)
    session.check_clean()
    phases = None
    secrets = keylog.secrets()
    if secrets:
        phases = {}
        client_cid, server_cid = _connection_ids(session)
        for role, log, label, dcid in (("client", session.client_log, "CLIENT_TRAFFIC_SECRET_0", server_cid),
                                       ("server", session.server_log, "SERVER_TRAFFIC_SECRET_0", client_cid)):
            reader = KeyPhaseReader(secrets[label], len(dcid))
            seen = []
            for event, _, datagram in log:
                phase = reader.phase(datagram) if event == "sent" else None
                if phase is not None and (not seen or seen[-1] != phase):
                    seen.append(phase)
            phases[role] = seen
    return Measure(elapsed, size, {"updated_at": updated, "phases": phases})


def _aes_128_gcm(pair):
    import importlib

    stack = pair[0] if pair[0] != "wirl" else pair[1]
    return importlib.import_module(f"{stack}.tls").CipherSuite.AES_128_GCM_SHA256


def _connection_ids(session):
    """The connection IDs each side chose for itself, from the source
    connection IDs of the long headers it sent."""
    def own(log):
        for event, _, datagram in log:
            for packet in packets(datagram):
                if event == "sent" and packet.kind in (INITIAL, HANDSHAKE):
                    return packet.scid
        return b""

    return own(session.client_log), own(session.server_log)


def ecn(pair, certificates, tmp_path, size=2_000_000, seed=1, ce=0.01):
    """A download on a link that marks ECN-CE on a share of the datagrams
    sent ECT(0) (only wirl marks its datagrams). Returns the codepoint each
    wirl side uses at the end (None for a peer stack) and the link's
    counters."""
    session = Session(pair, certificates, tmp_path, seed=seed, ce=ce)
    session.handshake()
    elapsed = session.fetch([size])
    session.check_clean()
    codepoints = {role: endpoint.ecn_codepoint() if endpoint.stack == "wirl" else None
                  for role, endpoint in (("client", session.client), ("server", session.server))}
    return Measure(elapsed, size, {"codepoints": codepoints, "down": dict(session.network.ba.stats)})


def one_transfer(size, **conditions):
    """A row that fetches one body of `size` under `conditions`, with each
    client's own default windows."""
    def row(pair, certificates, tmp_path, seed=1):
        return transfer(pair, certificates, tmp_path, sizes=(size,), seed=seed, small_windows=False, **conditions)
    return row


def many_handshakes(**conditions):
    def row(pair, certificates, tmp_path, count=50, first_seed=100):
        return handshakes(pair, certificates, tmp_path, count=count, first_seed=first_seed, **conditions)
    return row


# The rows of the table by name; each takes (pair, certificates, tmp_path)
# and returns a Measure. "amplificationlimit" needs a certificate chain of
# nine (make_certificate_chain(intermediates=7)).
ROWS = {
    "handshake": handshake,
    "transfer": transfer,
    "longrtt": longrtt,
    "multiplexing": multiplexing,
    "handshakeloss": many_handshakes(loss=0.3, burst=3),
    "transferloss": one_transfer(2_000_000, loss=0.02, burst=3),
    "handshakecorruption": many_handshakes(corrupt=0.3),
    "transfercorruption": one_transfer(2_000_000, corrupt=0.02),
    "blackhole": one_transfer(10_000_000, blackhole=(5.0, 2.0)),
    "reorder": one_transfer(2_000_000, reorder=0.1),
    "amplificationlimit": amplificationlimit,
    "keyupdate": keyupdate,
    "ecn": ecn,
}
