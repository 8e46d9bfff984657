"""HTTP/1.1 bodies: Content-Length, chunked with trailers, read-until-close,
end of input inside a body, and the zero-copy intake of large bodies."""

import pytest

import wirl
from conftest import drain, feed, merged

CHUNK = "malformed chunked encoding"
HEADER = "malformed header field"
TOO_LONG = "message exceeded configured size limit"
EOF_ERROR = "unexpected end of data"

POST_CHUNKED = b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
POST_LENGTH = b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n"

# (id, chunked body, expected body, expected trailers, error)
CHUNKED_CASES = [
    ("one-chunk", b"5\r\nhello\r\n0\r\n\r\n", b"hello", [], None),
    ("two-chunks", b"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", b"hello world", [], None),
    ("extension", b"5;name=val\r\nhello\r\n0;x\r\n\r\n", b"hello", [], None),
    ("upper-hex", b"A\r\n0123456789\r\n0\r\n\r\n", b"0123456789", [], None),
    ("leading-zeros-16-digits", b"0000000000000005\r\nhello\r\n0\r\n\r\n", b"hello", [], None),
    ("trailers", b"0\r\nX-Checksum: 1\r\nX-Other: two words \r\n\r\n", b"",
     [(b"X-Checksum", b"1"), (b"X-Other", b"two words")], None),
    # Whitespace may stand before the ";" of an extension (BWS, RFC 9112 §7.1.1),
    # but not after the size on its own.
    ("space-before-extension", b"5 ;e=1\r\nhello\r\n0\t ;x\r\n\r\n", b"hello", [], None),
    ("space-after-size", b"5 \r\nhello\r\n0\r\n\r\n", b"", [], CHUNK),
    ("space-then-junk", b"5 x\r\nhello\r\n0\r\n\r\n", b"", [], CHUNK),
    ("bare-lf-size", b"5\nhello\r\n0\r\n\r\n", b"", [], CHUNK),
    ("17-digits", b"00000000000000005\r\nhello\r\n0\r\n\r\n", b"", [], CHUNK),
    ("empty-size-line", b"\r\n", b"", [], CHUNK),
    ("semicolon-first", b";a\r\n", b"", [], CHUNK),
    ("not-hex", b"g\r\n", b"", [], CHUNK),
    ("control-in-extension", b"5;\x01\r\nhello\r\n0\r\n\r\n", b"", [], CHUNK),
    ("data-not-followed-by-crlf", b"5\r\nhelloX\r\n0\r\n\r\n", b"hello", [], CHUNK),
    ("data-followed-by-lf", b"5\r\nhello\n0\r\n\r\n", b"hello", [], CHUNK),
    ("cr-then-junk", b"5\r\nhello\rX0\r\n\r\n", b"hello", [], CHUNK),
    ("forbidden-trailer", b"0\r\nContent-Length: 5\r\n\r\n", b"", [], HEADER),
    ("forbidden-trailer-any-case", b"0\r\ntransfer-ENCODING: chunked\r\n\r\n", b"", [], HEADER),
    ("malformed-trailer", b"0\r\nX : 1\r\n\r\n", b"", [], HEADER),
    ("trailer-bare-lf", b"0\r\nX: 1\n\r\n", b"", [], CHUNK),
]


@pytest.mark.parametrize("body, data, trailers, error", [c[1:] for c in CHUNKED_CASES],
                         ids=[c[0] for c in CHUNKED_CASES])
def test_chunked_bodies(body, data, trailers, error, split):
    events, message = feed(wirl.SERVER, POST_CHUNKED + body, split)
    assert message == error
    received = b"".join(e for e in events if isinstance(e, bytes))
    assert received == data
    if error is None:
        assert events[-1].trailers == trailers


def test_max_chunk_size_line_is_valid():
    conn = wirl.H1Connection(wirl.SERVER)
    conn.receive_data(POST_CHUNKED + b"FFFFFFFFFFFFFFFF\r\nabc")
    assert isinstance(conn.next_event(), wirl.Request)
    assert conn.next_event().data == b"abc"
    assert conn.next_event() is wirl.NEED_DATA


