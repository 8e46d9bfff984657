"""The HTTP/3 layer through the Python surface.

One side speaks HTTP/3 through wirl's API; the other is a wirl connection in
raw-stream mode that writes hand-built frames, so each test can put exactly
the bytes it needs on the wire: stream types, frames in the wrong place,
malformed SETTINGS, messages that break their own framing. The peer's
CONNECTION_CLOSE (code and reason) is read back from the raw side.
"""

import pytest

import wirl
from quic_support import WirlEndpoint, make_certificate

H3_MESSAGE_ERROR = 0x10E


# --- Wire helpers -----------------------------------------------------------


def varint(value):
    if value < 1 << 6:
        return bytes([value])
    if value < 1 << 14:
        return (value | 0x4000).to_bytes(2, "big")
    if value < 1 << 30:
        return (value | 0x80000000).to_bytes(4, "big")
    return (value | 0xC000000000000000).to_bytes(8, "big")


def frame(frame_type, payload=b""):
    return varint(frame_type) + varint(len(payload)) + payload


def prefixed(value, bits, flags=0):
    """A QPACK/HPACK prefixed integer (RFC 7541 §5.1) in a first byte whose
    high bits are `flags`."""
    limit = (1 << bits) - 1
    if value < limit:
        return bytes([flags | value])
    out = [flags | limit]
    value -= limit
    while value >= 128:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    out.append(value)
    return bytes(out)


def field_section(fields):
    """A QPACK field section that uses no table: every line a literal with a
    literal name, no Huffman (RFC 9204 §4.5.6)."""
    out = bytearray(b"\x00\x00")  # Required Insert Count 0, Base 0
    for name, value in fields:
        out += prefixed(len(name), 3, 0x20) + name
        out += prefixed(len(value), 7) + value
    return bytes(out)


def headers(fields):
    return frame(0x1, field_section(fields))


REQUEST = [(b":method", b"GET"), (b":scheme", b"https"), (b":authority", b"example"), (b":path", b"/")]
SETTINGS = frame(0x4, b"")
CONTROL = b"\x00" + SETTINGS


# --- Endpoints --------------------------------------------------------------


@pytest.fixture(scope="module")
def certificate():
    return make_certificate()


class Side(WirlEndpoint):
    """An endpoint that remembers the errors its receive raised."""

    def __init__(self, connection):
        super().__init__(connection)
        self.errors = []

    def receive(self, datagram):
        try:
            super().receive(datagram)
        except wirl.RemoteProtocolError as error:
            self.errors.append(str(error))

    def events(self):
        out = []
        while True:
            event = self.connection.next_event()
            if event is wirl.NEED_DATA or event is wirl.CONNECTION_CLOSED:
                return out
            out.append(event)


def pump(a, b, rounds=200):
    now = max(a.now, b.now)
    for _ in range(rounds):
        moved = False
        for source, target in ((a, b), (b, a)):
            for datagram in source.send():
                moved = True
                target.now = now
                target.receive(datagram)
        if not moved:
            return
        now += 0.001
        a.now = b.now = now
    raise AssertionError("the exchange did not settle")


def make_pair(certificate, raw_side, server_params=None):
    """(client, server); the side named by `raw_side` writes raw streams."""
    der, _, _, scalar = certificate
    server = wirl.H3Connection(wirl.SERVER, credentials={"certificate": der, "private_key_scalar": scalar},
                               transport_params=server_params)
    client = wirl.H3Connection(wirl.CLIENT, server_certificate=der, server_name=b"localhost")
    (client if raw_side == "client" else server)._use_raw_streams()
    client, server = Side(client), Side(server)
    client.now = server.now = 1.0
    pump(client, server)
    return client, server


@pytest.fixture
def raw_client(certificate):
    return make_pair(certificate, "client")


@pytest.fixture
def raw_server(certificate):
    return make_pair(certificate, "server")


def send_uni(side, data, fin=False):
    stream_id = side.connection._open_stream(bidirectional=False)
    side.connection._send_stream_data(stream_id, data, end_stream=fin)
    return stream_id


def send_bidi(side, data, fin=False):
    stream_id = side.connection._open_stream()
    side.connection._send_stream_data(stream_id, data, end_stream=fin)
    return stream_id


def close_of(side):
    info = side.connection.close_info()
    return None if info is None else (info.error_code, info.reason)


# --- Unidirectional and control streams (the server receives) ---------------

# The most pairs one SETTINGS frame may carry, every identifier a distinct
# grease one.
GREASE_SETTINGS = b"".join(varint(0x21 + 31 * i) + varint(i) for i in range(128))

