"""One accepted TCP connection seen as a byte stream, shared by the HTTP/1.1 and HTTP/2 sessions."""

from __future__ import annotations

import asyncio
from typing import Optional

READ_SIZE = 65536
# After a refusal or a closing response, how long the write-closed socket keeps
# draining what the peer still sends, so the peer reads our last response
# instead of a reset.
LINGER_SECONDS = 1.0


class ByteChannel:
    """Receive with a timeout, push bytes back for the next reader, send, close.

    ``unread`` exists for protocol hand-overs: the server reads the first bytes
    of a connection to choose a session, and an HTTP/1.1 session that upgrades
    hands the bytes after the upgrade request to the HTTP/2 session; both put
    those bytes back so the next session receives them first.

    ``send`` may be called from several tasks at once (HTTP/2 answers streams
    concurrently): each call writes its bytes at once, in call order, and the
    waits for the socket buffer to drain are serialised.
    """

    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self._reader = reader
        self._writer = writer
        self._pushed_back = b""
        self._drain_lock = asyncio.Lock()
        host, port = writer.get_extra_info("peername")[:2]
        self.peer = f"{host}:{port}"

    def unread(self, data: bytes) -> None:
        """Make ``data`` the next bytes that ``receive`` returns."""
        self._pushed_back = bytes(data) + self._pushed_back

    async def receive(self, timeout: Optional[float]) -> bytes:
        """The next bytes from the peer, b'' at end of input; raises asyncio.TimeoutError when idle too long."""
        if self._pushed_back:
            data, self._pushed_back = self._pushed_back, b""
            return data
        return await asyncio.wait_for(self._reader.read(READ_SIZE), timeout)

    async def send(self, data: bytes) -> None:
        """Write `data` at once (in call order) and wait until the socket buffer has room again."""
        if data:
            self._writer.write(data)
            async with self._drain_lock:
                await self._writer.drain()

    async def close(self, linger: bool) -> None:
        """Close the connection; with ``linger``, half-close first and drain the peer's input for a moment."""
        writer = self._writer
        try:
            if linger and not writer.is_closing() and writer.can_write_eof():
                writer.write_eof()
                loop = asyncio.get_running_loop()
                deadline = loop.time() + LINGER_SECONDS
                while await asyncio.wait_for(self._reader.read(READ_SIZE), max(0.0, deadline - loop.time())):
                    pass
        except (asyncio.TimeoutError, ConnectionError, OSError):
            pass
        writer.close()
        try:
            await writer.wait_closed()
        except (ConnectionError, OSError):
            pass
