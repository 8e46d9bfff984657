"""The demo server's limits on slow and greedy clients, and the demo client's
HTTP/1.1 pipelining, against a server running in this process with small
limits."""

from __future__ import annotations

import asyncio
import socket
import threading
import time
from contextlib import contextmanager

import wirl
from demo_server_process import HELLO
from wirl.demo.client import Http1Client
from wirl.demo.http2_session import CLIENT_PREFACE
from wirl.demo.server import DemoServer

HEAD_TIMEOUT = 0.3


@contextmanager
def demo_server(**limits):
    """A DemoServer with `limits`, served by an event loop on its own thread; yields its port."""
    loop = asyncio.new_event_loop()
    server = DemoServer(idle_timeout=10, **limits)
    port = loop.run_until_complete(server.start())
    thread = threading.Thread(target=loop.run_forever, daemon=True)
    thread.start()
    try:
        yield port
    finally:
        asyncio.run_coroutine_threadsafe(server.close(grace=0.1), loop).result(10)
        loop.call_soon_threadsafe(loop.stop)
        thread.join(10)
        loop.close()


def trickle(sock: socket.socket, data: bytes, interval: float, until: float) -> bytes:
    """Send `data` a byte every `interval` seconds (for at most `until` seconds) and return what
    the server sent meanwhile, stopping once it closed the connection or stopped reading."""
    received = b""
    sock.setblocking(False)
    deadline = time.monotonic() + until
    for byte in data:
        if time.monotonic() > deadline:
            break
        try:
            sock.send(bytes([byte]))
            while chunk := sock.recv(65536):
                received += chunk
            return received  # closed by the server
        except BlockingIOError:
            pass
        except (BrokenPipeError, ConnectionResetError):
            return received
        time.sleep(interval)
    return received + b"<still open>"


def frame(kind: int, flags: int, stream_id: int, payload: bytes = b"") -> bytes:
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream_id.to_bytes(4, "big") + payload


def test_trickled_http1_head_gets_408():
    # Each byte comes well within the idle timeout; the head as a whole does not.
    with demo_server(head_timeout=HEAD_TIMEOUT) as port, socket.create_connection(("127.0.0.1", port)) as sock:
        received = trickle(sock, b"GET / HTTP/1.1\r\nHost: t\r\nX-Slow: " + b"a" * 1000, 0.01, until=3)
    assert received.startswith(b"HTTP/1.1 408 Request Timeout\r\n"), received[:100]
    assert b"Connection: close\r\n" in received and not received.endswith(b"<still open>")


def test_trickled_http2_preface_or_frame_closes_the_connection():
    with demo_server(head_timeout=HEAD_TIMEOUT) as port:
        with socket.create_connection(("127.0.0.1", port)) as sock:
            assert trickle(sock, CLIENT_PREFACE, 0.03, until=3) == b""  # closed before it was complete
        with socket.create_connection(("127.0.0.1", port)) as sock:
            sock.sendall(CLIENT_PREFACE + frame(4, 0, 0))
            # GET / with a 100-byte field, sent a byte every 10 ms.
            headers = frame(1, 0x5, 1, b"\x82\x86\x84\x41\x01t" + b"\x40\x01x\x64" + b"y" * 100)
            received = trickle(sock, headers, 0.01, until=3)
        goaway = received.find(b"\x07\x00\x00\x00\x00\x00")  # a GOAWAY frame's type, flags and stream 0
        assert goaway >= 3 and received[goaway - 3:goaway] == b"\x00\x00\x08", received


def test_request_bodies_one_connection_buffers_are_bounded():
    # Each body fits the per-request limit; the third and fourth would take
    # the connection over its limit and are refused.
    with demo_server(max_request_body=1000, max_connection_body=2500) as port, \
            socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
        client = wirl.H2Connection(wirl.CLIENT)
        streams = [client.send_request(b"POST", b"/echo", b"2", [(b"host", b"t")]) for _ in range(4)]
        for stream in streams:
            stream.send_data(b"b" * 900)
        for stream in streams:
            stream.end_message()
        sock.sendall(client.data_to_send())
        statuses, bodies, done = {}, {}, set()
        while len(done) < 4:
            data = sock.recv(65536)
            assert data, "the server closed the connection"
            client.receive_data(data)
            while (event := client.next_event()) is not wirl.NEED_DATA:
                if isinstance(event, wirl.Response):
                    statuses[event.stream_id] = event.status_code
                elif isinstance(event, wirl.Data):
                    bodies[event.stream_id] = bodies.get(event.stream_id, b"") + event.data
                elif isinstance(event, (wirl.EndOfMessage, wirl.RstStream)):
                    done.add(event.stream_id)
            sock.sendall(client.data_to_send())
    assert statuses == {1: 200, 3: 200, 5: 413, 7: 413}
    assert bodies[1] == bodies[3] == b"b" * 900


def test_pipelined_head_and_get_from_the_demo_client():
    async def run(port):
        async with Http1Client("127.0.0.1", port) as client:
            return await client.pipeline([(b"HEAD", b"/"), (b"GET", b"/"), (b"HEAD", b"/missing")])

    with demo_server() as port:
        exchanges = asyncio.run(run(port))
    assert [(e.status, e.body) for e in exchanges] == [(200, b""), (200, HELLO), (404, b"")]
    assert exchanges[0].header(b"content-length") == b"17"
