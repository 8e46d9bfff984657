"""HTTP/1.1 send side: heads, derived framing, Content-Length accounting,
chunked bodies and trailers, and every refusal leaving the output untouched."""

import pytest

import wirl
from conftest import drain

INVALID_FIELD = ("invalid field: a header/method/target/version/reason was malformed or contained "
                 "CR/LF/control bytes")
NOT_ENDED = "a message is already in progress: end it before sending another head"
NO_BODY = "cannot send body data now: send a head first, or this message takes no body"
TOO_LONG = "sent more body than the declared Content-Length"
TOO_SHORT = "the message ended before the declared Content-Length was reached"
NO_TRAILERS = "trailers can only follow a chunked body"
NOT_IN_PROGRESS = "no message is in progress to end"


def server_after(request=b"GET / HTTP/1.1\r\nHost: a\r\n\r\n"):
    conn = wirl.H1Connection(wirl.SERVER)
    conn.receive_data(request)
    conn.next_event()
    return conn


def run(conn, calls):
    for name, *args in calls:
        getattr(conn, name)(*args)
    return conn.data_to_send()


# (id, request that preceded, calls, expected bytes)
WRITES = [
    ("content-length", None,
     [("send_response", 200, [(b"Content-Length", b"5")]), ("send_data", b"hello"), ("end_message",)],
     b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"),
    ("chunked-with-trailers", None,
     [("send_response", 200, [(b"Transfer-Encoding", b"chunked")]), ("send_data", b"hello"), ("send_data", b""),
      ("send_data", b"x" * 26), ("end_message", [(b"X-Sum", b"1")])],
     b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1a\r\n" + b"x" * 26 +
     b"\r\n0\r\nX-Sum: 1\r\n\r\n"),
    # Without framing fields a response that may have a body says it is empty:
    # unframed, it would run until close and swallow the next response
    # (RFC 9112 §6.3 rule 8).
    ("no-framing-no-body", None, [("send_response", 200), ("end_message",)],
     b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"),
    ("no-framing-304", None, [("send_response", 304)], b"HTTP/1.1 304 Not Modified\r\n\r\n"),
    ("no-framing-head", b"HEAD / HTTP/1.1\r\nHost: a\r\n\r\n", [("send_response", 200)], b"HTTP/1.1 200 OK\r\n\r\n"),
    ("no-framing-connect-2xx", b"CONNECT a:1 HTTP/1.1\r\nHost: a:1\r\n\r\n", [("send_response", 200)],
     b"HTTP/1.1 200 OK\r\n\r\n"),
    ("no-framing-connect-refused", b"CONNECT a:1 HTTP/1.1\r\nHost: a:1\r\n\r\n", [("send_response", 403)],
     b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"),
    ("no-framing-101", b"GET / HTTP/1.1\r\nHost: a\r\nConnection: upgrade\r\nUpgrade: x\r\n\r\n",
     [("send_response", 101, [(b"Upgrade", b"x")])], b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n"),
    # An HTTP/1.0 client cannot read chunked (RFC 9112 §6.1): the body goes out
    # as is and the connection closes after it; trailers have nowhere to go.
    ("chunked-to-http10", b"GET / HTTP/1.0\r\n\r\n",
     [("send_response", 200, [(b"X", b"1"), (b"Transfer-Encoding", b"chunked")]), ("send_data", b"hello"),
      ("send_data", b" world"), ("end_message", [(b"X-Sum", b"1")])],
     b"HTTP/1.1 200 OK\r\nX: 1\r\nConnection: close\r\n\r\nhello world"),
    ("chunked-to-http10-keep-alive", b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
     [("send_response", 200, [(b"Transfer-Encoding", b"chunked")]), ("send_data", b"hi"), ("end_message",)],
     b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhi"),
    ("head-request-gets-head-only", b"HEAD / HTTP/1.1\r\nHost: a\r\n\r\n",
     [("send_response", 200, [(b"Content-Length", b"100")]), ("end_message",)],
     b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"),
    ("unknown-status-class-phrase", None, [("send_response", 299)],
     b"HTTP/1.1 299 Success\r\nContent-Length: 0\r\n\r\n"),
    ("599", None, [("send_response", 599)], b"HTTP/1.1 599 Server Error\r\nContent-Length: 0\r\n\r\n"),
    ("teapot", None, [("send_response", 418)], b"HTTP/1.1 418 I'm a Teapot\r\nContent-Length: 0\r\n\r\n"),
    ("http10-request-closes", b"GET / HTTP/1.0\r\n\r\n",
     [("send_response", 200, [(b"Content-Length", b"0")])],
     b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"),
    ("http10-keep-alive", b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
     [("send_response", 200, [(b"Content-Length", b"0")])],
     b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"),
    ("close-not-repeated", b"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
     [("send_response", 200, [(b"Connection", b"Close")])],
     b"HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 0\r\n\r\n"),
    ("interim-then-final", None,
     [("send_informational", 100), ("send_informational", 103, [(b"Link", b"</a>")]), ("send_response", 204)],
     b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n"),
    ("values-written-verbatim", None, [("send_response", 200, [(b"X-A", b" spaced \t"), (b"x-b", b"\xff")])],
     b"HTTP/1.1 200 OK\r\nX-A:  spaced \t\r\nx-b: \xff\r\nContent-Length: 0\r\n\r\n"),
]


@pytest.mark.parametrize("request_head, calls, expected", [c[1:] for c in WRITES], ids=[c[0] for c in WRITES])
def test_writes(request_head, calls, expected):
    conn = server_after(request_head) if request_head else server_after()
    assert run(conn, calls) == expected


@pytest.mark.parametrize("version", [b"1.1", b"1.0"])
def test_our_client_reads_every_response_we_write(version):
    # Responses the server writes without framing fields, or chunked to an
    # HTTP/1.0 client, are read back whole and one at a time.
    server, client = wirl.H1Connection(wirl.SERVER), wirl.H1Connection(wirl.CLIENT)
    keep_alive = [] if version == b"1.1" else [(b"Connection", b"keep-alive")]
    for target in (b"/1", b"/2"):
        client.send_request(b"GET", target, version, [(b"Host", b"a"), *keep_alive])
        client.end_message()
    server.receive_data(client.data_to_send())
    for body in (b"", b"chunked body"):
        assert isinstance(server.next_event(), wirl.Request)
        if body:
            server.send_response(200, [(b"Transfer-Encoding", b"chunked")])
            server.send_data(body)
        else:
            server.send_response(200)
        server.end_message()
        server.start_next_cycle()
    client.receive_data(server.data_to_send())
    if server.should_close():
        client.receive_data(b"")
    bodies = []
    for _ in range(2):
        events = drain(client)
        assert isinstance(events[0], wirl.Response) and isinstance(events[-2], wirl.EndOfMessage)
        bodies.append(b"".join(e.data for e in events if isinstance(e, wirl.Data)))
        client.start_next_cycle()
    assert bodies == [b"", b"chunked body"]


# (id, calls before, failing call, exception type, message)
REFUSALS = [
    ("second-head", [("send_response", 200, [(b"Content-Length", b"1")])], ("send_response", 200),
     wirl.LocalProtocolError, NOT_ENDED),
    ("data-after-204", [("send_response", 204)], ("send_data", b"x"), wirl.LocalProtocolError, NO_BODY),
    ("data-without-framing", [("send_response", 200)], ("send_data", b"x"), wirl.LocalProtocolError, NO_BODY),
    ("data-before-head", [], ("send_data", b"x"), wirl.LocalProtocolError, NO_BODY),
    ("body-too-long", [("send_response", 200, [(b"Content-Length", b"5")])], ("send_data", b"123456"),
     wirl.LocalProtocolError, TOO_LONG),
    ("body-too-short", [("send_response", 200, [(b"Content-Length", b"5")]), ("send_data", b"123")],
     ("end_message",), wirl.LocalProtocolError, TOO_SHORT),
    ("trailers-on-length-body", [("send_response", 200, [(b"Content-Length", b"0")])],
     ("end_message", [(b"X", b"1")]), wirl.LocalProtocolError, NO_TRAILERS),
    ("end-without-message", [], ("end_message",), wirl.LocalProtocolError, NOT_IN_PROGRESS),
    ("forbidden-trailer", [("send_response", 200, [(b"Transfer-Encoding", b"chunked")])],
     ("end_message", [(b"Content-Type", b"x")]), wirl.LocalProtocolError, INVALID_FIELD),
    ("status-99", [], ("send_response", 99), wirl.LocalProtocolError, INVALID_FIELD),
    ("status-600", [], ("send_response", 600), wirl.LocalProtocolError, INVALID_FIELD),
    ("status-1000", [], ("send_response", 1000), ValueError, "status code out of range"),
    ("status-negative", [], ("send_response", -1), ValueError, "status code out of range"),
    ("informational-200", [], ("send_informational", 200), ValueError, "informational status code must be in 100..199"),
    ("informational-101", [], ("send_informational", 101), ValueError,
     "101 Switching Protocols is a terminal upgrade response, not interim"),
    ("informational-chunked", [], ("send_informational", 100, [(b"Transfer-Encoding", b"chunked")]),
     wirl.LocalProtocolError, INVALID_FIELD),
    ("204-chunked", [], ("send_response", 204, [(b"Transfer-Encoding", b"chunked")]), wirl.LocalProtocolError,
     INVALID_FIELD),
    ("cr-in-value", [], ("send_response", 200, [(b"X", b"a\rb")]), wirl.LocalProtocolError, INVALID_FIELD),
    ("lf-in-value", [], ("send_response", 200, [(b"X", b"a\nb")]), wirl.LocalProtocolError, INVALID_FIELD),
    ("nul-in-value", [], ("send_response", 200, [(b"X", b"a\x00b")]), wirl.LocalProtocolError, INVALID_FIELD),
    ("space-in-name", [], ("send_response", 200, [(b"X Y", b"1")]), wirl.LocalProtocolError, INVALID_FIELD),
    ("empty-name", [], ("send_response", 200, [(b"", b"1")]), wirl.LocalProtocolError, INVALID_FIELD),
    ("te-gzip", [], ("send_response", 200, [(b"Transfer-Encoding", b"gzip")]), wirl.LocalProtocolError,
     INVALID_FIELD),
    ("te-twice", [], ("send_response", 200, [(b"Transfer-Encoding", b"chunked")] * 2), wirl.LocalProtocolError,
     INVALID_FIELD),
    ("cl-twice", [], ("send_response", 200, [(b"Content-Length", b"1")] * 2), wirl.LocalProtocolError,
     INVALID_FIELD),
    ("cl-not-number", [], ("send_response", 200, [(b"Content-Length", b"1a")]), wirl.LocalProtocolError,
     INVALID_FIELD),
    ("te-and-cl", [], ("send_response", 200, [(b"Transfer-Encoding", b"chunked"), (b"Content-Length", b"1")]),
     wirl.LocalProtocolError, INVALID_FIELD),
    ("str-data", [("send_response", 200, [(b"Content-Length", b"1")])], ("send_data", "x"), TypeError, None),
]


@pytest.mark.parametrize("before, call, exc, message", [c[1:] for c in REFUSALS], ids=[c[0] for c in REFUSALS])
def test_refusals_write_nothing(before, call, exc, message):
    conn = server_after()
    run(conn, before)
    with pytest.raises(exc) as info:
        getattr(conn, call[0])(*call[1:])
    if message is not None:
        assert str(info.value) == message
    assert conn.data_to_send() == b""


def test_state_is_unchanged_after_a_refusal():
    conn = server_after()
    conn.send_response(200, [(b"Content-Length", b"5")])
    with pytest.raises(wirl.LocalProtocolError):
        conn.send_data(b"123456")
    conn.send_data(b"12345")
    conn.end_message()
    assert conn.data_to_send().endswith(b"\r\n\r\n12345")


@pytest.mark.parametrize("method, target, version, expected", [
    (b"GET", b"/", b"HTTP/1.1", b"GET / HTTP/1.1\r\nHost: a\r\n\r\n"),
    (b"GET", b"/", b"1.1", b"GET / HTTP/1.1\r\nHost: a\r\n\r\n"),
    (b"OPTIONS", b"*", b"HTTP/1.0", b"OPTIONS * HTTP/1.0\r\nHost: a\r\n\r\n"),
    (b"GET", b"/", b"2.0", INVALID_FIELD),
    (b"GET", b"/", b"HTTP/2", INVALID_FIELD),
    (b"GET", b"/", b"XTTP/1.1", INVALID_FIELD),
    (b"GET", b"", b"1.1", INVALID_FIELD),
    (b"GET", b"/a b", b"1.1", INVALID_FIELD),
    (b"GET", b'/"', b"1.1", INVALID_FIELD),
    # The target rules of the receive side (RFC 9112 §3.2).
    (b"CONNECT", b"a.example:443", b"1.1", b"CONNECT a.example:443 HTTP/1.1\r\nHost: a\r\n\r\n"),
    (b"GET", b"http://a.example/x", b"1.1", b"GET http://a.example/x HTTP/1.1\r\nHost: a\r\n\r\n"),
    (b"GET", b"*", b"1.1", INVALID_FIELD),
    (b"CONNECT", b"/", b"1.1", INVALID_FIELD),
    (b"PUT", b"3", b"1.1", INVALID_FIELD),
    (b"GET", b"/\xc3\xa9", b"1.1", INVALID_FIELD),
    (b"G T", b"/", b"1.1", INVALID_FIELD),
    (b"", b"/", b"1.1", INVALID_FIELD),
])
def test_send_request(method, target, version, expected):
    conn = wirl.H1Connection(wirl.CLIENT)
    if isinstance(expected, bytes):
        conn.send_request(method, target, version, [(b"Host", b"a")])
        assert conn.data_to_send() == expected
    else:
        with pytest.raises(wirl.LocalProtocolError, match="invalid field"):
            conn.send_request(method, target, version, [(b"Host", b"a")])
        assert conn.data_to_send() == b""


def test_send_request_argument_types():
    conn = wirl.H1Connection(wirl.CLIENT)
    with pytest.raises(TypeError):
        conn.send_request("GET", b"/", b"1.1", [])
    with pytest.raises(TypeError):
        conn.send_request(b"GET", b"/", b"1.1")


@pytest.mark.parametrize("fields, version, closes", [
    ([(b"Host", b"a")], b"1.1", False),
    ([(b"Host", b"a"), (b"Connection", b"foo, close")], b"1.1", True),
    ([], b"1.0", True),
    ([(b"Connection", b"Keep-Alive")], b"1.0", False),
])
def test_client_request_close_decision(fields, version, closes):
    conn = wirl.H1Connection(wirl.CLIENT)
    conn.send_request(b"GET", b"/", version, fields)
    assert conn.should_close() is closes


def test_client_chunked_upload():
    conn = wirl.H1Connection(wirl.CLIENT)
    conn.send_request(b"PUT", b"/u", b"1.1", [(b"Host", b"a"), (b"Transfer-Encoding", b"chunked")])
    conn.send_data(b"abc")
    conn.end_message()
    assert conn.data_to_send() == (b"PUT /u HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                                   b"3\r\nabc\r\n0\r\n\r\n")
    assert conn.data_to_send() == b""


def test_connect_success_has_no_body():
    conn = server_after(b"CONNECT a:443 HTTP/1.1\r\nHost: a:443\r\n\r\n")
    conn.send_response(200)
    with pytest.raises(wirl.LocalProtocolError, match="cannot send body data now"):
        conn.send_data(b"x")
    conn.end_message()
