"""The demo's HTTP/3 side: UDP sockets in asyncio, a ``QuicEndpoint`` behind them, a session per connection.

``UdpDriver`` joins one endpoint to the event loop and knows no HTTP: each
received datagram goes into the endpoint with the loop's time in
microseconds; the application's pull of events runs once per batch of
datagrams (a ``call_soon`` after the first of a batch), after which
everything the endpoint has to send leaves; the endpoint's earliest
deadline is kept armed with ``loop.call_at``. Output is drained after every
batch of input, after every timer and whenever the application has written
(``flush``). A client's driver can move to a new socket mid-connection
(``rebind``): the old socket stays open for a moment for what is still in
flight to it, and the connection then carries on from the new port.

``Http3Server`` runs the routes of ``app`` over every connection the
endpoint accepts; ``Http3Client`` sends requests over one connection and can
hand out what a later client needs to resume it with 0-RTT.
"""

from __future__ import annotations

import asyncio
import socket
from typing import TYPE_CHECKING, Any, Awaitable, Callable, Iterable, Optional

from .. import (
    CONNECTION_CLOSED,
    NEED_DATA,
    Data,
    EndOfMessage,
    H3Connection,
    LocalProtocolError,
    ProtocolError,
    QuicEndpoint,
    Request,
    Response,
    RstStream,
    SavedSession,
    Stream,
    TrustStore,
)
from .app import AppRequest, AppResponse
from .client import BodyProgress, DemoClient, Exchange

if TYPE_CHECKING:  # the configuration dictionaries exist for type checkers only
    from .._wirl import _TlsCredentials, _TransportParameters

Handler = Callable[[AppRequest], Awaitable[AppResponse]]
Log = Callable[[str], None]

# Socket buffers asked for: a fast sender on loopback outruns a Python
# reader by far more than the usual default of about 200 KB.
SOCKET_BUFFER = 4 * 1024 * 1024
# Datagrams read from a socket in one go, and the largest one read.
READ_BATCH = 64
MAX_DATAGRAM = 65536
# How long a socket a client moved away from keeps receiving.
OLD_SOCKET_LINGER = 1.0
# Body bytes a response or an upload keeps queued on its stream ahead of
# what has left; the producer waits above it.
STREAM_HIGH_WATER = 512 * 1024
PIECE = 64 * 1024
# HTTP/3 error codes (RFC 9114 §8.1).
H3_NO_ERROR = 0x100
H3_INTERNAL_ERROR = 0x102
H3_REQUEST_CANCELLED = 0x10C

# Stream windows stay at 1 MB: a stream buffers at most 1,024 out-of-order
# pieces, and a larger window lets a lossy path deliver more pieces than
# that ahead of a gap (the connection then closes).
SERVER_TRANSPORT: _TransportParameters = {
    "max_idle_timeout": 30_000,
    "initial_max_data": 16 * 1024 * 1024,
    "initial_max_stream_data_bidi_remote": 1024 * 1024,
    "initial_max_stream_data_uni": 1024 * 1024,
    "initial_max_streams_bidi": 128,
}
CLIENT_TRANSPORT: _TransportParameters = {
    "max_idle_timeout": 30_000,
    "initial_max_data": 32 * 1024 * 1024,
    "initial_max_stream_data_bidi_local": 1024 * 1024,
    "initial_max_stream_data_uni": 1024 * 1024,
}


def _enlarge_buffers(sock: socket.socket) -> None:
    for option in (socket.SO_RCVBUF, socket.SO_SNDBUF):
        try:
            sock.setsockopt(socket.SOL_SOCKET, option, SOCKET_BUFFER)
        except OSError:
            pass


def _mark_retrieved(future: asyncio.Future[Exchange]) -> None:
    # A request that stopped waiting (a timeout) leaves its outcome unread:
    # mark it seen so that asyncio does not report it.
    if not future.cancelled():
        future.exception()


