"""The ``python -m wirl`` demo commands, and the demo server seen through raw sockets, h11 and h2."""

from __future__ import annotations

import re
import socket
import subprocess
import sys
import threading
import time
from contextlib import contextmanager

import h11
import h2.config
import h2.connection
import h2.events
import pytest

import wirl
from demo_server_process import HELLO, run_wirl, demo_server_fixture  # noqa: F401 (fixture)



def test_demo_command_runs_every_exchange_on_one_connection():
    result = run_wirl("demo", timeout=120)
    out = result.stdout.decode()
    assert result.returncode == 0, out + result.stderr.decode()
    assert re.search(r"^wirl demo: server listening on http://127\.0\.0\.1:\d+$", out, re.M)
    expected_lines = [
        r"\[conn 1\] GET / -> 200 OK, Content-Length 17, body b'Hello from wirl!\\n'",
        r"\[conn 1\] HEAD / -> 200 OK, Content-Length 17, body b''",
        r"\[conn 1\] GET /missing -> 404 Not Found, Content-Length 10, body b'not found\\n'",
        r"\[conn 1\] PUT /echo \(4 chunks \+ trailer\) -> 100 then 200; framing seen by server: chunked; "
        r"echo: 37 bytes in \d+ chunks, trailers \[\(b'X-Upload-Check', b'37'\)\]",
        r"\[conn 1\] POST /echo \(16384 bytes\) -> 200 OK, framing seen by server: length, echo intact: True",
        r"\[conn 1\] GET /stream\?n=5 -> 200 OK",
        r"chunk b'chunk 5 of 5\\n'",
        r"trailers \[\(b'X-Chunk-Count', b'5'\)\]",
        r"\[conn 1\] GET / -> 200 OK, body b'Hello from wirl!\\n'",
        r"^8 requests over 1 connection\(s\); the server accepted 1$",
        r"\[conn 1, stream 1\] GET / -> 200, content-length 17, body b'Hello from wirl!\\n'",
        r"\[conn 1, stream 3\] HEAD / -> 200, content-length 17, body b''",
        r"\[conn 1, stream 5\] GET /missing -> 404, content-length 10, body b'not found\\n'",
        r"\[conn 1, stream 7\] GET /stream\?n=3 -> 200, body b'chunk 1 of 3\\nchunk 2 of 3\\nchunk 3 of 3\\n'",
        r"\[conn 1, stream 9\] POST /echo \(204800 bytes\) -> 200, content-length 204800, echo intact: True",
        r"^5 HTTP/2 requests over 1 connection\(s\); the server accepted 1$",
        r"https HTTP/1\.1 GET / -> 200 OK, body b'Hello from wirl!\\n', Alt-Svc h3=\":\d+\"",
        r"https HTTP/2 \[stream 1\] GET /stream\?n=2 -> 200",
        r"HTTP/3 over UDP port \d+ \(from Alt-Svc\): 20 requests at once on one connection",
        r"\[stream 8\] GET /missing -> 404, body b'not found\\n'",
        r"POST /echo \(5000000 bytes\) -> 200, echo intact: True",
        r"GET /bytes\?n=8000000 -> 200, 8000000 bytes, intact: True",
        r"GET / -> 200, body b'Hello from wirl!\\n'; requests the server had with the client's first flight: 1",
        r"intact: True; client port (\d+) -> (?!\1)\d+; the server now sends to port \d+",
        r"^all checks passed$",
    ]
    for pattern in expected_lines:
        assert re.search(pattern, out, re.M), f"missing {pattern!r} in:\n{out}"
    assert "FAILED" not in out and result.stderr == b""


