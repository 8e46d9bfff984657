"""HTTP/3 and QUIC workloads 9 to 11: handshakes, 100 requests on one connection, 64 MiB on one stream.

Every variant is a client and a server of one stack joined in memory by the
pump of ``quic_pairs`` (the same pump and endpoint shape for every stack);
the figure is the time of both sides together. wirl against aioquic and qh3,
each used through its public API. What each side does per operation is
written down in BENCHMARKS.md and in the ``describe`` facts of each workload.
"""

from __future__ import annotations

from typing import Optional

from . import quic_pairs
from .harness import Row, Variant, Workload
from .http2 import RESPONSE_BODY, RESPONSE_FIELDS, _request_fields
from .quic_pairs import App, PeerEndpoint, Pair, WirlEndpoint

import wirl

PEERS = ("aioquic", "qh3")
# The server's limit on concurrent request streams for workload 10: room for
# the 100 requests at once, every time (wirl's default is 8, and its server
# extends the limit by half of it at a time as streams close; the peers
# default to 128 and keep it open as streams close).
WIRL_SERVER_STREAMS = {"initial_max_streams_bidi": 256}


def _missing(stacks: dict, name: str) -> Optional[str]:
    return None if name in stacks else f"{name} not installed"


# -- 9. handshakes -------------------------------------------------------------------


class HandshakeApp(App):
    """Notes the handshake's completion; nothing else."""

    def __init__(self) -> None:
        self.completed = False

    def quic_dispatch(self, modules) -> dict:
        def completed(event):
            self.completed = True

        return {modules.quic_events.HandshakeCompleted: completed}


def _wirl_handshake(verified: bool = False, remembered: bool = True):
    """The pinned leaf; or, `verified`, the intermediate chain verified against its root, through one
    TrustStore made once (as an application does) or, not `remembered`, a new one per handshake."""

    def connections():
        if not verified:
            return quic_pairs.wirl_connections()
        chain = quic_pairs.certificates.intermediate_chain()
        trust = store if remembered else wirl.TrustStore(chain.ca_pem)
        return quic_pairs.wirl_connections(chain=chain, trust=trust)

    store = wirl.TrustStore(quic_pairs.certificates.intermediate_chain().ca_pem) if verified else None

    def make():
        def op():
            client, server = connections()
            pair = Pair(WirlEndpoint(client, HandshakeApp()), WirlEndpoint(server, HandshakeApp()))
            pair.quiesce()
            assert client.peer_transport_params() is not None and not server.is_closed()

        # Once, untimed: a request goes through, so both sides did complete.
        client, server = connections()
        pair = Pair(WirlEndpoint(client, RequestsClient()), WirlEndpoint(server, RequestsServer()))
        pair.quiesce()
        pair.client.app.send_requests(1)
        pair.run(lambda: pair.client.app.finished == 1)
        return op

    return make


def _peer_handshake(modules, verify: bool, intermediate: bool = False):
    def make():
        chain = quic_pairs.certificates.intermediate_chain() if intermediate else None
        client_configuration, server_configuration = quic_pairs.peer_configurations(modules, verify, chain=chain)

        def op():
            client_app, server_app = HandshakeApp(), HandshakeApp()
            pair = Pair(PeerEndpoint(modules, client_configuration, client_app, True, http3=False),
                        PeerEndpoint(modules, server_configuration, server_app, False, http3=False))
            pair.quiesce()
            assert client_app.completed and server_app.completed

        return op

    return make


