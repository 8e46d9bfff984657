"""QUIC interop with aioquic as a black-box peer, datagram to datagram in
memory: the handshake in both directions, 1-RTT data both ways on raw QUIC
streams, and each side closing with the other seeing the code and reason."""

import pytest

import wirl
from quic_support import RawStreamReader, WirlEndpoint, make_certificate, run, wirl_client, wirl_server

aioquic = pytest.importorskip("aioquic")
from aioquic.quic.events import ConnectionTerminated, HandshakeCompleted  # noqa: E402
from aioquic_support import AioquicEndpoint  # noqa: E402

ALPN = "wirl-interop"
# Our side's arguments (wirl_server and wirl_client switch its HTTP/3 layer
# off: these exchanges test the transport on raw streams).
WIRL_SIDE = {"alpn": ALPN.encode(), "transport_params": {"max_idle_timeout": 30000}}


@pytest.fixture(scope="module")
def certificate():
    return make_certificate()


def our_server(certificate):
    return WirlEndpoint(wirl_server(certificate, **WIRL_SIDE))


def our_client(certificate):
    return WirlEndpoint(wirl_client(certificate, server_name=b"localhost", **WIRL_SIDE))


def test_aioquic_client_with_our_server(certificate):
    server = our_server(certificate)
    client = AioquicEndpoint.client([ALPN])
    now = run(client, server, until=lambda: client.has(HandshakeCompleted))
    assert client.has(HandshakeCompleted)

    # Data both ways: the client opens a bidirectional stream, we answer on it,
    # and we open a unidirectional stream of our own.
    upload = bytes(range(256)) * 600  # 150 KiB
    stream_id = client.connection.get_next_available_stream_id()
    client.connection.send_stream_data(stream_id, upload, end_stream=True)
    reader = RawStreamReader(server.connection, stream_id)
    now = run(client, server, until=reader, start=now)
    assert bytes(reader.data) == upload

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
    server = AioquicEndpoint.server(certificate, tmp_path, [ALPN])
    client = our_client(certificate)
    now = run(client, server, until=lambda: server.has(HandshakeCompleted))
    assert server.has(HandshakeCompleted)

    stream_id = client.connection._open_stream()
    upload = b"request body " * 10000
    client.connection._send_stream_data(stream_id, upload, end_stream=True)
    now = run(client, server, until=lambda: stream_id in server.ended, start=now)
    assert server.received[stream_id] == upload

    download = bytes(range(251)) * 1000
    server.connection.send_stream_data(stream_id, download, end_stream=True)
    reader = RawStreamReader(client.connection, stream_id)
    now = run(client, server, until=reader, start=now)
    assert bytes(reader.data) == download

    # We close with an application error; aioquic reports code and reason.
    client.connection.close(app=True, error_code=0x2a, reason=b"bye from wirl")
    run(client, server, until=lambda: server.has(ConnectionTerminated), start=now)
    terminated = next(event for event in server.events if isinstance(event, ConnectionTerminated))
    assert terminated.error_code == 0x2a
    assert terminated.reason_phrase == "bye from wirl"


def test_aioquic_server_close_reaches_our_client(certificate, tmp_path):
    server = AioquicEndpoint.server(certificate, tmp_path, [ALPN])
    client = our_client(certificate)
    now = run(client, server, until=lambda: server.has(HandshakeCompleted))
    server.connection.close(error_code=0x77, reason_phrase="server going away")
    run(client, server, until=lambda: client.connection.close_info() is not None, start=now)
    info = client.connection.close_info()
    assert (info.error_code, info.reason, info.is_application) == (0x77, b"server going away", True)
    assert client.connection.is_closed()


def test_pinning_a_different_certificate_fails_our_client(certificate, tmp_path):
    server = AioquicEndpoint.server(certificate, tmp_path, [ALPN])
    other = make_certificate()
    client = our_client(other)
    with pytest.raises(wirl.RemoteProtocolError, match="not the pinned one"):
        run(client, server, until=lambda: False)
    assert client.connection.is_closed()
    # aioquic hears bad_certificate as CRYPTO_ERROR (RFC 9001 §4.8).
    run(client, server, until=lambda: server.connection._close_event is not None, limit=200)
    assert server.connection._close_event.error_code == 0x100 + 42


def test_key_update_in_the_middle_of_a_transfer(certificate, tmp_path):
    server = AioquicEndpoint.server(certificate, tmp_path, [ALPN])
    client = our_client(certificate)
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
    reader = RawStreamReader(client.connection, stream_id)
    run(client, server, until=reader, start=now)
    assert bytes(reader.data) == b"answer"
    assert not client.connection.is_closed()