@pytest.mark.parametrize(
    "args, stdin, stdout, summary",
    [
        (["{url}/", "{url}/stream?n=2", "{url}/missing"], None,
         HELLO + b"chunk 1 of 2\nchunk 2 of 2\nnot found\n", "3 request(s) over 1 connection(s)"),
        (["-X", "PUT", "-d", "@-", "--chunked", "--chunk-size", "1000", "--expect-continue", "{url}/echo"],
         bytes(range(256)) * 20, bytes(range(256)) * 20,
         "PUT {url}/echo -> 100 then 200 OK (5120 body bytes"),
        (["-d", "posted", "{url}/echo", "{url}/echo"], None, b"postedposted", "2 request(s) over 1 connection(s)"),
        (["--pipeline", "{url}/stream?n=1", "{url}/"], None, b"chunk 1 of 1\n" + HELLO,
         "2 request(s) over 1 connection(s)"),
        (["--http2", "{url}/", "{url}/stream?n=2", "{url}/missing"], None,
         HELLO + b"chunk 1 of 2\nchunk 2 of 2\nnot found\n", "3 request(s) over 1 connection(s)"),
        (["--http2", "-d", "@-", "{url}/echo", "{url}/echo"], bytes(range(256)) * 400, bytes(range(256)) * 800,
         "* connection 1, stream 3: POST {url}/echo -> 200 (102400 body bytes"),
        (["--http2", "-i", "-X", "HEAD", "{url}/"], None,
         b"HTTP/2 200\r\ncontent-type: text/plain\r\ncontent-length: 17\r\n\r\n",
         "1 request(s) over 1 connection(s)"),
    ],
    ids=["keep-alive", "chunked-upload-expect-100", "content-length-upload", "pipeline",
         "http2-concurrent", "http2-uploads", "http2-head-include"],
)
def test_get_command(server, args, stdin, stdout, summary):
    result = run_wirl("get", *(arg.format(url=server.url) for arg in args), input=stdin)
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout == stdout
    assert summary.format(url=server.url) in result.stderr.decode()


def test_get_command_reports_an_unreachable_server():
    with socket.socket() as unused:
        unused.bind(("127.0.0.1", 0))
        port = unused.getsockname()[1]
    result = run_wirl("get", f"http://127.0.0.1:{port}/")
    assert result.returncode == 1
    assert result.stderr.startswith(b"error: ")


def test_command_without_the_demo_extra_says_what_to_install():
    # The engines need nothing but the standard library; the demo's certificates need the
    # cryptography package, which the "demo" extra brings. Without it the command says so.
    blocker = (
        "import runpy, sys; sys.modules['cryptography'] = None; sys.argv[0] = 'wirl'; "
        "runpy.run_module('wirl', run_name='__main__')"
    )
    result = subprocess.run([sys.executable, "-c", blocker, "demo"], capture_output=True, timeout=20)
    assert result.returncode == 1
    assert b"pip install 'wirl[demo]'" in result.stderr
    assert b"Traceback" not in result.stderr


@contextmanager
def h2_server_sending_goaway(requests: int):
    """A one-connection HTTP/2 server that takes `requests` requests, answers none, says GOAWAY
    ENHANCE_YOUR_CALM with stream 1 as the last processed, and closes half a second later."""
    listener = socket.create_server(("127.0.0.1", 0))

    def serve():
        sock, _ = listener.accept()
        with sock:
            sock.settimeout(5)
            conn, seen = wirl.H2Connection(wirl.SERVER), 0
            while seen < requests and (data := sock.recv(65536)):
                conn.receive_data(data)
                while (event := conn.next_event()) is not wirl.NEED_DATA:
                    seen += isinstance(event, wirl.Request)
                sock.sendall(conn.data_to_send())
            conn.close(0xB, last_stream_id=1)
            sock.sendall(conn.data_to_send())
            time.sleep(0.5)

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{listener.getsockname()[1]}"
    finally:
        listener.close()
        thread.join(5)


def test_get_command_reports_goaway_without_tracebacks():
    # The stream GOAWAY leaves unprocessed fails first; the others fail when
    # the connection closes, after the command has stopped waiting for them.
    with h2_server_sending_goaway(4) as url:
        result = run_wirl("get", "--http2", *[f"{url}/{i}" for i in range(4)])
    assert result.returncode == 1
    assert result.stderr.startswith(b"error: stream 3 was not processed (GOAWAY, error code 0xb)")
    assert b"Traceback" not in result.stderr and b"never retrieved" not in result.stderr, result.stderr.decode()