class _Socket(asyncio.DatagramProtocol):
    """One UDP socket of a driver.

    The loop hands over one datagram per readiness; the rest of what is
    queued on the socket (up to READ_BATCH) is read at once, so that the
    application runs and the connections answer once per batch: one
    acknowledgement for many packets rather than one each.
    """

    def __init__(self, driver: "UdpDriver", sock: socket.socket) -> None:
        self.driver = driver
        self.sock = sock

    def datagram_received(self, data: bytes, address: Any) -> None:
        receive = self.driver.receive
        receive(data, address)
        for _ in range(READ_BATCH - 1):
            try:
                data, address = self.sock.recvfrom(MAX_DATAGRAM)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                return  # an ICMP error queued on the socket: the next read goes on
            receive(data, address)

    def error_received(self, exc: Exception) -> None:
        # ICMP unreachable and the like: QUIC's own timers deal with loss.
        pass


class UdpDriver:
    """One ``QuicEndpoint`` on asyncio UDP sockets: input, output, and the endpoint's timer.

    ``on_input`` is called once after each batch of received datagrams and
    after each timer, before the output is drained: the application pulls
    the events of its connections there, and returns the connections it
    acted on (so their output is drained too).
    """

    def __init__(self, endpoint: QuicEndpoint, on_input: Callable[[], Iterable[H3Connection]]) -> None:
        self.endpoint = endpoint
        self.on_input = on_input
        self.loop = asyncio.get_running_loop()
        # The endpoint's clock is the loop's, in microseconds, counted from
        # when the driver was made. (A client connection made at a clock
        # reading beyond its idle timeout is closed by its first timer, its
        # idle period being counted from 0; an origin near now avoids that.)
        self.origin = self.loop.time()
        self.sockets: list[asyncio.DatagramTransport] = []
        self.datagrams_received = 0
        self.datagrams_sent = 0
        self.last_received = 0.0  # loop time of the latest datagram
        self._timer: Optional[asyncio.TimerHandle] = None
        self._timer_deadline: Optional[int] = None
        self._batch_pending = False
        self._closed = False
        self.batches = 0
        self.timers_fired = 0

    @property
    def local_address(self) -> tuple[Any, ...]:
        """The (host, port, ...) the driver sends from."""
        return tuple(self.sockets[-1].get_extra_info("sockname"))

    async def open(self, host: str, port: int, *, reuse_port: bool = False) -> None:
        """Open a socket bound to host:port and send from it from now on."""
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        sock = socket.socket(family, socket.SOCK_DGRAM)
        try:
            if reuse_port:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
            _enlarge_buffers(sock)
            sock.bind((host, port))
            sock.setblocking(False)
        except OSError:
            sock.close()
            raise
        transport, _ = await self.loop.create_datagram_endpoint(lambda: _Socket(self, sock), sock=sock)
        self.sockets.append(transport)

    async def rebind(self) -> None:
        """Move to a new socket (a new local port) on the same host; the old one closes a moment later."""
        host = self.local_address[0]
        old = self.sockets[-1]
        await self.open(host, 0)
        self.loop.call_later(OLD_SOCKET_LINGER, self._close_socket, old)

    def _close_socket(self, transport: asyncio.DatagramTransport) -> None:
        if transport in self.sockets and len(self.sockets) > 1:
            self.sockets.remove(transport)
            transport.close()

    def close(self) -> None:
        self._closed = True
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None
        for transport in self.sockets:
            transport.close()
        self.sockets.clear()

    def now(self) -> int:
        return int((self.loop.time() - self.origin) * 1_000_000)

    @property
    def origin_microseconds(self) -> int:
        """Where this driver's clock starts, in microseconds on the loop's clock."""
        return int(self.origin * 1_000_000)

    def receive(self, data: bytes, address: Any) -> None:
        self.datagrams_received += 1
        now = self.now()
        self.last_received = self.loop.time()
        self.endpoint.receive_datagram(data, address[:2], now)
        if not self._batch_pending:
            self._batch_pending = True
            self.loop.call_soon(self._end_of_batch)

    def _end_of_batch(self) -> None:
        self._batch_pending = False
        self.batches += 1
        if not self._closed:
            self.flush(*self.on_input())

    def flush(self, *connections: H3Connection) -> None:
        """Send everything the endpoint has ready (naming connections written to from outside its
        input and timers), then re-arm the timer."""
        if self._closed:
            return
        transport = self.sockets[-1]
        for data, address in self.endpoint.datagrams_to_send(*connections):
            transport.sendto(data, address)
            self.datagrams_sent += 1
        self._arm_timer()

    def _arm_timer(self) -> None:
        deadline = self.endpoint.next_timeout()
        if deadline == self._timer_deadline:
            return
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None
        self._timer_deadline = deadline
        if deadline is not None:
            self._timer = self.loop.call_at(self.origin + deadline / 1_000_000, self._fire, deadline)

    def _fire(self, deadline: int) -> None:
        self._timer = None
        self._timer_deadline = None
        self.timers_fired += 1
        # The loop may run a timer a hair before its time (its clock
        # resolution); the deadline has been reached as far as it can tell.
        self.endpoint.handle_timeout(max(self.now(), deadline))
        self.flush(*self.on_input())