CONNECTION_ERRORS = [
    ("second control stream", [CONTROL, CONTROL], (0x103, b"a second control stream")),
    ("second encoder stream", [CONTROL, b"\x02", b"\x02"], (0x103, b"a second QPACK encoder stream")),
    ("second decoder stream", [CONTROL, b"\x03", b"\x03"], (0x103, b"a second QPACK decoder stream")),
    ("push stream from a client", [CONTROL, b"\x01\x00"], (0x103, b"client opened a push stream")),
    ("PING type on the control stream", [CONTROL + frame(0x6, b"12345678")], (0x105, b"HTTP/2-only frame type")),
    ("DATA on the control stream", [CONTROL + frame(0x0, b"x")], (0x105, b"frame not allowed on the control stream")),
    ("HEADERS on the control stream", [CONTROL + headers(REQUEST)], (0x105, b"frame not allowed on the control stream")),
    ("GOAWAY before SETTINGS", [b"\x00" + frame(0x7, b"\x00")], (0x10A, b"control stream did not begin with SETTINGS")),
    ("grease before SETTINGS", [b"\x00" + frame(0x21) + SETTINGS], (0x10A, b"control stream did not begin with SETTINGS")),
    ("second SETTINGS", [CONTROL + SETTINGS], (0x105, b"second SETTINGS")),
    ("repeated setting", [b"\x00" + frame(0x4, b"\x01\x00\x01\x00")], (0x109, b"malformed SETTINGS")),
    ("HTTP/2 setting", [b"\x00" + frame(0x4, b"\x02\x00")], (0x109, b"malformed SETTINGS")),
    ("setting cut short", [b"\x00" + frame(0x4, b"\x01")], (0x109, b"malformed SETTINGS")),
    ("too many settings", [b"\x00" + frame(0x4, b"".join(varint(0x21 + 31 * i) + b"\x00" for i in range(129)))],
     (0x109, b"malformed SETTINGS")),
    # Grease identifiers (0x1f * N + 0x21) are ignored, but each may still
    # appear once (RFC 9114 §7.2.4): repeating them cannot carry a frame
    # past the pair bound, nor repeat below it.
    ("128 settings and a grease one again", [b"\x00" + frame(0x4, GREASE_SETTINGS + varint(0x21) + b"\x01")],
     (0x109, b"malformed SETTINGS")),
    ("one grease setting 129 times", [b"\x00" + frame(0x4, (varint(0x21 + 31 * 7) + b"\x00") * 129)],
     (0x109, b"malformed SETTINGS")),
    ("one grease setting twice", [b"\x00" + frame(0x4, b"\x01\x00" + (varint(0x21 + 31 * 7) + b"\x00") * 2)],
     (0x109, b"malformed SETTINGS")),
    ("GOAWAY id increased", [CONTROL + frame(0x7, b"\x04") + frame(0x7, b"\x08")], (0x108, b"GOAWAY id increased")),
    ("malformed GOAWAY", [CONTROL + frame(0x7, b"")], (0x106, b"malformed GOAWAY")),
    ("GOAWAY trailing bytes", [CONTROL + frame(0x7, b"\x00\x00")], (0x106, b"GOAWAY has trailing bytes")),
    ("CANCEL_PUSH", [CONTROL + frame(0x3, b"\x00")], (0x108, b"CANCEL_PUSH for an unpromised push")),
    ("malformed CANCEL_PUSH", [CONTROL + frame(0x3, b"\x40")], (0x106, b"malformed CANCEL_PUSH")),
    ("MAX_PUSH_ID decreased", [CONTROL + frame(0xD, b"\x05") + frame(0xD, b"\x04")], (0x108, b"MAX_PUSH_ID decreased")),
    ("MAX_PUSH_ID trailing bytes", [CONTROL + frame(0xD, b"\x05\x00")], (0x106, b"MAX_PUSH_ID has trailing bytes")),
    ("control frame too large", [CONTROL + varint(0x7) + varint(20000)], (0x107, b"HTTP/3 control frame too large")),
]


@pytest.mark.parametrize("streams,expected", [c[1:] for c in CONNECTION_ERRORS], ids=[c[0] for c in CONNECTION_ERRORS])
def test_connection_errors_from_unidirectional_streams(raw_client, streams, expected):
    client, server = raw_client
    for data in streams:
        send_uni(client, data)
    pump(client, server)
    assert close_of(client) == (expected[0], expected[1])
    assert server.errors == ["HTTP/3 protocol error"]
    assert server.connection.is_closed()
    server.events()
    assert server.connection.next_event() is wirl.CONNECTION_CLOSED


@pytest.mark.parametrize(
    "stream_type,message",
    [(b"\x00" + SETTINGS, b"critical unidirectional stream was closed"),
     (b"\x00" + SETTINGS + b"\x07", b"control stream ended with a truncated HTTP/3 frame"),
     (b"\x02", b"critical unidirectional stream was closed"),
     (b"\x03", b"critical unidirectional stream was closed"),
     (b"\x03\xff", b"QPACK decoder stream ended with a truncated instruction")],
    ids=["control", "control mid-frame", "encoder", "decoder", "decoder mid-instruction"],
)
def test_critical_stream_closed(raw_client, stream_type, message):
    client, server = raw_client
    if not stream_type.startswith(b"\x00"):
        send_uni(client, CONTROL)
    send_uni(client, stream_type, fin=True)
    pump(client, server)
    assert close_of(client)[1] == message
    assert close_of(client)[0] in (0x104, 0x106, 0x202)


