"""Re-entry: Python code run by the binding in the middle of a call (a header
sequence's items, __index__, a buffer export) calling back into the same
connection is refused with RuntimeError, and the outer call completes with
its borrowed data intact."""

import sys

import pytest

import wirl

BUSY = "connection is busy: re-entrant call"
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
needs_buffer_protocol = pytest.mark.skipif(sys.version_info < (3, 12), reason="__buffer__ needs Python 3.12")


class Hook:
    """Runs `reenter` once, from whichever Python hook the binding calls, and
    keeps what it raised."""

    def __init__(self, reenter):
        self.reenter = reenter
        self.raised = None

    def fire(self):
        if self.raised is None:
            try:
                self.reenter()
                self.raised = "no exception"
            except RuntimeError as exc:
                self.raised = str(exc)


class HookedHeaders:
    """A header sequence (not a list or tuple, so the generic path reads it)."""

    def __init__(self, hook, fields=()):
        self.hook, self.fields = hook, list(fields)

    def __len__(self):
        self.hook.fire()
        return len(self.fields)

    def __getitem__(self, index):
        return self.fields[index]


class HookedInt:
    def __init__(self, hook, value):
        self.hook, self.value = hook, value

    def __index__(self):
        self.hook.fire()
        return self.value


def h1_server_with_request():
    conn = wirl.H1Connection(wirl.SERVER)
    conn.receive_data(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
    conn.next_event()
    return conn


def h2_server_with_stream(**options):
    client, server = wirl.H2Connection(wirl.CLIENT), wirl.H2Connection(wirl.SERVER, **options)
    client.send_request(b"GET", b"/", b"2", [(b"host", b"a")])
    server.receive_data(client.data_to_send())
    while server.next_event() is not wirl.NEED_DATA:
        pass
    return server


# (id, make the connection, the call that runs the hook, the re-entering call)
CALLS = {
    "h1-send_response": (h1_server_with_request,
                         lambda conn, hook: conn.send_response(200, HookedHeaders(hook, [(b"a", b"1")])),
                         lambda conn: conn.next_event()),
    "h1-send_informational": (h1_server_with_request,
                              lambda conn, hook: conn.send_informational(HookedInt(hook, 103)),
                              lambda conn: conn.data_to_send()),
    "h1-send_request": (lambda: wirl.H1Connection(wirl.CLIENT),
                        lambda conn, hook: conn.send_request(b"GET", b"/", b"1.1", HookedHeaders(hook, [(b"Host", b"a")])),
                        lambda conn: conn.should_close()),
    "h1-end_message": (h1_server_with_request,
                       lambda conn, hook: (conn.send_response(200, [(b"Transfer-Encoding", b"chunked")]),
                                           conn.end_message(HookedHeaders(hook, [(b"X-T", b"1")]))),
                       lambda conn: conn.start_next_cycle()),
    "h2-send_request": (lambda: wirl.H2Connection(wirl.CLIENT),
                        lambda conn, hook: conn.send_request(b"GET", b"/", b"2", HookedHeaders(hook, [(b"host", b"a")])),
                        lambda conn: conn.receive_data(b"")),
    "h2-stream": (h2_server_with_stream,
                  lambda conn, hook: conn.stream(HookedInt(hook, 1)),
                  lambda conn: conn.send_window),
    "h2-close": (h2_server_with_stream,
                 lambda conn, hook: conn.close(HookedInt(hook, 0)),
                 lambda conn: conn.has_pending_send()),
    "h2-consume_data": (lambda: h2_server_with_stream(manual_flow_control=True),
                        lambda conn, hook: conn.stream(HookedInt(hook, 1)),
                        lambda conn: conn.consume_data(1, 0)),
    # A lent body parked ahead of the trailers: draining it is refused until
    # end_message returns.
    "stream-end_message-trailers": (h2_server_with_stream,
                                    lambda conn, hook: (conn.stream(1).send_response(200),
                                                        conn.stream(1).send_data(b"x" * 100_000),
                                                        conn.stream(1).end_message(
                                                            HookedHeaders(hook, [(b"x-t", b"1")]))),
                                    lambda conn: conn.data_to_send()),
    "stream-send_response": (h2_server_with_stream,
                             lambda conn, hook: conn.stream(1).send_response(200, HookedHeaders(hook)),
                             lambda conn: conn.stream(1).send_data(b"x")),
    "stream-reset": (h2_server_with_stream,
                     lambda conn, hook: conn.stream(1).reset(HookedInt(hook, 8)),
                     lambda conn: conn.stream(1).pending_bytes),
    "stream-end_message": (h2_server_with_stream,
                           lambda conn, hook: (conn.stream(1).send_response(200),
                                               conn.stream(1).end_message(HookedHeaders(hook))),
                           lambda conn: conn.initiate_connection()),
}


@pytest.mark.parametrize("make, call, reenter", CALLS.values(), ids=CALLS.keys())
def test_reentrant_calls_are_refused_and_the_outer_call_completes(make, call, reenter):
    conn = make()
    hook = Hook(lambda: reenter(conn))
    call(conn, hook)
    assert hook.raised == BUSY
    # The guard is released with the call: the same call now goes through.
    reenter(conn)


def test_guard_is_released_when_the_call_fails():
    conn = h1_server_with_request()
    hook = Hook(conn.data_to_send)
    with pytest.raises(TypeError):
        conn.send_response(200, HookedHeaders(hook, [("not", "bytes")]))
    assert hook.raised == BUSY
    conn.send_response(200, [(b"Content-Length", b"0")])
    assert conn.data_to_send().startswith(b"HTTP/1.1 200 OK\r\n")


class HookedBuffer:
    """A bytes-like object whose buffer export runs the hook first."""

    def __init__(self, hook, data):
        self.hook, self.data = hook, bytes(data)

    def __buffer__(self, flags):
        self.hook.fire()
        return memoryview(self.data)


@needs_buffer_protocol
def test_buffer_export_cannot_pull_the_held_body_from_under_receive_data():
    # A Content-Length body arriving as an exact bytes object is held, not
    # copied; a buffer export inside the next receive_data used to reach
    # next_event() with the held reference already cleared (a crash).
    conn = wirl.H1Connection(wirl.SERVER)
    conn.receive_data(b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1600\r\n\r\n")
    assert isinstance(conn.next_event(), wirl.Request)
    body = b"b" * 1000
    conn.receive_data(body)
    hook = Hook(conn.next_event)
    conn.receive_data(HookedBuffer(hook, b"c" * 600))
    assert hook.raised == BUSY
    # The held body was folded into the buffer ahead of the new bytes.
    assert conn.next_event().data == body + b"c" * 600
    assert isinstance(conn.next_event(), wirl.EndOfMessage)


@needs_buffer_protocol
def test_buffer_export_reentering_h2_receive_data_is_refused():
    server = wirl.H2Connection(wirl.SERVER)
    hook = Hook(server.next_event)
    server.receive_data(HookedBuffer(hook, PREFACE + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"))
    assert hook.raised == BUSY
    assert isinstance(server.next_event(), wirl.Settings)


class ChangingBuffer:
    """Exports its bytes once; releasing the export wipes them, so a second
    export (or a use of the first after release) sees zeros."""

    def __init__(self, data):
        self.data = bytearray(data)

    def __buffer__(self, flags):
        return memoryview(self.data)

    def __release_buffer__(self, view):
        view.release()
        self.data[:] = bytes(len(self.data))


@needs_buffer_protocol
def test_parse_datagram_header_builds_its_result_from_the_view_it_parsed():
    datagram = bytes([0xC0]) + (1).to_bytes(4, "big") + b"\x04dcid\x03sci" + b"\x00" + b"rest"
    header = wirl.parse_datagram_header(ChangingBuffer(datagram))
    assert (header.destination_connection_id, header.source_connection_id) == (b"dcid", b"sci")
