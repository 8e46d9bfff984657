"""The keep-alive cycle: start_next_cycle, should_close, upgrade, 100-continue
and pipelining, in both roles."""

import pytest

import wirl
from conftest import drain


def test_server_cycle_with_pipelined_requests():
    conn = wirl.H1Connection(wirl.SERVER)
    conn.receive_data(b"GET /1 HTTP/1.1\r\nHost: a\r\n\r\nPOST /2 HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi"
                      b"GET /3 HTTP/1.1\r\nHost: a\r\n\r\n")
    first = conn.next_event()
    assert first.target == b"/1" and first.end_stream
    assert conn.next_event() is wirl.NEED_DATA  # bodyless request: no EndOfMessage, nothing until the next cycle
    conn.send_response(200, [(b"Content-Length", b"0")])
    conn.end_message()
    conn.start_next_cycle()
    events = drain(conn)
    assert events[0].target == b"/2" and not events[0].end_stream
    assert events[1].data == b"hi" and isinstance(events[2], wirl.EndOfMessage) and events[3] is wirl.NEED_DATA
    conn.start_next_cycle()
    assert conn.next_event().target == b"/3"


def test_message_done_returns_need_data_even_after_end_of_input():
    conn = wirl.H1Connection(wirl.SERVER)
    conn.receive_data(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
    conn.next_event()
    conn.receive_data(b"")
    assert conn.next_event() is wirl.NEED_DATA
    conn.start_next_cycle()
    assert conn.next_event() is wirl.CONNECTION_CLOSED


def test_latched_error_is_repeated_after_end_of_input():
    conn = wirl.H1Connection(wirl.SERVER)
    conn.receive_data(b"GET / HTTP/1.1\r\nHost : a\r\n\r\n")
    conn.receive_data(b"")  # end of input before the head is parsed
    for call in (conn.next_event, lambda: conn.receive_data(b"x"), lambda: conn.receive_data(b""), conn.next_event):
        with pytest.raises(wirl.RemoteProtocolError, match="malformed header field"):
            call()


def test_stray_crlf_after_a_body_does_not_kill_the_next_request():
    conn = wirl.H1Connection(wirl.SERVER)
    conn.receive_data(b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi\r\n"
                      b"GET /next HTTP/1.1\r\nHost: a\r\n\r\n\r\n")
    assert [type(e) for e in drain(conn)] == [wirl.Request, wirl.Data, wirl.EndOfMessage, wirl.NeedData]
    conn.start_next_cycle()
    assert conn.next_event().target == b"/next"
    conn.start_next_cycle()
    conn.receive_data(b"")
    assert conn.next_event() is wirl.CONNECTION_CLOSED


def test_start_next_cycle_before_the_message_is_complete():
    conn = wirl.H1Connection(wirl.SERVER)
    with pytest.raises(wirl.LocalProtocolError, match="cannot start the next cycle before the current message is "
                                                      "complete"):
        conn.start_next_cycle()
    conn.receive_data(b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\n")
    conn.next_event()
    with pytest.raises(wirl.LocalProtocolError):
        conn.start_next_cycle()


@pytest.mark.parametrize("head, closes", [
    (b"GET / HTTP/1.1\r\nHost: a\r\n\r\n", False),
    (b"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", True),
    (b"GET / HTTP/1.1\r\nHost: a\r\nConnection: foo,  CLOSE \r\n\r\n", True),
    (b"GET / HTTP/1.0\r\n\r\n", True),
    (b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", False),
    (b"GET / HTTP/1.2\r\n\r\n", False),
])
def test_request_close_decision(head, closes):
    conn = wirl.H1Connection(wirl.SERVER)
    conn.receive_data(head)
    conn.next_event()
    assert conn.should_close() is closes


def test_each_request_replaces_the_close_decision():
    conn = wirl.H1Connection(wirl.SERVER)
    conn.receive_data(b"GET / HTTP/1.0\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n")
    conn.next_event()
    assert conn.should_close()
    conn.start_next_cycle()
    assert conn.should_close()  # the cycle keeps it ...
    conn.next_event()
    assert not conn.should_close()  # ... until the next request decides


@pytest.mark.parametrize("head, closes", [
    (b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", False),
    (b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", True),
    (b"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", True),
    (b"HTTP/1.1 200 OK\r\n\r\n", True),  # body until close
    (b"HTTP/1.1 100 Continue\r\nConnection: close\r\n\r\n", False),  # interim responses do not decide
])
def test_response_close_decision(head, closes):
    conn = wirl.H1Connection(wirl.CLIENT)
    conn.send_request(b"GET", b"/", b"1.1", [(b"Host", b"a")])
    conn.receive_data(head)
    conn.next_event()
    assert conn.should_close() is closes


def test_upgrade_value_and_reset():
    conn = wirl.H1Connection(wirl.SERVER)
    conn.receive_data(b"GET / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n")
    conn.next_event()
    assert conn.upgrade() == b"websocket" and conn.upgrade() is conn.upgrade()
    conn.start_next_cycle()
    assert conn.upgrade() is None


@pytest.mark.parametrize("head", [
    b"GET / HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\n\r\n",      # no Connection: upgrade
    b"GET / HTTP/1.1\r\nHost: a\r\nConnection: upgrade\r\n\r\n",     # no Upgrade field
])
def test_upgrade_needs_both_fields(head):
    conn = wirl.H1Connection(wirl.SERVER)
    conn.receive_data(head)
    conn.next_event()
    assert conn.upgrade() is None


def test_bytes_after_an_upgrade_request_stay_buffered():
    conn = wirl.H1Connection(wirl.SERVER)
    conn.receive_data(b"GET / HTTP/1.1\r\nHost: a\r\nConnection: upgrade\r\nUpgrade: h2c\r\n\r\nPRI * HTTP/2.0")
    assert conn.next_event().end_stream
    assert conn.upgrade() == b"h2c"
    assert conn.next_event() is wirl.NEED_DATA
    assert conn.trailing_data() == (b"PRI * HTTP/2.0", False)


# After a 101 or a 2xx to CONNECT the bytes behind the head belong to the next
# protocol; trailing_data() hands them out, in both roles, held input included.
# (id, role, the request our side sends first, what arrives, events before the tunnel)
TUNNELS = {
    "server-connect": (wirl.SERVER, None, [b"CONNECT a:443 HTTP/1.1\r\nHost: a:443\r\n\r\n\x16\x03\x01"],
                       [wirl.Request]),
    "server-upgrade-large-read": (wirl.SERVER, None,
                                  [b"GET / HTTP/1.1\r\nHost: a\r\nConnection: upgrade\r\nUpgrade: ws\r\n\r\n" +
                                   b"\x16\x03\x01" + b"w" * 2000], [wirl.Request]),
    "client-101": (wirl.CLIENT, (b"GET", b"/", [(b"Connection", b"upgrade"), (b"Upgrade", b"ws")]),
                   [b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: ws\r\n\r\n\x16\x03", b"\x01"],
                   [wirl.Response, wirl.EndOfMessage]),
    "client-connect": (wirl.CLIENT, (b"CONNECT", b"a:443", []),
                       [b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n\x16\x03\x01"],
                       [wirl.Response, wirl.EndOfMessage]),
}


@pytest.mark.parametrize("role, sent, arrivals, kinds", TUNNELS.values(), ids=TUNNELS.keys())
def test_trailing_data_after_a_protocol_switch(role, sent, arrivals, kinds):
    conn = wirl.H1Connection(role)
    if sent is not None:
        method, target, fields = sent
        conn.send_request(method, target, b"1.1", [(b"Host", b"a"), *fields])
        conn.end_message()
    for data in arrivals:
        conn.receive_data(data)
    events = drain(conn)
    assert [type(e) for e in events] == kinds + [wirl.NeedData]
    head_end = b"".join(arrivals).index(b"\r\n\r\n") + 4
    expected = b"".join(arrivals)[head_end:]
    assert conn.trailing_data() == (expected, False)
    conn.receive_data(b"more")
    conn.receive_data(b"")
    assert conn.trailing_data() == (expected + b"more", True)


def test_unsolicited_101_is_refused():
    conn = wirl.H1Connection(wirl.CLIENT)
    conn.send_request(b"GET", b"/", b"1.1", [(b"Host", b"a")])
    conn.end_message()
    conn.receive_data(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nHTTP/1.1 200 OK\r\n\r\n")
    with pytest.raises(wirl.RemoteProtocolError, match="101 Switching Protocols answers a request that did not ask"):
        conn.next_event()


def test_pipelined_head_and_get_are_framed_by_their_own_requests():
    # Each response is framed by the request it answers (RFC 9112 §6.3): the
    # client keeps the methods of every request in flight.
    client = wirl.H1Connection(wirl.CLIENT)
    for method, target in ((b"HEAD", b"/1"), (b"GET", b"/2"), (b"HEAD", b"/3"), (b"GET", b"/4")):
        client.send_request(method, target, b"1.1", [(b"Host", b"a")])
        client.end_message()
    client.receive_data(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"
                        b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"
                        b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n"
                        b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi")
    bodies = []
    for _ in range(4):
        events = drain(client)
        assert isinstance(events[-2], wirl.EndOfMessage)
        bodies.append(b"".join(e.data for e in events if isinstance(e, wirl.Data)))
        client.start_next_cycle()
    assert bodies == [b"", b"hello", b"", b"hi"]


def test_server_frames_each_response_by_its_request_when_reading_ahead():
    server = wirl.H1Connection(wirl.SERVER)
    server.receive_data(b"HEAD / HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n")
    server.next_event()
    server.start_next_cycle()
    server.next_event()  # the GET, read before the HEAD is answered
    for _ in range(2):
        server.send_response(200, [(b"Content-Length", b"2")])
        try:
            server.send_data(b"hi")
        except wirl.LocalProtocolError:
            pass  # the answer to HEAD takes no body
        server.end_message()
    assert server.data_to_send() == (b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n"
                                     b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi")


def test_requests_in_flight_are_bounded():
    client = wirl.H1Connection(wirl.CLIENT)
    sent = 0
    with pytest.raises(wirl.LocalProtocolError, match="too many requests are waiting for their responses"):
        while sent < 1000:
            client.send_request(b"GET", b"/", b"1.1", [(b"Host", b"a")])
            client.end_message()
            sent += 1
    assert 8 <= sent < 1000
    before = client.data_to_send()
    client.receive_data(b"HTTP/1.1 204 No Content\r\n\r\n")
    drain(client)
    client.start_next_cycle()
    client.send_request(b"GET", b"/", b"1.1", [(b"Host", b"a")])  # one answered: room for one more
    assert before.count(b"GET / HTTP/1.1") == sent
    # A server that reads without answering (a parse-only loop) is not refused.
    server = wirl.H1Connection(wirl.SERVER)
    server.receive_data(before * 4)
    for _ in range(4 * sent):
        assert isinstance(server.next_event(), wirl.Request)
        server.start_next_cycle()
    assert server.next_event() is wirl.NEED_DATA

def test_expect_continue_flow():
    conn = wirl.H1Connection(wirl.SERVER)
    request = conn.receive_event(b"PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n")
    assert request.expect_continue
    conn.send_informational(100)
    assert conn.data_to_send() == b"HTTP/1.1 100 Continue\r\n\r\n"
    assert conn.receive_event(b"abc").data == b"abc"
    assert isinstance(conn.next_event(), wirl.EndOfMessage)
    conn.send_response(201, [(b"Content-Length", b"0")])
    assert conn.data_to_send() == b"HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"


def test_client_forgets_the_method_at_the_next_cycle():
    conn = wirl.H1Connection(wirl.CLIENT)
    conn.send_request(b"HEAD", b"/", b"1.1", [(b"Host", b"a")])
    conn.end_message()
    conn.receive_data(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n")
    assert [type(e) for e in drain(conn)] == [wirl.Response, wirl.EndOfMessage, wirl.NeedData]
    conn.start_next_cycle()
    conn.send_request(b"GET", b"/", b"1.1", [(b"Host", b"a")])
    conn.end_message()
    conn.receive_data(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")
    assert [type(e) for e in drain(conn)] == [wirl.Response, wirl.Data, wirl.EndOfMessage, wirl.NeedData]


def test_many_cycles_reuse_one_connection():
    server = wirl.H1Connection(wirl.SERVER)
    client = wirl.H1Connection(wirl.CLIENT)
    for i in range(200):
        client.send_request(b"POST", b"/%d" % i, b"1.1", [(b"Host", b"a"), (b"Transfer-Encoding", b"chunked")])
        client.send_data(b"x" * i)
        client.end_message([(b"X-N", b"%d" % i)])
        server.receive_data(client.data_to_send())
        events = drain(server)
        assert events[0].target == b"/%d" % i
        assert b"".join(e.data for e in events if isinstance(e, wirl.Data)) == b"x" * i
        assert events[-2].trailers == [(b"X-N", b"%d" % i)]
        server.send_response(200, [(b"Content-Length", b"%d" % i)])
        if i:
            server.send_data(b"y" * i)
        server.end_message()
        server.start_next_cycle()
        client.receive_data(server.data_to_send())
        reply = drain(client)
        assert reply[0].status_code == 200
        assert b"".join(e.data for e in reply if isinstance(e, wirl.Data)) == b"y" * i
        client.start_next_cycle()
    assert not server.should_close() and not client.should_close()