# -- server -----------------------------------------------------------------------


class _Incoming:
    __slots__ = ("request", "received", "task")

    def __init__(self, request: AppRequest) -> None:
        self.request = request
        self.received = 0
        self.task: Optional[asyncio.Task[None]] = None


class Http3Session:
    """Serves the requests of one server connection, one task per request."""

    def __init__(self, server: Http3Server, connection: H3Connection, peer: Any) -> None:
        self.server = server
        self.connection = connection
        self.peer = f"{peer[0]}:{peer[1]}" if isinstance(peer, tuple) else str(peer)
        self.closed = False
        self.requests_served = 0
        # Requests whose head arrived in the same batch of datagrams that
        # created the connection: with the client's first flight, so in
        # 0-RTT packets.
        self.early_requests = 0
        self._first_batch = True
        self._streams: dict[int, _Incoming] = {}
        self._progress = asyncio.Event()

    def pump(self) -> bool:
        """Handle every event the connection has; True if there was any."""
        connection = self.connection
        seen = False
        while True:
            event = connection.next_event()
            if event is NEED_DATA:
                break
            if event is CONNECTION_CLOSED:
                self._close()
                break
            seen = True
            if isinstance(event, Request):
                self._on_request(event)
            elif isinstance(event, Data):
                self._on_data(event)
            elif isinstance(event, EndOfMessage):
                incoming = self._streams.get(event.stream_id)
                if incoming is not None and incoming.task is None:
                    incoming.request.trailers = list(event.trailers)
                    incoming.task = asyncio.create_task(self._respond(event.stream_id, incoming))
            elif isinstance(event, RstStream):
                incoming = self._streams.pop(event.stream_id, None)
                if incoming is not None and incoming.task is not None:
                    incoming.task.cancel()
        self._first_batch = False
        # Acknowledgements and credit may have made room: producers look again.
        self._progress.set()
        self._progress = asyncio.Event()
        return seen

    def _on_request(self, event: Request[list[tuple[bytes, bytes]]]) -> None:
        if self._first_batch:
            self.early_requests += 1
        request = AppRequest(method=event.method, target=event.target, path=event.path, query=event.query,
                             headers=list(event.headers), body_framing="none" if event.end_stream else "frames")
        incoming = self._streams[event.stream_id] = _Incoming(request)
        if event.end_stream:
            incoming.task = asyncio.create_task(self._respond(event.stream_id, incoming))

    def _on_data(self, event: Data) -> None:
        incoming = self._streams.get(event.stream_id)
        self.connection.consume_data(event.stream_id, len(event.data))
        if incoming is None or incoming.task is not None:
            return
        incoming.received += len(event.data)
        if incoming.received > self.server.max_request_body:
            response = AppResponse(413, [(b"content-type", b"text/plain")], b"request body too large\n")
            incoming.request.body_parts.clear()
            incoming.task = asyncio.create_task(self._respond(event.stream_id, incoming, response))
        else:
            incoming.request.body_parts.append(event.data)

    async def _respond(self, stream_id: int, incoming: _Incoming, response: Optional[AppResponse] = None) -> None:
        request = incoming.request
        try:
            if response is None:
                response = await self.server.handler(request)
            await self._write_response(stream_id, request.method, response)
            self.requests_served += 1
            self.server.requests_served += 1
            if self.server.log is not None:
                self.server.log(f'{self.peer} "{request.method.decode("latin-1")} '
                                f'{request.target.decode("latin-1")} HTTP/3" {response.status} (stream {stream_id})')
        except (LocalProtocolError, ConnectionError) as exc:
            # The stream was reset under our feet, or the connection closed.
            if self.server.log is not None and not self.closed:
                self.server.log(f"{self.peer} stream {stream_id} abandoned: {exc}")
        finally:
            if self._streams.get(stream_id) is incoming:
                del self._streams[stream_id]

    async def _write_response(self, stream_id: int, method: bytes, response: AppResponse) -> None:
        stream = self.connection.stream(stream_id)
        headers = [(name.lower(), value) for name, value in response.headers]
        streamed = response.stream is not None
        if not streamed:
            headers.append((b"content-length", b"%d" % len(response.body)))
        elif response.length is not None:
            headers.append((b"content-length", b"%d" % response.length))
        head_only = method.upper() == b"HEAD" or (not streamed and not response.body)
        stream.send_response(response.status, headers, end_stream=head_only)
        self.flush()
        if head_only:
            return
        if response.stream is not None:
            async for chunk in response.stream:
                await self.send_body(stream, chunk)
        else:
            await self.send_body(stream, response.body)
        stream.end_message([(name.lower(), value) for name, value in response.trailers] or None)
        self.flush()

    async def send_body(self, stream: Stream, data: bytes) -> None:
        await send_body(stream, data, self.flush, self._wait_for_progress, lambda: self.closed)

    async def _wait_for_progress(self) -> None:
        await self._progress.wait()

    def flush(self) -> None:
        self.server.driver.flush(self.connection)

    def _close(self) -> None:
        self.closed = True
        for incoming in self._streams.values():
            if incoming.task is not None:
                incoming.task.cancel()
        self._streams.clear()
        self._progress.set()


