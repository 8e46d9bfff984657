"""The demo's asyncio server: a listening socket whose connections are each run by a protocol session.

The split is deliberate. ``DemoServer`` owns sockets and tasks and knows no
HTTP; ``ByteChannel`` is one accepted connection seen as a byte stream; a
session (``Http1Session`` here, ``Http2Session`` in ``http2_session``) owns one
sans-I/O connection object and turns bytes into ``AppRequest`` records for the
routes in ``app`` and responses back into bytes. ``DemoServer.open_session`` is
the one place that picks the protocol: over TLS, ALPN's choice of HTTP/2 or
HTTP/1.1; over cleartext, HTTP/2 for a connection that opens with the client
preface or that an HTTP/1.1 session has just upgraded to h2c, HTTP/1.1
otherwise; TLS and cleartext on the same port, told apart by the first byte.
"""

from __future__ import annotations

import asyncio
import socket
import ssl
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
from .client import authority_of
from .http2_session import CLIENT_PREFACE, Http2Session, prepare_h2c_upgrade

# The first byte of a TLS connection: a handshake record (RFC 8446 §5.1).
TLS_HANDSHAKE_RECORD = b"\x16"
LISTEN_BACKLOG = 512
READ_LIMIT = 1 << 16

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
    Protocols and the connection is handed over (over cleartext only): ``run()`` then returns the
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
        allow_h2c: bool = True,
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
        # h2c is cleartext only (RFC 9113 §3.1): over TLS, HTTP/2 is chosen by ALPN.
        self._first_request = allow_h2c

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
        if stream is not None and response.length is None:
            headers.append((b"Transfer-Encoding", b"chunked"))
        else:
            length = response.length if stream is not None and response.length is not None else len(response.body)
            headers.append((b"Content-Length", b"%d" % length))
        self.conn.send_response(response.status, headers)
        self._response_open = True
        if head_only:
            self.conn.end_message()
        elif stream is not None:
            await self._flush()
            async for chunk in stream:
                self.conn.send_data(chunk)
                await self._flush()
            self.conn.end_message(response.trailers if response.length is None else None)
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

    With a ``tls`` context, the port serves TLS and cleartext side by side: a
    connection whose first byte is 22 (a TLS handshake record, RFC 8446 §5.1)
    is served over TLS and gets HTTP/2 or HTTP/1.1 by ALPN; one that starts
    any other way is cleartext, where an HTTP request line never begins with
    that byte. ``alt_svc``, once set, is added to every response over TLS:
    the HTTP/3 advertisement, which concerns the https origin only (HTTP/3
    serves "https" URIs, RFC 9114 §3.1).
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
        tls: Optional[ssl.SSLContext] = None,
    ) -> None:
        self.handler = handler
        self.idle_timeout = idle_timeout
        self.head_timeout = head_timeout
        self.max_request_body = max_request_body
        self.max_connection_body = max_connection_body
        self.log = log
        self.tls = tls
        self.alt_svc: Optional[bytes] = None
        self.host = ""
        self.port = 0
        self.connections_accepted = 0
        self.tls_connections = 0
        self._listener: Optional[socket.socket] = None
        self._accept_task: Optional[asyncio.Task[None]] = None
        self._tasks: set[asyncio.Task[None]] = set()

    async def start(self, host: str = "127.0.0.1", port: int = 0, *, reuse_port: bool = False) -> int:
        """Listen on host:port (0 picks a free port) and return the bound port.

        With ``reuse_port``, the socket joins the other SO_REUSEPORT sockets
        bound to the same port (one per worker process); the kernel spreads
        new connections over them.
        """
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self._listener = socket.create_server((host, port), family=family, reuse_port=reuse_port,
                                              backlog=LISTEN_BACKLOG)
        self._listener.setblocking(False)
        self.host, self.port = self._listener.getsockname()[:2]
        self._accept_task = asyncio.create_task(self._accept_loop())
        return self.port

    @property
    def url(self) -> str:
        """The base URL of the listening socket (cleartext)."""
        return f"http://{self._authority}"

    @property
    def https_url(self) -> str:
        """The base URL of the listening socket over TLS."""
        return f"https://{self._authority}"

    @property
    def _authority(self) -> str:
        return authority_of(self.host, self.port).decode()

    async def open_session(
        self, channel: ByteChannel, upgraded: Optional[H2Connection] = None, alpn: Optional[str] = None
    ) -> Union[Http1Session, Http2Session]:
        """Pick the protocol session for a new connection, or for one an HTTP/1.1 session upgraded.

        Over TLS (``alpn`` is then the negotiated protocol, "" for none) the
        choice is ALPN's: HTTP/2 for "h2", HTTP/1.1 otherwise, without h2c.
        Over cleartext, a connection whose first 24 bytes are the HTTP/2
        client preface is served as HTTP/2 with prior knowledge; any other
        start is HTTP/1.1 (and fails there if it is no HTTP/1.1 request). The
        bytes read to decide are pushed back for the chosen session.
        """
        def http2_session(handler: Handler, conn: Optional[H2Connection] = None) -> Http2Session:
            return Http2Session(channel, handler, idle_timeout=self.idle_timeout, log=self.log,
                                head_timeout=self.head_timeout, max_request_body=self.max_request_body,
                                max_connection_body=self.max_connection_body, conn=conn)

        def http1_session(handler: Handler, allow_h2c: bool) -> Http1Session:
            return Http1Session(channel, handler, idle_timeout=self.idle_timeout, log=self.log,
                                head_timeout=self.head_timeout, max_request_body=self.max_request_body,
                                allow_h2c=allow_h2c)

        if upgraded is not None:
            return http2_session(self.handler, upgraded)
        if alpn is not None:
            if alpn == "h2":
                return http2_session(self._handle_over_tls)
            return http1_session(self._handle_over_tls, allow_h2c=False)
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
            return http2_session(self.handler)
        return http1_session(self.handler, allow_h2c=True)

    async def serve_forever(self) -> None:
        """Accept connections until cancelled."""
        assert self._accept_task is not None, "start() first"
        await asyncio.shield(self._accept_task)

    async def close(self, grace: float = 1.0) -> None:
        """Stop listening, give running sessions ``grace`` seconds to finish, then cancel them."""
        if self._accept_task is not None:
            self._accept_task.cancel()
            await asyncio.gather(self._accept_task, return_exceptions=True)
            self._accept_task = None
        if self._listener is not None:
            self._listener.close()
            self._listener = None
        if self._tasks:
            await asyncio.wait(list(self._tasks), timeout=grace)
        for task in list(self._tasks):
            task.cancel()
        if self._tasks:
            await asyncio.gather(*self._tasks, return_exceptions=True)

    async def _handle_over_tls(self, request: AppRequest) -> AppResponse:
        response = await self.handler(request)
        if self.alt_svc is not None:
            response.headers = [*response.headers, (b"Alt-Svc", self.alt_svc)]
        return response

    async def _accept_loop(self) -> None:
        loop = asyncio.get_running_loop()
        listener = self._listener
        assert listener is not None, "start() first"
        while True:
            try:
                connection, _ = await loop.sock_accept(listener)
            except OSError as exc:
                # Out of descriptors, say: wait a moment rather than spin.
                if self.log is not None:
                    self.log(f"accept failed: {exc}")
                await asyncio.sleep(0.1)
                continue
            connection.setblocking(False)
            task = asyncio.create_task(self._serve_connection(connection))
            self._tasks.add(task)
            task.add_done_callback(self._tasks.discard)

    async def _open_streams(self, connection: socket.socket) -> tuple[ByteChannel, Optional[str]]:
        """Wrap an accepted socket in asyncio streams, over TLS if it starts with a handshake record;
        returns the channel and the ALPN protocol over TLS ("" for none), None over cleartext."""
        loop = asyncio.get_running_loop()
        use_tls = False
        if self.tls is not None:
            first = await _peek(connection, self.idle_timeout)
            use_tls = first[:1] == TLS_HANDSHAKE_RECORD
        reader = asyncio.StreamReader(limit=READ_LIMIT)
        protocol = asyncio.StreamReaderProtocol(reader)
        transport, _ = await loop.connect_accepted_socket(
            lambda: protocol, connection, ssl=self.tls if use_tls else None,
            ssl_handshake_timeout=self.head_timeout if use_tls else None,
        )
        writer = asyncio.StreamWriter(transport, protocol, reader, loop)
        channel = ByteChannel(reader, writer)
        if not use_tls:
            return channel, None
        self.tls_connections += 1
        return channel, writer.get_extra_info("ssl_object").selected_alpn_protocol() or ""

    async def _serve_connection(self, connection: socket.socket) -> None:
        self.connections_accepted += 1
        try:
            try:
                channel, alpn = await self._open_streams(connection)
            except (asyncio.TimeoutError, ConnectionError, OSError, ssl.SSLError) as exc:
                if self.log is not None and isinstance(exc, ssl.SSLError):
                    self.log(f"TLS handshake failed: {exc}")
                connection.close()
                return
            try:
                session = await self.open_session(channel, alpn=alpn)
            except (asyncio.TimeoutError, ConnectionError, OSError):
                await channel.close(linger=False)
                return
            upgraded = await session.run()
            if upgraded is not None:
                await (await self.open_session(channel, upgraded)).run()
        except asyncio.CancelledError:
            # Cancelled by close(); ending quietly keeps the stream machinery
            # from reporting the cancellation as an error.
            connection.close()


async def _peek(connection: socket.socket, timeout: Optional[float]) -> bytes:
    """The first byte the peer sent, left in the socket for whoever reads next; b"" at end of input."""
    loop = asyncio.get_running_loop()
    while True:
        try:
            return connection.recv(1, socket.MSG_PEEK)
        except (BlockingIOError, InterruptedError):
            pass
        readable: asyncio.Future[None] = loop.create_future()

        def wake() -> None:
            if not readable.done():
                readable.set_result(None)

        loop.add_reader(connection.fileno(), wake)
        try:
            await asyncio.wait_for(readable, timeout)
        finally:
            loop.remove_reader(connection.fileno())
