"""QPACK decoding through H3Connection: the interop sections as HEADERS frames reaching a wirl server over QUIC.

For every encoded file of request header lists made for a table of 0 or 4096
bytes, a raw QUIC client (wirl's H3Connection with its HTTP/3 layer switched
off) opens a control stream with SETTINGS and an encoder stream, then sends
the file's blocks in order, each in a round trip of its own: encoder-stream
bytes on the encoder stream, each field section as a HEADERS frame on a new
request stream ended with FIN. A wirl server with its HTTP/3 layer on
receives them, decodes every section and reports each as a Request event, or
resets a stream whose fields HTTP/3 forbids in a request (the section was
decoded all the same). The other files cannot take this path: the response
lists would be refused as requests (a client would have to open a stream per
response first), and a server advertises its own table capacity (4096
bytes), against which a section's Required Insert Count is encoded, so
sections made for 256 or 512 bytes read as wrong.

Only the server is timed. The client's datagrams are recorded once, with the
instants they were delivered at, and replayed into fresh servers: both sides
use fixed random values and the server's answers depend only on what it
receives and when, so a replayed server builds the same keys, grants the
same credit and accepts every packet. Each sample replays every file into its
own server, whose handshake datagrams are fed beforehand, untimed.
"""

from __future__ import annotations

import os
from dataclasses import dataclass

from . import quic_pairs
from .qpack import EncodedFile, prefixed_int

import wirl

# The server lets the client open every request stream of the largest file
# at once and send all of it without waiting for credit.
SERVER_TRANSPORT = {
    "initial_max_streams_bidi": 4096,
    "initial_max_data": 1 << 24,
    "initial_max_stream_data_bidi_remote": 1 << 16,
    "initial_max_stream_data_uni": 1 << 24,
}
CLIENT_TRANSPORT = {"initial_max_streams_uni": 16}
MAX_ROUNDS = 100_000
REQUEST_QIFS = ("fb-req-hq", "netbsd-hq")  # netbsd.qif's requests carry Connection
SERVER_TABLE_CAPACITY = 4096  # what a wirl server advertises


def varint(value: int) -> bytes:
    for length, prefix in ((1, 0), (2, 0x40), (4, 0x80), (8, 0xC0)):
        if value < 1 << (8 * length - 2):
            return (value | prefix << (8 * length - 8)).to_bytes(length, "big")
    raise ValueError(value)


def frame(kind: int, payload: bytes) -> bytes:
    return varint(kind) + varint(len(payload)) + payload


@dataclass
class Recording:
    handshake: list[tuple[int, list[bytes]]]  # (instant, datagrams) per round, up to the handshake's end
    rest: list[tuple[int, list[bytes]]]
    sections: int
    requests: int  # Request events the server reported


class _Counter(quic_pairs.App):
    def __init__(self) -> None:
        self.requests = 0

    def wirl_dispatch(self) -> dict:
        def request(event):
            self.requests += 1

        return {wirl.Request: request}


def _server():
    chain = quic_pairs.certificates.chain()
    return wirl.H3Connection(
        wirl.SERVER, credentials={"certificates": list(chain.chain_der), "private_key_scalar": chain.leaf_scalar},
        random=quic_pairs.SERVER_RANDOM, ephemeral_seed=quic_pairs.SERVER_SEED, transport_params=SERVER_TRANSPORT)


def is_request_file(file: EncodedFile) -> bool:
    """Whether the file's sections are requests this path can carry (see above)."""
    qif = os.path.basename(file.name).partition(".out")[0]
    return qif in REQUEST_QIFS and file.capacity in (0, SERVER_TABLE_CAPACITY) and \
        bool(os.path.basename(file.name).partition(".out")[2])


def record(file: EncodedFile) -> Recording:
    chain = quic_pairs.certificates.chain()
    client = wirl.H3Connection(
        wirl.CLIENT, server_certificate=chain.leaf_der, server_name=quic_pairs.certificates.AUTHORITY.encode(),
        random=quic_pairs.CLIENT_RANDOM, ephemeral_seed=quic_pairs.CLIENT_SEED,
        connection_id=quic_pairs.CLIENT_CONNECTION_ID, transport_params=CLIENT_TRANSPORT)
    client._use_raw_streams()
    server = _server()
    counter = _Counter()
    endpoint = quic_pairs.WirlEndpoint(server, counter)
    rounds: list[tuple[int, list[bytes]]] = []
    now = quic_pairs.START

    def round_trip() -> bool:
        datagrams = client.data_to_send()
        rounds.append((now, datagrams))
        for datagram in datagrams:
            endpoint.receive(datagram, now)
        back = server.data_to_send()
        for datagram in back:
            client.receive_datagram(datagram, now, quic_pairs.WIRL_PEER_ADDRESS)
        return bool(datagrams or back)

    while round_trip():
        now += quic_pairs.STEP
    handshake = len(rounds)

    settings = varint(0x01) + varint(file.capacity) + varint(0x07) + varint(file.blocked)
    control = client._open_stream(bidirectional=False)
    client._send_stream_data(control, b"\x00" + frame(0x04, settings))
    encoder = client._open_stream(bidirectional=False)
    client._send_stream_data(encoder, b"\x02" + (prefixed_int(0x20, 5, file.capacity) if file.capacity else b""))
    sections = 0
    for stream_id, data in file.blocks:
        # One block a round trip keeps the file's order between the encoder
        # stream and the request streams whatever the congestion window.
        if stream_id == 0:
            client._send_stream_data(encoder, data)
        else:
            client._send_stream_data(client._open_stream(), frame(0x01, data), end_stream=True)
            sections += 1
        round_trip()
        now += quic_pairs.STEP
    for _ in range(MAX_ROUNDS):
        if not round_trip():
            break
        now += quic_pairs.STEP
    else:
        raise AssertionError(f"{file.name}: the exchange did not settle")
    if server.is_closed():
        raise AssertionError(f"{file.name}: the server closed: {client.close_info()!r}")
    if counter.requests == 0:
        raise AssertionError(f"{file.name}: no section became a request")
    return Recording(rounds[:handshake], [r for r in rounds[handshake:] if r[1]], sections, counter.requests)


def replay_prepare(recordings: list[Recording]):
    """A prepare() for the harness: fresh servers past their handshakes; the operation replays the rest."""

    def prepare():
        servers = []
        for recording in recordings:
            server = _server()
            counter = _Counter()
            endpoint = quic_pairs.WirlEndpoint(server, counter)
            for now, datagrams in recording.handshake:
                for datagram in datagrams:
                    endpoint.receive(datagram, now)
                server.data_to_send()
            servers.append((server, endpoint, counter, recording))

        def op():
            decoded = 0
            for server, endpoint, counter, recording in servers:
                receive, send = endpoint.receive, server.data_to_send
                for now, datagrams in recording.rest:
                    for datagram in datagrams:
                        receive(datagram, now)
                    send()
                if counter.requests != recording.requests or server.is_closed():
                    raise AssertionError("a replayed server did not answer as the recorded one")
                decoded += recording.sections
            return decoded

        return op

    return prepare
