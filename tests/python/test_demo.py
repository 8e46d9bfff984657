"""The ``python -m wirl`` demo commands, and the demo server seen through raw sockets and h11."""

from __future__ import annotations

import re
import socket

import h11
import pytest

from demo_server_process import run_wirl, running_demo_server

HELLO = b"Hello from wirl!\n"


@pytest.fixture(scope="module")
def server():
    with running_demo_server() as process:
        yield process


def test_demo_command_runs_every_exchange_on_one_connection():
    result = run_wirl("demo", timeout=30)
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
    ],
    ids=["keep-alive", "chunked-upload-expect-100", "content-length-upload", "pipeline"],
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
    ids=["pipelined", "http1.0-closes", "chunked-echo-with-trailer", "head", "method-not-allowed",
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
