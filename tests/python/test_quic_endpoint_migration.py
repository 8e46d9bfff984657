"""Connections that move, through QuicEndpoint, with datagrams in flight.

The client's NAT rebinds (its port or its whole address changes) in the
middle of a download, the server switches to a connection ID the client's
endpoint issued, and aioquic's client, as a black box, does both of its own
accord: changes its address mid-transfer and retires connection IDs one
after another, so the endpoint must keep issuing new ones. Every transfer
completes intact, and the network checks throughout that the server never
sends an address it has not validated more than three times what it
received from there.
"""

from __future__ import annotations

import math

import pytest

from endpoint_support import SERVER, Setup, body_for, microseconds
from quic_support import make_certificate_chain

CLIENT = ("198.51.100.1", 5000)
DOWNLOAD = 2_000_000


@pytest.fixture(scope="module")
def certificates():
    return make_certificate_chain()

REBINDINGS = [
    pytest.param(("198.51.100.1", 6001), id="port-change"),
    pytest.param(("198.51.100.99", 5000), id="address-change"),
]

# The recovery simulator's default link (15 ms one way, 10 Mbit/s, a
# 25-datagram queue), clean and with 2% loss in bursts of up to 3.
CONDITIONS = [
    pytest.param(None, id="plain"),
    pytest.param({"link": {}}, id="bottleneck"),
    pytest.param({"link": {"loss": 0.02, "burst": 3}, "seed": 7}, id="bottleneck-loss"),
]


