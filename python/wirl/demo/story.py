"""``python -m wirl demo``: the whole story on loopback, each step printed with what it checked.

HTTP/1.1 (keep-alive, uploads, a streamed response, pipelining), HTTP/2 with
prior knowledge, TLS with ALPN for both, and HTTP/3 discovered through
Alt-Svc: concurrent requests, a several-megabyte upload and download, a
resumed connection whose request leaves in 0-RTT, and a client that moves
to a new UDP port in the middle of a download.
"""

from __future__ import annotations

import asyncio
import re
import shutil
import tempfile
from typing import Optional

from .app import generated_bytes
from .certificates import ServerIdentity, client_context, pinned_certificate
from .client import Exchange, Http1Client, Upload
from .http2_client import Http2Client
from .http3 import Http3Client, Http3Server
from .listeners import start_listeners
from .. import SavedSession
from .server import DemoServer

# Sizes of the HTTP/3 transfers, and how far into the moving download the client changes port.
H3_UPLOAD = 5_000_000
H3_DOWNLOAD = 8_000_000
MOVE_AFTER = 2_000_000
H3_CONCURRENT = 20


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


async def run_demo() -> int:
    """The whole story on loopback: the server on one port number, then scripted clients over every protocol."""
    checks = _Checks()
    directory = tempfile.mkdtemp(prefix="wirl-demo-")
    identity = ServerIdentity.throwaway_in(directory)
    server, h3_server = await start_listeners(identity, "127.0.0.1", 0, idle_timeout=10.0, log=None)
    assert h3_server is not None  # the throwaway key is P-256
    print(f"wirl demo: server listening on {server.url}")
    print(f"  TLS and HTTP/3 on the same port number; throwaway certificate {identity.fingerprint[:23]}...")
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
        alt_svc = await _demo_tls(server, identity, checks)
        await _demo_http3(server, h3_server, identity, alt_svc, checks)
    finally:
        await h3_server.close()
        await server.close()
        shutil.rmtree(directory, ignore_errors=True)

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


async def _demo_tls(server: DemoServer, identity: ServerIdentity, checks: _Checks) -> bytes:
    """HTTP/1.1 and HTTP/2 over TLS on the same port, ALPN choosing; returns the Alt-Svc value seen."""
    print("\n7. TLS on the same port: ALPN picks HTTP/2 or HTTP/1.1; the certificate is pinned from its file")
    accepted_before = server.tls_connections
    async with Http1Client(server.host, server.port, timeout=10.0,
                           tls=client_context(identity.certificate_path, ["http/1.1"])) as h1:
        ex1 = await h1.request(b"GET", b"/")
    async with Http2Client(server.host, server.port, timeout=10.0,
                           tls=client_context(identity.certificate_path, ["h2"])) as h2:
        ex2 = await h2.request(b"GET", b"/stream?n=2")
    alt_svc = ex1.header(b"alt-svc") or b""
    print(f"   https HTTP/1.1 GET / -> {ex1.status} {ex1.reason.decode()}, body {_short(ex1.body)}, "
          f"Alt-Svc {alt_svc.decode()}")
    print(f"   https HTTP/2 [stream {ex2.stream_id}] GET /stream?n=2 -> {ex2.status}, body {_short(ex2.body)}")
    checks.expect(ex1.status == 200 and ex1.body == b"Hello from wirl!\n", "HTTP/1.1 over TLS answered")
    checks.expect(ex2.http_version == b"2" and ex2.body == b"chunk 1 of 2\nchunk 2 of 2\n", "HTTP/2 over TLS answered")
    checks.expect(server.tls_connections - accepted_before == 2, "both connections were TLS")
    checks.expect(alt_svc == b'h3=":%d"' % server.port, "TCP responses advertise HTTP/3 on the same port")
    return alt_svc


