"""The demo's asyncio server: a listening socket whose connections are each run by a protocol session.

The split is deliberate. ``DemoServer`` owns sockets and tasks and knows no
HTTP; ``ByteChannel`` is one accepted connection seen as a byte stream; a
session (``Http1Session`` here, ``Http2Session`` in ``http2_session``) owns one
sans-I/O connection object and turns bytes into ``AppRequest`` records for the
routes in ``app`` and responses back into bytes. ``DemoServer.open_session`` is
the one place that picks the protocol: HTTP/2 for a connection that opens with
the client preface or that an HTTP/1.1 session has just upgraded to h2c,
HTTP/1.1 otherwise, all on the same port.
"""

from __future__ import annotations

import asyncio
from typing import Awaitable, Callable, Optional, Union

from .. import (
    CONNECTION_CLOSED,
    NEED_DATA,
    SERVER,
    Data,
    EndOfMessage,
    H1Connection,
    H1Event,
    H2Connection,
    HeaderBlock,
    LocalProtocolError,
    RemoteProtocolError,
    Request,
)
from . import app
from .app import AppRequest, AppResponse
from .channel import ByteChannel
from .http2_session import CLIENT_PREFACE, Http2Session, prepare_h2c_upgrade

Handler = Callable[[AppRequest], Awaitable[AppResponse]]
Log = Callable[[str], None]

# Largest request body a session buffers for the routes; bigger bodies get 413.
MAX_REQUEST_BODY = 16 * 1024 * 1024
# Most request body bytes one connection buffers at once (HTTP/2 reads many
# streams' bodies concurrently); a stream that would go beyond gets 413.
MAX_CONNECTION_BODY = 32 * 1024 * 1024
# How long a request head may take to arrive once its first bytes have: a
# client that trickles a head (a byte every few milliseconds) would otherwise
# hold the connection forever, each byte resetting the idle timeout.
REQUEST_HEAD_TIMEOUT = 10.0


class RequestBodyTooLarge(Exception):
    """The request body exceeds ``MAX_REQUEST_BODY``."""


class RequestHeadTimeout(Exception):
    """A request head did not arrive within ``REQUEST_HEAD_TIMEOUT`` of its first bytes."""


def body_framing(request: Request[HeaderBlock]) -> tuple[str, int]:
    """How a parsed request frames its body: ("chunked", 0), ("length", n) or ("none", 0)."""
    if request.end_stream:
        return "none", 0
    if request.headers.get(b"transfer-encoding") is not None:
        return "chunked", 0
    length = request.headers.get(b"content-length")
    if length is None:  # the parser reports a request with neither field as bodiless (end_stream)
        return "none", 0
    return "length", int(length.strip())