def test_chunk_events_never_merge_two_chunks():
    conn = wirl.H1Connection(wirl.SERVER)
    conn.receive_data(POST_CHUNKED + b"3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n")
    events = drain(conn)
    assert [e.data for e in events if isinstance(e, wirl.Data)] == [b"abc", b"de"]


@pytest.mark.parametrize("count, ok", [(100, True), (101, False)])
def test_trailer_line_limit(count, ok):
    body = b"0\r\n" + b"".join(b"X-%d: v\r\n" % i for i in range(count)) + b"\r\n"
    events, error = feed(wirl.SERVER, POST_CHUNKED + body, "whole")
    assert error == (None if ok else TOO_LONG)
    if ok:
        assert len(events[-1].trailers) == count


@pytest.mark.parametrize("total, ok", [(65536, True), (65537, False)])
def test_trailer_byte_limit(total, ok):
    lines, remaining = [], total
    while remaining:
        size = min(remaining, 16000)
        lines.append(b"X: " + b"v" * (size - 3) + b"\r\n")
        remaining -= size
    events, error = feed(wirl.SERVER, POST_CHUNKED + b"0\r\n" + b"".join(lines) + b"\r\n", "whole")
    assert error == (None if ok else TOO_LONG)


def test_trailer_names_use_shared_objects():
    conn = wirl.H1Connection(wirl.SERVER)
    conn.receive_data(POST_CHUNKED + b"0\r\nX-Forwarded-For: 1\r\n\r\n")
    conn.next_event()
    first = conn.next_event().trailers[0][0]
    conn2 = wirl.H1Connection(wirl.SERVER)
    conn2.receive_data(POST_CHUNKED + b"0\r\nX-Forwarded-For: 2\r\n\r\n")
    conn2.next_event()
    assert conn2.next_event().trailers[0][0] is first


def test_endless_chunk_size_line_fails():
    conn = wirl.H1Connection(wirl.SERVER)
    conn.receive_data(POST_CHUNKED)
    conn.next_event()
    with pytest.raises(wirl.RemoteProtocolError, match=CHUNK):
        for _ in range(20):
            conn.receive_data(b"1" * 1024)
            conn.next_event()


def test_content_length_body_in_pieces():
    conn = wirl.H1Connection(wirl.SERVER)
    conn.receive_data(POST_LENGTH % 10 + b"abc")
    assert isinstance(conn.next_event(), wirl.Request)
    assert conn.next_event().data == b"abc"
    assert conn.next_event() is wirl.NEED_DATA
    conn.receive_data(b"defghij")
    assert conn.next_event().data == b"defghij"
    assert isinstance(conn.next_event(), wirl.EndOfMessage)
    assert conn.next_event() is wirl.NEED_DATA


@pytest.mark.parametrize("received, expected_body", [(b"abc", b"abc"), (b"", b"")])
def test_end_of_input_inside_length_body(received, expected_body):
    conn = wirl.H1Connection(wirl.SERVER)
    conn.receive_data(POST_LENGTH % 10 + received)
    conn.receive_data(b"")
    events = []
    with pytest.raises(wirl.RemoteProtocolError, match=EOF_ERROR):
        while True:
            events.append(conn.next_event())
    assert b"".join(e.data for e in events if isinstance(e, wirl.Data)) == expected_body


def test_end_of_input_inside_chunked_body():
    conn = wirl.H1Connection(wirl.SERVER)
    conn.receive_data(POST_CHUNKED + b"5\r\nhel")
    conn.receive_data(b"")
    assert isinstance(conn.next_event(), wirl.Request)
    assert conn.next_event().data == b"hel"
    with pytest.raises(wirl.RemoteProtocolError, match=EOF_ERROR):
        conn.next_event()


