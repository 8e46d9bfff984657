"""Two wirl HTTP/3 connections wired datagram to datagram in memory through
the Python surface: the handshake, raw stream data both ways with credit
returned by consume_data, closing, the idle timeout, reproducibility, and
the misuse the surface refuses."""

import sys

import pytest

import wirl
from quic_support import RawStreamReader, WirlEndpoint, make_certificate, make_wirl_pair, run, settle


@pytest.fixture(scope="module")
def certificate():
    return make_certificate()


def make_pair(certificate, **arguments):
    # These tests drive the transport: the streams carry raw bytes.
    client, server = make_wirl_pair(certificate, **arguments)
    return WirlEndpoint(client), WirlEndpoint(server)


def established(client, server):
    """Runs the handshake until both sides have sent what it takes."""
    return settle(client, server)


def test_handshake_then_five_megabytes_each_way(certificate):
    client, server = make_pair(certificate)
    now = established(client, server)
    assert not client.connection.is_closed() and not server.connection.is_closed()

    upload = bytes(range(256)) * (5 * 4096)  # 5 MiB
    download = bytes(range(255, -1, -1)) * (5 * 4096)
    stream_id = client.connection._open_stream()
    client.connection._send_stream_data(stream_id, upload, end_stream=True)
    at_server = RawStreamReader(server.connection, stream_id)
    now = run(client, server, until=at_server, start=now, limit=200000)
    assert bytes(at_server.data) == upload

    server.connection._send_stream_data(stream_id, download, end_stream=True)
    at_client = RawStreamReader(client.connection, stream_id)
    now = run(client, server, until=at_client, start=now, limit=200000)
    assert bytes(at_client.data) == download

    client.connection.close(error_code=5, reason=b"finished")
    run(client, server, until=lambda: server.connection.close_info() is not None, start=now)
    info = server.connection.close_info()
    assert (info.error_code, info.reason, info.is_application) == (5, b"finished", True)
    assert server.connection.is_closed() and client.connection.is_closed()
    with pytest.raises(wirl.RemoteProtocolError, match="QUIC protocol violation"):
        server.connection.handle_timeout(int(now * 1e6))


def test_same_injected_values_give_byte_identical_datagrams(certificate):
    def record():
        client, server = make_pair(certificate, seed=7)
        seen = []

        class Recording(WirlEndpoint):
            def send(self):
                out = super().send()
                seen.extend(out)
                return out

        client, server = Recording(client.connection), Recording(server.connection)
        now = established(client, server)
        stream_id = client.connection._open_stream()
        client.connection._send_stream_data(stream_id, b"hello" * 1000, end_stream=True)
        settle(client, server, now)
        return seen

    first = record()
    assert len(first) > 10
    assert record() == first


def test_idle_timeout_closes_silently_at_its_deadline(certificate):
    client, server = make_pair(certificate, client_params={"max_idle_timeout": 2000},
                               server_params={"max_idle_timeout": 5000})
    now = settle(client, server)
    deadline = client.connection.next_timeout()
    assert deadline is not None
    client.connection.handle_timeout(deadline - 1)
    assert not client.connection.is_closed()
    client.connection.handle_timeout(deadline)
    assert client.connection.is_closed() and client.connection.idle_timed_out()
    assert client.connection.data_to_send() == []
    assert client.connection.next_timeout() is None
    assert now < deadline / 1e6


def test_consume_data_and_raw_stream_misuse(certificate):
    client, server = make_pair(certificate)
    now = established(client, server)
    stream_id = client.connection._open_stream(bidirectional=False)
    client.connection._send_stream_data(stream_id, b"twelve bytes")
    now = settle(client, server, now)
    data, ended, reset = server.connection._read_stream(stream_id)
    assert (data, ended, reset) == (b"twelve bytes", False, None)
    # Only what was handed out can be consumed.
    with pytest.raises(ValueError, match="unknown stream or length exceeds its unconsumed DATA"):
        server.connection.consume_data(stream_id, 13)
    with pytest.raises(ValueError, match="unknown stream or length exceeds its unconsumed DATA"):
        server.connection.consume_data(stream_id + 4, 1)
    server.connection.consume_data(stream_id, 12)
    with pytest.raises(ValueError):
        server.connection.consume_data(stream_id, 1)
    # The server cannot send on the client's unidirectional stream; the client
    # cannot write past its FIN.
    with pytest.raises(wirl.LocalProtocolError):
        server.connection._send_stream_data(stream_id, b"x")
    client.connection._send_stream_data(stream_id, b"", end_stream=True)
    with pytest.raises(wirl.LocalProtocolError):
        client.connection._send_stream_data(stream_id, b"more")
    with pytest.raises(TypeError):
        server.connection.consume_data(stream_id)


