"""The demo's asyncio HTTP/2 client: concurrent requests on one connection, over TLS or with prior knowledge.

``Http2Client`` opens one TCP connection to one host and port (over TLS when
given a context, where ALPN must choose "h2"), sends the client preface at once, and multiplexes every request over it: each request
is a stream, answered in whatever order the server finishes them. A reader
task owns the receive side (it pulls every event, so acknowledgements and
WINDOW_UPDATEs go out and parked upload bytes are released as the server
opens its windows); request tasks only send. The number of open streams
respects the server's SETTINGS_MAX_CONCURRENT_STREAMS.
"""

from __future__ import annotations

import asyncio
import ssl
from typing import Iterable, Optional

from .. import (
    CLIENT,
    NEED_DATA,
    Data,
    EndOfMessage,
    GoAway,
    H2Connection,
    H2Event,
    LocalProtocolError,
    RemoteProtocolError,
    Response,
    RstStream,
    Settings,
)
from .client import BodyProgress, DemoClient, Exchange, open_tcp

READ_SIZE = 65536
SETTINGS_MAX_CONCURRENT_STREAMS = 0x3
# Streams opened before the server's SETTINGS say otherwise (RFC 9113 §6.5.2
# recommends servers allow at least 100).
DEFAULT_MAX_STREAMS = 100


class StreamReset(ConnectionError):
    """The stream ended with RST_STREAM (or a stream error found on receipt) before its response was complete."""

    def __init__(self, stream_id: int, error_code: int) -> None:
        super().__init__(f"stream {stream_id} was reset (error code {error_code:#x})")
        self.stream_id = stream_id
        self.error_code = error_code


def _mark_retrieved(future: asyncio.Future[Exchange]) -> None:
    if not future.cancelled():
        future.exception()