def test_response_body_until_close():
    conn = wirl.H1Connection(wirl.CLIENT)
    conn.send_request(b"GET", b"/", b"1.1", [(b"Host", b"a")])
    conn.receive_data(b"HTTP/1.1 200 OK\r\n\r\nsome")
    assert conn.next_event().status_code == 200
    assert conn.next_event().data == b"some"
    assert conn.next_event() is wirl.NEED_DATA
    assert conn.should_close()
    conn.receive_data(b" more")
    assert conn.next_event().data == b" more"
    conn.receive_data(b"")
    assert isinstance(conn.next_event(), wirl.EndOfMessage)
    assert conn.next_event() is wirl.NEED_DATA


def test_zero_copy_body_is_the_callers_object():
    conn = wirl.H1Connection(wirl.SERVER)
    conn.receive_data(POST_LENGTH % 1000)
    assert isinstance(conn.next_event(), wirl.Request)
    body = bytes(range(256)) * 3 + bytes(232)
    conn.receive_data(body)
    event = conn.next_event()
    assert event.data is body
    assert isinstance(conn.next_event(), wirl.EndOfMessage)


def test_small_body_is_copied():
    conn = wirl.H1Connection(wirl.SERVER)
    conn.receive_data(POST_LENGTH % 511)
    conn.next_event()
    body = b"z" * 511
    conn.receive_data(body)
    event = conn.next_event()
    assert event.data == body and event.data is not body


def test_held_body_with_next_request_behind_it():
    conn = wirl.H1Connection(wirl.SERVER)
    conn.receive_data(POST_LENGTH % 600)
    conn.next_event()
    tail = b"GET /next HTTP/1.1\r\nHost: a\r\n\r\n"
    chunk = b"b" * 600 + tail
    conn.receive_data(chunk)
    event = conn.next_event()
    assert event.data == b"b" * 600 and event.data is not chunk
    assert isinstance(conn.next_event(), wirl.EndOfMessage)
    conn.start_next_cycle()
    assert conn.next_event().target == b"/next"


def test_large_first_read_splits_head_from_body():
    body = b"q" * 4900
    raw = POST_LENGTH % len(body) + body
    conn = wirl.H1Connection(wirl.SERVER)
    conn.receive_data(raw)
    assert isinstance(conn.next_event(), wirl.Request)
    data = conn.next_event()
    assert data.data == body
    assert isinstance(conn.next_event(), wirl.EndOfMessage)


def test_held_input_survives_the_callers_reference():
    conn = wirl.H1Connection(wirl.SERVER)
    conn.receive_data(POST_LENGTH % 2048)
    conn.next_event()
    conn.receive_data(bytes(b"x" * 1024))  # only the connection refers to this object now
    conn.receive_data(bytes(b"y" * 1024))  # appends the held bytes first
    received = b"".join(e.data for e in drain(conn) if isinstance(e, wirl.Data))
    assert received == b"x" * 1024 + b"y" * 1024


def test_zero_copy_input_over_the_limit_latches():
    conn = wirl.H1Connection(wirl.SERVER)
    conn.receive_data(POST_LENGTH % (16 * 1024 * 1024))
    conn.next_event()
    with pytest.raises(wirl.RemoteProtocolError, match=TOO_LONG):
        conn.receive_data(bytes(8 * 1024 * 1024 + 1))
    with pytest.raises(wirl.RemoteProtocolError, match=TOO_LONG):
        conn.next_event()


# Pipelined responses as a client reads them: a body large enough to be
# handed over as the received object, a chunked one, and a small one.
PIPELINED_RESPONSES = (
    b"HTTP/1.1 200 OK\r\nContent-Length: 600\r\n\r\n" + b"b" * 600
    + b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
    + b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"
)
FIRST_BODY_START = PIPELINED_RESPONSES.index(b"\r\n\r\n") + 4


def client_after_requests(count):
    conn = wirl.H1Connection(wirl.CLIENT)
    for _ in range(count):
        conn.send_request(b"GET", b"/", b"1.1", [(b"Host", b"a")])
        conn.end_message()
    conn.data_to_send()
    return conn


