"""The demo's routes, written against protocol-neutral request and response records.

A protocol session (HTTP/1.1 or HTTP/2) turns what it parsed into an
``AppRequest``, calls ``handle`` and writes the ``AppResponse`` back with its own
framing, so the routes never see wire details and every protocol serves them as is.
"""

from __future__ import annotations

import array
import asyncio
import sys
from dataclasses import dataclass, field
from typing import AsyncIterator, Callable, Optional, Sequence
from urllib.parse import parse_qs

Fields = list[tuple[bytes, bytes]]

HELLO_BODY = b"Hello from wirl!\n"
MAX_STREAM_CHUNKS = 10_000
# Largest body /bytes generates, and the size of the pieces it yields.
MAX_GENERATED_BYTES = 1 << 30
GENERATED_PIECE = 64 * 1024


@dataclass
class AppRequest:
    """A complete request: head, the body as it arrived (one item per received piece), trailers."""

    method: bytes
    target: bytes
    path: bytes
    query: bytes
    headers: Fields
    body_parts: list[bytes] = field(default_factory=list)
    trailers: Fields = field(default_factory=list)
    # How the peer framed the body: "chunked", "length" or "none" over HTTP/1.1;
    # "frames" (DATA frames) or "none" over HTTP/2.
    body_framing: str = "none"

    @property
    def body(self) -> bytes:
        """The whole body, its pieces joined."""
        return b"".join(self.body_parts)


@dataclass
class AppResponse:
    """A response: either a whole ``body`` (sent with Content-Length) or a ``stream`` of chunks.

    A stream whose ``length`` is known is sent with Content-Length (and no
    trailers); one without is chunked over HTTP/1.1. ``trailers`` are sent only
    after a streamed body. A session answering HEAD writes the head only and
    never starts the stream.
    """

    status: int
    headers: Fields = field(default_factory=list)
    body: bytes = b""
    stream: Optional[AsyncIterator[bytes]] = None
    trailers: Fields = field(default_factory=list)
    length: Optional[int] = None


def _text(status: int, text: str, headers: Sequence[tuple[bytes, bytes]] = ()) -> AppResponse:
    return AppResponse(status, [(b"Content-Type", b"text/plain"), *headers], text.encode())


async def _replay(parts: list[bytes]) -> AsyncIterator[bytes]:
    for part in parts:
        if part:
            yield part


async def _numbered_chunks(count: int) -> AsyncIterator[bytes]:
    for index in range(1, count + 1):
        yield b"chunk %d of %d\n" % (index, count)
        # Give the loop a turn so each chunk leaves as its own write.
        await asyncio.sleep(0)


def generated_bytes(offset: int, size: int) -> bytes:
    """Bytes ``offset`` to ``offset + size`` of the body /bytes serves: the body is a run of 8-byte
    big-endian word numbers (word k holds k), so a piece lost, repeated or moved shows at once."""
    first = offset // 8
    words = array.array("Q", range(first, (offset + size + 7) // 8))
    if sys.byteorder == "little":
        words.byteswap()
    start = offset - first * 8
    return words.tobytes()[start:start + size]


async def _generated(size: int) -> AsyncIterator[bytes]:
    for offset in range(0, size, GENERATED_PIECE):
        yield generated_bytes(offset, min(GENERATED_PIECE, size - offset))


def _route_root(request: AppRequest) -> AppResponse:
    return AppResponse(200, [(b"Content-Type", b"text/plain")], HELLO_BODY)


def _route_echo(request: AppRequest) -> AppResponse:
    headers = [
        (b"Content-Type", b"application/octet-stream"),
        (b"X-Body-Framing", request.body_framing.encode()),
    ]
    if request.body_framing == "chunked":
        # Answer a chunked upload chunk for chunk, trailers included.
        return AppResponse(200, headers, stream=_replay(request.body_parts), trailers=list(request.trailers))
    return AppResponse(200, headers, request.body)


def _route_stream(request: AppRequest) -> AppResponse:
    values = parse_qs(request.query.decode("latin-1")).get("n", ["3"])
    try:
        count = int(values[-1])
    except ValueError:
        count = -1
    if not 0 <= count <= MAX_STREAM_CHUNKS:
        return _text(400, f"n must be an integer in 0..{MAX_STREAM_CHUNKS}\n")
    return AppResponse(
        200,
        [(b"Content-Type", b"text/plain")],
        stream=_numbered_chunks(count),
        trailers=[(b"X-Chunk-Count", str(count).encode())],
    )


def _route_bytes(request: AppRequest) -> AppResponse:
    values = parse_qs(request.query.decode("latin-1")).get("n", ["0"])
    try:
        size = int(values[-1])
    except ValueError:
        size = -1
    if not 0 <= size <= MAX_GENERATED_BYTES:
        return _text(400, f"n must be an integer in 0..{MAX_GENERATED_BYTES}\n")
    return AppResponse(200, [(b"Content-Type", b"application/octet-stream")], stream=_generated(size), length=size)


# path -> (allowed methods or None for any, handler)
ROUTES: dict[bytes, tuple[Optional[tuple[bytes, ...]], Callable[[AppRequest], AppResponse]]] = {
    b"/": ((b"GET", b"HEAD"), _route_root),
    b"/echo": (None, _route_echo),
    b"/stream": ((b"GET", b"HEAD"), _route_stream),
    b"/bytes": ((b"GET", b"HEAD"), _route_bytes),
}


async def handle(request: AppRequest) -> AppResponse:
    """Route one request. HEAD is answered like GET; the session drops the body."""
    route = ROUTES.get(request.path)
    if route is None:
        return _text(404, "not found\n")
    allowed, handler = route
    if allowed is not None and request.method not in allowed:
        return _text(405, "method not allowed\n", [(b"Allow", b", ".join(allowed))])
    return handler(request)
