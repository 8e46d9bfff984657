"""The cleartext upgrade: initiate_upgrade_connection seeds stream 1 from an
HTTP/1.1 request and the client's HTTP2-Settings value."""

import base64

import pytest

import wirl

pytestmark = pytest.mark.skipif(not hasattr(wirl, "H2Connection"), reason="HTTP/2 not built")

NOT_BASE64 = "settings_header is not valid base64url"
TOO_LARGE = "settings_header is too large"
BAD_PAYLOAD = "the HTTP2-Settings header is not a valid SETTINGS payload"
BAD_REQUEST = "the upgrade request is not a valid HTTP/2 request (forbidden header or bad pseudo-header)"


def settings_value(*pairs):
    payload = b"".join(k.to_bytes(2, "big") + v.to_bytes(4, "big") for k, v in pairs)
    return base64.urlsafe_b64encode(payload).rstrip(b"=")


def upgrade(settings=None, headers=((b"host", b"example"),), method=b"GET", target=b"/up?x=1"):
    conn = wirl.H2Connection(wirl.SERVER)
    stream = conn.initiate_upgrade_connection(method, target, list(headers), settings)
    return conn, stream


def test_seeded_request_is_delivered_first():
    conn, stream = upgrade(settings_value((3, 100)))
    assert stream.stream_id == 1 and conn.data_to_send() == b""
    request = conn.next_event()
    assert (request.method, request.target, request.path, request.query) == (b"GET", b"/up?x=1", b"/up", b"x=1")
    assert request.stream_id == 1 and request.end_stream and request.http_version == b"2"
    assert request.scheme == b"http"  # the upgrade happens over cleartext
    assert request.headers == [(b"host", b"example")]
    assert conn.data_to_send()[3] == 4  # the server's SETTINGS went out with that delivery
    assert conn.next_event() is wirl.NEED_DATA


def test_a_smaller_header_table_in_the_upgrade_settings_binds_the_first_response():
    """The 101 acknowledges HTTP2-Settings, so HEADER_TABLE_SIZE 0 there calls for a table size update
    (RFC 7541 §4.2) at the start of the very first response block."""
    conn, stream = upgrade(settings_value((1, 0)))
    conn.next_event()
    conn.data_to_send()
    stream.send_response(200, end_stream=True)
    out = conn.data_to_send()
    assert out[3] == 1 and out[9] == 0x20  # HEADERS whose block starts with "size update to 0"


@pytest.mark.parametrize("value, error", [
    (b"A" * 342, BAD_PAYLOAD),        # 256 bytes: not a multiple of 6
    (b"A" * 343, TOO_LARGE),
    (b"A" * 341, NOT_BASE64),         # length mod 4 == 1
    (b"A" * 345, NOT_BASE64),
    (b"AAAAAA==", NOT_BASE64),
    (b"AA+A", NOT_BASE64),
    (b"AA/A", NOT_BASE64),
    (b"AB", NOT_BASE64),              # non-zero trailing bits
    (b"AA", BAD_PAYLOAD),             # one zero byte
    (b"", None),
    (None, None),
])
def test_settings_header_decoding(value, error):
    conn = wirl.H2Connection(wirl.SERVER)
    exc = ValueError if error in (NOT_BASE64, TOO_LARGE) else wirl.LocalProtocolError
    if error is None:
        assert conn.initiate_upgrade_connection(b"GET", b"/", [(b"host", b"a")], value).stream_id == 1
        return
    with pytest.raises(exc) as info:
        conn.initiate_upgrade_connection(b"GET", b"/", [(b"host", b"a")], value)
    assert str(info.value) == error
    assert conn.data_to_send() == b""


def test_initial_window_from_settings_limits_stream_1():
    conn, stream = upgrade(settings_value((4, 1000)))
    conn.next_event()
    stream.send_response(200)
    stream.send_data(b"z" * 2000)
    assert stream.pending_bytes == 1000 and stream.send_window == 0


@pytest.mark.parametrize("headers, method, target, message", [
    ([(b"connection", b"Upgrade, HTTP2-Settings")], b"GET", b"/", BAD_REQUEST),
    ([(b"upgrade", b"h2c")], b"GET", b"/", BAD_REQUEST),
    ([(b"X-Upper", b"1")], b"GET", b"/", BAD_REQUEST),
    ([], b"", b"/", BAD_REQUEST),
    ([], b"GET", b"", BAD_REQUEST),
    ([(b"content-length", b"5")], b"POST", b"/", BAD_REQUEST),
    ([(b"host", b"a"), (b":authority", b"b")], b"GET", b"/", "conflicting host and :authority headers"),
])
def test_invalid_upgrade_requests(headers, method, target, message):
    conn = wirl.H2Connection(wirl.SERVER)
    with pytest.raises(wirl.LocalProtocolError) as info:
        conn.initiate_upgrade_connection(method, target, headers)
    assert str(info.value) == message


def test_content_length_zero_is_accepted():
    conn, _ = upgrade(headers=[(b"host", b"a"), (b"content-length", b"0")], method=b"POST")
    assert conn.next_event().method == b"POST"


def test_second_call_and_wrong_protocols():
    conn, _ = upgrade()
    with pytest.raises(RuntimeError, match="the connection has already started; initiate the upgrade before"):
        conn.initiate_upgrade_connection(b"GET", b"/", [])
    with pytest.raises(TypeError):
        wirl.H2Connection(wirl.SERVER).initiate_upgrade_connection(b"GET", b"/", [], "AAAA")
    with pytest.raises(TypeError):
        wirl.H2Connection(wirl.SERVER).initiate_upgrade_connection("GET", b"/", [])


def test_upgrade_after_http1_request_continues_on_the_same_bytes():
    """The whole handover: HTTP/1.1 request with Upgrade, 101, then HTTP/2."""
    h1 = wirl.H1Connection(wirl.SERVER)
    client = wirl.H2Connection(wirl.CLIENT)
    client.initiate_connection()
    preface = client.data_to_send()
    h1.receive_data(b"GET /u HTTP/1.1\r\nHost: example\r\nConnection: Upgrade, HTTP2-Settings\r\n"
                    b"Upgrade: h2c\r\nHTTP2-Settings: " + settings_value((4, 70000)) + b"\r\n\r\n")
    request = h1.next_event()
    assert h1.upgrade() == b"h2c"
    h1.send_response(101, [(b"Connection", b"Upgrade"), (b"Upgrade", b"h2c")])
    assert h1.data_to_send().startswith(b"HTTP/1.1 101 Switching Protocols\r\n")
    h2 = wirl.H2Connection(wirl.SERVER)
    kept = [(n.lower(), v) for n, v in request.headers if n.lower() not in (b"connection", b"upgrade",
                                                                            b"http2-settings")]
    stream = h2.initiate_upgrade_connection(request.method, request.target, kept,
                                            request.headers.get(b"http2-settings"))
    assert h2.next_event().target == b"/u"
    h2.receive_data(preface)
    assert isinstance(h2.next_event(), wirl.Settings)
    stream.send_response(200, [(b"content-length", b"2")])
    stream.send_data(b"hi")
    stream.end_message()
    # The client did not send the request itself; feeding the server's bytes
    # for stream 1 without an open stream on the client is for the upgrade-aware
    # client to handle. Here only the server side is checked.
    assert h2.data_to_send().count(b"hi") == 1