@pytest.mark.parametrize(
    "stream_type",
    [CONTROL + b"\x21\x05", b"\x02\x3f", b"\x03\xff"],
    ids=["control mid-frame", "encoder mid-instruction", "decoder mid-instruction"],
)
def test_critical_stream_reset(raw_client, stream_type):
    # RFC 9114 §6.2.1, RFC 9204 §4.2: a RESET_STREAM on the peer's control
    # or QPACK stream closes with H3_CLOSED_CRITICAL_STREAM, whatever frame
    # or instruction the reset cut short.
    client, server = raw_client
    if not stream_type.startswith(CONTROL):
        send_uni(client, CONTROL)
    stream_id = send_uni(client, stream_type)
    pump(client, server)
    assert close_of(client) is None
    client.connection._reset_stream(stream_id, 0x10C)
    pump(client, server)
    assert close_of(client) == (0x104, b"critical unidirectional stream was closed")
    assert server.errors == ["HTTP/3 protocol error"]
    assert server.connection.is_closed()


def test_unknown_stream_types_frames_and_settings_pass(raw_client):
    client, server = raw_client
    # A grease stream type (0x21) with content, and a finished unknown stream.
    send_uni(client, b"\x21" + b"ignored" * 100)
    send_uni(client, varint(0x1F * 3 + 0x21) + b"more", fin=True)
    # SETTINGS with an unknown identifier, then a grease frame.
    settings = b"\x21\x05" + b"\x01\x00"
    send_uni(client, b"\x00" + frame(0x4, settings) + frame(0x21, b"grease") + frame(0xD, b"\x03"))
    pump(client, server)
    assert server.errors == [] and close_of(client) is None
    events = server.events()
    assert [type(e) for e in events] == [wirl.Settings]
    assert events[0].params == [(0x21, 5), (1, 0)]
    assert server.connection.peer_settings() == {
        "max_field_section_size": 2**64 - 1,
        "qpack_max_table_capacity": 0,
        "qpack_blocked_streams": 0,
    }


def test_settings_at_the_pair_bound_are_reported_whole(raw_client):
    client, server = raw_client
    send_uni(client, b"\x00" + frame(0x4, GREASE_SETTINGS))
    pump(client, server)
    assert server.errors == [] and close_of(client) is None
    [settings] = server.events()
    assert settings.params == [(0x21 + 31 * i, i) for i in range(128)]


def test_goaway_ids_may_decrease(raw_client):
    client, server = raw_client
    send_uni(client, CONTROL + frame(0x7, b"\x08") + frame(0x7, b"\x04"))
    pump(client, server)
    assert close_of(client) is None
    assert [e.last_stream_id for e in server.events() if isinstance(e, wirl.GoAway)] == [8, 4]
    assert server.connection.goaway_received() == 4


# --- Request streams (the server receives) ----------------------------------


def request_events(client, server, data, fin=True, control=True):
    if control:
        send_uni(client, CONTROL)
    stream_id = send_bidi(client, data, fin=fin)
    pump(client, server)
    return stream_id, [e for e in server.events() if not isinstance(e, wirl.Settings)]


def test_request_with_fin_on_headers_ends_with_the_head(raw_client):
    client, server = raw_client
    stream_id, events = request_events(client, server, headers(REQUEST))
    assert [type(e) for e in events] == [wirl.Request]
    assert events[0].end_stream is True and events[0].stream_id == stream_id
    assert events[0].http_version == b"3"
    assert (events[0].method, events[0].target) == (b"GET", b"/")
    assert events[0].headers == [(b"host", b"example")]


def test_fin_in_a_separate_frame_and_unknown_frames_between(raw_client):
    client, server = raw_client
    send_uni(client, CONTROL)
    body = headers(REQUEST[:1] + [(b":scheme", b"https"), (b":path", b"/up"), (b"content-length", b"3")])
    stream_id = send_bidi(client, body + frame(0x21, b"skip me") + frame(0x0, b"abc"))
    pump(client, server)
    client.connection._send_stream_data(stream_id, b"", end_stream=True)
    pump(client, server)
    events = [e for e in server.events() if not isinstance(e, wirl.Settings)]
    assert [type(e) for e in events] == [wirl.Request, wirl.Data, wirl.EndOfMessage]
    assert events[0].end_stream is False
    assert events[1].data == b"abc"


def test_headers_split_across_many_stream_frames(raw_client):
    client, server = raw_client
    send_uni(client, CONTROL)
    stream_id = client.connection._open_stream()
    data = headers(REQUEST + [(b"x-long", b"v" * 3000)]) + frame(0x0, b"body")
    for i in range(0, len(data), 7):
        client.connection._send_stream_data(stream_id, data[i:i + 7])
        pump(client, server)
        if i + 7 < len(data) - 10:
            # Nothing is reported before the HEADERS frame is whole.
            assert [e for e in server.events() if not isinstance(e, wirl.Settings)] == []
        elif i + 7 >= len(data):
            break
    client.connection._send_stream_data(stream_id, b"", end_stream=True)
    pump(client, server)
    events = [e for e in server.events() if not isinstance(e, wirl.Settings)]
    assert [type(e) for e in events] == [wirl.Request, wirl.Data, wirl.EndOfMessage]
    assert events[0].headers[0] == (b"x-long", b"v" * 3000)
    assert events[1].data == b"body"