async def send_body(
    stream: Stream,
    data: bytes,
    flush: Callable[[], None],
    wait_for_progress: Callable[[], Awaitable[None]],
    closed: Callable[[], bool],
) -> None:
    """Hand ``data`` to a stream in pieces, waiting whenever more than STREAM_HIGH_WATER bytes are
    queued on it; raises ConnectionError once the stream or connection is gone."""
    view = memoryview(data)
    for offset in range(0, len(view), PIECE):
        while True:
            if closed():
                raise ConnectionError("the connection closed")
            pending = stream.pending_bytes
            if pending is None:
                raise ConnectionError("the stream was reset")
            if pending <= STREAM_HIGH_WATER:
                break
            await wait_for_progress()
        stream.send_data(bytes(view[offset:offset + PIECE]))
        flush()


class Http3Server:
    """Serves HTTP/3 on a UDP socket: a ``QuicEndpoint`` that accepts connections and a session each."""

    def __init__(
        self,
        credentials: _TlsCredentials,
        handler: Handler,
        *,
        log: Optional[Log] = None,
        max_request_body: int = 16 * 1024 * 1024,
        session_tickets: bool = True,
        key_log: Optional[Callable[[str], object]] = None,
        **endpoint_options: Any,
    ) -> None:
        if key_log is not None:
            endpoint_options["key_log"] = key_log
        self.handler = handler
        self.log = log
        self.max_request_body = max_request_body
        self.endpoint = QuicEndpoint(credentials=credentials, transport_params=SERVER_TRANSPORT.copy(),
                                     session_tickets=session_tickets, **endpoint_options)
        # Made in a running event loop; its socket opens in start().
        self.driver = UdpDriver(self.endpoint, self._on_input)
        self.sessions: dict[int, Http3Session] = {}
        self.connections_accepted = 0
        self.requests_served = 0
        self.early_requests = 0

    async def start(self, host: str, port: int, *, reuse_port: bool = False) -> int:
        """Open the UDP socket on host:port (0 picks a free port); returns the bound port."""
        await self.driver.open(host, port, reuse_port=reuse_port)
        return int(self.driver.local_address[1])

    def _on_input(self) -> list[H3Connection]:
        for connection in self.endpoint.accept():
            self.connections_accepted += 1
            self.sessions[id(connection)] = Http3Session(self, connection, self.endpoint.address_of(connection))
        acted: list[H3Connection] = []
        for key, session in list(self.sessions.items()):
            if session.pump():
                acted.append(session.connection)
            self.early_requests += session.early_requests
            session.early_requests = 0
            if session.closed:
                del self.sessions[key]
        return acted

    def address_of(self, session: Http3Session) -> Any:
        """Where the session's connection sends now (it moves when the client migrates)."""
        return self.endpoint.address_of(session.connection)

    async def close(self) -> None:
        """Close every connection (H3_NO_ERROR) and the socket."""
        for session in list(self.sessions.values()):
            try:
                session.connection.close(error_code=H3_NO_ERROR)
            except ProtocolError:
                pass
        self.driver.flush(*(session.connection for session in self.sessions.values()))
        self.driver.close()
        for session in self.sessions.values():
            session._close()


