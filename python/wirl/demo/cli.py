"""The ``python -m wirl`` commands: ``serve``, ``get`` and ``demo``."""

from __future__ import annotations

import argparse
import asyncio
import os
import shutil
import signal
import sys
import time
import ssl
from typing import Callable, Optional, Sequence, TextIO, Union
from urllib.parse import urlsplit

from .. import TrustStore
from .certificates import ServerIdentity, client_context, key_log_writer
from .client import Exchange, Http1Client, Upload
from .http2_client import Http2Client
from .http3 import Http3Client
from .listeners import run_workers, start_listeners, worker_log
from .server import DemoServer
from .story import run_demo

# Bodies at least this large get a progress line while they arrive, refreshed
# at most every PROGRESS_INTERVAL seconds.
PROGRESS_THRESHOLD = 1 << 20
PROGRESS_INTERVAL = 0.25


def _stderr(line: str) -> None:
    # One write per line, newline included: worker processes share stderr, and a
    # line written in two pieces can be split by another process's line.
    sys.stderr.write(line + "\n")
    sys.stderr.flush()


# -- serve ------------------------------------------------------------------


def _load_identity(args: argparse.Namespace) -> ServerIdentity:
    if (args.cert is None) != (args.key is None):
        raise ValueError("--cert and --key go together")
    if args.cert is not None:
        return ServerIdentity.load(args.cert, args.key)
    return ServerIdentity.throwaway_in(args.cert_dir)


def _announce_lines(host: str, port: int, identity: ServerIdentity, http3: bool) -> None:
    """The lines a person (or a test) reads to reach the server and pin its certificate."""
    authority = f"[{host}]:{port}" if ":" in host else f"{host}:{port}"
    print(f"listening on http://{authority}", flush=True)
    print(f"tls on https://{authority} (ALPN h2, http/1.1), same port", flush=True)
    if http3:
        print(f"http3 on https://{authority} (UDP), same port number, advertised by Alt-Svc", flush=True)
    kind = "throwaway self-signed" if identity.throwaway else "loaded"
    print(f"certificate ({kind}): {identity.certificate_path}", flush=True)
    print(f"certificate sha256: {identity.fingerprint}", flush=True)


async def _serve(args: argparse.Namespace, identity: ServerIdentity) -> int:
    log: Optional[Callable[[str], None]] = None if args.quiet else _stderr
    if args.worker_id is not None:
        log = worker_log(args.worker_id, log)
    tcp, udp = await start_listeners(identity, args.host, args.port, idle_timeout=args.idle_timeout, log=log,
                                     reuse_port=args.worker_id is not None)
    _announce_lines(tcp.host, tcp.port, identity, udp is not None)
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
        if udp is not None:
            await udp.close()
        await tcp.close()
    return 0


def _serve_command(args: argparse.Namespace) -> int:
    identity = _load_identity(args)
    try:
        if args.workers > 1:
            return run_workers(args, identity, lambda host, port: _announce_lines(host, port, identity, True))
        return asyncio.run(_serve(args, identity))
    finally:
        # A throwaway certificate in a directory of its own goes with the server.
        if identity.throwaway and args.cert_dir is None:
            shutil.rmtree(os.path.dirname(identity.certificate_path), ignore_errors=True)


# -- get --------------------------------------------------------------------


def _parse_url(url: str) -> tuple[str, str, int, bytes]:
    """(scheme, host, port, target) of an http:// or https:// URL."""
    parts = urlsplit(url)
    if parts.scheme not in ("http", "https") or not parts.hostname:
        raise ValueError(f"only http:// and https:// URLs are supported: {url!r}")
    target = (parts.path or "/") + (f"?{parts.query}" if parts.query else "")
    default_port = 443 if parts.scheme == "https" else 80
    return parts.scheme, parts.hostname, parts.port or default_port, target.encode()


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


