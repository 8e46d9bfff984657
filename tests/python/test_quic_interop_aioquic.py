"""QUIC interop with aioquic as a black-box peer, datagram to datagram in
memory: the handshake in both directions, 1-RTT data both ways on raw QUIC
streams, and each side closing with the other seeing the code and reason."""

import pytest

import wirl
from quic_support import WirlEndpoint, make_certificate, run

aioquic = pytest.importorskip("aioquic")
from aioquic.buffer import Buffer  # noqa: E402
from aioquic.quic.configuration import QuicConfiguration  # noqa: E402
from aioquic.quic.connection import QuicConnection  # noqa: E402
from aioquic.quic.events import ConnectionTerminated, HandshakeCompleted, StreamDataReceived  # noqa: E402
from aioquic.quic.packet import pull_quic_header  # noqa: E402

ALPN = "wirl-interop"
PEER_ADDRESS = ("192.0.2.1", 4433)


class AioquicEndpoint:
    """An aioquic connection behind the loop's endpoint interface; a server
    is created from the first datagram it receives."""

    def __init__(self, configuration, connection=None):
        self.configuration = configuration
        self.connection = connection
        self.now = 0.0
        self.events = []
        self.received = {}
        self.ended = set()

    def send(self):
        if self.connection is None:
            return []
        return [data for data, _ in self.connection.datagrams_to_send(now=self.now)]

    def receive(self, datagram):
        if self.connection is None:
            header = pull_quic_header(Buffer(data=datagram), host_cid_length=8)
            self.connection = QuicConnection(
                configuration=self.configuration,
                original_destination_connection_id=header.destination_cid,
            )
        self.connection.receive_datagram(datagram, PEER_ADDRESS, now=self.now)
        self._collect()

    def timer(self):
        return None if self.connection is None else self.connection.get_timer()

    def fire(self, now):
        self.connection.handle_timer(now)
        self._collect()

    def _collect(self):
        while True:
            event = self.connection.next_event()
            if event is None:
                return
            self.events.append(event)
            if isinstance(event, StreamDataReceived):
                self.received[event.stream_id] = self.received.get(event.stream_id, b"") + event.data
                if event.end_stream:
                    self.ended.add(event.stream_id)

    def has(self, kind):
        return any(isinstance(event, kind) for event in self.events)


def read_everything(connection, stream_id, into):
    """Reads a raw stream of a wirl connection into `into`, returning whether
    it ended, and gives the flow-control credit back."""
    data, ended, reset = connection._read_stream(stream_id)
    assert reset is None
    if data:
        into.extend(data)
        connection.consume_data(stream_id, len(data))
    return ended


@pytest.fixture(scope="module")
def certificate():
    return make_certificate()


def wirl_server(certificate):
    der, _, _, scalar = certificate
    connection = wirl.H3Connection(
        wirl.SERVER,
        credentials={"certificate": der, "private_key_scalar": scalar},
        alpn=ALPN.encode(),
        transport_params={"max_idle_timeout": 30000},
    )
    # These exchanges test the transport: the streams carry raw bytes.
    connection._use_raw_streams()
    return connection


def aioquic_client():
    configuration = QuicConfiguration(is_client=True, alpn_protocols=[ALPN])
    # Our server's certificate is made for this test and self-signed; the
    # client checks the handshake signature but not the chain.
    import ssl

    configuration.verify_mode = ssl.CERT_NONE
    connection = QuicConnection(configuration=configuration)
    endpoint = AioquicEndpoint(configuration, connection)
    connection.connect(PEER_ADDRESS, now=1.0)
    return endpoint


def aioquic_server(certificate, tmp_path):
    _, pem, key_pem, _ = certificate
    (tmp_path / "cert.pem").write_bytes(pem)
    (tmp_path / "key.pem").write_bytes(key_pem)
    configuration = QuicConfiguration(is_client=False, alpn_protocols=[ALPN])
    configuration.load_cert_chain(str(tmp_path / "cert.pem"), str(tmp_path / "key.pem"))
    return AioquicEndpoint(configuration)


def wirl_client(certificate, **arguments):
    der = certificate[0]
    connection = wirl.H3Connection(
        wirl.CLIENT,
        server_certificate=der,
        alpn=ALPN.encode(),
        server_name=b"localhost",
        transport_params={"max_idle_timeout": 30000},
        **arguments,
    )
    connection._use_raw_streams()
    return connection