async def _demo_http3(server: DemoServer, h3_server: Http3Server, identity: ServerIdentity, alt_svc: bytes,
                      checks: _Checks) -> None:
    match = re.fullmatch(rb'h3=":(\d+)"', alt_svc)
    port = int(match.group(1)) if match else server.port
    certificate = pinned_certificate(identity.certificate_path)

    def client(session: Optional[SavedSession] = None) -> Http3Client:
        return Http3Client(server.host, port, server_certificate=certificate, server_name="localhost",
                           timeout=15.0, session=session)

    print(f"\n8. HTTP/3 over UDP port {port} (from Alt-Svc): {H3_CONCURRENT} requests at once on one connection")
    first = client()
    try:
        targets = [b"/", b"/stream?n=3", b"/missing"] + [b"/bytes?n=%d" % (1000 * i) for i in range(1, H3_CONCURRENT - 2)]
        exchanges = await asyncio.gather(*(first.request(b"GET", target) for target in targets))
        for ex in exchanges[:3]:
            print(f"   [stream {ex.stream_id}] GET {ex.target.decode()} -> {ex.status}, body {_short(ex.body)}")
        print(f"   ... and {len(exchanges) - 3} GET /bytes?n=N (N = 1000 to {1000 * (H3_CONCURRENT - 3)}), each checked")
        expected = [200, 200, 404] + [200] * (H3_CONCURRENT - 3)
        checks.expect([ex.status for ex in exchanges] == expected, "every concurrent HTTP/3 request was answered")
        checks.expect(all(ex.body == generated_bytes(0, 1000 * i) for i, ex in enumerate(exchanges[3:], 1)),
                      "every concurrent body arrived intact")
        checks.expect(len({ex.stream_id for ex in exchanges}) == H3_CONCURRENT and first.connections_opened == 1,
                      "the requests were streams of one connection")

        print(f"\n9. HTTP/3 upload of {H3_UPLOAD / 1e6:.0f} MB echoed back, and a {H3_DOWNLOAD / 1e6:.0f} MB download")
        upload = generated_bytes(12_345, H3_UPLOAD)
        loop = asyncio.get_running_loop()
        started = loop.time()
        echo = await first.request(b"POST", b"/echo", body=upload)
        download = await first.request(b"GET", b"/bytes?n=%d" % H3_DOWNLOAD)
        elapsed = loop.time() - started
        print(f"   POST /echo ({len(upload)} bytes) -> {echo.status}, echo intact: {echo.body == upload}")
        print(f"   GET /bytes?n={H3_DOWNLOAD} -> {download.status}, {len(download.body)} bytes, "
              f"intact: {download.body == generated_bytes(0, H3_DOWNLOAD)} ({elapsed:.1f} s for both)")
        checks.expect(echo.body == upload, "the HTTP/3 upload came back byte for byte")
        checks.expect(download.body == generated_bytes(0, H3_DOWNLOAD), "the HTTP/3 download is intact")
        session = await first.wait_for_session()
    finally:
        await first.close()

    print("\n10. A new connection resumes the session: its request leaves in 0-RTT, with the first flight")
    early_before = h3_server.early_requests
    accepted_before = h3_server.connections_accepted
    resumed = client(session=session)
    try:
        ex = await resumed.request(b"GET", b"/")
        early = h3_server.early_requests - early_before
        print(f"   [stream {ex.stream_id}] GET / -> {ex.status}, body {_short(ex.body)}; "
              f"requests the server had with the client's first flight: {early}")
        checks.expect(ex.status == 200 and ex.body == b"Hello from wirl!\n", "the resumed connection was answered")
        checks.expect(early == 1, "the request arrived in 0-RTT")
        checks.expect(h3_server.connections_accepted - accepted_before == 1, "it was a new connection")
    finally:
        await resumed.close()

    print(f"\n11. The client moves to a new UDP port {MOVE_AFTER / 1e6:.0f} MB into a "
          f"{H3_DOWNLOAD / 1e6:.0f} MB download (a new socket, the same connection)")
    mover = client()
    received = 0
    move_task = None

    def on_body(exchange: Exchange, size: int) -> None:
        nonlocal received, move_task
        received += size
        if received >= MOVE_AFTER and move_task is None:
            move_task = asyncio.ensure_future(mover.move_to_new_port())

    mover.on_body = on_body
    try:
        ex = await mover.request(b"GET", b"/bytes?n=%d" % H3_DOWNLOAD)
        old_port, new_port = await move_task if move_task is not None else (None, None)
        serving = next(iter(h3_server.sessions.values()), None)
        seen = h3_server.address_of(serving) if serving is not None else None
        print(f"   GET /bytes?n={H3_DOWNLOAD} -> {ex.status}, {len(ex.body)} bytes, intact: "
              f"{ex.body == generated_bytes(0, H3_DOWNLOAD)}; client port {old_port} -> {new_port}; "
              f"the server now sends to port {seen[1] if seen else None}")
        checks.expect(ex.body == generated_bytes(0, H3_DOWNLOAD), "the download survived the port change intact")
        checks.expect(new_port is not None and new_port != old_port, "the client changed port mid-transfer")
        checks.expect(seen is not None and seen[1] == new_port, "the server follows the client to its new port")
        checks.expect(mover.connections_opened == 1, "it stayed one connection")
    finally:
        await mover.close()