R, D, E = wirl.Request, wirl.Data, wirl.EndOfMessage
STREAM_ERRORS = [
    # (case, bytes of the request stream, error code, the events reported
    # before the fault showed; nothing after it is)
    ("body longer than content-length",
     headers(REQUEST + [(b"content-length", b"5")]) + frame(0x0, b"123456"), H3_MESSAGE_ERROR, [R]),
    ("body shorter than content-length",
     headers(REQUEST + [(b"content-length", b"5")]) + frame(0x0, b"1234"), H3_MESSAGE_ERROR, [R, D]),
    ("trailers before the declared length",
     headers(REQUEST + [(b"content-length", b"5")]) + frame(0x0, b"1234") + headers([(b"x-t", b"1")]),
     H3_MESSAGE_ERROR, [R, D]),
    ("content-length on a request that ends with its head",
     headers(REQUEST + [(b"content-length", b"5")]), H3_MESSAGE_ERROR, []),
    ("uppercase field name", headers(REQUEST + [(b"X-Upper", b"1")]), H3_MESSAGE_ERROR, []),
    ("connection-specific field", headers(REQUEST + [(b"connection", b"close")]), H3_MESSAGE_ERROR, []),
    ("missing :path", headers(REQUEST[:3]), H3_MESSAGE_ERROR, []),
    ("empty :authority", headers(REQUEST[:2] + [(b":authority", b""), (b":path", b"/")]), H3_MESSAGE_ERROR, []),
    ("CONNECT with :path",
     headers([(b":method", b"CONNECT"), (b":authority", b"example:443"), (b":path", b"/")]), H3_MESSAGE_ERROR, []),
    ("trailers with a pseudo-header", headers(REQUEST) + headers([(b":path", b"/")]), H3_MESSAGE_ERROR, [R]),
    ("HEADERS after trailers", headers(REQUEST) + headers([(b"x-t", b"1")]) + headers([(b"x-t", b"2")]),
     H3_MESSAGE_ERROR, [R, E]),
    ("DATA after trailers", headers(REQUEST) + headers([(b"x-t", b"1")]) + frame(0x0, b"late"),
     H3_MESSAGE_ERROR, [R, E]),
    ("no head at all", frame(0x21, b"grease only"), 0x10D, []),
]


@pytest.mark.parametrize("data,code,reported", [c[1:] for c in STREAM_ERRORS], ids=[c[0] for c in STREAM_ERRORS])
def test_stream_errors_reset_the_stream(raw_client, data, code, reported):
    client, server = raw_client
    stream_id, events = request_events(client, server, data)
    assert [type(e) for e in events] == reported
    assert close_of(client) is None and server.errors == []
    body, ended, reset = client.connection._read_stream(stream_id)
    assert (body, ended, reset) == (b"", True, code)
    # The server's QPACK decoder stream (7) cancels the stream: a section of
    # it may still have been on its way (RFC 9204 §4.4.2).
    assert client.connection._read_stream(7)[0] == b"\x03" + bytes([0x40 | stream_id])


def test_connect_with_authority_only_is_a_request(raw_client):
    client, server = raw_client
    _, events = request_events(client, server, headers([(b":method", b"CONNECT"), (b":authority", b"example:443")]))
    assert [type(e) for e in events] == [wirl.Request]
    assert (events[0].method, events[0].target) == (b"CONNECT", b"example:443")


REQUEST_CONNECTION_ERRORS = [
    ("DATA before HEADERS", frame(0x0, b"x"), (0x105, b"DATA before HEADERS")),
    ("SETTINGS on a request stream", headers(REQUEST) + SETTINGS, (0x105, b"control frame on a request stream")),
    ("PUSH_PROMISE on a request stream", frame(0x5, b"\x00"), (0x105, b"control frame on a request stream")),
    ("WINDOW_UPDATE type", frame(0x8, b"\x00"), (0x105, b"HTTP/2-only frame type")),
    ("truncated frame at the end", headers(REQUEST) + b"\x00\x05ab", (0x106, b"stream ended with a truncated HTTP/3 frame")),
    ("HEADERS too large", varint(0x1) + varint(70000), (0x107, b"HEADERS frame exceeds the field section limit")),
    ("bad field section", frame(0x1, b"\x00\x00\xff"), (0x200, b"bad QPACK field section")),
]


@pytest.mark.parametrize("data,expected", [c[1:] for c in REQUEST_CONNECTION_ERRORS],
                         ids=[c[0] for c in REQUEST_CONNECTION_ERRORS])
def test_connection_errors_on_request_streams(raw_client, data, expected):
    client, server = raw_client
    request_events(client, server, data)
    assert close_of(client) == expected
    assert server.errors == ["HTTP/3 protocol error"]


def test_request_before_the_control_stream_is_served(raw_client):
    # QUIC does not order streams against each other: a request can arrive
    # before the peer's SETTINGS (a lost packet is enough).
    client, server = raw_client
    _, events = request_events(client, server, headers(REQUEST), control=False)
    assert [type(e) for e in events] == [wirl.Request]
    assert close_of(client) is None


def test_requests_after_goaway_are_rejected(raw_client):
    client, server = raw_client
    send_uni(client, CONTROL)
    first = send_bidi(client, headers(REQUEST), fin=True)
    pump(client, server)
    server.connection.shutdown(4)
    late = send_bidi(client, headers(REQUEST), fin=True)
    pump(client, server)
    assert late == 4
    assert [type(e) for e in server.events() if not isinstance(e, wirl.Settings)] == [wirl.Request]
    assert client.connection._read_stream(late) == (b"", True, 0x10B)
    # The request below the GOAWAY id is still answered.
    server.connection.stream(first).send_response(200, end_stream=True)
    pump(client, server)
    data, ended, reset = client.connection._read_stream(first)
    assert ended and reset is None and data.startswith(b"\x01")