class Http2Client(DemoClient):
    """Sends requests to one host:port over a single HTTP/2 connection."""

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
        self.conn: Optional[H2Connection] = None
        self._writer: Optional[asyncio.StreamWriter] = None
        self._reader_task: Optional[asyncio.Task[None]] = None
        self._pending: dict[int, tuple[Exchange, asyncio.Future[Exchange]]] = {}
        self._max_streams = DEFAULT_MAX_STREAMS
        self._open_streams = 0
        self._slot_freed = asyncio.Event()
        self._failure: Optional[BaseException] = None
        self._drain_lock = asyncio.Lock()
        self._connect_lock = asyncio.Lock()

    async def connect(self) -> None:
        """Open the connection unless it is open; concurrent first requests share one connection."""
        async with self._connect_lock:
            if self.conn is not None:
                return
            reader, writer = await asyncio.wait_for(open_tcp(self.host, self.port, self.tls), self.timeout)
            if self.tls is not None:
                alpn = writer.get_extra_info("ssl_object").selected_alpn_protocol()
                if alpn != "h2":
                    writer.close()
                    raise ConnectionError(f"the server did not choose h2 by ALPN (it chose {alpn!r})")
            self.conn, self._writer = conn, writer = H2Connection(CLIENT), writer
            self.connections_opened += 1
            conn.initiate_connection()
            await self._flush()
            self._reader_task = asyncio.create_task(self._read_loop(reader))

    async def close(self) -> None:
        """Say GOAWAY and close the connection; requests still waiting fail."""
        conn, writer, task = self.conn, self._writer, self._reader_task
        self.conn = self._writer = self._reader_task = None
        if task is not None:
            task.cancel()
            await asyncio.gather(task, return_exceptions=True)
        if writer is not None and conn is not None:
            try:
                conn.close()
                writer.write(conn.data_to_send())
            except RemoteProtocolError:
                pass
            writer.close()
            try:
                await writer.wait_closed()
            except (ConnectionError, OSError):
                pass
        self._fail_all(ConnectionError("the client closed the connection"))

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
        conn = self._connection()
        while self._open_streams >= self._max_streams and self._failure is None:
            await self._slot_freed.wait()
        if self._failure is not None:
            raise ConnectionError(f"the connection failed: {self._failure}")
        # HTTP/2 field names are lower case (RFC 9113 §8.2.1); the engine turns
        # the host field into :authority. Over cleartext the scheme is "http"
        # (the engine's default is "https").
        scheme = b"https" if self.tls is not None else b"http"
        fields = [(b":scheme", scheme), (b"host", self.authority), (b"user-agent", b"wirl-demo")]
        fields += [(name.lower(), value) for name, value in headers]
        while True:
            try:
                stream = conn.send_request(method, target, b"2", fields)
                break
            except LocalProtocolError:
                # The server lowered its SETTINGS_MAX_CONCURRENT_STREAMS below
                # what we counted: wait for a stream to end.
                if self._open_streams == 0 or self._failure is not None:
                    raise
                await self._slot_freed.wait()
        exchange = Exchange(method, target, connection_number=self.connections_opened,
                            http_version=b"2", stream_id=stream.stream_id)
        done: asyncio.Future[Exchange] = asyncio.get_running_loop().create_future()
        # The reader task or close() may fail this future after its request
        # has stopped waiting (a timeout, or the caller gave up on a GOAWAY
        # that failed another stream first); mark the outcome as seen so that
        # asyncio does not report it as never retrieved.
        done.add_done_callback(_mark_retrieved)
        self._pending[stream.stream_id] = (exchange, done)
        self._open_streams += 1
        try:
            if body:
                # Parked by the engine beyond the windows; the reader task's
                # window events release it.
                stream.send_data(body)
            stream.end_message()
            await self._flush()
            await asyncio.wait_for(asyncio.shield(done), self.timeout)
        except asyncio.TimeoutError:
            self._finish(stream.stream_id)
            if self.conn is not None:
                stream.reset()
                await self._flush()
            raise
        return exchange

    def _connection(self) -> H2Connection:
        """The open connection (between connect and close)."""
        if self.conn is None:
            raise ConnectionError("the client closed the connection")
        return self.conn

    async def _read_loop(self, reader: asyncio.StreamReader) -> None:
        try:
            while True:
                data = await reader.read(READ_SIZE)
                if not data:
                    raise ConnectionError("the server closed the connection")
                conn = self._connection()
                conn.receive_data(data)
                while (event := conn.next_event()) is not NEED_DATA:
                    self._dispatch(event)
                await self._flush()
        except asyncio.CancelledError:
            raise
        except RemoteProtocolError as exc:
            try:
                await self._flush()  # the GOAWAY the engine wrote
            except (ConnectionError, OSError):
                pass
            self._fail_all(exc)
        except (ConnectionError, OSError) as exc:
            self._fail_all(exc)

    def _dispatch(self, event: H2Event) -> None:
        if isinstance(event, Data):
            entry = self._pending.get(event.stream_id)
            if entry is not None:
                entry[0].body_parts.append(event.data)
                if self.on_body is not None:
                    self.on_body(entry[0], len(event.data))
        elif isinstance(event, Response):
            entry = self._pending.get(event.stream_id)
            if entry is not None:
                exchange = entry[0]
                if event.status_code < 200:
                    exchange.interim_statuses.append(event.status_code)
                else:
                    exchange.status = event.status_code
                    exchange.reason = event.reason
                    exchange.headers = list(event.headers)
        elif isinstance(event, EndOfMessage):
            entry = self._finish(event.stream_id)
            if entry is not None:
                entry[0].trailers = list(event.trailers)
                entry[1].set_result(entry[0])
        elif isinstance(event, RstStream):
            entry = self._finish(event.stream_id)
            if entry is not None:
                entry[1].set_exception(StreamReset(event.stream_id, event.error_code))
        elif isinstance(event, GoAway):
            # Streams above last_stream_id were never processed (RFC 9113 §6.8).
            for stream_id in [sid for sid in self._pending if sid > event.last_stream_id]:
                entry = self._finish(stream_id)
                assert entry is not None  # taken from self._pending just above
                entry[1].set_exception(
                    ConnectionError(f"stream {stream_id} was not processed (GOAWAY, error code {event.error_code:#x})")
                )
            self._failure = ConnectionError("the server sent GOAWAY")
            self._wake()
        elif isinstance(event, Settings):
            for identifier, value in event.params:
                if identifier == SETTINGS_MAX_CONCURRENT_STREAMS:
                    self._max_streams = max(1, value)
            self._wake()

    def _finish(self, stream_id: int) -> Optional[tuple[Exchange, asyncio.Future[Exchange]]]:
        entry = self._pending.pop(stream_id, None)
        if entry is not None:
            self._open_streams -= 1
            self._wake()
        return entry

    def _wake(self) -> None:
        self._slot_freed.set()
        self._slot_freed = asyncio.Event()

    def _fail_all(self, exc: BaseException) -> None:
        if self._failure is None:
            self._failure = exc
        for stream_id in list(self._pending):
            entry = self._finish(stream_id)
            assert entry is not None  # taken from self._pending just above
            done = entry[1]
            if not done.done():
                done.set_exception(ConnectionError(f"the connection failed: {exc}"))
        self._wake()

    async def _flush(self) -> None:
        if self.conn is None or self._writer is None:
            return
        data = self.conn.data_to_send()
        if data:
            self._writer.write(data)
            async with self._drain_lock:
                await asyncio.wait_for(self._writer.drain(), self.timeout)
