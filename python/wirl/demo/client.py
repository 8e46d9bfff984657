"""The demo's asyncio HTTP/1.1 client: keep-alive requests, uploads and pipelining on one connection.

``Http1Client`` talks to one host and port. It keeps its connection open
between requests and opens a new one only when the last response asked to
close (or an upload was declined before its body was sent). Uploads can be
sent with Content-Length or chunked, with trailers, and behind
``Expect: 100-continue``.
"""

from __future__ import annotations

import asyncio
import ssl
from dataclasses import dataclass, field
from typing import Any, Callable, Iterable, Optional, Sequence, TypeVar

from .. import (
    CLIENT,
    CONNECTION_CLOSED,
    NEED_DATA,
    Data,
    EndOfMessage,
    H1Connection,
    H1Event,
    HeaderBlock,
    Response,
)

Fields = list[tuple[bytes, bytes]]

READ_SIZE = 65536
# How long to wait for 100 Continue before sending the body anyway.
CONTINUE_WAIT_SECONDS = 1.0


@dataclass
class Exchange:
    """One request and the response it got."""

    method: bytes
    target: bytes
    status: int = 0
    reason: bytes = b""
    headers: Fields = field(default_factory=list)
    body_parts: list[bytes] = field(default_factory=list)
    trailers: Fields = field(default_factory=list)
    interim_statuses: list[int] = field(default_factory=list)
    # 1 for the client's first TCP connection, 2 for the next, ...
    connection_number: int = 0
    body_sent: bool = True
    http_version: bytes = b"1.1"
    # The HTTP/2 or HTTP/3 stream that carried the exchange; 0 over HTTP/1.1.
    stream_id: int = 0

    @property
    def body(self) -> bytes:
        """The whole response body, its pieces joined."""
        return b"".join(self.body_parts)

    def header(self, name: bytes) -> Optional[bytes]:
        """The value of the first response field named `name` (case-insensitive), or None."""
        for field_name, value in self.headers:
            if field_name.lower() == name.lower():
                return value
        return None


@dataclass
class Upload:
    """A request body: ``parts`` go out as they are (one chunk each when chunked)."""

    parts: Sequence[bytes]
    chunked: bool = False
    trailers: Fields = field(default_factory=list)
    expect_continue: bool = False

    @classmethod
    def split(cls, data: bytes, chunk_size: int, **options: Any) -> "Upload":
        parts = [data[i : i + chunk_size] for i in range(0, len(data), chunk_size)] or [b""]
        return cls(parts, **options)


# Called with an exchange and the size of each body piece as it arrives (a progress display).
BodyProgress = Callable[["Exchange", int], None]


def authority_of(host: str, port: int) -> bytes:
    """host:port as Host or :authority carries it (IPv6 hosts in brackets)."""
    return (f"[{host}]:{port}" if ":" in host else f"{host}:{port}").encode()


_Client = TypeVar("_Client", bound="DemoClient")


class DemoClient:
    """What the demo's clients share: the server's host and port, how long a step may wait,
    the body progress callback and a count of connections opened; ``async with`` closes it."""

    def __init__(self, host: str, port: int, *, timeout: float, on_body: Optional[BodyProgress]) -> None:
        self.host = host
        self.port = port
        self.timeout = timeout
        self.on_body = on_body
        self.connections_opened = 0

    @property
    def authority(self) -> bytes:
        """host:port as Host or :authority carries it (IPv6 hosts in brackets)."""
        return authority_of(self.host, self.port)

    async def __aenter__(self: _Client) -> _Client:
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        await self.close()

    async def close(self) -> None:
        raise NotImplementedError


async def open_tcp(
    host: str, port: int, tls: Optional[ssl.SSLContext]
) -> tuple[asyncio.StreamReader, asyncio.StreamWriter]:
    """A TCP connection as asyncio streams, over TLS when ``tls`` is given (the server's name
    checked against ``host``)."""
    if tls is None:
        return await asyncio.open_connection(host, port)
    return await asyncio.open_connection(host, port, ssl=tls, server_hostname=host)