# --- Response streams (the client receives) ---------------------------------


def response_exchange(raw_server, data, request=(b"GET", b"/")):
    client, server = raw_server
    client.connection.initiate_connection()
    stream = client.connection.send_request(request[0], request[1], b"3", [(b"host", b"example")])
    pump(client, server)
    send_uni(server, CONTROL)
    server.connection._send_stream_data(stream.stream_id, data, end_stream=True)
    pump(client, server)
    return stream, [e for e in client.events() if not isinstance(e, wirl.Settings)]


def test_response_with_interim_heads_body_and_trailers(raw_server):
    data = (headers([(b":status", b"103"), (b"link", b"</s>")]) + headers([(b":status", b"200")])
            + frame(0x0, b"hello") + headers([(b"x-sum", b"1")]))
    stream, events = response_exchange(raw_server, data)
    assert [type(e) for e in events] == [wirl.Response, wirl.Response, wirl.Data, wirl.EndOfMessage]
    assert [e.status_code for e in events[:2]] == [103, 200]
    assert events[0].headers == [(b"link", b"</s>")] and events[0].http_version == b"3"
    assert events[3].trailers == [(b"x-sum", b"1")]


RESPONSE_STREAM_ERRORS = [
    ("304 with a body", headers([(b":status", b"304")]) + frame(0x0, b"x"), (b"GET", b"/")),
    ("HEAD response with a body", headers([(b":status", b"200")]) + frame(0x0, b"x"), (b"HEAD", b"/")),
    ("content-length on a 204", headers([(b":status", b"204"), (b"content-length", b"0")]), (b"GET", b"/")),
    ("101 status", headers([(b":status", b"101")]), (b"GET", b"/")),
    ("only an interim head", headers([(b":status", b"100")]), (b"GET", b"/")),
]


@pytest.mark.parametrize("data,request_line", [c[1:] for c in RESPONSE_STREAM_ERRORS],
                         ids=[c[0] for c in RESPONSE_STREAM_ERRORS])
def test_response_stream_errors(raw_server, data, request_line):
    client, server = raw_server
    stream, events = response_exchange(raw_server, data, request_line)
    assert not any(isinstance(e, (wirl.Data, wirl.EndOfMessage, wirl.RstStream)) for e in events)
    assert server.connection._read_stream(stream.stream_id)[2] == H3_MESSAGE_ERROR


def test_bodyless_responses_end_cleanly(raw_server):
    _, events = response_exchange(raw_server, headers([(b":status", b"200"), (b"content-length", b"10")]),
                                  (b"HEAD", b"/"))
    assert [type(e) for e in events] == [wirl.Response, wirl.EndOfMessage]


CLIENT_CONNECTION_ERRORS = [
    ("DATA before the response", frame(0x0, b"x"), None, (0x105, b"DATA before response HEADERS")),
    ("PUSH_PROMISE", frame(0x5, b"\x00" + field_section([])), None, (0x108, b"PUSH_PROMISE for disabled push")),
    ("empty PUSH_PROMISE", frame(0x5, b""), None, (0x106, b"malformed PUSH_PROMISE")),
    ("GOAWAY on a response stream", frame(0x7, b"\x00"), None, (0x105, b"control frame on a response stream")),
    ("GOAWAY naming a push id", b"", CONTROL + frame(0x7, b"\x02"),
     (0x108, b"server GOAWAY id is not a client request stream")),
    ("MAX_PUSH_ID from a server", b"", CONTROL + frame(0xD, b"\x00"), (0x105, b"server sent MAX_PUSH_ID")),
    ("push stream", b"", b"\x01\x00", (0x108, b"server push is not enabled")),
    ("truncated push stream", b"", b"\x01\x40", (0x106, b"truncated push stream header")),
]


@pytest.mark.parametrize("data,uni,expected", [c[1:] for c in CLIENT_CONNECTION_ERRORS],
                         ids=[c[0] for c in CLIENT_CONNECTION_ERRORS])
def test_connection_errors_at_the_client(raw_server, data, uni, expected):
    client, server = raw_server
    client.connection.initiate_connection()
    stream = client.connection.send_request(b"GET", b"/", b"3", [(b"host", b"example")])
    pump(client, server)
    if uni is not None:
        send_uni(server, uni, fin=uni.startswith(b"\x01\x40"))
    if data:
        server.connection._send_stream_data(stream.stream_id, data)
    pump(client, server)
    assert close_of(server) == expected
    assert client.errors == ["HTTP/3 protocol error"]


# A PUSH_PROMISE's push id decides between a malformed frame and a push the
# client never allowed. Its frames arrive in pieces like any other: the
# client decides once the push id is whole (or cannot fit the frame), never
# from the bytes in front of it.
PUSH_PROMISES = [
    # (case, frame, how many of its bytes decide, the close)
    ("two-byte push id", frame(0x5, varint(0x1234) + field_section([])), 4, (0x108, b"PUSH_PROMISE for disabled push")),
    ("push id longer than the frame", frame(0x5, b"\x80\x00"), 3, (0x106, b"malformed PUSH_PROMISE")),
]


