"""HTTP/1.1 head parsing: accepted shapes, refusals with their messages, limits
and the error latch. Every case runs whole, byte by byte and at split points."""

import pytest

import wirl
from conftest import drain, feed

LINE = "malformed request/status line"
HEADER = "malformed header field"
FRAMING = "ambiguous or conflicting message framing"
CHUNK = "malformed chunked encoding"
TOO_LONG = "message exceeded configured size limit"
EOF_ERROR = "unexpected end of data"

S, C = wirl.SERVER, wirl.CLIENT

# (id, raw request, expected error or None)
REQUEST_HEADS = [
    ("simple", b"GET / HTTP/1.1\r\nHost: a\r\n\r\n", None),
    ("http10-no-host", b"GET / HTTP/1.0\r\n\r\n", None),
    ("version-1.9", b"GET / HTTP/1.9\r\n\r\n", None),
    ("value-whitespace-trimmed", b"GET / HTTP/1.1\r\nHost: \t a \t\r\n\r\n", None),
    ("empty-value", b"GET / HTTP/1.1\r\nHost: a\r\nX-E:\r\n\r\n", None),
    ("obs-text-value", b"GET / HTTP/1.1\r\nHost: a\r\nX: \xff\x80\r\n\r\n", None),
    ("same-content-length-twice", b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n", None),
    ("all-lf", b"GET / HTTP/1.1\nHost: a\n\n", LINE),
    ("last-line-lf", b"GET / HTTP/1.1\r\nHost: a\r\n\n", HEADER),
    ("header-line-lf", b"GET / HTTP/1.1\r\nHost: a\nX: b\r\n\r\n", HEADER),
    # One CRLF before the request line is ignored (RFC 9112 §2.2); more is an
    # empty request line, and is named so.
    ("leading-empty-line", b"\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", None),
    ("two-leading-empty-lines", b"\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", LINE),
    ("leading-bare-lf", b"\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", LINE),
    ("space-before-colon", b"GET / HTTP/1.1\r\nHost : a\r\n\r\n", HEADER),
    ("obs-fold", b"GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", HEADER),
    ("no-colon", b"GET / HTTP/1.1\r\nHost a\r\n\r\n", HEADER),
    ("empty-name", b"GET / HTTP/1.1\r\n: a\r\nHost: a\r\n\r\n", HEADER),
    ("nul-in-value", b"GET / HTTP/1.1\r\nHost: a\x00b\r\n\r\n", HEADER),
    ("cr-in-value", b"GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", HEADER),
    ("del-in-value", b"GET / HTTP/1.1\r\nHost: a\x7f\r\n\r\n", HEADER),
    ("no-host", b"GET / HTTP/1.1\r\n\r\n", HEADER),
    ("two-hosts", b"GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", HEADER),
    ("http10-two-hosts", b"GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", HEADER),  # RFC 9112 §3.2
    ("host-with-space", b"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", HEADER),
    ("host-with-tab", b"GET / HTTP/1.0\r\nHost: a\tb\r\n\r\n", HEADER),
    # Request targets take one of four forms (RFC 9112 §3.2), each for its methods.
    ("absolute-form", b"GET http://x/abc?q HTTP/1.1\r\nHost: x\r\n\r\n", None),
    ("authority-form", b"CONNECT x.example:443 HTTP/1.1\r\nHost: x.example:443\r\n\r\n", None),
    ("authority-form-ipv6", b"CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n\r\n", None),
    ("asterisk-form", b"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", None),
    ("no-form", b"PUT 3 HTTP/1.1\r\nHost: a\r\n\r\n", LINE),
    ("asterisk-for-get", b"GET * HTTP/1.1\r\nHost: a\r\n\r\n", LINE),
    ("connect-origin-form", b"CONNECT / HTTP/1.1\r\nHost: a\r\n\r\n", LINE),
    ("connect-without-port", b"CONNECT a: HTTP/1.1\r\nHost: a\r\n\r\n", LINE),
    ("authority-form-for-get", b"GET [::1]:80 HTTP/1.1\r\nHost: a\r\n\r\n", LINE),
    ("raw-byte-in-target", b"GET /\xc3\xa9 HTTP/1.1\r\nHost: a\r\n\r\n", LINE),
    ("bad-header-beats-bad-line", b"GET  / HTTP/1.1\r\nHost : a\r\n\r\n", HEADER),
    ("two-spaces-before-target", b"GET  / HTTP/1.1\r\nHost: a\r\n\r\n", LINE),
    ("quote-in-target", b'GET /"a HTTP/1.1\r\nHost: a\r\n\r\n', LINE),
    ("trailing-space", b"GET / HTTP/1.1 \r\nHost: a\r\n\r\n", LINE),
    ("lowercase-http", b"GET / http/1.1\r\nHost: a\r\n\r\n", LINE),
    ("http2-version", b"GET / HTTP/2.0\r\nHost: a\r\n\r\n", LINE),
    ("no-target", b"GET HTTP/1.1\r\nHost: a\r\n\r\n", LINE),
    ("bad-method", b"G(T / HTTP/1.1\r\nHost: a\r\n\r\n", LINE),
    ("content-length-5-and-05", b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 05\r\n\r\n", FRAMING),
    ("content-length-list", b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1,1\r\n\r\n", FRAMING),
    ("content-length-sign", b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +1\r\n\r\n", FRAMING),
    ("content-length-empty", b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: \r\n\r\n", FRAMING),
    ("content-length-overflow", b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 18446744073709551616\r\n\r\n", FRAMING),
    ("te-and-cl", b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", FRAMING),
    ("cl-and-te", b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", FRAMING),
    ("coding-after-chunked", b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", FRAMING),
    ("chunked-twice", b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", FRAMING),
    ("chunked-twice-two-fields", b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", FRAMING),
    ("gzip-only", b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", FRAMING),
]


@pytest.mark.parametrize("raw, error", [c[1:] for c in REQUEST_HEADS], ids=[c[0] for c in REQUEST_HEADS])
def test_request_heads(raw, error, split):
    events, message = feed(S, raw, split)
    assert message == error
    if error is None:
        assert isinstance(events[0], wirl.Request)
    else:
        assert events == []


def test_parsed_request_values():
    events, _ = feed(S, b"OPTIONS * HTTP/1.9\r\nHost: \t a:1 \t\r\nX-E:\r\nExpect: 100-Continue\r\n\r\n", "whole")
    req = events[0]
    assert (req.method, req.target, req.http_version) == (b"OPTIONS", b"*", b"1.9")
    assert req.headers.to_list() == [(b"Host", b"a:1"), (b"X-E", b""), (b"Expect", b"100-Continue")]
    assert req.expect_continue and req.end_stream


@pytest.mark.parametrize("target, path, query", [
    (b"/a/b?x=1?y", b"/a/b", b"x=1?y"),
    (b"http://x.example/abc", b"/abc", b""),          # absolute-form: the URI's path (RFC 9112 §3.2.2)
    (b"http://x.example:8080/a?q=1", b"/a", b"q=1"),
    (b"http://x.example", b"/", b""),                 # no path: the root
    (b"http://x.example?q", b"/", b"q"),
    (b"https://user@x.example/p/", b"/p/", b""),
])
def test_request_path_and_query(target, path, query):
    events, error = feed(S, b"GET " + target + b" HTTP/1.1\r\nHost: x.example\r\n\r\n", "whole")
    assert error is None
    assert (events[0].target, events[0].path, events[0].query) == (target, path, query)


def test_transfer_encoding_gzip_then_chunked_is_chunked():
    raw = b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
    events, error = feed(S, raw, "whole")
    assert error is None and events[1:] == [b"abc", events[2]] and isinstance(events[2], wirl.EndOfMessage)


# (id, response head, request method, expected events after the Response as kinds, error)
RESPONSE_HEADS = [
    ("ok-length", b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", b"GET", None),
    ("no-reason", b"HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", b"GET", None),
    ("empty-reason", b"HTTP/1.1 200 \r\nContent-Length: 0\r\n\r\n", b"GET", None),
    ("reason-obs-text", b"HTTP/1.1 200 \xc3\xa9t\xc3\xa9\r\nContent-Length: 0\r\n\r\n", b"GET", None),
    ("status-99", b"HTTP/1.1 099 X\r\n\r\n", b"GET", LINE),
    # Any three digits from 100 up (RFC 9110 §15); the caller decides what 6xx..9xx mean.
    ("status-600", b"HTTP/1.1 600 X\r\nContent-Length: 0\r\n\r\n", b"GET", None),
    ("status-999", b"HTTP/1.1 999 X\r\nContent-Length: 1\r\n\r\nx", b"GET", None),
    # A user agent replaces obs-fold with spaces (RFC 9112 §5.2).
    ("obs-fold", b"HTTP/1.1 200 OK\r\nX: a\r\n b\r\n\tc\r\nContent-Length: 0\r\n\r\n", b"GET", None),
    ("obs-fold-first-line", b"HTTP/1.1 200 OK\r\n X: a\r\nContent-Length: 0\r\n\r\n", b"GET", HEADER),
    # A 101 that answers no upgrade request would hide another protocol's bytes.
    ("unsolicited-101", b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", b"GET",
     "101 Switching Protocols answers a request that did not ask to upgrade"),
    # A 2xx to CONNECT ends at its head, whatever its framing fields say (RFC 9112 §6.3 rule 2).
    ("connect-2xx-chunked", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", b"CONNECT", None),
    ("connect-2xx-te-and-cl", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n",
     b"CONNECT", None),
    ("chunked-twice", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", b"GET", FRAMING),
    ("two-digit-status", b"HTTP/1.1 20 OK\r\n\r\n", b"GET", LINE),
    ("no-space-after-status", b"HTTP/1.1 200OK\r\n\r\n", b"GET", LINE),
    ("http2", b"HTTP/2.0 200 OK\r\n\r\n", b"GET", LINE),
    ("control-in-reason", b"HTTP/1.1 200 O\x01K\r\n\r\n", b"GET", LINE),
    ("interim-with-length", b"HTTP/1.1 100 Continue\r\nContent-Length: 0\r\n\r\n", b"GET", FRAMING),
    ("204-chunked", b"HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n", b"GET", FRAMING),
    ("te-and-cl", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n", b"GET", FRAMING),
    ("te-not-chunked", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", b"GET", "until-close"),
    ("chunked-then-gzip", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", b"GET", "until-close"),
]


@pytest.mark.parametrize("raw, method, error", [c[1:] for c in RESPONSE_HEADS], ids=[c[0] for c in RESPONSE_HEADS])
def test_response_heads(raw, method, error, split):
    conn = wirl.H1Connection(C)
    target = b"a:443" if method == b"CONNECT" else b"/"
    conn.send_request(method, target, b"HTTP/1.1", [(b"Host", b"a")])
    conn.end_message()
    pieces = [raw] if split == "whole" else (
        [raw[i:i + 1] for i in range(len(raw))] if split == "bytewise" else [raw[:split], raw[split:]])
    events = []
    try:
        for piece in pieces:
            conn.receive_data(piece)
            events += [e for e in drain(conn) if e is not wirl.NEED_DATA]
    except wirl.RemoteProtocolError as exc:
        assert str(exc) == error
        assert events == []
        return
    assert isinstance(events[0], wirl.Response)
    if error == "until-close":  # RFC 9112 §6.3 rule 4: the body runs to the end of input
        assert not isinstance(events[-1], wirl.EndOfMessage) and conn.should_close()
        conn.receive_data(b"")
        assert isinstance(conn.next_event(), wirl.EndOfMessage)
        return
    assert error is None
    assert isinstance(events[-1], wirl.EndOfMessage)


def test_folded_response_field_is_unfolded():
    conn = wirl.H1Connection(C)
    conn.send_request(b"GET", b"/", b"1.1", [(b"Host", b"a")])
    conn.receive_data(b"HTTP/1.1 200 OK\r\nX-Long: a\r\n b \r\n\tc\r\nY: 1\r\nContent-Length: 0\r\n\r\n")
    assert conn.next_event().headers.to_list() == [(b"X-Long", b"a   b   \tc"), (b"Y", b"1"),
                                                   (b"Content-Length", b"0")]


@pytest.mark.parametrize("status, method, body_follows", [
    (200, b"HEAD", False), (204, b"GET", False), (304, b"GET", False), (200, b"CONNECT", False),
    (200, b"connect", False), (404, b"CONNECT", True), (200, b"GET", True), (700, b"GET", True),
])
def test_response_framing_by_status_and_method(status, method, body_follows):
    conn = wirl.H1Connection(C)
    conn.send_request(method, b"a:1" if method.upper() == b"CONNECT" else b"/", b"1.1", [(b"Host", b"a")])
    conn.receive_data(b"HTTP/1.1 %d X\r\nContent-Length: 3\r\n\r\nabc" % status)
    assert conn.next_event().status_code == status
    event = conn.next_event()
    assert isinstance(event, wirl.Data if body_follows else wirl.EndOfMessage)


def test_interim_responses_then_final():
    conn = wirl.H1Connection(C)
    conn.send_request(b"POST", b"/", b"1.1", [(b"Host", b"a"), (b"Content-Length", b"0")])
    conn.receive_data(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\n"
                      b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
    statuses = [e.status_code for e in drain(conn) if isinstance(e, wirl.Response)]
    assert statuses == [100, 103, 200]


def test_101_ends_message_at_once():
    conn = wirl.H1Connection(C)
    conn.send_request(b"GET", b"/", b"1.1", [(b"Host", b"a"), (b"Connection", b"upgrade"), (b"Upgrade", b"h2c")])
    conn.receive_data(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\nrest")
    response, end = conn.next_event(), conn.next_event()
    assert response.status_code == 101 and response.reason == b"Switching Protocols"
    assert isinstance(end, wirl.EndOfMessage)
    assert conn.next_event() is wirl.NEED_DATA


def test_response_reasons_use_shared_objects():
    def reason():
        conn = wirl.H1Connection(C)
        conn.receive_data(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        return conn.next_event().reason
    assert reason() is reason() and reason() == b"Not Found"


def head_with(lines):
    return b"GET / HTTP/1.1\r\nHost: a\r\n" + b"".join(lines) + b"\r\n"


def head_of_size(total):
    """A valid HTTP/1.1 head of exactly `total` bytes (through the final LF)."""
    prefix = b"GET / HTTP/1.1\r\nHost: a\r\n"
    lines = []
    remaining = total - len(prefix) - 2
    while remaining > 0:
        size = min(remaining, 16000)
        if remaining - size and remaining - size < 6:
            size -= 6
        lines.append(b"X: " + b"v" * (size - 5) + b"\r\n")
        remaining -= size
    head = prefix + b"".join(lines) + b"\r\n"
    assert len(head) == total
    return head


LIMIT_CASES = {
    "100-field-lines": (head_with([b"X: v\r\n"] * 99), True),
    "101-field-lines": (head_with([b"X: v\r\n"] * 100), False),
    "line-16384-bytes-before-lf": (b"GET /" + b"a" * (16384 - 15) + b" HTTP/1.1\r\nHost: a\r\n\r\n", True),
    "line-16385-bytes-before-lf": (b"GET /" + b"a" * (16384 - 14) + b" HTTP/1.1\r\nHost: a\r\n\r\n", False),
    "head-65536-bytes": (head_of_size(65536), True),
    "head-65537-bytes": (head_of_size(65537), False),
}


@pytest.mark.parametrize("raw, ok", LIMIT_CASES.values(), ids=LIMIT_CASES.keys())
def test_head_limits_at_their_boundary(raw, ok):
    if ok:
        assert len(raw) <= 65536
    events, error = feed(S, raw, "whole")
    assert (error is None) == ok, (len(raw), error)
    if not ok:
        assert error == TOO_LONG


@pytest.mark.parametrize("raw", [
    b"GET / HTTP/1.1\r\n" + b"X: v\r\n" * 101,        # too many lines, head not complete
    b"GET /" + b"a" * 16400,                           # a start line without end
    b"GET / HTTP/1.1\r\n" + b"X: " + b"v" * 20000,     # a field line without end
])
def test_limits_fail_before_the_head_is_complete(raw):
    conn = wirl.H1Connection(S)
    conn.receive_data(raw)
    with pytest.raises(wirl.RemoteProtocolError, match=TOO_LONG):
        conn.next_event()


def test_endless_head_in_pieces_fails_with_bounded_scan():
    conn = wirl.H1Connection(S)
    conn.receive_data(b"GET / HTTP/1.1\r\n")
    with pytest.raises(wirl.RemoteProtocolError, match=TOO_LONG):
        for _ in range(100):
            conn.receive_data(b"X-Long: " + b"a" * 1000 + b"\r\n")
            assert conn.next_event() is wirl.NEED_DATA


def test_error_latch_repeats_and_blocks_input():
    conn = wirl.H1Connection(S)
    conn.receive_data(b"GET / HTTP/1.1\r\nHost : a\r\n\r\n")
    for call in (conn.next_event, lambda: conn.receive_data(b""), lambda: conn.receive_data(b"x"),
                 lambda: conn.receive_event(b"GET / HTTP/1.1\r\n"), conn.next_event):
        with pytest.raises(wirl.RemoteProtocolError, match=HEADER):
            call()
    # the send side is not affected by the receive latch
    conn.send_response(400, [(b"Content-Length", b"0")])
    assert conn.data_to_send().startswith(b"HTTP/1.1 400 Bad Request\r\n")


@pytest.mark.parametrize("raw, expected", [
    (b"", wirl.CONNECTION_CLOSED),
    (b"GET / HTTP/1.1\r\nHo", EOF_ERROR),
    (b"GET", EOF_ERROR),
])
def test_end_of_input_between_and_inside_heads(raw, expected):
    conn = wirl.H1Connection(S)
    if raw:
        conn.receive_data(raw)
    conn.receive_data(b"")
    conn.receive_data(b"")  # repeating end of input is harmless
    if expected is wirl.CONNECTION_CLOSED:
        assert conn.next_event() is expected and conn.next_event() is expected
        with pytest.raises(wirl.RemoteProtocolError, match=EOF_ERROR):
            conn.receive_data(b"x")
    else:
        with pytest.raises(wirl.RemoteProtocolError, match=expected):
            conn.next_event()


def test_input_limit_of_8_mib():
    conn = wirl.H1Connection(S)
    piece = b"a" * 65536
    with pytest.raises(wirl.RemoteProtocolError, match=TOO_LONG):
        for _ in range(8 * 1024 * 1024 // len(piece) + 1):
            conn.receive_data(piece)
    with pytest.raises(wirl.RemoteProtocolError, match=TOO_LONG):
        conn.next_event()


def test_exactly_8_mib_unconsumed_is_accepted():
    conn = wirl.H1Connection(S)
    conn.receive_data(b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999\r\n\r\n")
    assert isinstance(conn.next_event(), wirl.Request)
    conn.receive_data(bytearray(8 * 1024 * 1024))  # copied: a bytearray is never held
    with pytest.raises(wirl.RemoteProtocolError, match=TOO_LONG):
        conn.receive_data(bytearray(1))