class _Progress:
    """A progress line on stderr for each long body: rewritten in place on a terminal, one line per
    update otherwise."""

    def __init__(self, stream: TextIO = sys.stderr) -> None:
        self.stream = stream
        self.terminal = stream.isatty()
        self._received: dict[int, int] = {}
        self._shown: dict[int, float] = {}

    def __call__(self, exchange: Exchange, size: int) -> None:
        key = id(exchange)
        received = self._received[key] = self._received.get(key, 0) + size
        length = exchange.header(b"content-length")
        total = int(length) if length is not None and length.isdigit() else None
        if max(received, total or 0) < PROGRESS_THRESHOLD:
            return
        done = total is not None and received >= total
        if self.terminal:
            now = time.monotonic()
            if not done and now - self._shown.get(key, 0.0) < PROGRESS_INTERVAL:
                return
            self._shown[key] = now
        else:
            # Into a file or a pipe: a line per tenth of the body (or per 10 MB without a length).
            step = received * 10 // total if total else received // 10_000_000
            if not done and step <= self._shown.get(key, -1):
                return
            self._shown[key] = step
        line = f"* {exchange.target.decode('latin-1')}: {received / 1e6:.1f} MB"
        if total:
            line += f" of {total / 1e6:.1f} MB ({100 * received // total}%)"
        if self.terminal:
            self.stream.write("\r" + line + ("\n" if done else ""))
        else:
            self.stream.write(line + "\n")
        self.stream.flush()


Target = tuple[str, str, str, int, bytes]  # URL, scheme, host, port, request target
Multiplexing = Union[Http2Client, Http3Client]
Clients = dict[tuple[str, str, int], Union[Http1Client, Http2Client, Http3Client]]


async def _get_multiplexed(
    make_client: Callable[[str, str, int], Multiplexing],
    method: bytes,
    targets: list[Target],
    headers: list[tuple[bytes, bytes]],
    data: Optional[bytes],
    clients: Clients,
) -> list[tuple[str, Exchange]]:
    """All requests at once: one connection per host:port, one stream per URL; results in URL order."""
    requests = []
    for url, scheme, host, port, target in targets:
        known = clients.get((scheme, host, port))
        client = known if isinstance(known, (Http2Client, Http3Client)) else make_client(scheme, host, port)
        clients[(scheme, host, port)] = client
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
    progress = _Progress()
    out = sys.stdout.buffer

    def tls_for(scheme: str, alpn: list[str]) -> Optional[ssl.SSLContext]:
        return client_context(args.cacert, alpn) if scheme == "https" else None

    try:
        if args.http3:
            if args.pipeline or args.chunked or args.expect_continue:
                raise ValueError("--pipeline, --chunked and --expect-continue are HTTP/1.1 options")
            if any(scheme != "https" for _, scheme, *_ in targets):
                raise ValueError("HTTP/3 needs https:// URLs")
            # The server is verified as curl does: against --cacert (the
            # system's authorities without it), pinned by --pinnedpubkey,
            # or not at all with --insecure.
            pin = _public_key_pin(args.pinnedpubkey) if args.pinnedpubkey else None
            # With --insecure a pin is the only check; without, it comes on
            # top of the chain (the system's authorities when no --cacert).
            trust = None if args.insecure else TrustStore(cafile=args.cacert) if args.cacert else TrustStore.default()
            key_log = key_log_writer()

            def make_h3(scheme: str, host: str, port: int) -> Multiplexing:
                return Http3Client(host, port, trust=trust, pinned_public_key=pin,
                                   insecure=args.insecure and pin is None,
                                   timeout=args.timeout, on_body=progress, key_log=key_log)

            results = await _get_multiplexed(make_h3, method, targets, headers, data, clients)
        elif args.http2:
            if args.pipeline or args.chunked or args.expect_continue:
                raise ValueError(
                    "--pipeline, --chunked and --expect-continue are HTTP/1.1 options; --http2 multiplexes instead"
                )

            def make_h2(scheme: str, host: str, port: int) -> Multiplexing:
                return Http2Client(host, port, timeout=args.timeout, tls=tls_for(scheme, ["h2"]), on_body=progress)

            results = await _get_multiplexed(make_h2, method, targets, headers, data, clients)
        elif args.pipeline:
            if data is not None or headers:
                raise ValueError("--pipeline sends bodiless requests without extra headers")
            groups: dict[tuple[str, str, int], list[tuple[str, bytes]]] = {}
            for url, scheme, host, port, target in targets:
                groups.setdefault((scheme, host, port), []).append((url, target))
            results = []
            for (scheme, host, port), items in groups.items():
                pipelining = Http1Client(host, port, timeout=args.timeout, tls=tls_for(scheme, ["http/1.1"]),
                                         on_body=progress)
                clients[(scheme, host, port)] = pipelining
                exchanges = await pipelining.pipeline([(method, target) for _, target in items])
                results.extend(zip((url for url, _ in items), exchanges))
        else:
            results = []
            for url, scheme, host, port, target in targets:
                known = clients.get((scheme, host, port))
                if isinstance(known, Http1Client):
                    client = known
                else:
                    client = Http1Client(host, port, timeout=args.timeout, tls=tls_for(scheme, ["http/1.1"]),
                                         on_body=progress)
                    clients[(scheme, host, port)] = client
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
                if exchange.http_version in (b"2", b"3"):
                    out.write(b"HTTP/%s %d\r\n" % (exchange.http_version, exchange.status))
                else:
                    out.write(b"HTTP/1.1 %d %s\r\n" % (exchange.status, exchange.reason))
                for name, value in exchange.headers:
                    out.write(b"%s: %s\r\n" % (name, value))
                out.write(b"\r\n")
            out.write(exchange.body)
            if args.include and exchange.trailers:
                out.write(b"".join(b"%s: %s\r\n" % pair for pair in exchange.trailers))
        out.flush()
        opened = sum(each.connections_opened for each in clients.values())
        _stderr(f"* {len(results)} request(s) over {opened} connection(s)")
        return 0
    except (OSError, ConnectionError, asyncio.TimeoutError, ValueError) as exc:
        _stderr(f"error: {exc}")
        return 1
    finally:
        for opened_client in clients.values():
            await opened_client.close()