@pytest.mark.parametrize(
    "data,split,deciding,expected",
    [(c[1], split, c[2], c[3]) for c in PUSH_PROMISES for split in range(1, len(c[1]))],
    ids=[f"{c[0]}, split after {split}" for c in PUSH_PROMISES for split in range(1, len(c[1]))],
)
def test_push_promise_in_pieces_is_judged_by_its_whole_push_id(raw_server, data, split, deciding, expected):
    client, server = raw_server
    client.connection.initiate_connection()
    stream = client.connection.send_request(b"GET", b"/", b"3", [(b"host", b"example")])
    pump(client, server)
    server.connection._send_stream_data(stream.stream_id, data[:split])
    pump(client, server)
    assert close_of(server) == (expected if split >= deciding else None)
    server.connection._send_stream_data(stream.stream_id, data[split:])
    pump(client, server)
    assert close_of(server) == expected
    assert client.errors == ["HTTP/3 protocol error"]


# --- The application's side --------------------------------------------------


@pytest.fixture
def h3_pair(certificate):
    der, _, _, scalar = certificate
    server = Side(wirl.H3Connection(wirl.SERVER, credentials={"certificate": der, "private_key_scalar": scalar}))
    client = Side(wirl.H3Connection(wirl.CLIENT, server_certificate=der, server_name=b"localhost"))
    client.now = server.now = 1.0
    pump(client, server)
    client.connection.initiate_connection()
    server.connection.initiate_connection()
    pump(client, server)
    assert [type(e) for e in client.events() + server.events()] == [wirl.Settings, wirl.Settings]
    return client, server


def open_request(client, server, method=b"GET", extra=()):
    stream = client.connection.send_request(method, b"/", b"3", [(b"host", b"example"), *extra])
    stream.end_message()
    pump(client, server)
    events = server.events()
    request = next(event for event in events if isinstance(event, wirl.Request))
    return stream, server.connection.stream(request.stream_id), events


def test_send_rules_on_a_server_stream(h3_pair):
    client, server = h3_pair
    _, handle, _ = open_request(client, server)
    with pytest.raises(wirl.RemoteProtocolError, match="HTTP/3 protocol error"):
        handle.send_response(150)
    with pytest.raises(wirl.RemoteProtocolError, match="HTTP/3 protocol error"):
        handle.send_data(b"before the head")
    with pytest.raises(wirl.RemoteProtocolError, match="HTTP/3 protocol error"):
        handle.send_response(200, [(b"Upper", b"x")])
    handle.send_response(304)
    with pytest.raises(wirl.RemoteProtocolError, match="HTTP/3 protocol error"):
        handle.send_response(200)
    with pytest.raises(wirl.RemoteProtocolError, match="HTTP/3 protocol error"):
        handle.send_data(b"x")
    handle.send_data(b"")  # empty data sends nothing, even here
    with pytest.raises(wirl.RemoteProtocolError, match="HTTP/3 protocol error"):
        handle.end_message([(b"x-t", b"1")])  # no trailers on a bodyless message
    handle.end_message()
    pump(client, server)
    assert [type(e) for e in client.events()] == [wirl.Response, wirl.EndOfMessage]


def test_declared_length_bounds_the_body(h3_pair):
    client, server = h3_pair
    _, handle, _ = open_request(client, server)
    handle.send_response(200, [(b"content-length", b"4")])
    with pytest.raises(wirl.RemoteProtocolError):
        handle.send_data(b"12345")
    handle.send_data(b"12")
    with pytest.raises(wirl.RemoteProtocolError):
        handle.end_message()
    handle.send_data(b"34")
    with pytest.raises(wirl.RemoteProtocolError):
        handle.end_message([(b"content-length", b"4")])  # not a trailer
    handle.end_message([(b"x-sum", b"1")])
    pump(client, server)
    events = client.events()
    assert [type(e) for e in events] == [wirl.Response, wirl.Data, wirl.Data, wirl.EndOfMessage]
    assert events[-1].trailers == [(b"x-sum", b"1")]


@pytest.mark.parametrize(
    "method,target,headers_,message",
    [(b"GET", b"/", [], "invalid HTTP/3 send"),  # no authority
     (b"G T", b"/", [(b"host", b"a")], "invalid HTTP/3 send"),
     (b"GET", b"/", [(b"host", b"a b")], "invalid HTTP/3 send"),
     (b"GET", b"/", [(b"host", b"a"), (b"transfer-encoding", b"chunked")], "invalid HTTP/3 send"),
     (b"GET", b"/", [(b"host", b"a"), (b":authority", b"b")], "conflicting host and :authority headers")],
)
def test_send_request_refusals(h3_pair, method, target, headers_, message):
    client, _ = h3_pair
    with pytest.raises(wirl.LocalProtocolError, match=message):
        client.connection.send_request(method, target, b"3", headers_)


