"""What the HTTP/2 hardening shows at the Python surface: the request scheme, request argument
checks, the peer's concurrency limit, sends that would open streams, stream errors answered on
the wire, trailers, manual flow control with consume_data, and body objects held by reference."""

import sys

import pytest

import wirl

pytestmark = pytest.mark.skipif(not hasattr(wirl, "H2Connection"), reason="HTTP/2 not built")

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, WINDOW_UPDATE = 0x0, 0x1, 0x3, 0x4, 0x8
END_STREAM, END_HEADERS = 0x1, 0x4


def frame(kind, flags, stream_id, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream_id.to_bytes(4, "big") + payload


def frames(data):
    out, offset = [], 0
    if data.startswith(PREFACE):
        offset = len(PREFACE)
    while offset < len(data):
        length = int.from_bytes(data[offset:offset + 3], "big")
        out.append((data[offset + 3], data[offset + 4], int.from_bytes(data[offset + 5:offset + 9], "big"),
                    data[offset + 9:offset + 9 + length]))
        offset += 9 + length
    return out


def pull(conn):
    events = []
    while (event := conn.next_event()) is not wirl.NEED_DATA:
        events.append(event)
    return events


def exchange(client, server, rounds=6):
    client_events, server_events = [], []
    for _ in range(rounds):
        server.receive_data(client.data_to_send())
        server_events += pull(server)
        client.receive_data(server.data_to_send())
        client_events += pull(client)
    return client_events, server_events


def literal(name, value):
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def request_block(*extra, scheme=b"http"):
    block = literal(b":method", b"GET") + literal(b":scheme", scheme) + literal(b":path", b"/")
    return block + b"".join(literal(n, v) for n, v in extra)


@pytest.fixture
def server():
    conn = wirl.H2Connection(wirl.SERVER)
    conn.receive_data(PREFACE + frame(SETTINGS, 0, 0))
    pull(conn)
    conn.data_to_send()
    return conn


# -- requests ----------------------------------------------------------------------


@pytest.mark.parametrize("headers, scheme", [
    ([], b"https"),
    ([(b":scheme", b"http")], b"http"),
    ([(b":scheme", b"wss")], b"wss"),
])
def test_the_scheme_is_chosen_by_the_caller_and_reported_to_the_server(headers, scheme):
    client, server = wirl.H2Connection(wirl.CLIENT), wirl.H2Connection(wirl.SERVER)
    client.send_request(b"GET", b"/", b"2", [(b"host", b"a")] + headers).end_message()
    _, events = exchange(client, server)
    (request,) = [e for e in events if isinstance(e, wirl.Request)]
    assert request.scheme == scheme


def test_http1_requests_have_no_scheme():
    conn = wirl.H1Connection(wirl.SERVER)
    conn.receive_data(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
    assert conn.next_event().scheme is None


INVALID_REQUEST = "invalid request: the method must be a non-empty token and the target must not be empty"
INVALID_FIELD = "invalid field: a header name/value contained CR/LF/NUL or an uppercase byte"


@pytest.mark.parametrize("method, target, headers, message", [
    (b"", b"/", [], INVALID_REQUEST),
    (b"GE T", b"/", [], INVALID_REQUEST),
    (b"GET", b"", [], INVALID_REQUEST),
    (b"GET", b"/", [(b":scheme", b"h t")], INVALID_FIELD),
    (b"GET", b"/", [(b":scheme", b"http"), (b":scheme", b"https")], INVALID_FIELD),
    (b"GET", b"/", [(b"x", b"a\tb\t")], INVALID_FIELD),
], ids=["empty-method", "method-not-a-token", "empty-target", "bad-scheme", "two-schemes", "tab-at-the-end"])
def test_request_arguments_are_checked_like_http1(method, target, headers, message):
    client = wirl.H2Connection(wirl.CLIENT)
    client.initiate_connection()
    client.data_to_send()
    with pytest.raises(wirl.LocalProtocolError) as info:
        client.send_request(method, target, b"2", [(b"host", b"a")] + headers)
    assert str(info.value) == message
    assert client.data_to_send() == b""


def test_a_tab_inside_a_value_is_sent():
    client, server = wirl.H2Connection(wirl.CLIENT), wirl.H2Connection(wirl.SERVER)
    client.send_request(b"GET", b"/", b"2", [(b"host", b"a"), (b"x-list", b"a\tb")]).end_message()
    _, events = exchange(client, server)
    (request,) = [e for e in events if isinstance(e, wirl.Request)]
    assert (b"x-list", b"a\tb") in request.headers


def test_requests_stay_within_the_servers_concurrency_limit():
    client = wirl.H2Connection(wirl.CLIENT)
    client.receive_data(frame(SETTINGS, 0, 0, (3).to_bytes(2, "big") + (1).to_bytes(4, "big")))
    pull(client)
    first = client.send_request(b"GET", b"/", b"2", [(b"host", b"a")])
    first.end_message()
    client.data_to_send()
    with pytest.raises(wirl.LocalProtocolError,
                       match="the peer's SETTINGS_MAX_CONCURRENT_STREAMS limit is reached: wait for a stream to end"):
        client.send_request(b"GET", b"/", b"2", [(b"host", b"a")])
    assert client.data_to_send() == b""
    client.receive_data(frame(HEADERS, END_HEADERS | END_STREAM, 1, b"\x88"))  # :status 200
    pull(client)
    assert client.send_request(b"GET", b"/", b"2", [(b"host", b"a")]).stream_id == 3


@pytest.mark.parametrize("role, stream_id", [(wirl.SERVER, 3), (wirl.SERVER, 2), (wirl.CLIENT, 1)])
def test_a_send_never_opens_a_stream(role, stream_id):
    conn = wirl.H2Connection(role)
    conn.initiate_connection()
    conn.data_to_send()
    with pytest.raises(wirl.LocalProtocolError, match="stream id was rejected"):
        conn.stream(stream_id).send_response(200)
    assert conn.data_to_send() == b""
    assert conn.stream(stream_id).send_window is None


# -- stream errors and trailers ----------------------------------------------------------


@pytest.mark.parametrize("block", [
    request_block((b"Upper", b"x")),
    literal(b":method", b"GET") + literal(b":scheme", b"http"),  # no :path
    request_block((b"connection", b"close")),
    literal(b":method", b"GET") + literal(b"x", b"1") + literal(b":scheme", b"http") + literal(b":path", b"/"),
], ids=["uppercase-name", "missing-path", "connection-field", "pseudo-header-after-a-field"])
def test_a_malformed_request_is_reset_on_the_wire(server, block):
    server.receive_data(frame(HEADERS, END_HEADERS | END_STREAM, 1, block))
    events = pull(server)
    assert [(type(e), e.stream_id, e.error_code) for e in events] == [(wirl.RstStream, 1, 1)]
    assert [(kind, stream_id, payload) for kind, _, stream_id, payload in frames(server.data_to_send())] == [
        (RST_STREAM, 1, (1).to_bytes(4, "big"))]


def test_trailers_end_a_response_after_its_parked_body():
    client, server = wirl.H2Connection(wirl.CLIENT), wirl.H2Connection(wirl.SERVER)
    client.send_request(b"POST", b"/rpc", b"2", [(b"host", b"a"), (b"te", b"trailers")]).end_message()
    exchange(client, server)
    reply = server.stream(1)
    reply.send_response(200, [(b"content-type", b"application/grpc")])
    body = bytes(range(256)) * 400  # beyond the initial window: parked
    reply.send_data(body)
    reply.end_message([(b"grpc-status", b"0"), (b"grpc-message", b"ok")])
    events, _ = exchange(client, server)
    assert b"".join(e.data for e in events if isinstance(e, wirl.Data)) == body
    assert isinstance(events[-1], wirl.EndOfMessage)
    assert events[-1].trailers == [(b"grpc-status", b"0"), (b"grpc-message", b"ok")]
    with pytest.raises(wirl.LocalProtocolError):
        reply.send_data(b"late")


# -- manual flow control -------------------------------------------------------------


@pytest.mark.parametrize("make", [
    lambda: wirl.H2Connection(wirl.SERVER, manual_flow_control=True),
    lambda: wirl.Connection(wirl.SERVER, wirl.HTTP2, manual_flow_control=True),
], ids=["H2Connection", "Connection"])
def test_manual_flow_control_returns_stream_credit_only_when_consumed(make):
    client, server = wirl.H2Connection(wirl.CLIENT), make()
    upload = client.send_request(b"POST", b"/", b"2", [(b"host", b"a")])
    upload.send_data(b"u" * 200_000)
    upload.end_message()
    _, events = exchange(client, server)
    received = sum(len(e.data) for e in events if isinstance(e, wirl.Data))
    assert received == 65535 and upload.pending_bytes == 200_000 - 65535
    consumed = 0
    for _ in range(20):
        server.consume_data(1, received - consumed)
        consumed = received
        _, events = exchange(client, server)
        received += sum(len(e.data) for e in events if isinstance(e, wirl.Data))
    assert received == 200_000
    server.consume_data(1, 10)  # the stream has ended: nothing to do
    server.consume_data(99, 10)  # never existed: nothing to do


def test_without_manual_flow_control_consume_data_changes_nothing():
    client, server = wirl.H2Connection(wirl.CLIENT), wirl.H2Connection(wirl.SERVER)
    upload = client.send_request(b"POST", b"/", b"2", [(b"host", b"a")])
    upload.send_data(b"u" * 100_000)
    upload.end_message()
    _, events = exchange(client, server)
    assert sum(len(e.data) for e in events if isinstance(e, wirl.Data)) == 100_000
    server.consume_data(1, 100_000)
    assert server.data_to_send() == b""


def test_consume_data_arguments():
    conn = wirl.H2Connection(wirl.SERVER, manual_flow_control=True)
    with pytest.raises(ValueError, match="stream_id out of range for this connection"):
        conn.consume_data(0, 1)
    with pytest.raises(TypeError):
        conn.consume_data(1, b"1")
    with pytest.raises(TypeError):
        wirl.H2Connection(wirl.SERVER, manual_flow_controll=True)


@pytest.fixture
def server_holding_unconsumed_data():
    """A manual-flow-control server holding 65,535 unconsumed DATA bytes on stream 1: any credit
    handed back shows as a WINDOW_UPDATE."""
    client, server = wirl.H2Connection(wirl.CLIENT), wirl.H2Connection(wirl.SERVER, manual_flow_control=True)
    upload = client.send_request(b"POST", b"/", b"2", [(b"host", b"a")])
    upload.send_data(b"u" * 100_000)
    _, events = exchange(client, server)
    assert sum(len(e.data) for e in events if isinstance(e, wirl.Data)) == 65535
    assert server.data_to_send() == b""
    return server


@pytest.mark.parametrize("stream_id, length, error, message", [
    (1, -1, ValueError, "length must be a non-negative integer"),
    (1, -(2 ** 64) + 5, ValueError, "length must be a non-negative integer"),
    (1, 2 ** 64, OverflowError, None),
    (1, 2 ** 64 + 5, OverflowError, None),
    (-1, 5, ValueError, "stream_id out of range for this connection"),
    (2 ** 64 + 1, 5, ValueError, "stream_id out of range for this connection"),
    (2 ** 31, 5, ValueError, "stream_id out of range for this connection"),
], ids=["length-1", "length-wraps-to-5", "length-2**64", "length-2**64+5", "stream-1", "stream-2**64+1",
        "stream-2**31"])
def test_consume_data_refuses_integers_out_of_range(server_holding_unconsumed_data, stream_id, length, error,
                                                    message):
    server = server_holding_unconsumed_data
    with pytest.raises(error, match=message):
        server.consume_data(stream_id, length)
    assert server.data_to_send() == b""  # no credit went back
    server.consume_data(1, 65535)
    assert frames(server.data_to_send()) == [(WINDOW_UPDATE, 0, 1, (65535).to_bytes(4, "big"))]


def test_a_peer_past_the_advertised_window_fails_with_flow_control_error():
    server = wirl.H2Connection(wirl.SERVER, manual_flow_control=True)
    server.receive_data(PREFACE + frame(SETTINGS, 0, 0) + frame(HEADERS, END_HEADERS, 1, request_block()))
    pull(server)
    server.receive_data(frame(DATA, 0, 1, bytes(16383)) * 4)  # 65,532 of the 65,535 advertised
    pull(server)
    server.receive_data(frame(DATA, 0, 1, bytes(4)))
    with pytest.raises(wirl.RemoteProtocolError, match="HTTP/2 flow-control error"):
        pull(server)


# -- bodies and input by reference ---------------------------------------------------------


def test_a_large_body_is_held_by_reference_until_drained():
    client, server = wirl.H2Connection(wirl.CLIENT), wirl.H2Connection(wirl.SERVER)
    stream = client.send_request(b"POST", b"/", b"2", [(b"host", b"a")])
    body = bytes(range(256)) * 1000
    base = sys.getrefcount(body)
    stream.send_data(body)
    assert sys.getrefcount(body) == base + 1  # parked: not copied
    stream.reset()
    assert sys.getrefcount(body) == base + 1  # frames in the output may still point into it
    client.data_to_send()
    assert sys.getrefcount(body) == base
    stream = client.send_request(b"POST", b"/", b"2", [(b"host", b"a")])
    stream.send_data(body)
    del client, stream
    assert sys.getrefcount(body) == base


def test_received_bytes_are_held_only_while_being_parsed(server):
    data = frame(HEADERS, END_HEADERS, 1, request_block()) + frame(DATA, 0, 1, b"x" * 5000)
    data += frame(DATA, END_STREAM, 1, b"y" * 100)[:20]  # the start of a frame
    base = sys.getrefcount(data)
    server.receive_data(data)
    assert sys.getrefcount(data) == base + 1
    assert [type(e) for e in pull(server)] == [wirl.Request, wirl.Data]
    assert sys.getrefcount(data) == base + 1  # the unparsed start of the last frame
    server.receive_data(frame(DATA, END_STREAM, 1, b"y" * 100)[20:])
    assert sys.getrefcount(data) == base  # what was left has been copied
    events = pull(server)
    assert [type(e) for e in events] == [wirl.Data, wirl.EndOfMessage] and events[0].data == b"y" * 100


@pytest.mark.parametrize("make_stream", [
    # No head sent yet: the body is refused (NoBodyAllowed).
    lambda server: server.stream(1),
    # A stream the peer never opened: no send may open it.
    lambda server: server.stream(3),
], ids=["before-head", "never-opened"])
def test_a_body_refused_by_the_engine_is_handed_back(server, make_stream):
    server.receive_data(frame(HEADERS, END_HEADERS | END_STREAM, 1, request_block()))
    assert [type(e) for e in pull(server)] == [wirl.Request]
    body = bytes(range(256)) * 64
    base = sys.getrefcount(body)
    with pytest.raises(wirl.LocalProtocolError):
        make_stream(server).send_data(body)
    server.data_to_send()
    assert sys.getrefcount(body) == base


def test_received_bytes_are_let_go_when_the_connection_fails(server):
    # DATA on stream 0 is a connection error (RFC 9113 §6.1); the bytes after
    # it are never parsed and must not stay referenced.
    data = frame(DATA, 0, 0, b"x" * 100) + frame(DATA, 0, 1, b"y" * 5000)
    base = sys.getrefcount(data)
    server.receive_data(data)
    with pytest.raises(wirl.RemoteProtocolError):
        pull(server)
    assert sys.getrefcount(data) == base
    with pytest.raises(wirl.RemoteProtocolError):
        server.receive_data(b"z" * 10)
    assert sys.getrefcount(data) == base