# -- entry point --------------------------------------------------------------


def _build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python -m wirl", description="wirl HTTP/1.1 and HTTP/2 demo server and client"
    )
    commands = parser.add_subparsers(dest="command", required=True)

    serve = commands.add_parser(
        "serve",
        help="run the demo server: HTTP/1.1 and HTTP/2 over TLS (ALPN) and cleartext (prior knowledge, h2c) "
             "on one port",
    )
    serve.add_argument("--host", default="127.0.0.1")
    serve.add_argument("--port", type=int, default=8080, help="0 picks a free port (printed at start)")
    serve.add_argument("--idle-timeout", type=float, default=30.0, help="seconds a connection may stay silent")
    serve.add_argument("--quiet", action="store_true", help="do not log requests to stderr")
    serve.add_argument("--cert", help="PEM certificate chain, leaf first (default: a throwaway self-signed one)")
    serve.add_argument("--key", help="PEM private key of --cert")
    serve.add_argument("--cert-dir", help="where to write the throwaway certificate (default: a new temporary "
                                          "directory)")
    serve.add_argument("--workers", type=int, default=1,
                       help="worker processes sharing the port with SO_REUSEPORT (TCP and UDP)")
    serve.add_argument("--worker-id", type=int, help=argparse.SUPPRESS)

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
    protocol = get.add_mutually_exclusive_group()
    protocol.add_argument("--http1", action="store_true", help="speak HTTP/1.1 (the default)")
    protocol.add_argument("--http2", action="store_true",
                          help="speak HTTP/2 (ALPN over https, prior knowledge over http): all URLs at once, "
                               "one connection per host")
    protocol.add_argument("--http3", action="store_true",
                          help="speak HTTP/3 over QUIC (https only): all URLs at once, one connection per host")
    get.add_argument("--cacert", help="PEM file of the certificate authorities to trust for https (the system's "
                                      "when absent); a self-signed server certificate may be given as its own")
    get.add_argument("--pinnedpubkey", help="HTTP/3: also require the server's public key to be sha256//BASE64 "
                                            "(the SHA-256 of its SubjectPublicKeyInfo, as curl takes it)")
    get.add_argument("-k", "--insecure", action="store_true",
                     help="HTTP/3: accept any server certificate (anyone can impersonate the server)")

    commands.add_parser("demo", help="run the server and a scripted client against it in-process")
    return parser


def _public_key_pin(value: str) -> bytes:
    """The 32 bytes of a curl-style public-key pin, sha256//BASE64."""
    import base64
    import binascii

    prefix = "sha256//"
    try:
        digest = base64.b64decode(value[len(prefix):], validate=True) if value.startswith(prefix) else b""
    except binascii.Error:
        digest = b""
    if len(digest) != 32:
        raise ValueError("--pinnedpubkey takes sha256//BASE64 (a base64 SHA-256 of the public key)")
    return digest


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run one command (`serve`, `get` or `demo`) and return its exit status."""
    args = _build_parser().parse_args(argv)
    if args.command == "serve":
        try:
            if args.workers < 1:
                _stderr("error: --workers must be at least 1")
                return 2
            return _serve_command(args)
        except KeyboardInterrupt:
            return 0
        except (OSError, ValueError) as exc:
            _stderr(f"error: {exc}")
            return 1
    if args.command == "get":
        if args.chunk_size <= 0:
            _stderr("error: --chunk-size must be positive")
            return 2
        return asyncio.run(_get(args))
    return asyncio.run(run_demo())
