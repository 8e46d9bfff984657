"""Connection IDs and migration with aioquic as a black-box peer, datagram to
datagram in memory on the network of quic_paths_support: a client whose
NAT rebinds in the middle of a transfer (aioquic's client to our server,
our client to aioquic's server), a challenge of the current path answered by
aioquic, and each side switching to a connection ID the other issued. Every transfer completes intact; our server never sends
an unvalidated address more than three times what it received from it."""

import pytest

from quic_paths_support import Network, WirlSide
from quic_support import RawStreamReader, make_certificate, wirl_client, wirl_server

aioquic = pytest.importorskip("aioquic")
from aioquic.quic.events import HandshakeCompleted  # noqa: E402
from aioquic_support import AioquicPeer  # noqa: E402

ALPN = "wirl-paths"
SERVER_ADDRESS = ("192.0.2.1", 4433)
# Our side's arguments (its streams carry raw bytes).
WIRL_SIDE = {"alpn": ALPN.encode(), "transport_params": {"max_idle_timeout": 30000, "active_connection_id_limit": 4}}


def to_tuple(address):
    host, port = address.decode().rsplit(":", 1)
    return host, int(port)


def to_bytes(address):
    return f"{address[0]}:{address[1]}".encode()


class AioquicSide(AioquicPeer):
    """An aioquic connection on the network. As a client it sends everything
    through socket 1 and always sees the same server address; as a server it
    names clients by their public address."""

    def send(self, now):
        if self.configuration.is_client:
            return [(data, None) for data, _ in self.datagrams(now)]
        return [(data, to_bytes(address)) for data, address in self.datagrams(now)]

    def receive(self, data, address, now):
        self.deliver(data, SERVER_ADDRESS if self.configuration.is_client else to_tuple(address), now)

    def default_address(self):
        return None


@pytest.fixture(scope="module")
def certificate():
    return make_certificate()


def our_server(certificate):
    return WirlSide(wirl_server(certificate, **WIRL_SIDE))


def our_client(certificate):
    return WirlSide(wirl_client(certificate, server_name=b"localhost", **WIRL_SIDE))


def short_header_destination(datagram, length):
    assert datagram[0] & 0x80 == 0
    return datagram[1:1 + length]


# --- aioquic's client, our server