def handshake_workload() -> Workload:
    title = "QUIC handshakes in memory: client and server objects, full 1-RTT handshake until both are quiet"
    stacks = quic_pairs.stacks()
    variants = [Variant("wirl", make=_wirl_handshake()),
                Variant("wirl:chain", make=_wirl_handshake(verified=True)),
                Variant("wirl:chain, new TrustStore", make=_wirl_handshake(verified=True, remembered=False))]
    rows = []
    targets = {"aioquic": 10.0, "qh3": 4.0}
    for name in PEERS:
        skip = _missing(stacks, name)
        modules = stacks.get(name)
        variants.append(Variant(name, make=_peer_handshake(modules, True) if skip is None else None, skip=skip))
        variants.append(Variant(f"{name}:no verify", make=_peer_handshake(modules, False) if skip is None else None,
                                skip=skip))
        variants.append(Variant(f"{name}:chain", make=_peer_handshake(modules, True, intermediate=True)
                                if skip is None else None, skip=skip))
        rows.append(Row("9", title, "handshake", "wirl", name, targets[name], f">= {targets[name]:g}x",
                        note="the peer's client verifies the chain against the test CA; wirl's pins the leaf"))
    for name in PEERS:
        rows.append(Row("9", f"  same, {name}'s client not verifying the certificate (CERT_NONE)", "handshake",
                        "wirl", f"{name}:no verify", note="informational"))
    chain_title = ("  verified CA-issued chain (leaf + intermediate, P-256 leaf) on every side: each client trusts "
                   "the root and checks the name")
    for name in PEERS:
        rows.append(Row("9", chain_title, "handshake", "wirl:chain", f"{name}:chain",
                        note="wirl's client verifies with one TrustStore made once; the peers' read the root "
                             "with load_verify_locations(cafile=...)"))
    rows.append(Row("9", "  wirl: the pinned leaf against the verified chain (pinned time / verified time)", "handshake",
                    "wirl:chain", "wirl", 1 / 1.2, ">= 0.83x (the verified chain within 1.2x of the pinned leaf)"))
    rows.append(Row("9", "  same, a new TrustStore for every handshake (nothing remembered)", "handshake",
                    "wirl:chain, new TrustStore", "wirl", note="informational"))
    return Workload(
        key="9",
        title=title,
        variants=variants,
        rows=rows,
        max_seconds=30.0,
        cpu_clock=True,
        describe={
            "per_operation": "new client and server objects (peers: from configurations made once), datagrams "
                             "exchanged at one instant until neither side sends; the HTTP/3 layers are not set up",
            "wirl": "fixed randoms and ephemeral seeds; the client pins the leaf and checks the CertificateVerify",
            "wirl:chain": "the server sends leaf + intermediate; the client verifies it against the root "
                          "(trust=TrustStore made once, server_name) and checks the CertificateVerify",
            "peers": "TLS_AES_128_GCM_SHA256 only; key exchange as each peer negotiates with itself",
        },
    )


# -- 10. 100 requests on one connection ----------------------------------------------

REQUEST_COUNT = 100
STATUS_200 = [(b":status", b"200")]


class RequestsClient(App):
    """Sends GET requests (13 browser-like fields) and counts the responses that ended."""

    def __init__(self) -> None:
        self.finished = 0
        self.body_bytes = 0
        self.sequence = 0

    def send_requests(self, count: int) -> None:
        if hasattr(self, "connection"):
            send_request = self.connection.send_request
            for _ in range(count):
                fields = _request_fields(self.sequence)
                send_request(b"GET", fields[3][1], b"3", [(b"host", fields[2][1])] + fields[4:]).end_message()
                self.sequence += 1
        else:
            quic, send_headers = self.quic, self.h3.send_headers
            for _ in range(count):
                send_headers(quic.get_next_available_stream_id(), _request_fields(self.sequence), end_stream=True)
                self.sequence += 1

    def wirl_dispatch(self) -> dict:
        consume = self.connection.consume_data

        def data(event):
            size = len(event.data)
            self.body_bytes += size
            consume(event.stream_id, size)

        def end(event):
            self.finished += 1

        return {wirl.Response: lambda event: None, wirl.Data: data, wirl.EndOfMessage: end}

    def h3_dispatch(self, modules) -> dict:
        def headers(event):
            if event.stream_ended:
                self.finished += 1

        def data(event):
            self.body_bytes += len(event.data)
            if event.stream_ended:
                self.finished += 1

        return {modules.h3_events.HeadersReceived: headers, modules.h3_events.DataReceived: data}


class RequestsServer(App):
    """Answers every request as its head arrives: 200, 6 fields, a 1 KiB body, the end."""

    def __init__(self, body: bytes = RESPONSE_BODY, fields=RESPONSE_FIELDS) -> None:
        self.body = body
        self.fields = fields
        self.answered = 0

    def wirl_dispatch(self) -> dict:
        stream = self.connection.stream
        body, fields = self.body, self.fields

        def request(event):
            s = stream(event.stream_id)
            s.send_response(200, fields)
            s.send_data(body)
            s.end_message()
            self.answered += 1

        return {wirl.Request: request}

    def h3_dispatch(self, modules) -> dict:
        head = STATUS_200 + list(self.fields)
        body = self.body

        def headers(event):
            self.h3.send_headers(event.stream_id, head)
            self.h3.send_data(event.stream_id, body, end_stream=True)
            self.answered += 1

        return {modules.h3_events.HeadersReceived: headers}


def _wirl_requests_pair() -> Pair:
    client, server = quic_pairs.wirl_connections(server_transport=WIRL_SERVER_STREAMS)
    return Pair(WirlEndpoint(client, RequestsClient()), WirlEndpoint(server, RequestsServer()))


def _peer_requests_pair(modules, configurations) -> Pair:
    client_configuration, server_configuration = configurations
    return Pair(PeerEndpoint(modules, client_configuration, RequestsClient(), True),
                PeerEndpoint(modules, server_configuration, RequestsServer(), False))


def _requests_op(pair: Pair, count: int):
    client_app = pair.client.app

    def op():
        target = client_app.finished + count
        client_app.send_requests(count)
        pair.run(lambda: client_app.finished >= target)
        pair.settle()

    return op


def _handshake(pair: Pair) -> Pair:
    pair.quiesce()
    pair.now += quic_pairs.STEP
    return pair


