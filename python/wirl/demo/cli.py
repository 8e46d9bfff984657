"""The ``python -m wirl`` commands: ``serve``, ``get`` and ``demo``."""

from __future__ import annotations

import argparse
import asyncio
import signal
import sys
from typing import Optional, Sequence
from urllib.parse import urlsplit

from .client import Exchange, Http1Client, Upload
from .http2_client import Http2Client
from .server import DemoServer


def _stderr(line: str) -> None:
    print(line, file=sys.stderr, flush=True)


# -- serve ------------------------------------------------------------------


async def _serve(host: str, port: int, idle_timeout: float, quiet: bool) -> int:
    server = DemoServer(idle_timeout=idle_timeout, log=None if quiet else _stderr)
    await server.start(host, port)
    print(f"listening on {server.url}", flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for signum in (signal.SIGINT, signal.SIGTERM):
        try:
            loop.add_signal_handler(signum, stop.set)
        except (NotImplementedError, RuntimeError):
            pass
    try:
        await stop.wait()
    finally:
        await server.close()
    return 0


# -- get --------------------------------------------------------------------


def _parse_url(url: str) -> tuple[str, int, bytes]:
    parts = urlsplit(url)
    if parts.scheme != "http" or not parts.hostname:
        raise ValueError(f"only http:// URLs are supported: {url!r}")
    target = (parts.path or "/") + (f"?{parts.query}" if parts.query else "")
    return parts.hostname, parts.port or 80, target.encode()


def _parse_header(text: str) -> tuple[bytes, bytes]:
    name, sep, value = text.partition(":")
    if not sep or not name.strip():
        raise ValueError(f"a header must look like 'Name: value': {text!r}")
    return name.strip().encode(), value.strip().encode()


def _read_data(source: str) -> bytes:
    if source == "@-":
        return sys.stdin.buffer.read()
    if source.startswith("@"):
        with open(source[1:], "rb") as file:
            return file.read()
    return source.encode()


def _describe(exchange: Exchange, url: str) -> str:
    interim = "".join(f"{status} then " for status in exchange.interim_statuses)
    pieces = len(exchange.body_parts)
    where = f"connection {exchange.connection_number}"
    if exchange.stream_id:
        where += f", stream {exchange.stream_id}"
    status = f"{exchange.status} {exchange.reason.decode('latin-1')}".rstrip()
    return (
        f"* {where}: {exchange.method.decode()} {url} -> {interim}{status} "
        f"({len(exchange.body)} body bytes in {pieces} piece{'s' if pieces != 1 else ''})"
    )


Target = tuple[str, str, int, bytes]  # URL, host, port, request target
Clients = dict[tuple[str, int], Http1Client | Http2Client]


async def _get_http2(
    method: bytes,
    targets: list[Target],
    headers: list[tuple[bytes, bytes]],
    data: Optional[bytes],
    timeout: float,
    clients: Clients,
) -> list[tuple[str, Exchange]]:
    """All requests at once: one connection per host:port, one stream per URL; results in URL order."""
    requests = []
    for url, host, port, target in targets:
        client = clients.get((host, port))
        if not isinstance(client, Http2Client):
            client = Http2Client(host, port, timeout=timeout)
            clients[(host, port)] = client
        requests.append(asyncio.ensure_future(client.request(method, target, headers=headers, body=data)))
    try:
        exchanges = await asyncio.gather(*requests)
    finally:
        # The first failure (a stream a GOAWAY left unprocessed, say) ends the
        # command; stop the other requests here, so that none of them ends
        # unobserved while the event loop shuts down.
        for task in requests:
            task.cancel()
        await asyncio.gather(*requests, return_exceptions=True)
    return [(url, exchange) for (url, *_), exchange in zip(targets, exchanges)]


async def _get(args: argparse.Namespace) -> int:
    headers = [_parse_header(text) for text in args.header]
    data = _read_data(args.data) if args.data is not None else None
    method = (args.method or ("POST" if data is not None else "GET")).encode()
    targets: list[Target] = [(url, *_parse_url(url)) for url in args.urls]
    clients: Clients = {}
    out = sys.stdout.buffer
    try:
        if args.http2:
            if args.pipeline or args.chunked or args.expect_continue:
                raise ValueError(
                    "--pipeline, --chunked and --expect-continue are HTTP/1.1 options; --http2 multiplexes instead"
                )
            results = await _get_http2(method, targets, headers, data, args.timeout, clients)
        elif args.pipeline:
            if data is not None or headers:
                raise ValueError("--pipeline sends bodiless requests without extra headers")
            groups: dict[tuple[str, int], list[tuple[str, bytes]]] = {}
            for url, host, port, target in targets:
                groups.setdefault((host, port), []).append((url, target))
            results = []
            for (host, port), items in groups.items():
                pipelining = Http1Client(host, port, timeout=args.timeout)
                clients[(host, port)] = pipelining
                exchanges = await pipelining.pipeline([(method, target) for _, target in items])
                results.extend(zip((url for url, _ in items), exchanges))
        else:
            results = []
            for url, host, port, target in targets:
                client = clients.get((host, port))
                if not isinstance(client, Http1Client):
                    client = Http1Client(host, port, timeout=args.timeout)
                    clients[(host, port)] = client
                upload = None
                if data is not None:
                    if args.chunked:
                        upload = Upload.split(data, args.chunk_size, chunked=True, expect_continue=args.expect_continue)
                    else:
                        upload = Upload([data], expect_continue=args.expect_continue)
                results.append((url, await client.request(method, target, headers=headers, upload=upload)))
        for url, exchange in results:
            _stderr(_describe(exchange, url))
            if args.include:
                if exchange.http_version == b"2":
                    out.write(b"HTTP/2 %d\r\n" % exchange.status)
                else:
                    out.write(b"HTTP/1.1 %d %s\r\n" % (exchange.status, exchange.reason))
                for name, value in exchange.headers:
                    out.write(b"%s: %s\r\n" % (name, value))
                out.write(b"\r\n")
            out.write(exchange.body)
            if args.include and exchange.trailers:
                out.write(b"".join(b"%s: %s\r\n" % pair for pair in exchange.trailers))
        out.flush()
        opened = sum(client.connections_opened for client in clients.values())
        _stderr(f"* {len(results)} request(s) over {opened} connection(s)")
        return 0
    except (OSError, ConnectionError, asyncio.TimeoutError, ValueError) as exc:
        _stderr(f"error: {exc}")
        return 1
    finally:
        for client in clients.values():
            await client.close()


# -- demo -------------------------------------------------------------------


class _Checks:
    def __init__(self) -> None:
        self.failures: list[str] = []

    def expect(self, condition: bool, what: str) -> bool:
        if not condition:
            self.failures.append(what)
            print(f"     FAILED: {what}")
        return condition


def _field(exchange: Exchange, name: bytes) -> str:
    value = exchange.header(name)
    return "(absent)" if value is None else value.decode()


def _short(data: bytes, limit: int = 40) -> str:
    return repr(data if len(data) <= limit else data[:limit] + b"...")


async def _demo() -> int:
    checks = _Checks()
    server = DemoServer(idle_timeout=10.0)
    await server.start("127.0.0.1", 0)
    print(f"wirl demo: server listening on {server.url}")
    requests = 0
    try:
        async with Http1Client(server.host, server.port, timeout=10.0) as client:
            print("\n1. Keep-alive: three requests on one connection")
            for method, target in ((b"GET", b"/"), (b"HEAD", b"/"), (b"GET", b"/missing")):
                ex = await client.request(method, target)
                requests += 1
                print(
                    f"   [conn {ex.connection_number}] {method.decode()} {target.decode()} -> "
                    f"{ex.status} {ex.reason.decode()}, Content-Length {_field(ex, b'content-length')}, "
                    f"body {_short(ex.body)}"
                )
            checks.expect(client.connections_opened == 1, "the three requests shared one connection")

            print("\n2. Chunked upload behind Expect: 100-continue, echoed back chunk for chunk")
            parts = [b"wirl ", b"streams ", b"this body ", b"in four chunks"]
            trailer = [(b"X-Upload-Check", b"%d" % sum(map(len, parts)))]
            ex = await client.request(
                b"PUT", b"/echo", upload=Upload(parts, chunked=True, trailers=trailer, expect_continue=True)
            )
            requests += 1
            print(
                f"   [conn {ex.connection_number}] PUT /echo ({len(parts)} chunks + trailer) -> "
                f"{' then '.join(map(str, ex.interim_statuses + [ex.status]))}; "
                f"framing seen by server: {_field(ex, b'x-body-framing')}; "
                f"echo: {len(ex.body)} bytes in {len(ex.body_parts)} chunks, trailers {ex.trailers}"
            )
            checks.expect(ex.interim_statuses == [100], "the server answered Expect with 100 Continue")
            checks.expect(ex.body == b"".join(parts), "the echoed body matches the upload")
            checks.expect(ex.trailers == trailer, "the upload's trailer came back")

            print("\n3. Content-Length upload")
            payload = bytes(range(256)) * 64
            ex = await client.request(b"POST", b"/echo", upload=Upload([payload]))
            requests += 1
            print(
                f"   [conn {ex.connection_number}] POST /echo ({len(payload)} bytes) -> {ex.status} "
                f"{ex.reason.decode()}, framing seen by server: {_field(ex, b'x-body-framing')}, "
                f"echo intact: {ex.body == payload}"
            )
            checks.expect(ex.body == payload, "the Content-Length echo matches")

            print("\n4. Streamed chunked response")
            ex = await client.request(b"GET", b"/stream?n=5")
            requests += 1
            print(f"   [conn {ex.connection_number}] GET /stream?n=5 -> {ex.status} {ex.reason.decode()}")
            for part in ex.body_parts:
                print(f"     chunk {_short(part)}")
            print(f"     trailers {ex.trailers}")
            expected = [b"chunk %d of 5\n" % i for i in range(1, 6)]
            checks.expect(ex.body_parts == expected, "five chunks arrived as five Data events")

            print("\n5. Pipelining: two requests written at once, answered in order")
            pipelined = await client.pipeline([(b"GET", b"/stream?n=2"), (b"GET", b"/")])
            requests += len(pipelined)
            for ex in pipelined:
                print(
                    f"   [conn {ex.connection_number}] {ex.method.decode()} {ex.target.decode()} -> "
                    f"{ex.status} {ex.reason.decode()}, body {_short(ex.body)}"
                )
            checks.expect(
                [ex.body for ex in pipelined] == [b"chunk 1 of 2\nchunk 2 of 2\n", b"Hello from wirl!\n"],
                "pipelined responses came back in order",
            )
            opened = client.connections_opened

        print(f"\n{requests} requests over {opened} connection(s); the server accepted {server.connections_accepted}")
        checks.expect(opened == 1 and server.connections_accepted == 1, "everything ran on one connection")

        await _demo_http2(server, checks)
    finally:
        await server.close()

    if checks.failures:
        print(f"{len(checks.failures)} check(s) failed")
        return 1
    print("all checks passed")
    return 0


async def _demo_http2(server: DemoServer, checks: _Checks) -> None:
    print("\n6. HTTP/2 with prior knowledge: five requests in flight at once on one connection")
    # Larger than the 65,535-byte initial windows, so both directions wait for WINDOW_UPDATEs.
    payload = bytes(range(256)) * 800
    accepted_before = server.connections_accepted
    async with Http2Client(server.host, server.port, timeout=10.0) as client:
        requests = [
            (b"GET", b"/", None),
            (b"HEAD", b"/", None),
            (b"GET", b"/missing", None),
            (b"GET", b"/stream?n=3", None),
            (b"POST", b"/echo", payload),
        ]
        exchanges = await asyncio.gather(
            *(client.request(method, target, body=body) for method, target, body in requests)
        )
        for ex, (_, _, body) in zip(exchanges, requests):
            what = f"{ex.method.decode()} {ex.target.decode()}"
            if body is not None:
                what += f" ({len(body)} bytes)"
            result = f"echo intact: {ex.body == body}" if body is not None else f"body {_short(ex.body)}"
            length = ex.header(b"content-length")
            length_text = f"content-length {length.decode()}, " if length is not None else ""
            where = f"[conn {ex.connection_number}, stream {ex.stream_id}]"
            print(f"   {where} {what} -> {ex.status}, {length_text}{result}")
        opened = client.connections_opened
    statuses = [ex.status for ex in exchanges]
    checks.expect(statuses == [200, 200, 404, 200, 200], "the HTTP/2 statuses are 200, 200, 404, 200, 200")
    checks.expect([ex.stream_id for ex in exchanges] == [1, 3, 5, 7, 9], "the requests went out on streams 1 to 9")
    checks.expect(exchanges[0].body == b"Hello from wirl!\n" and exchanges[1].body == b"", "HEAD got the head only")
    checks.expect(exchanges[3].body == b"chunk 1 of 3\nchunk 2 of 3\nchunk 3 of 3\n", "the streamed body arrived")
    checks.expect(exchanges[4].body == payload, "the HTTP/2 echo matches the upload")
    accepted = server.connections_accepted - accepted_before
    print(f"{len(exchanges)} HTTP/2 requests over {opened} connection(s); the server accepted {accepted}")
    checks.expect(opened == 1 and accepted == 1, "the HTTP/2 requests shared one connection")


# -- entry point --------------------------------------------------------------


def _build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python -m wirl", description="wirl HTTP/1.1 and HTTP/2 demo server and client"
    )
    commands = parser.add_subparsers(dest="command", required=True)

    serve = commands.add_parser(
        "serve", help="run the demo server: HTTP/1.1, HTTP/2 with prior knowledge and the h2c upgrade on one port"
    )
    serve.add_argument("--host", default="127.0.0.1")
    serve.add_argument("--port", type=int, default=8080, help="0 picks a free port (printed at start)")
    serve.add_argument("--idle-timeout", type=float, default=30.0, help="seconds a connection may stay silent")
    serve.add_argument("--quiet", action="store_true", help="do not log requests to stderr")

    get = commands.add_parser("get", help="send requests, keeping the connection alive between them")
    get.add_argument("urls", nargs="+", metavar="URL")
    get.add_argument("-X", "--method", help="request method (default GET, or POST with --data)")
    get.add_argument("-d", "--data", help="request body: text, @FILE, or @- for stdin")
    get.add_argument("-H", "--header", action="append", default=[], help="extra header 'Name: value'")
    get.add_argument("--chunked", action="store_true", help="send the body with chunked framing")
    get.add_argument("--chunk-size", type=int, default=16384, help="bytes per chunk with --chunked")
    get.add_argument("--expect-continue", action="store_true", help="wait for 100 Continue before the body")
    get.add_argument("--pipeline", action="store_true", help="write all requests before reading responses")
    get.add_argument("-i", "--include", action="store_true", help="print status line and headers too")
    get.add_argument("--timeout", type=float, default=10.0, help="seconds to wait for the server")
    get.add_argument("--http2", action="store_true",
                     help="speak HTTP/2 with prior knowledge: all URLs at once, one connection per host")

    commands.add_parser("demo", help="run the server and a scripted client against it in-process")
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run one command (`serve`, `get` or `demo`) and return its exit status."""
    args = _build_parser().parse_args(argv)
    if args.command == "serve":
        try:
            return asyncio.run(_serve(args.host, args.port, args.idle_timeout, args.quiet))
        except KeyboardInterrupt:
            return 0
    if args.command == "get":
        if args.chunk_size <= 0:
            _stderr("error: --chunk-size must be positive")
            return 2
        return asyncio.run(_get(args))
    return asyncio.run(_demo())