def test_aioquic_client_with_our_server(certificate):
    server = WirlEndpoint(wirl_server(certificate))
    client = aioquic_client()
    now = run(client, server, until=lambda: client.has(HandshakeCompleted))
    assert client.has(HandshakeCompleted)

    # Data both ways: the client opens a bidirectional stream, we answer on it,
    # and we open a unidirectional stream of our own.
    upload = bytes(range(256)) * 600  # 150 KiB
    stream_id = client.connection.get_next_available_stream_id()
    client.connection.send_stream_data(stream_id, upload, end_stream=True)
    received = bytearray()
    state = {"ended": False}

    def upload_done():
        state["ended"] = state["ended"] or read_everything(server.connection, stream_id, received)
        return state["ended"]

    now = run(client, server, until=upload_done, start=now)
    assert bytes(received) == upload

    download = b"response " * 20000
    server.connection._send_stream_data(stream_id, download, end_stream=True)
    own = server.connection._open_stream(bidirectional=False)
    server.connection._send_stream_data(own, b"pushed by the server", end_stream=True)
    now = run(client, server, until=lambda: stream_id in client.ended and own in client.ended, start=now)
    assert client.received[stream_id] == download
    assert client.received[own] == b"pushed by the server"

    # The client closes; we see its code and reason.
    client.connection.close(error_code=0x1234, reason_phrase="done here")
    run(client, server, until=lambda: server.connection.close_info() is not None, start=now)
    info = server.connection.close_info()
    assert (info.error_code, info.reason, info.is_application) == (0x1234, b"done here", True)
    assert server.connection.is_closed()


def test_our_client_with_aioquic_server(certificate, tmp_path):
    server = aioquic_server(certificate, tmp_path)
    client = WirlEndpoint(wirl_client(certificate))
    now = run(client, server, until=lambda: server.has(HandshakeCompleted))
    assert server.has(HandshakeCompleted)

    stream_id = client.connection._open_stream()
    upload = b"request body " * 10000
    client.connection._send_stream_data(stream_id, upload, end_stream=True)
    now = run(client, server, until=lambda: stream_id in server.ended, start=now)
    assert server.received[stream_id] == upload

    download = bytes(range(251)) * 1000
    server.connection.send_stream_data(stream_id, download, end_stream=True)
    received = bytearray()
    state = {"ended": False}

    def download_done():
        state["ended"] = state["ended"] or read_everything(client.connection, stream_id, received)
        return state["ended"]

    now = run(client, server, until=download_done, start=now)
    assert bytes(received) == download

    # We close with an application error; aioquic reports code and reason.
    client.connection.close(app=True, error_code=0x2a, reason=b"bye from wirl")
    run(client, server, until=lambda: server.has(ConnectionTerminated), start=now)
    terminated = next(event for event in server.events if isinstance(event, ConnectionTerminated))
    assert terminated.error_code == 0x2a
    assert terminated.reason_phrase == "bye from wirl"


def test_aioquic_server_close_reaches_our_client(certificate, tmp_path):
    server = aioquic_server(certificate, tmp_path)
    client = WirlEndpoint(wirl_client(certificate))
    now = run(client, server, until=lambda: server.has(HandshakeCompleted))
    server.connection.close(error_code=0x77, reason_phrase="server going away")
    run(client, server, until=lambda: client.connection.close_info() is not None, start=now)
    info = client.connection.close_info()
    assert (info.error_code, info.reason, info.is_application) == (0x77, b"server going away", True)
    assert client.connection.is_closed()


def test_pinning_a_different_certificate_fails_our_client(certificate, tmp_path):
    server = aioquic_server(certificate, tmp_path)
    other = make_certificate()
    client = WirlEndpoint(wirl_client(other))
    with pytest.raises(wirl.RemoteProtocolError, match="QUIC protocol violation"):
        run(client, server, until=lambda: False)
    assert client.connection.is_closed()


def test_key_update_in_the_middle_of_a_transfer(certificate, tmp_path):
    server = aioquic_server(certificate, tmp_path)
    client = WirlEndpoint(wirl_client(certificate))
    with pytest.raises(wirl.LocalProtocolError, match="before 1-RTT keys are available"):
        client.connection.request_key_update()
    now = run(client, server, until=lambda: server.has(HandshakeCompleted))
    stream_id = client.connection._open_stream()
    client.connection._send_stream_data(stream_id, b"a" * 50000)
    now = run(client, server, until=lambda: len(server.received.get(stream_id, b"")) == 50000, start=now)
    # aioquic follows our update (and its answers carry the new phase).
    client.connection.request_key_update()
    client.connection._send_stream_data(stream_id, b"b" * 50000, end_stream=True)
    now = run(client, server, until=lambda: stream_id in server.ended, start=now)
    assert server.received[stream_id] == b"a" * 50000 + b"b" * 50000
    server.connection.send_stream_data(stream_id, b"answer", end_stream=True)
    received = bytearray()
    run(client, server, until=lambda: read_everything(client.connection, stream_id, received), start=now)
    assert bytes(received) == b"answer"
    assert not client.connection.is_closed()
