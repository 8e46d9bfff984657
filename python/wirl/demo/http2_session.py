"""The demo's HTTP/2 server session: one ``H2Connection``, many concurrent streams, one task per request.

One reader loop owns the connection's receive side: it feeds bytes in, pulls
every event out (the engine writes SETTINGS and PING acknowledgements and
WINDOW_UPDATEs only as their events are pulled, and releases parked body bytes
when window events are delivered) and drains the output after each read. Each
complete request is answered by its own task through a ``Stream`` handle, so a
slow streamed response never holds up the other streams; a task drains the
output after every send.

Request bodies are buffered until their stream ends: at most
``max_request_body`` bytes per stream and ``max_connection_body`` over all
streams of the connection; a stream that would exceed either is answered 413
and reset. A connection on which bytes keep arriving without completing any
frame for ``head_timeout`` seconds (a header block trickled in) is closed.

Body bytes handed to a stream are never refused: the engine parks what the
flow-control windows do not allow yet. A streamed response waits whenever more
than ``STREAM_HIGH_WATER`` bytes are parked on its stream, so a peer that stops
granting window holds the producer back instead of growing the parked buffer.

Responses are answered as over HTTP/1.1, trailers included.
"""

from __future__ import annotations

import asyncio
from typing import Awaitable, Callable, Optional

from .. import (
    NEED_DATA,
    SERVER,
    Data,
    EndOfMessage,
    GoAway,
    H2Connection,
    H2Event,
    HeaderBlock,
    LocalProtocolError,
    RemoteProtocolError,
    Request,
    RstStream,
    Settings,
    Stream,
    WindowUpdate,
)
from .app import AppRequest, AppResponse
from .channel import ByteChannel

Handler = Callable[[AppRequest], Awaitable[AppResponse]]
Log = Callable[[str], None]

CLIENT_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

# RFC 9113 §7 error codes used here.
NO_ERROR = 0x0
PROTOCOL_ERROR = 0x1
INTERNAL_ERROR = 0x2
FLOW_CONTROL_ERROR = 0x3
STREAM_CLOSED = 0x5
REFUSED_STREAM = 0x7

# Parked bytes above which a streamed response waits for the peer's window.
STREAM_HIGH_WATER = 256 * 1024

# HTTP/1.1 fields that describe the connection rather than the request
# (RFC 9113 §8.2.2); they are dropped when an upgrade request becomes stream 1.
_CONNECTION_SPECIFIC = {
    b"connection",
    b"keep-alive",
    b"proxy-connection",
    b"transfer-encoding",
    b"upgrade",
    b"http2-settings",
}


def _tokens(values: list[bytes]) -> set[bytes]:
    return {token.strip().lower() for value in values for token in value.split(b",") if token.strip()}


def prepare_h2c_upgrade(request: Request[HeaderBlock], upgrade: Optional[bytes]) -> Optional[H2Connection]:
    """A server ``H2Connection`` seeded with ``request`` as stream 1, if the request asks for h2c.

    ``upgrade`` is the HTTP/1.1 connection's ``upgrade()`` value (set only when
    the Connection field lists "upgrade"). The request must also list
    "http2-settings" in Connection, carry exactly one HTTP2-Settings field and
    have no body (RFC 7540 §3.2); one whose settings or fields the engine
    refuses is simply not upgraded (RFC 9110 §7.8 lets a server ignore Upgrade).
    Nothing has been written when this returns, so the caller can still answer
    over HTTP/1.1.
    """
    if upgrade is None or b"h2c" not in _tokens([upgrade]) or not request.end_stream:
        return None
    if request.http_version != b"1.1":  # Upgrade is an HTTP/1.1 mechanism (RFC 9110 §7.8)
        return None
    headers = request.headers
    connection_tokens = _tokens(headers.getall(b"connection"))
    settings = headers.getall(b"http2-settings")
    if b"http2-settings" not in connection_tokens or len(settings) != 1:
        return None
    dropped = _CONNECTION_SPECIFIC | connection_tokens
    fields = []
    for name, value in headers.to_list():
        name = name.lower()
        if name in dropped or (name == b"te" and value.strip().lower() != b"trailers"):
            continue
        fields.append((name, b"trailers" if name == b"te" else value))
    conn = H2Connection(SERVER)
    try:
        conn.initiate_upgrade_connection(request.method, request.target, fields, settings[0].strip())
    except (ValueError, LocalProtocolError):
        return None
    return conn


class _IncomingStream:
    """A request whose head has arrived; ``task`` is set once it is being answered.

    ``held`` counts the body bytes buffered for it (they count against the
    connection's limit until the stream is done with).
    """

    __slots__ = ("request", "received", "held", "task")

    def __init__(self, request: AppRequest) -> None:
        self.request = request
        self.received = 0
        self.held = 0
        self.task: Optional[asyncio.Task[None]] = None


