"""Event objects and HeaderBlock: fields, repr, equality, sharing, indexing."""

import gc
import pytest

import wirl

HEAD = b"GET /a?b HTTP/1.1\r\nHost: a\r\nhost: b\r\nContent-Length: 0\r\nX-Custom: v\r\n\r\n"


def parse_request(raw, eager=False):
    conn = wirl.H1Connection(wirl.SERVER)
    conn.receive_data(raw)
    return conn._next_event_eager_for_benchmark() if eager else conn.next_event()


def parse_block(*fields):
    """The header block of a response head with these fields (a request may not repeat Host)."""
    conn = wirl.H1Connection(wirl.CLIENT)
    conn.receive_data(b"HTTP/1.1 200 OK\r\n" + b"".join(n + b": " + v + b"\r\n" for n, v in fields) + b"\r\n")
    return conn.next_event().headers


def test_request_fields_and_repr():
    req = parse_request(b"GET /a?b HTTP/1.1\r\nHost: a\r\n\r\n")
    assert (req.method, req.target, req.path, req.query, req.http_version) == (b"GET", b"/a?b", b"/a", b"b", b"1.1")
    assert (req.stream_id, req.expect_continue, req.end_stream) == (0, False, True)
    assert repr(req) == "Request(method=b'GET', target=b'/a?b', http_version=b'1.1', headers=[(b'Host', b'a')])"


def test_target_without_query_shares_path_object():
    req = parse_request(b"GET /x HTTP/1.1\r\nHost: a\r\n\r\n")
    assert req.path is req.target
    assert req.query == b""
    assert parse_request(b"GET /x? HTTP/1.1\r\nHost: a\r\n\r\n").query == b""


def test_shared_objects_for_common_values():
    a = parse_request(b"GET / HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n")
    b = parse_request(b"GET / HTTP/1.1\r\nHost: y\r\nAccept: */*\r\n\r\n")
    assert a.method is b.method and a.http_version is b.http_version
    assert a.headers[0][0] is b.headers[0][0]  # b'Host'
    assert a.headers[1][1] is b.headers[1][1]  # b'*/*'
    c = parse_request(b"get / HTTP/1.1\r\nHOST: x\r\n\r\n")
    d = parse_request(b"get / HTTP/1.1\r\nHOST: x\r\n\r\n")
    assert c.method == b"get" and c.method is not d.method
    assert c.headers[0][0] is not d.headers[0][0]


def test_header_block_lookup_and_indexing():
    block = parse_block((b"Host", b"a"), (b"host", b"b"), (b"Content-Length", b"0"), (b"X-Custom", b"v"))
    assert len(block) == 4
    assert block.get(b"HOST") == b"a"
    assert block.getall(b"host") == [b"a", b"b"]
    assert block.getall(b"nope") == []
    assert block.get(b"x") is None and block.get(b"x", 1) == 1
    assert block[-1] == (b"X-Custom", b"v") and block[0] == (b"Host", b"a")
    assert block[::-1] == list(reversed(list(block)))
    assert block[5:1] == [] and block[1:3] == [(b"host", b"b"), (b"Content-Length", b"0")]
    assert list(block) == block.to_list()
    lower = block.to_list(lowercase_names=True)
    assert lower[2] == (b"content-length", b"0") and lower[3] == (b"x-custom", b"v")
    assert lower[2][0] is block.to_list(lowercase_names=1)[2][0]  # shared lower-case name
    assert repr(block) == repr(block.to_list())


@pytest.mark.parametrize("operation, exc, message", [
    (lambda b: b[4], IndexError, "header index out of range"),
    (lambda b: b[-5], IndexError, "header index out of range"),
    (lambda b: b[2 ** 70], IndexError, "header index out of range"),
    (lambda b: b[-(2 ** 70)], IndexError, "header index out of range"),
    (lambda b: b["a"], TypeError, "header indices must be integers or slices"),
    (lambda b: b.get("Host"), TypeError, None),
    (lambda b: b.getall("Host"), TypeError, None),
    (lambda b: b.to_list(True), TypeError, None),
    (lambda b: b.get(), TypeError, None),
    (lambda b: hash(b), TypeError, None),
    (lambda b: b < b, TypeError, None),
])
def test_header_block_errors(operation, exc, message):
    block = parse_block((b"Host", b"a"), (b"host", b"b"), (b"A", b"1"), (b"B", b"2"))
    with pytest.raises(exc) as info:
        operation(block)
    if message:
        assert str(info.value) == message