# -- client -----------------------------------------------------------------------


class Http3Client(DemoClient):
    """Sends requests over one HTTP/3 connection, from a socket of its own."""

    def __init__(
        self,
        host: str,
        port: int,
        *,
        trust: Optional[TrustStore] = None,
        server_certificate: Optional[bytes] = None,
        pinned_public_key: Optional[bytes] = None,
        insecure: bool = False,
        server_name: Optional[str] = None,
        timeout: float = 10.0,
        on_body: Optional[BodyProgress] = None,
        session: Optional[SavedSession] = None,
        key_log: Optional[Callable[[str], object]] = None,
    ) -> None:
        super().__init__(host, port, timeout=timeout, on_body=on_body)
        # How the server is verified: a pinned leaf or key, the given
        # authorities, or (nothing given) the system's.
        self.verification: dict[str, Any] = {}
        if insecure:
            self.verification["insecure_skip_verification"] = True
        if trust is not None:
            self.verification["trust"] = trust
        if server_certificate is not None:
            self.verification["server_certificate"] = server_certificate
        if pinned_public_key is not None:
            self.verification["pinned_public_key"] = pinned_public_key
        if key_log is not None:
            self.verification["key_log"] = key_log
        self.server_name = server_name or host
        # A session to resume (from saved_session() of an earlier client), 0-RTT allowed.
        self.session = session
        self.connection: Optional[H3Connection] = None
        self.endpoint = QuicEndpoint()
        # Made in a running event loop; its socket opens with the connection.
        self.driver = UdpDriver(self.endpoint, self._on_input)
        self.server_address: Any = None
        self._closed = False
        self._pending: dict[int, tuple[Exchange, asyncio.Future[Exchange]]] = {}
        self._progress = asyncio.Event()
        self._failure: Optional[BaseException] = None
        self._connect_lock = asyncio.Lock()

    def _live(self) -> H3Connection:
        if self.connection is None:
            raise ConnectionError("not connected")
        return self.connection

    async def connect(self) -> None:
        """Open the connection unless it is open; with a session to resume, requests may go out at once (0-RTT)."""
        async with self._connect_lock:
            if self.connection is not None:
                return
            loop = asyncio.get_running_loop()
            infos = await loop.getaddrinfo(self.host, self.port, type=socket.SOCK_DGRAM)
            family, _, _, _, address = infos[0]
            # The endpoint tells peers apart by address as the socket reports it.
            self.server_address = address[:2]
            await self.driver.open("::" if family == socket.AF_INET6 else "0.0.0.0", 0)
            # An address literal is checked against the certificate's IP
            # addresses and not sent as the TLS server name (RFC 6066 §3).
            server_name = self.server_name.encode()
            session = None
            if self.session is not None:
                # Saved sessions are dated on the loop's clock; this endpoint's counts from its driver's start.
                session = SavedSession(self.session.ticket, self.session.received_at - self.driver.origin_microseconds,
                                       self.session.transport_params)
            connection = self.connection = self.endpoint.connect(
                self.server_address, self.driver.now(), session=session, server_name=server_name,
                transport_params=CLIENT_TRANSPORT.copy(), **self.verification)
            self.connections_opened += 1
            if session is not None:
                # Leave the first flight to the next drain, so that a request written right after
                # this returns goes out in 0-RTT with it.
                self.driver.loop.call_soon(self.driver.flush, connection)
                return
            self.driver.flush(connection)
            await self._wait(lambda: connection.peer_transport_params() is not None, "the handshake")

    async def _wait(self, condition: Callable[[], bool], what: str) -> None:
        loop = asyncio.get_running_loop()
        deadline = loop.time() + self.timeout
        while not condition():
            self._check()
            remaining = deadline - loop.time()
            if remaining <= 0:
                raise asyncio.TimeoutError(f"{what} did not complete in {self.timeout} s")
            try:
                await asyncio.wait_for(self._progress.wait(), remaining)
            except asyncio.TimeoutError:
                pass

    def _check(self) -> None:
        if self._failure is not None:
            raise ConnectionError(f"the connection failed: {self._failure}")

    async def move_to_new_port(self) -> tuple[int, int]:
        """Carry on from a new UDP socket (a new local port): the server sees the connection arrive
        from a new address, validates it and follows. Returns (old port, new port)."""
        connection = self._live()
        old = int(self.driver.local_address[1])
        await self.driver.rebind()
        try:
            # A fresh connection ID for the new path, so the two paths cannot
            # be linked by an observer (RFC 9000 §9.5); without a spare one
            # the connection keeps its ID.
            connection.use_peer_connection_id(1)
        except (ProtocolError, ValueError):
            pass
        # Probe at once rather than at the next request: a PING from the new port.
        self.driver.flush(connection)
        return old, int(self.driver.local_address[1])

    async def request(
        self,
        method: bytes,
        target: bytes,
        *,
        headers: Iterable[tuple[bytes, bytes]] = (),
        body: Optional[bytes] = None,
    ) -> Exchange:
        """Send one request as a new stream and wait for its whole response."""
        await self.connect()
        connection = self._live()
        fields = [(b"host", self.authority), (b"user-agent", b"wirl-demo")]
        fields += [(name.lower(), value) for name, value in headers]
        loop = asyncio.get_running_loop()
        deadline = loop.time() + self.timeout
        while True:
            self._check()
            try:
                stream = connection.send_request(method, target, b"3", fields)
                break
            except LocalProtocolError:
                # Beyond the server's stream limit: wait for streams to end
                # (it raises the limit as they do).
                if loop.time() >= deadline:
                    raise
                await self._wait_for_progress()
        exchange = Exchange(method, target, connection_number=self.connections_opened, http_version=b"3",
                            stream_id=stream.stream_id)
        started = loop.time()
        done: asyncio.Future[Exchange] = loop.create_future()
        done.add_done_callback(_mark_retrieved)
        self._pending[stream.stream_id] = (exchange, done)
        try:
            if body:
                await send_body(stream, body, lambda: self.driver.flush(connection), self._wait_for_progress,
                                lambda: self._failure is not None)
            stream.end_message()
            self.driver.flush(connection)
            # The timeout is for silence, not for the whole response: a long
            # download goes on as long as datagrams keep arriving.
            while not done.done():
                silent_for = loop.time() - max(self.driver.last_received, started)
                if silent_for >= self.timeout:
                    raise asyncio.TimeoutError(f"no response from the server for {self.timeout} s")
                await asyncio.wait([done], timeout=self.timeout - silent_for)
            exchange = done.result()
        except asyncio.TimeoutError:
            self._pending.pop(stream.stream_id, None)
            try:
                stream.reset(H3_REQUEST_CANCELLED)
                self.driver.flush(connection)
            except ProtocolError:
                pass
            raise
        return exchange

    async def _wait_for_progress(self) -> None:
        await asyncio.wait_for(self._progress.wait(), self.timeout)

    def _on_input(self) -> list[H3Connection]:
        connection = self.connection
        if connection is None:
            return []
        while True:
            event = connection.next_event()
            if event is NEED_DATA:
                break
            if event is CONNECTION_CLOSED:
                info = connection.close_info()
                failure = self.endpoint.failure(connection)
                if failure is not None:
                    reason = str(failure)
                elif info is not None:
                    reason = f"closed by the peer or idle (error code {info.error_code:#x})"
                else:
                    reason = "closed"
                self._fail_all(ConnectionError(reason))
                break
            entry = self._pending.get(getattr(event, "stream_id", -1))
            if isinstance(event, Data):
                connection.consume_data(event.stream_id, len(event.data))
                if entry is not None:
                    entry[0].body_parts.append(event.data)
                    if self.on_body is not None:
                        self.on_body(entry[0], len(event.data))
            elif isinstance(event, Response) and entry is not None:
                exchange = entry[0]
                if event.status_code < 200:
                    exchange.interim_statuses.append(event.status_code)
                else:
                    exchange.status = event.status_code
                    exchange.headers = list(event.headers)
            elif isinstance(event, EndOfMessage) and entry is not None:
                del self._pending[event.stream_id]
                entry[0].trailers = list(event.trailers)
                entry[1].set_result(entry[0])
            elif isinstance(event, RstStream) and entry is not None:
                del self._pending[event.stream_id]
                entry[1].set_exception(ConnectionError(
                    f"stream {event.stream_id} was reset (error code {event.error_code:#x})"))
        self._progress.set()
        self._progress = asyncio.Event()
        return [connection]

    def saved_session(self) -> Optional[SavedSession]:
        """What a later client needs to resume this connection (with 0-RTT), once the server's ticket
        has come; dated on the loop's clock."""
        session = self.endpoint.saved_session(self.connection) if self.connection is not None else None
        if session is None:
            return None
        return SavedSession(session.ticket, session.received_at + self.driver.origin_microseconds,
                            session.transport_params)

    async def wait_for_session(self) -> SavedSession:
        """The saved session, once the server's ticket has arrived."""
        await self._wait(lambda: self.saved_session() is not None, "a session ticket")
        session = self.saved_session()
        assert session is not None
        return session

    def _fail_all(self, exc: BaseException) -> None:
        if self._failure is None:
            self._failure = exc
        pending, self._pending = self._pending, {}
        for _, done in pending.values():
            if not done.done():
                done.set_exception(ConnectionError(f"the connection failed: {exc}"))

    async def close(self) -> None:
        """Close the connection (H3_NO_ERROR) and the socket."""
        if self._closed:
            return
        self._closed = True
        connection = self.connection
        if connection is not None and not connection.is_closed():
            try:
                connection.close(error_code=H3_NO_ERROR)
            except ProtocolError:
                pass
            self.driver.flush(connection)
        self.driver.close()
        self._fail_all(ConnectionError("the client closed the connection"))