class Http1Session:
    """Serves HTTP/1.1 requests on one connection, strictly in order, until the connection has to close.

    Pipelined requests need nothing special: bytes of the next request stay
    buffered in the connection and are parsed after ``start_next_cycle()``.
    A request the parser rejects is answered with 400 and the connection is
    closed; a body over ``max_request_body`` gets 413, before 100 Continue
    when the size is declared; a head still incomplete ``head_timeout``
    seconds after its first bytes arrived gets 408.

    A bodiless first request that asks for h2c is answered with 101 Switching
    Protocols and the connection is handed over: ``run()`` then returns the
    prepared ``H2Connection`` and leaves the channel open, with the bytes that
    followed the request head (``trailing_data()``) pushed back for the
    HTTP/2 session. Only the first request of a connection can upgrade, so
    the switch never happens with responses already sent on it.
    """

    def __init__(
        self,
        channel: ByteChannel,
        handler: Handler = app.handle,
        *,
        idle_timeout: Optional[float] = 30.0,
        log: Optional[Log] = None,
        head_timeout: float = REQUEST_HEAD_TIMEOUT,
        max_request_body: int = MAX_REQUEST_BODY,
    ) -> None:
        self.channel = channel
        self.handler = handler
        self.idle_timeout = idle_timeout
        self.head_timeout = head_timeout
        self.max_request_body = max_request_body
        self.log = log
        self.conn = H1Connection(SERVER)
        self.requests_served = 0
        self._end_of_input = False
        self._response_open = False
        self._first_request = True

    async def run(self) -> Optional[H2Connection]:
        """Serve until the connection closes; return the HTTP/2 connection if the client upgraded to h2c."""
        linger = True
        upgraded = None
        try:
            upgraded = await self._serve()
        except RemoteProtocolError as exc:
            await self._refuse(400, f"bad request: {exc}\n")
        except RequestBodyTooLarge:
            await self._refuse(413, "request body too large\n")
        except RequestHeadTimeout:
            await self._refuse(408, "request head timed out\n")
        except (asyncio.TimeoutError, ConnectionError):
            linger = False
        finally:
            if upgraded is None:
                await self.channel.close(linger)
        return upgraded

    async def _serve(self) -> Optional[H2Connection]:
        while True:
            event = await self._next_event(head=True)
            if event is CONNECTION_CLOSED:
                return None
            if not isinstance(event, Request):
                raise AssertionError(f"expected a request head, got {event!r}")
            if self._first_request:
                self._first_request = False
                upgraded = prepare_h2c_upgrade(event, self.conn.upgrade())
                if upgraded is not None:
                    await self._switch_protocols(event)
                    return upgraded
            if not await self._exchange(event):
                return None
            self.conn.start_next_cycle()

    async def _switch_protocols(self, request: Request[HeaderBlock]) -> None:
        self.conn.send_response(101, [(b"Connection", b"Upgrade"), (b"Upgrade", b"h2c")])
        await self._flush()
        # The client may already have sent its HTTP/2 preface behind the request.
        rest, _ = self.conn.trailing_data()
        self.channel.unread(rest)
        if self.log is not None:
            self.log(
                f'{self.channel.peer} "{request.method.decode("latin-1")} '
                f'{request.target.decode("latin-1")} HTTP/{request.http_version.decode()}" 101 (upgraded to h2c)'
            )

    async def _next_event(self, head: bool = False) -> H1Event:
        """The next event, reading as needed. With ``head``, the event is a request head, which
        must be complete within ``head_timeout`` of its first bytes (RequestHeadTimeout)."""
        loop = asyncio.get_running_loop()
        deadline: Optional[float] = None
        while True:
            event = self.conn.next_event()
            if event is not NEED_DATA:
                return event
            if self._end_of_input:
                raise ConnectionResetError("input ended while the connection still needed data")
            timeout = self.idle_timeout
            if deadline is not None:
                remaining = deadline - loop.time()
                if remaining <= 0:
                    raise RequestHeadTimeout
                timeout = remaining if timeout is None else min(timeout, remaining)
            try:
                data = await self.channel.receive(timeout)
            except asyncio.TimeoutError:
                if deadline is not None and loop.time() >= deadline:
                    raise RequestHeadTimeout from None
                raise
            self._end_of_input = not data
            if head and deadline is None and data:
                deadline = loop.time() + self.head_timeout
            self.conn.receive_data(data)

    async def _exchange(self, request: Request[HeaderBlock]) -> bool:
        """Answer one request; return whether the connection stays open for another."""
        framing, declared_length = body_framing(request)
        if declared_length > self.max_request_body:
            raise RequestBodyTooLarge
        if request.expect_continue and framing != "none":
            self.conn.send_informational(100)
            await self._flush()
        app_request = AppRequest(
            method=request.method,
            target=request.target,
            path=request.path,
            query=request.query,
            headers=request.headers.to_list(),
            body_framing=framing,
        )
        if framing != "none":
            await self._read_body(app_request)
        response = await self.handler(app_request)
        await self._write_response(request.method, response)
        self.requests_served += 1
        if self.log is not None:
            self.log(
                f'{self.channel.peer} "{request.method.decode("latin-1")} '
                f'{request.target.decode("latin-1")} HTTP/{request.http_version.decode()}" {response.status}'
            )
        return not self.conn.should_close()

    async def _read_body(self, app_request: AppRequest) -> None:
        received = 0
        while True:
            event = await self._next_event()
            if type(event) is Data:
                received += len(event.data)
                if received > self.max_request_body:
                    raise RequestBodyTooLarge
                app_request.body_parts.append(event.data)
            elif type(event) is EndOfMessage:
                app_request.trailers = list(event.trailers)
                return
            else:
                raise AssertionError(f"unexpected event inside a request body: {event!r}")

    async def _write_response(self, method: bytes, response: AppResponse) -> None:
        head_only = method.upper() == b"HEAD"
        stream = response.stream
        headers = list(response.headers)
        if stream is not None:
            headers.append((b"Transfer-Encoding", b"chunked"))
        else:
            headers.append((b"Content-Length", b"%d" % len(response.body)))
        self.conn.send_response(response.status, headers)
        self._response_open = True
        if head_only:
            self.conn.end_message()
        elif stream is not None:
            await self._flush()
            async for chunk in stream:
                self.conn.send_data(chunk)
                await self._flush()
            self.conn.end_message(response.trailers)
        else:
            if response.body:
                self.conn.send_data(response.body)
            self.conn.end_message()
        self._response_open = False
        await self._flush()

    async def _refuse(self, status: int, text: str) -> None:
        """Answer with an error and Connection: close, unless a response is already half written."""
        if self._response_open:
            return
        body = text.encode()
        headers = [
            (b"Content-Type", b"text/plain"),
            (b"Content-Length", b"%d" % len(body)),
            (b"Connection", b"close"),
        ]
        try:
            self.conn.send_response(status, headers)
            self.conn.send_data(body)
            self.conn.end_message()
            await self._flush()
        except (LocalProtocolError, ConnectionError):
            return
        if self.log is not None:
            self.log(f"{self.channel.peer} refused: {status} {text.strip()}")

    async def _flush(self) -> None:
        await self.channel.send(self.conn.data_to_send())