def test_header_block_equality():
    one = parse_block((b"A", b"1"), (b"B", b"2"))
    two = parse_block((b"A", b"1"), (b"B", b"2"))
    other = parse_block((b"A", b"1"), (b"B", b"3"))
    assert one == two and not (one != two)
    assert one != other
    assert one == one.to_list() and one.to_list() == one
    assert one != [(b"A", b"1")]


def test_eager_headers_are_a_list():
    req = parse_request(HEAD.replace(b"host: b\r\n", b""), eager=True)
    assert req.headers == [(b"Host", b"a"), (b"Content-Length", b"0"), (b"X-Custom", b"v")]


def body_events(raw):
    conn = wirl.H1Connection(wirl.SERVER)
    conn.receive_data(raw)
    return [conn.next_event() for _ in range(3)]


def test_event_equality_and_hashing():
    _, data1, end1 = body_events(b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\nx")
    _, data2, end2 = body_events(b"POST / HTTP/1.1\r\nHost: b\r\nContent-Length: 1\r\n\r\nx")
    assert data1 == data2 and end1 == end2 and end1.trailers == []
    assert data1 != end1 and not (data1 == end1)
    with pytest.raises(TypeError):
        hash(data1)
    with pytest.raises(TypeError):
        data1 < data2
    assert repr(data1) == "Data(data=b'x')" and repr(end1) == "EndOfMessage(trailers=[])"
    with pytest.raises(AttributeError):
        data1.data = b"y"
    req1 = parse_request(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
    req2 = parse_request(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
    req3 = parse_request(b"GET / HTTP/1.1\r\nHost: b\r\n\r\n")
    assert req1 == req2 and req1 != req3


def test_sentinels_are_singletons():
    a = wirl.H1Connection(wirl.SERVER)
    b = wirl.H1Connection(wirl.CLIENT)
    assert a.next_event() is wirl.NEED_DATA and b.next_event() is wirl.NEED_DATA
    a.receive_data(b"")
    assert a.next_event() is wirl.CONNECTION_CLOSED is a.next_event()
    assert type(wirl.NEED_DATA) is wirl.NeedData and type(wirl.CONNECTION_CLOSED) is wirl.ConnectionClosed


def test_events_take_part_in_garbage_collection():
    req = parse_request(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
    assert gc.is_tracked(req)
    assert not gc.is_tracked(req.headers)
    referents = gc.get_referents(req)
    for field in (req.method, req.target, req.query, req.http_version, req.headers):
        assert any(r is field for r in referents)


def test_data_events_made_after_others_were_dropped_keep_their_own_payload():
    # The memory of dropped Data events is reused for new ones; events still
    # referred to must never be among them.
    conn = wirl.H1Connection(wirl.SERVER)
    conn.receive_data(b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 24001\r\n\r\n")
    assert isinstance(conn.next_event(), wirl.Request)
    kept = []
    for i in range(40):
        event = conn.receive_event(bytes([i]) * 600)
        assert type(event) is wirl.Data and event.data == bytes([i]) * 600
        if i % 3 == 0:
            kept.append(event)
        del event
        assert conn.next_event() is wirl.NEED_DATA
    assert [e.data for e in kept] == [bytes([i]) * 600 for i in range(0, 40, 3)]
    assert repr(kept[1]) == f"Data(data={bytes([3]) * 600!r})" and kept[1] == kept[1] and kept[1] != kept[2]
    assert conn.receive_event(b"!").data == b"!"
    assert isinstance(conn.next_event(), wirl.EndOfMessage)
