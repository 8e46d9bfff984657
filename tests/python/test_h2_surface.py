"""The HTTP/2 Python surface: construction and dispatch, the Stream handle,
argument checks with their messages, and the engine behaviours a caller sees."""

import pytest

import wirl

pytestmark = pytest.mark.skipif(not hasattr(wirl, "H2Connection"), reason="HTTP/2 not built")

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(kind, flags, stream_id, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream_id.to_bytes(4, "big") + payload


SETTINGS = frame(4, 0, 0)


def pull_all(conn):
    events = []
    while True:
        event = conn.next_event()
        if event is wirl.NEED_DATA:
            return events
        events.append(event)


def pair():
    client, server = wirl.H2Connection(wirl.CLIENT), wirl.H2Connection(wirl.SERVER)
    return client, server


def exchange(a, b, rounds=4):
    """Moves bytes both ways, pulling events, until quiet; returns (a events, b events)."""
    seen_a, seen_b = [], []
    for _ in range(rounds):
        b.receive_data(a.data_to_send())
        seen_b += pull_all(b)
        a.receive_data(b.data_to_send())
        seen_a += pull_all(a)
    return seen_a, seen_b


def test_construction_and_dispatch():
    for conn in (wirl.Connection(wirl.SERVER, wirl.HTTP2), wirl.Connection(wirl.CLIENT, protocol=2),
                 wirl.H2Connection(wirl.SERVER)):
        assert type(conn) is wirl.H2Connection and isinstance(conn, wirl.Connection)
    with pytest.raises(ValueError, match="protocol does not match this Connection subclass"):
        wirl.H2Connection(wirl.CLIENT, wirl.HTTP1)
    conn = wirl.H2Connection(wirl.SERVER)
    with pytest.raises(TypeError):
        wirl.H1Connection.send_data(conn, b"x")
    assert not hasattr(wirl.H1Connection(wirl.SERVER), "stream")


def test_lazy_preface_and_settings():
    client = wirl.H2Connection(wirl.CLIENT)
    assert client.data_to_send() == b""
    assert client.next_event() is wirl.NEED_DATA
    written = client.data_to_send()
    assert written.startswith(PREFACE) and written[len(PREFACE) + 3] == 4  # a SETTINGS frame follows
    assert client.next_event() is wirl.NEED_DATA and client.data_to_send() == b""
    other = wirl.H2Connection(wirl.CLIENT)
    other.initiate_connection()
    other.initiate_connection()
    assert other.data_to_send() == written


def test_ping_and_settings_are_acknowledged_only_when_delivered():
    server = wirl.H2Connection(wirl.SERVER)
    server.receive_data(PREFACE + SETTINGS + frame(6, 0, 0, b"12345678"))
    settings = server.next_event()
    assert isinstance(settings, wirl.Settings) and settings.params == []
    out = server.data_to_send()
    assert frame(4, 1, 0) in out and frame(6, 1, 0, b"12345678") not in out
    ping = server.next_event()
    assert ping == server_ping() and (ping.ack, ping.data) == (False, b"12345678")
    assert frame(6, 1, 0, b"12345678") in server.data_to_send()


def server_ping():
    server = wirl.H2Connection(wirl.SERVER)
    server.receive_data(PREFACE + SETTINGS + frame(6, 0, 0, b"12345678"))
    server.next_event()
    return server.next_event()


def test_request_response_round_trip_with_stream_handles():
    client, server = pair()
    stream = client.send_request(b"POST", b"/a?b=1", b"ignored", [(b"host", b"example"), (b"x-a", b"1")])
    assert repr(stream) == "Stream(stream_id=1)" and stream.stream_id == 1
    stream.send_data(b"body")
    stream.end_message()
    _, server_events = exchange(client, server)
    request = next(e for e in server_events if isinstance(e, wirl.Request))
    assert (request.method, request.target, request.path, request.query) == (b"POST", b"/a?b=1", b"/a", b"b=1")
    assert request.http_version == b"2" and request.stream_id == 1 and not request.end_stream
    assert request.headers == [(b"x-a", b"1"), (b"host", b"example")]
    assert [e.data for e in server_events if isinstance(e, wirl.Data)] == [b"body"]
    reply = server.stream(1)
    reply.send_informational(103, [(b"link", b"</x>")])
    reply.send_response(200, [(b"content-length", b"2")])
    reply.send_data(b"ok")
    reply.end_message()
    client_events, _ = exchange(client, server)
    responses = [e for e in client_events if isinstance(e, wirl.Response)]
    assert [r.status_code for r in responses] == [103, 200] and responses[1].reason == b""
    assert isinstance(client_events[-1], wirl.EndOfMessage) and client_events[-1].stream_id == 1
    # Closed by the peer's END_STREAM: the record answers until the next flush pass.
    assert stream.pending_bytes == 0


STREAM_ERRORS = {
    "status-1000": (lambda s: s.send_response(1000), ValueError, "status code out of range"),
    "status-negative": (lambda s: s.send_response(-1), ValueError, "status code out of range"),
    "informational-200": (lambda s: s.send_informational(200), ValueError,
                          "informational status code must be in 100..199"),
    "informational-101": (lambda s: s.send_informational(101), ValueError,
                          "HTTP/2 and HTTP/3 have no 101 Switching Protocols"),
    "status-600": (lambda s: s.send_response(600), wirl.LocalProtocolError,
                   "invalid HTTP/2 send: a pseudo-header order, status, or stream id was rejected"),
    "uppercase-name": (lambda s: s.send_response(200, [(b"X-Upper", b"1")]), wirl.LocalProtocolError,
                       "invalid field: a header name/value contained CR/LF/NUL or an uppercase byte"),
    "connection-field": (lambda s: s.send_response(200, [(b"connection", b"close")]), wirl.LocalProtocolError,
                         "invalid HTTP/2 send: a pseudo-header order, status, or stream id was rejected"),
    "trailing-space": (lambda s: s.send_response(200, [(b"a", b"b ")]), wirl.LocalProtocolError,
                       "invalid field: a header name/value contained CR/LF/NUL or an uppercase byte"),
    "framing-field-as-trailer": (lambda s: s.end_message([(b"content-length", b"1")]), wirl.LocalProtocolError,
                                 "invalid trailer: pseudo-headers and framing, routing or content fields "
                                 "(content-length, host, te, ...) cannot be sent as trailers"),
    "pseudo-header-as-trailer": (lambda s: s.end_message([(b":status", b"200")]), wirl.LocalProtocolError,
                                 "invalid trailer: pseudo-headers and framing, routing or content fields "
                                 "(content-length, host, te, ...) cannot be sent as trailers"),
    "str-data": (lambda s: s.send_data("x"), TypeError, None),
    "bad-headers": (lambda s: s.send_response(200, 5), TypeError, "headers must be a sequence of (name, value) pairs"),
}


@pytest.mark.parametrize("call, exc, message", STREAM_ERRORS.values(), ids=STREAM_ERRORS.keys())
def test_stream_argument_and_field_errors(call, exc, message):
    client, server = pair()
    client.send_request(b"POST", b"/", b"", [(b"host", b"a")])
    exchange(client, server)
    server.stream(1).send_response(200)
    server.data_to_send()
    with pytest.raises(exc) as info:
        call(server.stream(1))
    if message:
        assert str(info.value) == message
    assert server.data_to_send() == b""


def test_status_150_is_accepted_and_empty_trailers_end_the_message():
    client, server = pair()
    client.send_request(b"GET", b"/", b"", [(b"host", b"a")])
    exchange(client, server)
    server.data_to_send()
    stream = server.stream(1)
    stream.send_response(150)
    stream.send_response(200)
    stream.end_message([])
    assert server.data_to_send().endswith(frame(0, 1, 1))


@pytest.mark.parametrize("calls, message", [
    ([("send_data", b"x")], "cannot send body data now: send a head first, or this message takes no body"),
    ([("send_informational", 103), ("end_message",)],
     "cannot send body data now: send a head first, or this message takes no body"),
    ([("send_response", 200), ("send_response", 200)], "a final head was already sent on this stream"),
    ([("send_response", 200), ("send_informational", 100)], "a final head was already sent on this stream"),
])
def test_message_shape_is_enforced_on_send(calls, message):
    client, server = pair()
    client.send_request(b"GET", b"/", b"", [(b"host", b"a")])
    exchange(client, server)
    stream = server.stream(1)
    *before, last = calls
    for name, *args in before:
        getattr(stream, name)(*args)
    server.data_to_send()
    with pytest.raises(wirl.LocalProtocolError) as info:
        getattr(stream, last[0])(*last[1:])
    assert str(info.value) == message
    assert server.data_to_send() == b""


def test_stream_ids_and_closed_connections():
    conn = wirl.H2Connection(wirl.SERVER)
    for bad in (0, 2 ** 31, -1):
        with pytest.raises(ValueError, match="stream_id out of range for this connection"):
            conn.stream(bad)
    with pytest.raises(TypeError):
        conn.stream("1")
    assert conn.stream(2 ** 31 - 1).send_window is None

    class Id:
        def __index__(self):
            return 3

    assert conn.stream(Id()).stream_id == 3  # any integer-like object names a stream


def test_close_writes_goaway_with_last_processed_stream():
    client, server = pair()
    for _ in range(2):
        client.send_request(b"GET", b"/", b"", [(b"host", b"a")]).end_message()
    exchange(client, server)
    server.close()
    goaway = server.data_to_send()
    assert frame(7, 0, 0, (3).to_bytes(4, "big") + (0).to_bytes(4, "big")) in goaway
    server.close(error_code=2 ** 32 + 5, last_stream_id=1)
    assert frame(7, 0, 0, (1).to_bytes(4, "big") + (5).to_bytes(4, "big")) in server.data_to_send()
    with pytest.raises(ValueError, match="last_stream_id exceeds the 31-bit HTTP/2 limit"):
        server.close(last_stream_id=2 ** 31)
    with pytest.raises(ValueError, match="last_stream_id must be a non-negative integer"):
        server.close(last_stream_id=-1)
    client.receive_data(goaway)
    assert any(isinstance(e, wirl.GoAway) and e.last_stream_id == 3 for e in pull_all(client))


def test_body_parking_and_window_getters():
    client, server = pair()
    stream = client.send_request(b"POST", b"/", b"", [(b"host", b"a")])
    stream.send_data(b"x" * 100000)
    assert stream.pending_bytes == 100000 - 65535 and stream.send_window == 0 and client.send_window == 0
    assert client.has_pending_send()
    stream.end_message()
    total = 0
    for _ in range(20):
        server.receive_data(client.data_to_send())
        total += sum(len(e.data) for e in pull_all(server) if isinstance(e, wirl.Data))
        client.receive_data(server.data_to_send())
        pull_all(client)
    assert total == 100000 and not client.has_pending_send()


def test_sending_after_the_end_is_refused():
    client, _ = pair()
    stream = client.send_request(b"GET", b"/", b"", [(b"host", b"a")])
    stream.end_message()
    for call in (lambda: stream.send_data(b"late"), stream.end_message):
        with pytest.raises(wirl.LocalProtocolError, match="already ended"):
            call()


def test_reset_writes_rst_stream_even_for_unknown_streams():
    conn = wirl.H2Connection(wirl.SERVER)
    conn.stream(9).reset()
    assert frame(3, 0, 9, (8).to_bytes(4, "big")) in conn.data_to_send()
    conn.stream(11).reset(2 ** 32 + 1)
    assert frame(3, 0, 11, (1).to_bytes(4, "big")) in conn.data_to_send()


def test_conflicting_authority():
    client = wirl.H2Connection(wirl.CLIENT)
    with pytest.raises(wirl.LocalProtocolError, match="conflicting host and :authority headers"):
        client.send_request(b"GET", b"/", b"", [(b"host", b"a"), (b":authority", b"b")])


FAILURES = {
    "bad-preface": (b"PRI * HTTP/1.1\r\n\r\nSM\r\n\r\n", "HTTP/2 protocol error", 1),
    "first-frame-not-settings": (PREFACE + frame(6, 0, 0, b"12345678"), "HTTP/2 protocol error", 1),
    "oversized-frame": (PREFACE + SETTINGS + frame(0, 0, 1, bytes(16385)), "HTTP/2 frame size error", 6),
    "bad-hpack": (PREFACE + SETTINGS + frame(1, 5, 1, b"\xff\xff\xff\xff\xff\xff"), "HPACK compression error", 9),
    "zero-window-update": (PREFACE + SETTINGS + frame(8, 0, 0, bytes(4)), "HTTP/2 protocol error", 1),
}


@pytest.mark.parametrize("wire, message, code", FAILURES.values(), ids=FAILURES.keys())
def test_peer_failures_are_sticky_with_one_goaway(wire, message, code):
    server = wirl.H2Connection(wirl.SERVER)
    server.receive_data(wire)
    with pytest.raises(wirl.RemoteProtocolError) as info:
        pull_all(server)
    assert str(info.value) == message
    out = server.data_to_send()
    goaways = [i for i in range(len(out) - 8) if out[i + 3] == 7 and out[i:i + 3] == b"\x00\x00\x08"]
    assert len(goaways) == 1 and out[goaways[0] + 13:goaways[0] + 17] == code.to_bytes(4, "big")
    for call in (server.next_event, lambda: server.receive_data(b"more"), lambda: server.receive_data(b"")):
        with pytest.raises(wirl.RemoteProtocolError, match=message.replace("(", r"\(").replace(")", r"\)")):
            call()
    assert server.data_to_send() == b""


def test_h2_only_methods_refuse_other_protocols():
    conn = wirl.H2Connection(wirl.SERVER)
    h1 = wirl.H1Connection(wirl.SERVER)
    assert wirl.H2Connection.initiate_connection(conn) is None
    for name in ("initiate_connection", "has_pending_send", "close"):
        with pytest.raises(TypeError):
            getattr(wirl.H2Connection, name)(h1)