def _wirl_requests(count: int):
    def make():
        pair = _handshake(_wirl_requests_pair())
        op = _requests_op(pair, count)
        op()
        assert pair.client.app.body_bytes == count * len(RESPONSE_BODY)
        return op

    return make


def _peer_requests(modules, count: int):
    def make():
        pair = _handshake(_peer_requests_pair(modules, quic_pairs.peer_configurations(modules, True)))
        op = _requests_op(pair, count)
        op()
        assert pair.client.app.body_bytes == count * len(RESPONSE_BODY)
        return op

    return make


def requests_workload(count: int = REQUEST_COUNT) -> Workload:
    title = f"HTTP/3: {count} GET requests, 1 KiB responses, on one established connection in memory"
    stacks = quic_pairs.stacks()
    variants = [Variant("wirl", make=_wirl_requests(count), ops_per_call=count)]
    rows = []
    targets = {"aioquic": 15.0, "qh3": 3.0}
    for name in PEERS:
        skip = _missing(stacks, name)
        variants.append(Variant(name, make=_peer_requests(stacks[name], count) if skip is None else None,
                                ops_per_call=count, skip=skip))
        rows.append(Row("10", title, "request", "wirl", name, targets[name], f">= {targets[name]:g}x"))
    return Workload(
        key="10",
        title=title,
        variants=variants,
        rows=rows,
        max_seconds=30.0,
        cpu_clock=True,
        describe={
            "per_operation": f"the client sends {count} GET requests (13 fields) at once; the server answers each "
                             "as its head arrives (200, 6 fields, 1 KiB body, end); the pump runs until the "
                             "client has every response whole",
            "wirl_client": "hands each Data event's length back with consume_data",
        },
    )


# -- 11. bulk: 64 MiB on one stream --------------------------------------------------


class BulkClient(RequestsClient):
    pass


def _bulk_pair_wirl(payload: bytes) -> Pair:
    fields = [(b"content-length", b"%d" % len(payload))]
    client, server = quic_pairs.wirl_connections()
    return Pair(WirlEndpoint(client, BulkClient()), WirlEndpoint(server, RequestsServer(payload, fields)))


def _bulk_pair_peer(modules, configurations, payload: bytes) -> Pair:
    fields = [(b"content-length", b"%d" % len(payload))]
    client_configuration, server_configuration = configurations
    return Pair(PeerEndpoint(modules, client_configuration, BulkClient(), True),
                PeerEndpoint(modules, server_configuration, RequestsServer(payload, fields), False))


def _bulk_prepare(new_pair, total: int):
    def prepare():
        pair = _handshake(new_pair())
        client_app = pair.client.app

        def op():
            client_app.send_requests(1)
            pair.run(lambda: client_app.finished == 1)
            assert client_app.body_bytes == total, (client_app.body_bytes, total)

        return op

    return prepare


def bulk_workload(total: int) -> Workload:
    size = f"{total >> 20} MiB"
    title = f"HTTP/3 bulk: {size} on one stream, in-memory client and server, no loss"
    payload = bytes(range(256)) * (total // 256)
    stacks = quic_pairs.stacks()
    variants = [Variant("wirl", prepare=_bulk_prepare(lambda: _bulk_pair_wirl(payload), total))]
    rows = []
    targets = {"aioquic": 15.0, "qh3": 3.0}
    for name in PEERS:
        skip = _missing(stacks, name)
        prepare = None
        if skip is None:
            modules = stacks[name]
            configurations = quic_pairs.peer_configurations(modules, True)
            prepare = _bulk_prepare(lambda m=modules, c=configurations: _bulk_pair_peer(m, c, payload), total)
        variants.append(Variant(name, prepare=prepare, skip=skip))
        rows.append(Row("11", title, f"{size} transfer", "wirl", name, targets[name], f">= {targets[name]:g}x"))
    return Workload(
        key="11",
        title=title,
        variants=variants,
        rows=rows,
        max_seconds=60.0,
        cpu_clock=True,
        describe={
            "payload_bytes": total,
            "per_operation": "a fresh connection, handshaken untimed; the client sends one GET, the server "
                             "answers with the whole body in one send call, the pump runs until the client has "
                             "all of it (each stack's default windows and congestion control)",
        },
    )


def workloads(quick: bool) -> list[Workload]:
    if quic_pairs.optional_import("cryptography") is None:
        # The certificates every side uses are made with it.
        reason = "cryptography not installed"
        return [Workload(key, title, [], [Row(key, title, "-", "wirl", "peers")], skip=reason)
                for key, title in (("9", "QUIC handshakes"), ("10", "HTTP/3 requests"), ("11", "HTTP/3 bulk"))]
    return [
        handshake_workload(),
        requests_workload(10 if quick else REQUEST_COUNT),
        bulk_workload((1 << 20) if quick else (64 << 20)),
    ]