class Http1Client(DemoClient):
    """Sends requests to one host:port over as few TCP connections as the server allows."""

    def __init__(
        self,
        host: str,
        port: int,
        *,
        timeout: float = 10.0,
        tls: Optional[ssl.SSLContext] = None,
        on_body: Optional[BodyProgress] = None,
    ) -> None:
        super().__init__(host, port, timeout=timeout, on_body=on_body)
        self.tls = tls
        self._conn: Optional[H1Connection] = None
        self._reader: Optional[asyncio.StreamReader] = None
        self._writer: Optional[asyncio.StreamWriter] = None
        self._reusable = False
        self._end_of_input = False

    async def close(self) -> None:
        """Close the connection, if one is open; the next request opens a new one."""
        writer, self._writer = self._writer, None
        self._conn = None
        self._reusable = False
        if writer is not None:
            writer.close()
            try:
                await writer.wait_closed()
            except (ConnectionError, OSError):
                pass

    async def request(
        self,
        method: bytes,
        target: bytes,
        *,
        headers: Iterable[tuple[bytes, bytes]] = (),
        upload: Optional[Upload] = None,
    ) -> Exchange:
        """Send one request and read its whole response."""
        await self._ensure_connection()
        exchange = Exchange(method, target, connection_number=self.connections_opened)
        self._send_head(method, target, headers, upload)
        if upload is not None and upload.expect_continue:
            await self._flush()
            if not await self._await_continue(exchange):
                # The server answered before we sent the body; the request can
                # never be finished, so this connection cannot be reused.
                exchange.body_sent = False
                self._reusable = False
                await self._read_response(exchange, head_read=True)
                await self._finish_cycle()
                return exchange
        conn = self._connection()
        if upload is not None:
            for part in upload.parts:
                conn.send_data(part)
                await self._flush()
        conn.end_message(upload.trailers if upload is not None and upload.chunked else None)
        await self._flush()
        await self._read_response(exchange)
        await self._finish_cycle()
        return exchange

    async def pipeline(self, requests: Sequence[tuple[bytes, bytes]]) -> list[Exchange]:
        """Write several bodiless requests in one go, then read the responses in order.

        The connection frames each response by the request it answers, so HEAD
        can be pipelined like any other method.
        """
        await self._ensure_connection()
        conn = self._connection()
        exchanges = []
        for method, target in requests:
            self._send_head(method, target, (), None)
            conn.end_message()
            exchanges.append(Exchange(method, target, connection_number=self.connections_opened))
        await self._flush()
        for index, exchange in enumerate(exchanges):
            await self._read_response(exchange)
            if index + 1 < len(exchanges):
                if conn.should_close():
                    raise ConnectionError("the server closed a pipelined connection early")
                conn.start_next_cycle()
        await self._finish_cycle()
        return exchanges

    async def _ensure_connection(self) -> None:
        if self._reusable:
            return
        await self.close()
        self._reader, self._writer = await asyncio.wait_for(open_tcp(self.host, self.port, self.tls), self.timeout)
        self._conn = H1Connection(CLIENT)
        self._end_of_input = False
        self._reusable = True
        self.connections_opened += 1

    def _connection(self) -> H1Connection:
        """The open connection (between _ensure_connection and close)."""
        if self._conn is None:
            raise ConnectionError("the client's connection is closed")
        return self._conn

    async def _read(self, timeout: float) -> bytes:
        if self._reader is None:
            raise ConnectionError("the client's connection is closed")
        return await asyncio.wait_for(self._reader.read(READ_SIZE), timeout)

    def _send_head(
        self, method: bytes, target: bytes, headers: Iterable[tuple[bytes, bytes]], upload: Optional[Upload]
    ) -> None:
        fields = [(b"Host", self.authority), (b"User-Agent", b"wirl-demo"), *headers]
        if upload is not None:
            if upload.chunked:
                fields.append((b"Transfer-Encoding", b"chunked"))
            else:
                fields.append((b"Content-Length", b"%d" % sum(len(part) for part in upload.parts)))
            if upload.expect_continue:
                fields.append((b"Expect", b"100-continue"))
        self._connection().send_request(method, target, b"1.1", fields)

    async def _await_continue(self, exchange: Exchange) -> bool:
        """Wait for 100 Continue; True to send the body, False when a final response came instead."""
        conn = self._connection()
        loop = asyncio.get_running_loop()
        deadline = loop.time() + CONTINUE_WAIT_SECONDS
        while True:
            event = conn.next_event()
            if event is NEED_DATA:
                remaining = deadline - loop.time()
                if remaining <= 0:
                    return True
                try:
                    data = await self._read(remaining)
                except asyncio.TimeoutError:
                    return True
                self._end_of_input = not data
                conn.receive_data(data)
                continue
            if type(event) is not Response:
                raise ConnectionError(f"unexpected event while waiting for 100 Continue: {event!r}")
            if event.status_code < 200:
                exchange.interim_statuses.append(event.status_code)
                if event.status_code == 100:
                    return True
                continue
            self._take_head(exchange, event)
            return False

    async def _read_response(self, exchange: Exchange, head_read: bool = False) -> None:
        while True:
            event = await self._next_event()
            if type(event) is Response:
                if event.status_code < 200:
                    exchange.interim_statuses.append(event.status_code)
                else:
                    self._take_head(exchange, event)
                    head_read = True
            elif type(event) is Data:
                exchange.body_parts.append(event.data)
                if self.on_body is not None:
                    self.on_body(exchange, len(event.data))
            elif type(event) is EndOfMessage and head_read:
                exchange.trailers = list(event.trailers)
                return
            elif event is CONNECTION_CLOSED:
                raise ConnectionError("the server closed the connection before responding")
            else:
                raise ConnectionError(f"unexpected event: {event!r}")

    @staticmethod
    def _take_head(exchange: Exchange, response: Response[HeaderBlock]) -> None:
        exchange.status = response.status_code
        exchange.reason = response.reason
        exchange.headers = response.headers.to_list()

    async def _next_event(self) -> H1Event:
        conn = self._connection()
        while True:
            event = conn.next_event()
            if event is not NEED_DATA:
                return event
            if self._end_of_input:
                raise ConnectionError("input ended while the connection still needed data")
            data = await self._read(self.timeout)
            self._end_of_input = not data
            conn.receive_data(data)

    async def _finish_cycle(self) -> None:
        conn = self._connection()
        if self._reusable and not conn.should_close():
            conn.start_next_cycle()
        else:
            await self.close()

    async def _flush(self) -> None:
        data = self._connection().data_to_send()
        if data:
            if self._writer is None:
                raise ConnectionError("the client's connection is closed")
            self._writer.write(data)
            await asyncio.wait_for(self._writer.drain(), self.timeout)