@pytest.mark.parametrize("network", CONDITIONS)
@pytest.mark.parametrize("new_address", REBINDINGS)
def test_rebinding_in_the_middle_of_a_download(certificates, new_address, network):
    setup = Setup(certificates, network=network)
    setup.network.watched.add(SERVER)
    endpoint = setup.client_endpoint(CLIENT)
    client = setup.client(endpoint)
    setup.run(client.ready)
    stream_id = client.get(f"/size/{DOWNLOAD}")
    setup.run(lambda: len(client.responses[stream_id][1]) > DOWNLOAD // 4)
    setup.network.rebind(endpoint, new_address)
    # The client moves with its next datagram; from then on nothing sent to
    # the old address arrives.
    setup.run(lambda: setup.network.owner[id(endpoint)] == new_address)
    remaining = DOWNLOAD - len(client.responses[stream_id][1])
    assert remaining > 0
    connection, = setup.endpoint.connections
    setup.run(lambda: setup.endpoint.address_of(connection) == new_address)
    sent_to_old = setup.network.sent_to[(SERVER, CLIENT)]
    setup.run(lambda: client.done(stream_id))
    assert client.body(stream_id) == body_for(f"/size/{DOWNLOAD}", DOWNLOAD)
    assert setup.endpoint.address_of(connection) == new_address
    assert (SERVER, new_address) in setup.network.validated
    # The old address heard nothing after the server learned of the move;
    # the new one carried all the body the client still lacked (what was
    # in flight to the old address then was lost there).
    assert setup.network.sent_to[(SERVER, CLIENT)] == sent_to_old
    assert setup.network.sent_to[(SERVER, new_address)] >= remaining


def test_a_lost_path_challenge_goes_again_with_the_probes(certificates):
    """After a rebinding the client, a pure receiver, hears nothing but the
    server's path challenge (the data still goes to its old address): when
    that challenge is lost, only the server's probe timer can send it again."""
    setup = Setup(certificates)
    endpoint = setup.client_endpoint(CLIENT)
    client = setup.client(endpoint)
    setup.run(client.ready)
    stream_id = client.get(f"/size/{DOWNLOAD}")
    setup.run(lambda: len(client.responses[stream_id][1]) > DOWNLOAD // 4)
    new_address = ("198.51.100.1", 6001)
    dropped = []
    moved_at = setup.network.now

    def lose_what_first_goes_there(source, destination, data):
        # Everything the server sends the new address in the first 50 ms:
        # its first challenge and its answers to the client's first packets.
        if source == SERVER and destination == new_address and setup.network.now < moved_at + 0.05:
            dropped.append(setup.network.now)
            return None
        return data

    setup.network.tamper = lose_what_first_goes_there
    setup.network.rebind(endpoint, new_address)
    setup.run(lambda: client.done(stream_id))
    assert dropped
    assert client.body(stream_id) == body_for(f"/size/{DOWNLOAD}", DOWNLOAD)
    assert setup.endpoint.address_of(setup.endpoint.connections[0]) == new_address


def test_the_server_switches_to_an_id_the_client_endpoint_issued(certificates):
    setup = Setup(certificates)
    client = setup.client(setup.client_endpoint(CLIENT))
    setup.fetch(client, "/size/10")
    issued = [entry.connection_id for entry in client.connection.local_connection_ids()]
    assert len(issued) == 2  # the server allows two; the client endpoint filled them
    connection, = setup.endpoint.connections
    connection.use_peer_connection_id(1)
    setup.network.flush(setup.endpoint, connection)
    seen = []
    setup.network.tamper = lambda source, destination, data: seen.append(data[1:9]) or data
    assert setup.fetch(client, "/size/50000")[1] == body_for("/size/50000", 50_000)
    assert issued[1] in seen and issued[0] not in seen


aioquic = pytest.importorskip("aioquic")
from aioquic.h3.connection import H3Connection as AioquicH3  # noqa: E402
from aioquic.h3.events import DataReceived, HeadersReceived  # noqa: E402
from aioquic.quic.configuration import QuicConfiguration  # noqa: E402
from aioquic.quic.connection import QuicConnection  # noqa: E402
from aioquic.quic.events import HandshakeCompleted  # noqa: E402


class AioquicClient:
    """aioquic's HTTP/3 client as one more endpoint on the network."""

    def __init__(self, network, certificates):
        configuration = QuicConfiguration(is_client=True, alpn_protocols=["h3"], server_name="localhost")
        configuration.load_verify_locations(cadata=certificates.ca_pem)
        self.network = network
        self.quic = QuicConnection(configuration=configuration)
        self.quic.connect(SERVER, now=network.now)
        self.h3 = AioquicH3(self.quic)
        self.ready = False
        self.bodies = {}
        self.ended = set()

    # The network's endpoint interface.
    def datagrams_to_send(self, *connections):
        # A microsecond ahead, for the reason given in handle_timeout: the
        # sender's pacer may be waiting for the very instant the network's
        # clock, rounded to microseconds, stopped just short of.
        return [(data, SERVER) for data, _ in self.quic.datagrams_to_send(now=self.network.now + 1e-6)]

    def receive_datagram(self, data, source, now):
        self.quic.receive_datagram(data, source, now=now / 1e6)
        self._collect()

    def next_timeout(self):
        # Rounded up: the network's clock is in whole microseconds, and a
        # deadline rounded down would never be reached.
        deadline = self.quic.get_timer()
        return None if deadline is None else math.ceil(deadline * 1e6)

    def handle_timeout(self, now):
        # Within a microsecond counts as due (the deadline was rounded to
        # one), and the timer is fired a microsecond past it: a real clock's
        # next reading is later, and a timer fired at exactly its deadline
        # may ask for the same instant again.
        deadline = self.quic.get_timer()
        if deadline is not None and deadline <= now / 1e6 + 1e-6:
            self.quic.handle_timer(max(now / 1e6, deadline) + 1e-6)
            self._collect()

    def _collect(self):
        while (event := self.quic.next_event()) is not None:
            if isinstance(event, HandshakeCompleted):
                self.ready = True
            for h3_event in self.h3.handle_event(event):
                if isinstance(h3_event, HeadersReceived):
                    self.bodies.setdefault(h3_event.stream_id, bytearray())
                elif isinstance(h3_event, DataReceived):
                    self.bodies.setdefault(h3_event.stream_id, bytearray()).extend(h3_event.data)
                if getattr(h3_event, "stream_ended", False):
                    self.ended.add(h3_event.stream_id)

    def get(self, path):
        stream_id = self.quic.get_next_available_stream_id()
        self.h3.send_headers(stream_id, [(b":method", b"GET"), (b":scheme", b"https"),
                                         (b":authority", b"localhost"), (b":path", path.encode())], end_stream=True)
        return stream_id


@pytest.mark.parametrize("network", CONDITIONS)
def test_aioquic_client_moves_and_retires_ids_mid_transfer(certificates, network):
    setup = Setup(certificates, network=network)
    setup.network.watched.add(SERVER)
    peer = AioquicClient(setup.network, certificates)
    setup.network.attach(peer, CLIENT)
    setup.run(lambda: peer.ready)
    big = peer.get(f"/size/{DOWNLOAD}")
    setup.run(lambda: len(peer.bodies.get(big, b"")) > DOWNLOAD // 4)
    setup.network.rebind(peer, ("198.51.100.1", 7777))
    setup.run(lambda: big in peer.ended)
    assert bytes(peer.bodies[big]) == body_for(f"/size/{DOWNLOAD}", DOWNLOAD)
    connection, = setup.endpoint.connections
    assert setup.endpoint.address_of(connection) == ("198.51.100.1", 7777)
    # aioquic retires the ID it used each time it changes: more changes
    # than the endpoint ever had IDs out at once, each followed by a
    # request that must reach the same connection.
    for round_ in range(8):
        peer.quic.change_connection_id()
        stream_id = peer.get(f"/size/{1000 + round_}")
        setup.run(lambda: stream_id in peer.ended)
        assert bytes(peer.bodies[stream_id]) == body_for(f"/size/{1000 + round_}", 1000 + round_)
    assert setup.endpoint.connections == [connection]
    route = setup.endpoint._all[id(connection)]
    assert route.next_sequence > 8  # replacements were issued as IDs retired