def test_data_credit_returns_only_through_consume_data(h3_pair):
    client, server = h3_pair
    stream = client.connection.send_request(b"POST", b"/", b"3", [(b"host", b"example")])
    # Twice the server's stream window (256 KiB): the second half waits for
    # the server to consume the first.
    body = bytes(range(256)) * 2048
    stream.send_data(body)
    stream.end_message()
    stream_id = stream.stream_id
    received = bytearray()
    consumed = 0
    ended = False
    for round_number in range(100):
        pump(client, server)
        for event in server.events():
            if isinstance(event, wirl.Data):
                received += event.data
            ended = ended or isinstance(event, wirl.EndOfMessage)
        if round_number < 3:
            assert 0 < len(received) <= 256 * 1024
            continue
        if round_number == 3:
            with pytest.raises(ValueError, match="unknown stream or length exceeds its unconsumed DATA"):
                server.connection.consume_data(stream_id, len(received) + 1)
            with pytest.raises(ValueError, match="unknown stream or length exceeds its unconsumed DATA"):
                server.connection.consume_data(stream_id + 4, 1)
        if ended:
            break
        server.connection.consume_data(stream_id, len(received) - consumed)
        consumed = len(received)
    assert ended and bytes(received) == body


def test_peer_reset_becomes_rst_stream(h3_pair):
    client, server = h3_pair
    stream = client.connection.send_request(b"POST", b"/", b"3", [(b"host", b"example")])
    stream.send_data(b"partial")
    pump(client, server)
    assert [type(e) for e in server.events()] == [wirl.Request, wirl.Data]
    stream.reset(0x10C)
    pump(client, server)
    events = server.events()
    assert [(type(e), e.error_code) for e in events] == [(wirl.RstStream, 0x10C)]
    with pytest.raises(ValueError, match="error code exceeds the 62-bit QUIC range"):
        stream.reset(2**62)


def test_client_cancels_a_download(h3_pair):
    client, server = h3_pair
    stream, handle, _ = open_request(client, server)
    handle.send_response(200)
    handle.send_data(b"x" * 1000)
    pump(client, server)
    assert [type(e) for e in client.events()] == [wirl.Response, wirl.Data]
    stream.reset()  # the request has ended: only the response is abandoned
    pump(client, server)
    # STOP_SENDING reached the server: its application hears of it as a
    # reset, and its send side is closed.
    assert [(type(e), e.error_code) for e in server.events()] == [(wirl.RstStream, 0x10C)]
    with pytest.raises(wirl.RemoteProtocolError):
        handle.send_data(b"y" * 1000)
    pump(client, server)
    assert client.events() == []


def test_shutdown_rules(h3_pair):
    client, server = h3_pair
    server.connection.shutdown(8)
    server.connection.shutdown(4)
    with pytest.raises(wirl.RemoteProtocolError, match="HTTP/3 protocol error"):
        server.connection.shutdown(8)
    with pytest.raises(wirl.RemoteProtocolError, match="HTTP/3 protocol error"):
        server.connection.shutdown(1)
    pump(client, server)
    assert [e.last_stream_id for e in client.events() if isinstance(e, wirl.GoAway)] == [8, 4]
    assert client.connection.goaway_received() == 4
    # Request streams at or above the GOAWAY id are not opened any more.
    client.connection.send_request(b"GET", b"/", b"3", [(b"host", b"a")])  # stream 0
    with pytest.raises(wirl.LocalProtocolError, match="invalid HTTP/3 send"):
        client.connection.send_request(b"GET", b"/", b"3", [(b"host", b"a")])


def test_settings_are_sent_once_and_reported(h3_pair):
    client, server = h3_pair
    client.connection.initiate_connection()
    pump(client, server)
    assert client.errors == server.errors == []
    assert server.connection.peer_settings() == {
        "max_field_section_size": 65536,
        "qpack_max_table_capacity": 4096,
        "qpack_blocked_streams": 16,
    }


def test_server_before_its_first_datagram(certificate):
    der, _, _, scalar = certificate
    server = wirl.H3Connection(wirl.SERVER, credentials={"certificate": der, "private_key_scalar": scalar})
    for call in (server.initiate_connection, lambda: server.shutdown(0),
                 lambda: server.stream(0).send_response(200)):
        with pytest.raises(wirl.LocalProtocolError, match="no datagram received yet"):
            call()
    assert server.goaway_received() is None and server.peer_settings() is None
    assert server.next_event() is wirl.NEED_DATA
    assert repr(server.stream(0)) == "Stream(stream_id=0)"
    with pytest.raises(ValueError, match="stream_id out of range for this connection"):
        server.stream(2**62)


# --- QPACK through the layer: blocked sections ---------------------------------


def encoder_stream_insert(name, value, capacity=4096):
    """Set Dynamic Table Capacity, then Insert With Literal Name (RFC 9204
    §4.3.1, §4.3.3)."""
    return prefixed(capacity, 5, 0x20) + prefixed(len(name), 5, 0x40) + name + prefixed(len(value), 7) + value


def blocked_request():
    """A request whose last field is the first dynamic entry: Required Insert
    Count 1 (encoded 2 with 128 entries), Base 1, one indexed field line with
    relative index 0 (RFC 9204 §4.5.1, §4.5.2)."""
    section = bytearray(b"\x02\x00")
    for name, value in REQUEST:
        section += prefixed(len(name), 3, 0x20) + name + prefixed(len(value), 7) + value
    section += b"\x80"
    return frame(0x1, bytes(section))