class DemoServer:
    """Accepts TCP connections and runs one protocol session per connection.

    The limits default to this module's constants: ``head_timeout`` for a
    request head (HTTP/1.1) or any frame (HTTP/2) to arrive once its first
    bytes have, ``max_request_body`` per request, ``max_connection_body`` for
    the request bodies one HTTP/2 connection buffers at once.
    """

    def __init__(
        self,
        handler: Handler = app.handle,
        *,
        idle_timeout: Optional[float] = 30.0,
        log: Optional[Log] = None,
        head_timeout: float = REQUEST_HEAD_TIMEOUT,
        max_request_body: int = MAX_REQUEST_BODY,
        max_connection_body: int = MAX_CONNECTION_BODY,
    ) -> None:
        self.handler = handler
        self.idle_timeout = idle_timeout
        self.head_timeout = head_timeout
        self.max_request_body = max_request_body
        self.max_connection_body = max_connection_body
        self.log = log
        self.host = ""
        self.port = 0
        self.connections_accepted = 0
        self._server: Optional[asyncio.AbstractServer] = None
        self._tasks: set[asyncio.Task[None]] = set()

    async def start(self, host: str = "127.0.0.1", port: int = 0) -> int:
        """Listen on host:port (0 picks a free port) and return the bound port."""
        self._server = await asyncio.start_server(self._accept, host, port)
        self.host, self.port = self._server.sockets[0].getsockname()[:2]
        return self.port

    @property
    def url(self) -> str:
        """The base URL of the listening socket."""
        return f"http://{self.host}:{self.port}"

    async def open_session(
        self, channel: ByteChannel, upgraded: Optional[H2Connection] = None
    ) -> Union[Http1Session, Http2Session]:
        """Pick the protocol session for a new connection, or for one an HTTP/1.1 session upgraded.

        A connection whose first 24 bytes are the HTTP/2 client preface is
        served as HTTP/2 with prior knowledge; any other start is HTTP/1.1
        (and fails there if it is no HTTP/1.1 request). The bytes read to
        decide are pushed back for the chosen session.
        """
        def http2_session(conn: Optional[H2Connection] = None) -> Http2Session:
            return Http2Session(channel, self.handler, idle_timeout=self.idle_timeout, log=self.log,
                                head_timeout=self.head_timeout, max_request_body=self.max_request_body,
                                max_connection_body=self.max_connection_body, conn=conn)

        if upgraded is not None:
            return http2_session(upgraded)
        start = b""
        loop = asyncio.get_running_loop()
        deadline: Optional[float] = None  # the preface, like a request head, may not be trickled in
        while len(start) < len(CLIENT_PREFACE) and CLIENT_PREFACE.startswith(start):
            timeout = self.idle_timeout if deadline is None else max(0.0, deadline - loop.time())
            data = await channel.receive(timeout)
            if not data:
                break
            start += data
            if deadline is None:
                deadline = loop.time() + self.head_timeout
        channel.unread(start)
        if start.startswith(CLIENT_PREFACE):
            return http2_session()
        return Http1Session(channel, self.handler, idle_timeout=self.idle_timeout, log=self.log,
                            head_timeout=self.head_timeout, max_request_body=self.max_request_body)

    async def serve_forever(self) -> None:
        """Accept connections until cancelled."""
        assert self._server is not None, "start() first"
        await self._server.serve_forever()

    async def close(self, grace: float = 1.0) -> None:
        """Stop listening, give running sessions ``grace`` seconds to finish, then cancel them."""
        if self._server is not None:
            self._server.close()
            await self._server.wait_closed()
        if self._tasks:
            await asyncio.wait(list(self._tasks), timeout=grace)
        for task in list(self._tasks):
            task.cancel()
        if self._tasks:
            await asyncio.gather(*self._tasks, return_exceptions=True)

    async def _accept(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        task = asyncio.current_task()
        assert task is not None  # asyncio runs each connection callback in its own task
        self._tasks.add(task)
        self.connections_accepted += 1
        channel = ByteChannel(reader, writer)
        try:
            try:
                session = await self.open_session(channel)
            except (asyncio.TimeoutError, ConnectionError, OSError):
                await channel.close(linger=False)
                return
            upgraded = await session.run()
            if upgraded is not None:
                await (await self.open_session(channel, upgraded)).run()
        except asyncio.CancelledError:
            # Cancelled by close(); ending quietly keeps the stream machinery
            # from reporting the cancellation as an error.
            pass
        finally:
            self._tasks.discard(task)