def test_aioquic_client_rebinds_during_an_upload(certificate):
    server = our_server(certificate)
    client = AioquicSide.client([ALPN], SERVER_ADDRESS)
    network = Network(client, server)
    network.run(until=lambda: client.has(HandshakeCompleted))

    upload = bytes(range(256)) * 2048
    stream_id = client.connection.get_next_available_stream_id()
    client.connection.send_stream_data(stream_id, upload, end_stream=True)
    reader = RawStreamReader(server.connection, stream_id)
    network.run(until=lambda: reader() or len(reader.data) > len(upload) // 4)
    network.rebind(1, b"198.51.100.4:40000")
    network.run(until=reader)
    assert bytes(reader.data) == upload
    assert server.connection._endpoint_peer_address() == b"198.51.100.4:40000"

    # Our answer reaches the client at its new address.
    server.connection._send_stream_data(stream_id, b"got it", end_stream=True)
    network.run(until=lambda: stream_id in client.ended)
    assert client.received[stream_id] == b"got it"


def test_aioquic_client_rebinds_during_a_download(certificate):
    server = our_server(certificate)
    client = AioquicSide.client([ALPN], SERVER_ADDRESS)
    network = Network(client, server)
    network.run(until=lambda: client.has(HandshakeCompleted))
    stream_id = client.connection.get_next_available_stream_id()
    client.connection.send_stream_data(stream_id, b"get", end_stream=True)
    network.run(until=RawStreamReader(server.connection, stream_id))

    download = bytes(range(251)) * 2000
    server.connection._send_stream_data(stream_id, download, end_stream=True)
    network.run(until=lambda: len(client.received.get(stream_id, b"")) > len(download) // 4)
    network.rebind(1, b"198.51.100.4:40000")
    network.run(until=lambda: stream_id in client.ended)
    assert client.received[stream_id] == download
    assert server.connection._endpoint_peer_address() == b"198.51.100.4:40000"
    assert network.lost_to_old_bindings > 0


def test_aioquic_client_switches_to_our_new_connection_id(certificate):
    # We issue sequence 1; aioquic moves to it and retires the handshake ID,
    # which we see as one more generation and drop from our list.
    server = our_server(certificate)
    client = AioquicSide.client([ALPN], SERVER_ADDRESS)
    network = Network(client, server)
    network.run(until=lambda: client.has(HandshakeCompleted))
    network.run(until=lambda: not network.step())
    server.connection.issue_connection_id(1, b"\xc1" * 8, b"\x5e" * 16)
    network.run(until=lambda: not network.step())
    generation = server.connection._endpoint_connection_id_generation()

    client.connection.change_connection_id()
    stream_id = client.connection.get_next_available_stream_id()
    client.connection.send_stream_data(stream_id, b"on the new id", end_stream=True)
    datagrams = client.send(network.now)
    assert datagrams and all(short_header_destination(data, 8) == b"\xc1" * 8 for data, _ in datagrams)
    for data, route in datagrams:
        network.deliver_to_server(data, route)
    reader = RawStreamReader(server.connection, stream_id)
    network.run(until=lambda: reader() and server.connection._endpoint_connection_id_generation() > generation)
    assert bytes(reader.data) == b"on the new id"
    assert [i.sequence_number for i in server.connection.local_connection_ids()] == [1]


# --- Our client, aioquic's server


def aioquic_pair(certificate, tmp_path):
    server = AioquicSide.server(certificate, tmp_path, [ALPN])
    client = our_client(certificate)
    network = Network(client, server)
    network.run(until=lambda: server.has(HandshakeCompleted))
    network.run(until=lambda: not network.step())
    return client, server, network


def test_our_client_rebinds_with_aioquic(certificate, tmp_path):
    client, server, network = aioquic_pair(certificate, tmp_path)
    stream_id = client.connection._open_stream()
    upload = b"rebinding " * 30000
    client.connection._send_stream_data(stream_id, upload, end_stream=True)
    network.run(until=lambda: len(server.received.get(stream_id, b"")) > len(upload) // 4)
    network.rebind(1, b"198.51.100.9:50000")
    network.run(until=lambda: stream_id in server.ended)
    assert server.received[stream_id] == upload

    server.connection.send_stream_data(stream_id, b"answer" * 10000, end_stream=True)
    reader = RawStreamReader(client.connection, stream_id)
    network.run(until=reader)
    assert bytes(reader.data) == b"answer" * 10000


def test_aioquic_answers_our_challenge_of_the_current_path(certificate, tmp_path):
    # aioquic answers a PATH_CHALLENGE on the path it is using (it does not
    # answer probes of another path, so an active migration cannot be shown
    # against it). The answer validates the path; nothing moves.
    client, server, network = aioquic_pair(certificate, tmp_path)
    client.connection.challenge_path(b"via-1", b"samepath")
    sent = client.connection.data_to_send_with_addresses()
    assert [(len(d.data), d.peer_address) for d in sent] == [(1200, b"via-1")]
    for datagram in sent:
        network.deliver_to_server(datagram.data, datagram.peer_address)
    network.run(until=lambda: not network.step())
    # A second challenge with the same data would be refused as a repeat if
    # the first were still pending; it is accepted, so the answer arrived.
    client.connection.challenge_path(b"via-2", b"samepath")
    assert client.connection._endpoint_peer_address() == b"via-1"
    stream_id = client.connection._open_stream()
    client.connection._send_stream_data(stream_id, b"still fine", end_stream=True)
    network.run(until=lambda: stream_id in server.ended)
    assert server.received[stream_id] == b"still fine"


def test_our_client_switches_to_an_id_aioquic_issued(certificate, tmp_path):
    client, server, network = aioquic_pair(certificate, tmp_path)
    client.connection.use_peer_connection_id(1)
    stream_id = client.connection._open_stream()
    client.connection._send_stream_data(stream_id, b"to another id", end_stream=True)
    datagrams = client.send(network.now)
    handshake_destination = None
    for data, route in datagrams:
        handshake_destination = short_header_destination(data, 8)
        network.deliver_to_server(data, route)
    network.run(until=lambda: stream_id in server.ended)
    assert server.received[stream_id] == b"to another id"
    # The ID in use changed from the one the handshake chose.
    client.connection.use_peer_connection_id(0)
    client.connection._send_stream_data(client.connection._open_stream(), b"x", end_stream=True)
    [(data, _)] = client.send(network.now)
    assert short_header_destination(data, 8) != handshake_destination
    with pytest.raises(ValueError, match="unknown or retired peer connection id sequence"):
        client.connection.use_peer_connection_id(50)