def exchange_raw(port: int, data: bytes) -> bytes:
    """Send bytes on a fresh connection and read until the server closes it."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
        sock.sendall(data)
        received = b""
        while chunk := sock.recv(65536):
            received += chunk
    return received


def response(status: bytes, body: bytes, *fields: bytes, close: bool = False) -> bytes:
    head = b"HTTP/1.1 " + status + b"\r\n" + b"".join(f + b"\r\n" for f in fields)
    if body is not None:
        head += b"Content-Length: %d\r\n" % len(body)
    return head + (b"Connection: close\r\n" if close else b"") + b"\r\n" + (body or b"")


TEXT = b"Content-Type: text/plain"
GET_CLOSE = b"GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"


@pytest.mark.parametrize(
    "request_bytes, expected",
    [
        (b"GET / HTTP/1.1\r\nHost: t\r\n\r\nGET /missing HTTP/1.1\r\nHost: t\r\n\r\n" + GET_CLOSE,
         response(b"200 OK", HELLO, TEXT) + response(b"404 Not Found", b"not found\n", TEXT)
         + response(b"200 OK", HELLO, TEXT, close=True)),
        (b"GET / HTTP/1.0\r\n\r\nGET / HTTP/1.1\r\nHost: t\r\n\r\n", response(b"200 OK", HELLO, TEXT, close=True)),
        (b"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\nX-T: 1\r\n\r\n"
         + GET_CLOSE,
         b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nX-Body-Framing: chunked\r\n"
         b"Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\nX-T: 1\r\n\r\n"
         + response(b"200 OK", HELLO, TEXT, close=True)),
        (b"HEAD /stream HTTP/1.1\r\nHost: t\r\n\r\n" + GET_CLOSE,
         b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
         + response(b"200 OK", HELLO, TEXT, close=True)),
        # An absolute-form target is routed by its path (RFC 9112 §3.2.2).
        (b"GET http://t/ HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", response(b"200 OK", HELLO, TEXT, close=True)),
        (b"DELETE / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
         response(b"405 Method Not Allowed", b"method not allowed\n", TEXT, b"Allow: GET, HEAD", close=True)),
        (b"GET / HTTP/1.1\r\n\r\n", response(b"400 Bad Request", b"bad request: malformed header field\n", TEXT,
                                             close=True)),
        (b"GET / HTTP/1.1\r\nHost: t\r\n\r\nGET /x HTTP/2.0\r\nHost: t\r\n\r\n",
         response(b"200 OK", HELLO, TEXT)
         + response(b"400 Bad Request", b"bad request: malformed request/status line\n", TEXT, close=True)),
        (b"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloX",
         response(b"400 Bad Request", b"bad request: malformed chunked encoding\n", TEXT, close=True)),
        (b"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 999999999\r\nExpect: 100-continue\r\n\r\n",
         response(b"413 Content Too Large", b"request body too large\n", TEXT, close=True)),
    ],
    ids=["pipelined", "http1.0-closes", "chunked-echo-with-trailer", "head", "absolute-form", "method-not-allowed",
         "missing-host", "bad-version-after-good-request", "bad-chunk", "declared-body-too-large"],
)
def test_server_over_raw_socket(server, request_bytes, expected):
    """Exact bytes until the server closes: pipelining, closing rules and 400/413 refusals."""
    assert exchange_raw(server.port, request_bytes) == expected


def test_h11_client_keep_alive_against_demo_server(server):
    client = h11.Connection(h11.CLIENT)
    host = ("Host", f"127.0.0.1:{server.port}")
    # (request, body pieces, trailers sent, body expected, trailers expected)
    exchanges = [
        (h11.Request(method="GET", target="/", headers=[host]), [], [], HELLO, []),
        (h11.Request(method="PUT", target="/echo", headers=[host, ("Transfer-Encoding", "chunked")]),
         [b"one ", b"two"], [("X-Sum", "7")], b"one two", [(b"x-sum", b"7")]),
        (h11.Request(method="HEAD", target="/stream?n=9", headers=[host]), [], [], b"", []),
        (h11.Request(method="GET", target="/stream?n=2", headers=[host]), [], [], b"chunk 1 of 2\nchunk 2 of 2\n",
         [(b"x-chunk-count", b"2")]),
    ]
    with socket.create_connection(("127.0.0.1", server.port), timeout=5) as sock:
        for request, pieces, trailers, expected_body, expected_trailers in exchanges:
            data = client.send(request)
            for piece in pieces:
                data += client.send(h11.Data(data=piece))
            sock.sendall(data + client.send(h11.EndOfMessage(headers=trailers)))
            received, end = b"", None
            while end is None:
                event = client.next_event()
                if event is h11.NEED_DATA:
                    client.receive_data(sock.recv(65536))
                elif type(event) is h11.Response:
                    assert event.status_code == 200
                elif type(event) is h11.Data:
                    received += event.data
                elif type(event) is h11.EndOfMessage:
                    end = event
            assert received == expected_body
            assert list(end.headers) == expected_trailers
            client.start_next_cycle()


def h2_client():
    return h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding=None))


def h2_request(client, stream_id: int, path: bytes) -> None:
    head = [(b":method", b"GET"), (b":path", path), (b":scheme", b"http"), (b":authority", b"t")]
    client.send_headers(stream_id, head, end_stream=True)


def h2_responses(sock, client, stream_ids: set[int], received: bytes = b"") -> dict[int, tuple]:
    """Feed the h2 ``client`` from ``sock`` (``received`` first) until ``stream_ids`` have ended or been
    reset; return {stream id: (status, body)}, with the RST_STREAM error code appended for reset streams."""
    results: dict[int, list] = {}
    ended: set[int] = set()
    while True:
        for event in client.receive_data(received):
            if isinstance(event, h2.events.ResponseReceived):
                results[event.stream_id] = [dict(event.headers)[b":status"], b""]
            elif isinstance(event, h2.events.DataReceived):
                results[event.stream_id][1] += event.data
                client.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                ended.add(event.stream_id)
            elif isinstance(event, h2.events.StreamReset):
                results.setdefault(event.stream_id, [None, b""]).append(event.error_code)
                ended.add(event.stream_id)
        sock.sendall(client.data_to_send())
        if ended == stream_ids:
            return {stream_id: tuple(result) for stream_id, result in results.items()}
        received = sock.recv(65536)
        assert received, "the server closed the connection early"


def test_http2_with_prior_knowledge_through_h2(server):
    client = h2_client()
    client.initiate_connection()
    for stream_id, path in ((1, b"/"), (3, b"/missing"), (5, b"/stream?n=2000")):
        h2_request(client, stream_id, path)
    with socket.create_connection(("127.0.0.1", server.port), timeout=5) as sock:
        sock.sendall(client.data_to_send())
        results = h2_responses(sock, client, {1, 3, 5})
    assert results == {1: (b"200", HELLO), 3: (b"404", b"not found\n"), 5: (b"200", stream_body(2000))}


def test_h2c_upgrade_with_the_preface_right_behind_the_request(server):
    """The client does not wait for 101: the bytes after the request head reach the HTTP/2 session."""
    client = h2_client()
    settings = client.initiate_upgrade_connection()
    upgrade = (b"GET /stream?n=3 HTTP/1.1\r\nHost: t\r\nConnection: Upgrade, HTTP2-Settings\r\n"
               b"Upgrade: h2c\r\nHTTP2-Settings: " + settings + b"\r\n\r\n")
    switch = b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n"
    h2_request(client, 3, b"/")
    with socket.create_connection(("127.0.0.1", server.port), timeout=5) as sock:
        sock.sendall(upgrade + client.data_to_send())
        received = b""
        while len(received) < len(switch):
            chunk = sock.recv(65536)
            assert chunk, "the server closed the connection early"
            received += chunk
        assert received.startswith(switch)
        results = h2_responses(sock, client, {1, 3}, received[len(switch):])
    assert results == {1: (b"200", stream_body(3)), 3: (b"200", HELLO)}


def test_http2_streams_the_server_refuses_are_answered_and_the_connection_lives_on(server):
    client = h2.connection.H2Connection(
        h2.config.H2Configuration(client_side=True, header_encoding=None, validate_outbound_headers=False))
    client.initiate_connection()
    post = [(b":method", b"POST"), (b":path", b"/echo"), (b":scheme", b"http"), (b":authority", b"t")]
    # Declared body over the server's 16 MiB limit: 413 at once, then RST_STREAM(NO_ERROR) so no body follows.
    client.send_headers(1, post + [(b"content-length", b"99999999")])
    # A body shorter than its content-length: a stream error the server reports with RST_STREAM(PROTOCOL_ERROR).
    client.send_headers(3, post + [(b"content-length", b"5")])
    client.send_data(3, b"abcd", end_stream=True)
    client.send_headers(5, post)
    client.send_data(5, b"fine", end_stream=True)
    with socket.create_connection(("127.0.0.1", server.port), timeout=5) as sock:
        sock.sendall(client.data_to_send())
        results = h2_responses(sock, client, {1, 3, 5})
    assert results == {1: (b"413", b"request body too large\n", 0x0), 3: (None, b"", 0x1), 5: (b"200", b"fine")}


def test_http2_streams_over_the_concurrency_limit_are_refused_and_can_be_retried(server):
    """129 requests sent before the server's SETTINGS (limit 128) arrive: the last is refused with
    RST_STREAM(REFUSED_STREAM), which the demo writes on the engine's behalf; a retry then succeeds."""
    client = h2_client()
    client.initiate_connection()
    for index in range(129):
        h2_request(client, 1 + 2 * index, b"/")
    with socket.create_connection(("127.0.0.1", server.port), timeout=5) as sock:
        sock.sendall(client.data_to_send())
        results = h2_responses(sock, client, {1 + 2 * index for index in range(129)})
        assert results.pop(257) == (None, b"", 0x7)
        assert set(results.values()) == {(b"200", HELLO)} and len(results) == 128
        h2_request(client, 259, b"/")
        sock.sendall(client.data_to_send())
        assert h2_responses(sock, client, {259}) == {259: (b"200", HELLO)}