class Http2Session:
    """Serves HTTP/2 streams on one connection until the peer closes it, fails, or stays idle too long.

    ``conn`` is a server connection prepared by ``prepare_h2c_upgrade`` when
    the connection arrived as an HTTP/1.1 upgrade; otherwise a fresh one is
    made and the client preface is expected on the channel.
    """

    def __init__(
        self,
        channel: ByteChannel,
        handler: Handler,
        *,
        idle_timeout: Optional[float] = 30.0,
        log: Optional[Log] = None,
        max_request_body: int = 16 * 1024 * 1024,
        max_connection_body: int = 32 * 1024 * 1024,
        head_timeout: float = 10.0,
        conn: Optional[H2Connection] = None,
    ) -> None:
        self.channel = channel
        self.handler = handler
        self.idle_timeout = idle_timeout
        self.log = log
        self.max_request_body = max_request_body
        self.max_connection_body = max_connection_body
        self.head_timeout = head_timeout
        self.conn = conn if conn is not None else H2Connection(SERVER)
        self.requests_served = 0
        self._streams: dict[int, _IncomingStream] = {}
        self._held_body_bytes = 0
        self._window_opened = asyncio.Event()

    async def run(self) -> None:
        """Serve the connection until it ends; the channel is closed on return."""
        linger = False
        loop = asyncio.get_running_loop()
        stalled_since: Optional[float] = None  # when bytes began arriving without completing any frame
        try:
            self.conn.initiate_connection()
            await self._pump()
            while True:
                timeout = self.idle_timeout
                if stalled_since is not None:
                    remaining = max(0.0, stalled_since + self.head_timeout - loop.time())
                    timeout = remaining if timeout is None else min(timeout, remaining)
                try:
                    data = await self.channel.receive(timeout)
                except asyncio.TimeoutError:
                    if stalled_since is not None and loop.time() >= stalled_since + self.head_timeout:
                        if self.log is not None:
                            self.log(f"{self.channel.peer} HTTP/2 frame not completed in time; closing")
                        self.conn.close(NO_ERROR)
                        await self._flush()
                        linger = True
                        return
                    # Close unless a handler is still at work and the peer is not the
                    # one holding things up (by never opening its window).
                    working = any(s.task is not None and not s.task.done() for s in self._streams.values())
                    if not working or self.conn.has_pending_send():
                        self.conn.close(NO_ERROR)
                        await self._flush()
                        linger = True
                        return
                    continue
                if not data:
                    return
                self.conn.receive_data(data)
                if await self._pump():
                    stalled_since = None
                elif stalled_since is None:
                    stalled_since = loop.time()
        except RemoteProtocolError as exc:
            # The engine has written its GOAWAY; let the peer read it.
            if self.log is not None:
                self.log(f"{self.channel.peer} HTTP/2 connection failed: {exc}")
            linger = True
            try:
                await self._flush()
            except (ConnectionError, OSError):
                linger = False
        except (ConnectionError, OSError):
            pass
        finally:
            await self._stop_tasks()
            await self.channel.close(linger)

    async def _pump(self) -> int:
        """Handle every event the buffered input yields, then send what the engine wrote; return
        how many events there were."""
        count = 0
        while True:
            event = self.conn.next_event()
            if event is NEED_DATA:
                break
            count += 1
            self._dispatch(event)
        await self._flush()
        return count

    def _dispatch(self, event: H2Event) -> None:
        if isinstance(event, Data):
            self._on_data(event)
        elif isinstance(event, Request):
            self._on_request(event)
        elif isinstance(event, EndOfMessage):
            incoming = self._streams.get(event.stream_id)
            if incoming is not None and incoming.task is None:
                incoming.request.trailers = list(event.trailers)
                self._answer(event.stream_id, incoming)
        elif isinstance(event, RstStream):
            self._on_reset(event)
        elif isinstance(event, (WindowUpdate, Settings)):
            # The engine has just released parked bytes; wake producers waiting for room.
            self._window_opened.set()
            self._window_opened = asyncio.Event()
        elif isinstance(event, GoAway) and self.log is not None:
            self.log(f"{self.channel.peer} GOAWAY received (error code {event.error_code})")

    def _on_request(self, event: Request[list[tuple[bytes, bytes]]]) -> None:
        app_request = AppRequest(
            method=event.method,
            target=event.target,
            path=event.path,
            query=event.query,
            headers=list(event.headers),
            body_framing="none" if event.end_stream else "frames",
        )
        incoming = self._streams[event.stream_id] = _IncomingStream(app_request)
        declared = next((value for name, value in app_request.headers if name == b"content-length"), None)
        if declared is not None and int(declared) > self.max_request_body:
            self._refuse(event.stream_id, incoming)
        elif event.end_stream:
            self._answer(event.stream_id, incoming)

    def _on_data(self, event: Data) -> None:
        incoming = self._streams.get(event.stream_id)
        if incoming is None or incoming.task is not None:
            return
        incoming.received += len(event.data)
        if (incoming.received > self.max_request_body
                or self._held_body_bytes + len(event.data) > self.max_connection_body):
            self._refuse(event.stream_id, incoming)
        else:
            incoming.request.body_parts.append(event.data)
            incoming.held += len(event.data)
            self._held_body_bytes += len(event.data)

    def _on_reset(self, event: RstStream) -> None:
        """The peer reset a stream, or the engine refused one or found a stream error.

        Either way the stream is over; the engine has already written the
        RST_STREAM for refusals and stream errors.
        """
        incoming = self._streams.pop(event.stream_id, None)
        if incoming is not None:
            self._release_body(incoming)
        if incoming is not None and incoming.task is not None:
            incoming.task.cancel()

    def _answer(self, stream_id: int, incoming: _IncomingStream) -> None:
        incoming.task = asyncio.create_task(self._respond(stream_id, incoming.request))

    def _refuse(self, stream_id: int, incoming: _IncomingStream) -> None:
        """413 for a body over the limit, then RST_STREAM(NO_ERROR) so the peer stops sending (RFC 9113 §8.1)."""
        self._release_body(incoming)
        response = AppResponse(413, [(b"content-type", b"text/plain")], b"request body too large\n")
        incoming.task = asyncio.create_task(self._respond(stream_id, incoming.request, response))

    async def _respond(self, stream_id: int, request: AppRequest, response: Optional[AppResponse] = None) -> None:
        stream = self.conn.stream(stream_id)
        try:
            refused = response is not None
            if response is None:
                response = await self.handler(request)
            await self._write_response(stream, request.method, response)
            if refused and stream.pending_bytes == 0:
                stream.reset(NO_ERROR)
                await self._flush()
            self.requests_served += 1
            if self.log is not None:
                self.log(
                    f'{self.channel.peer} "{request.method.decode("latin-1")} '
                    f'{request.target.decode("latin-1")} HTTP/2" {response.status} (stream {stream_id})'
                )
        except (ConnectionError, OSError):
            pass
        except Exception as exc:  # noqa: BLE001 - one failing handler must not take the connection down
            # Typically a LocalProtocolError: a field the engine refuses, or a
            # stream reset under our feet (then the stream is gone already).
            if self.log is not None:
                self.log(f"{self.channel.peer} stream {stream_id} abandoned: {exc!r}")
            if stream.send_window is not None:
                stream.reset(INTERNAL_ERROR)
                await self._flush_quietly()
        finally:
            incoming = self._streams.get(stream_id)
            if incoming is not None and incoming.task is asyncio.current_task():
                del self._streams[stream_id]
                self._release_body(incoming)

    def _release_body(self, incoming: _IncomingStream) -> None:
        incoming.request.body_parts.clear()
        self._held_body_bytes -= incoming.held
        incoming.held = 0

    async def _write_response(self, stream: Stream, method: bytes, response: AppResponse) -> None:
        # HTTP/2 field names are lower case (RFC 9113 §8.2.1).
        headers = [(name.lower(), value) for name, value in response.headers]
        chunks = response.stream
        streamed = chunks is not None
        if not streamed:
            headers.append((b"content-length", b"%d" % len(response.body)))
        elif response.length is not None:
            headers.append((b"content-length", b"%d" % response.length))
        head_only = method.upper() == b"HEAD" or (not streamed and not response.body)
        stream.send_response(response.status, headers, end_stream=head_only)
        if head_only:
            await self._flush()
            return
        if chunks is None:
            # The engine parks whatever the windows do not allow yet and sends
            # it as WINDOW_UPDATEs arrive; the stream ends after the last byte.
            stream.send_data(response.body)
            stream.end_message()
            await self._flush()
            return
        await self._flush()
        async for chunk in chunks:
            stream.send_data(chunk)
            await self._flush()
            while (stream.pending_bytes or 0) > STREAM_HIGH_WATER:
                await self._window_opened.wait()
        # Trailers go out as a last HEADERS frame (RFC 9113 §8.1), names in lower case.
        stream.end_message([(name.lower(), value) for name, value in response.trailers])
        await self._flush()

    async def _flush(self) -> None:
        await self.channel.send(self.conn.data_to_send())

    async def _flush_quietly(self) -> None:
        try:
            await self._flush()
        except (ConnectionError, OSError):
            pass

    async def _stop_tasks(self) -> None:
        tasks = [incoming.task for incoming in self._streams.values() if incoming.task is not None]
        for task in tasks:
            task.cancel()
        if tasks:
            await asyncio.gather(*tasks, return_exceptions=True)
        self._streams.clear()