def read_responses(pieces, via_receive_event, convert=bytes):
    """Every event for `pieces`, each received in its own call and its events
    pulled until NEED_DATA, cycling after each message; Data payloads joined."""
    conn = client_after_requests(3)
    events = []
    for piece in pieces:
        if via_receive_event:
            event = conn.receive_event(convert(piece))
        else:
            conn.receive_data(convert(piece))
            event = conn.next_event()
        while event is not wirl.NEED_DATA:
            assert not isinstance(event, wirl.Data) or type(event.data) is bytes
            events.append(event)
            if isinstance(event, wirl.EndOfMessage):
                conn.start_next_cycle()
            event = conn.next_event()
    return merged(events)


def response_pieces():
    """(id, pieces): every split in two, and the first body in pieces of its
    own, the last of them ending it exactly."""
    wire = PIPELINED_RESPONSES
    cases = [(f"split-{at}", [wire[:at], wire[at:]]) for at in range(1, len(wire))]
    for size in (1, 7, 512, 599, 600):
        body = [wire[at:min(at + size, FIRST_BODY_START + 600)]
                for at in range(FIRST_BODY_START, FIRST_BODY_START + 600, size)]
        cases.append((f"body-in-{size}", [wire[:FIRST_BODY_START], *body, wire[FIRST_BODY_START + 600:]]))
    return cases


def test_receive_event_reports_what_receive_data_reports():
    expected = read_responses([PIPELINED_RESPONSES], False)
    assert [bytes(e) if isinstance(e, bytes) else type(e) for e in expected] == [
        wirl.Response, b"b" * 600, wirl.EndOfMessage, wirl.Response, b"abc", wirl.EndOfMessage,
        wirl.Response, b"hello", wirl.EndOfMessage]
    for case, pieces in response_pieces():
        for via_receive_event in (False, True):
            for convert in (bytes, bytearray):
                got = read_responses(pieces, via_receive_event, convert)
                assert got == expected, (case, via_receive_event, convert)


def test_receive_event_hands_over_body_pieces():
    conn = client_after_requests(2)
    assert conn.receive_event(b"HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n").status_code == 200
    large, small = b"l" * 1000, b"s" * 100
    assert conn.receive_event(large).data is large  # the received object itself
    assert conn.next_event() is wirl.NEED_DATA
    data = conn.receive_event(small).data
    assert data == small and data is not small  # small pieces are copied, as with receive_data
    assert conn.next_event() is wirl.NEED_DATA
    buffer = bytearray(b"m" * 1000)
    data = conn.receive_event(buffer).data
    buffer[:] = bytes(1000)  # the event owns a copy of a mutable buffer
    assert type(data) is bytes and data == b"m" * 1000
    assert conn.next_event() is wirl.NEED_DATA
    # The end of the body with the next response in the same piece.
    rest = b"r" * 900 + b"HTTP/1.1 204 No Content\r\n\r\n"
    assert conn.receive_event(rest).data == b"r" * 900
    assert isinstance(conn.next_event(), wirl.EndOfMessage)
    conn.start_next_cycle()
    assert conn.next_event().status_code == 204


@pytest.mark.parametrize("via_receive_event", [False, True], ids=["receive_data", "receive_event"])
def test_body_piece_over_the_input_limit_latches_either_way(via_receive_event):
    conn = wirl.H1Connection(wirl.SERVER)
    conn.receive_data(POST_LENGTH % (16 * 1024 * 1024))
    conn.next_event()
    receive = conn.receive_event if via_receive_event else conn.receive_data
    with pytest.raises(wirl.RemoteProtocolError, match=TOO_LONG):
        receive(bytes(8 * 1024 * 1024 + 1))
    with pytest.raises(wirl.RemoteProtocolError, match=TOO_LONG):
        conn.next_event()


def test_receive_event_end_of_input_inside_length_body():
    conn = wirl.H1Connection(wirl.SERVER)
    assert isinstance(conn.receive_event(POST_LENGTH % 2000), wirl.Request)
    assert len(conn.receive_event(bytes(1000)).data) == 1000
    with pytest.raises(wirl.RemoteProtocolError, match=EOF_ERROR):
        conn.receive_event(b"")