@pytest.mark.parametrize(
    "request_bytes, expected",
    [
        # Upgrade refused by the engine (malformed settings): served as plain HTTP/1.1.
        (b"GET / HTTP/1.1\r\nHost: t\r\nConnection: Upgrade, HTTP2-Settings, close\r\nUpgrade: h2c\r\n"
         b"HTTP2-Settings: A\r\n\r\n", response(b"200 OK", HELLO, TEXT, close=True)),
        # HTTP2-Settings missing from Connection: no upgrade (RFC 7540 §3.2.1).
        (b"GET / HTTP/1.1\r\nHost: t\r\nConnection: Upgrade, close\r\nUpgrade: h2c\r\nHTTP2-Settings: \r\n\r\n",
         response(b"200 OK", HELLO, TEXT, close=True)),
        # Only the first request of a connection may upgrade.
        (b"GET /missing HTTP/1.1\r\nHost: t\r\n\r\nGET / HTTP/1.1\r\nHost: t\r\nConnection: Upgrade, HTTP2-Settings, "
         b"close\r\nUpgrade: h2c\r\nHTTP2-Settings: \r\n\r\n",
         response(b"404 Not Found", b"not found\n", TEXT) + response(b"200 OK", HELLO, TEXT, close=True)),
        # Something that starts like the preface but is not: HTTP/1.1 rejects it.
        (b"PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n",
         response(b"400 Bad Request", b"bad request: malformed request/status line\n", TEXT, close=True)),
    ],
    ids=["bad-settings", "settings-not-in-connection", "second-request", "almost-a-preface"],
)
def test_requests_that_stay_http1(server, request_bytes, expected):
    assert exchange_raw(server.port, request_bytes) == expected


def stream_body(count: int) -> bytes:
    return b"".join(b"chunk %d of %d\n" % (i, count) for i in range(1, count + 1))