def test_blocked_section_waits_for_its_insert(raw_client):
    client, server = raw_client
    send_uni(client, CONTROL)
    stream_id = send_bidi(client, blocked_request(), fin=True)
    pump(client, server)
    assert [e for e in server.events() if not isinstance(e, wirl.Settings)] == []
    send_uni(client, b"\x02" + encoder_stream_insert(b"x-dyn", b"value"))
    pump(client, server)
    events = server.events()
    assert [type(e) for e in events] == [wirl.Request]
    assert events[0].headers == [(b"x-dyn", b"value"), (b"host", b"example")]
    assert events[0].end_stream is True
    # The server's decoder stream (id 7) acknowledged the section on stream 0
    # after counting the insert: Insert Count Increment 1, then Section
    # Acknowledgment for stream 0 (RFC 9204 §4.4.1, §4.4.3).
    data, _, _ = client.connection._read_stream(7)
    assert data == b"\x03" + bytes([0x01, 0x80 | stream_id])


def test_blocked_streams_are_bounded(certificate):
    client, server = make_pair(certificate, "client", server_params={"initial_max_streams_bidi": 32})
    send_uni(client, CONTROL)
    for _ in range(16):
        send_bidi(client, blocked_request(), fin=True)
    pump(client, server)
    assert close_of(client) is None
    send_bidi(client, blocked_request(), fin=True)
    pump(client, server)
    assert close_of(client) == (0x200, b"too many blocked QPACK streams")


def test_reset_of_a_blocked_stream_cancels_it(raw_client):
    client, server = raw_client
    send_uni(client, CONTROL)
    stream_id = send_bidi(client, blocked_request())
    pump(client, server)
    # The raw side cannot send RESET_STREAM; a wirl client resets its own
    # request below. Here the server abandons the stream instead.
    server.connection.stream(stream_id).reset()
    pump(client, server)
    data, _, _ = client.connection._read_stream(7)
    assert data == b"\x03" + bytes([0x40 | stream_id])  # Stream Cancellation
    send_uni(client, b"\x02" + encoder_stream_insert(b"x-dyn", b"value"))
    pump(client, server)
    assert [e for e in server.events() if not isinstance(e, wirl.Settings)] == []
    assert close_of(client) is None


def test_event_queue_bound_stops_receiving(raw_client):
    client, server = raw_client
    send_uni(client, CONTROL)
    # 3000 one-byte DATA frames: far more events than the queue holds.
    send_bidi(client, headers(REQUEST[:1] + REQUEST[1:]) + frame(0x0, b"x") * 3000)
    refused = []
    for _ in range(50):
        for datagram in client.send():
            try:
                server.connection.receive_datagram(datagram, 2_000_000)
            except wirl.LocalProtocolError as error:
                refused.append(str(error))
        if refused:
            break
        for datagram in server.send():
            client.receive(datagram)
    assert refused and refused[0] == "drain pending HTTP/3 events before receiving more data"
    events = server.events()
    # Refused once 1024 were waiting; one datagram adds a few hundred at most.
    assert 1024 <= len(events) < 1024 + 600
    # Drained, the connection takes datagrams again.
    assert server.connection.next_event() is wirl.NEED_DATA


def test_one_insert_cannot_flood_the_event_queue(raw_client):
    # A head blocked on an insert, with 3000 one-byte DATA frames waiting
    # behind it: the insert releases them all at once. The queue stops at
    # its bound; the rest is read as the application drains it.
    client, server = raw_client
    send_uni(client, CONTROL)
    send_bidi(client, blocked_request() + frame(0x0, b"x") * 3000, fin=True)
    pump(client, server)
    assert [e for e in server.events() if not isinstance(e, wirl.Settings)] == []
    send_uni(client, b"\x02" + encoder_stream_insert(b"x-dyn", b"value"))
    for datagram in client.send():
        server.connection.receive_datagram(datagram, 3_000_000)
    assert 1024 <= server.connection._pending_events() <= 1025
    events = server.events()
    assert isinstance(events[0], wirl.Request)
    assert sum(len(e.data) for e in events if isinstance(e, wirl.Data)) == 3000
    assert isinstance(events[-1], wirl.EndOfMessage)


def test_responses_whose_end_arrives_alone_leave_nothing_behind(h3_pair):
    # A response whose body the client has consumed before its end arrives,
    # alone in a frame of its own (the server ended it in a later call): the
    # end finishes the stream, and the client forgets it as it does any
    # other. Kept, each such stream would be a hole in the history of retired
    # streams, whose bound closes the connection after a few hundred.
    # Every other response ends with its body, so the streams kept would
    # alternate with streams forgotten.
    client, server = h3_pair
    for n in range(600):
        stream, handle, _ = open_request(client, server)
        handle.send_response(200, [(b"content-length", b"4")])
        handle.send_data(b"body")
        if n % 2:
            handle.end_message()
        pump(client, server)
        events = client.events()
        for event in events:
            if isinstance(event, wirl.Data):
                client.connection.consume_data(event.stream_id, len(event.data))
        if not n % 2:
            handle.end_message()
            pump(client, server)
            events = client.events()
        assert not client.connection.is_closed(), n
        assert isinstance(events[-1], wirl.EndOfMessage), n