def test_key_update_between_two_wirl_endpoints(certificate):
    # Each side in turn starts an update, then both send something the
    # other acknowledges: an update may follow only once a packet sealed
    # with the current keys (after our update, or after we followed the
    # peer's) is acknowledged (RFC 9001 §6.1).
    client, server = make_pair(certificate)
    now = established(client, server)
    stream_id = client.connection._open_stream()
    reader = RawStreamReader(server.connection, stream_id)
    answers = RawStreamReader(client.connection, stream_id)
    client.connection._send_stream_data(stream_id, b"open;")
    now = settle(client, server, now)
    reader()
    sent = {client: b"open;", server: b""}
    for round_number in range(3):
        for initiator, other in ((client, server), (server, client)):
            initiator.connection.request_key_update()
            for side in (initiator, other):
                data = b"%d;" % round_number
                side.connection._send_stream_data(stream_id, data)
                sent[side] += data
                now = settle(client, server, now)
                reader()
                answers()
    assert bytes(reader.data) == sent[client]
    assert bytes(answers.data) == sent[server]
    assert not server.connection.is_closed() and not client.connection.is_closed()


def test_key_update_refusals(certificate):
    # RFC 9001 §6.1: no key update before the handshake is confirmed, and
    # none while the peer has acknowledged no packet sealed with the current
    # keys. Before these were refused, two calls in a row moved the keys two
    # generations ahead of the peer, which then dropped every packet until
    # the idle timeout.
    client, server = make_pair(certificate)
    with pytest.raises(wirl.LocalProtocolError, match="before 1-RTT keys are available"):
        client.connection.request_key_update()
    # The server's first flight gives both sides 1-RTT keys; the handshake
    # is confirmed by the client's Finished at the server and by
    # HANDSHAKE_DONE at the client.
    for datagram in client.send():
        server.receive(datagram)
    for datagram in server.send():
        client.receive(datagram)
    for side in (client, server):
        with pytest.raises(wirl.LocalProtocolError, match="^cannot request a key update before the handshake is "
                                                          "confirmed$"):
            side.connection.request_key_update()
    now = settle(client, server)
    client.connection.request_key_update()
    unacknowledged = ("^cannot request a key update until the peer acknowledges a packet sent with the current "
                      "keys$")
    with pytest.raises(wirl.LocalProtocolError, match=unacknowledged):
        client.connection.request_key_update()
    stream_id = client.connection._open_stream()
    reader = RawStreamReader(server.connection, stream_id)
    client.connection._send_stream_data(stream_id, b"after one update;")
    now = settle(client, server, now)
    client.connection.request_key_update()
    client.connection._send_stream_data(stream_id, b"after two", end_stream=True)
    settle(client, server, now)
    assert reader()
    assert bytes(reader.data) == b"after one update;after two"
    assert not client.connection.is_closed() and not server.connection.is_closed()


@pytest.mark.skipif(sys.version_info < (3, 12), reason="__buffer__ in Python classes needs 3.12")
def test_reentrant_call_from_a_buffer_export_is_refused(certificate):
    client, server = make_pair(certificate)
    first = client.connection.data_to_send()[0]
    calls = []

    class Sneaky:
        def __buffer__(self, flags):
            try:
                server.connection.next_timeout()
            except RuntimeError as error:
                calls.append(str(error))
            return memoryview(first)

    server.connection.receive_datagram(Sneaky(), 1000)
    assert calls == ["connection is busy: re-entrant call"]
    assert server.connection.data_to_send()  # the Initial was processed
