"""The demo server's HTTP/1.1 session loop rebuilt on h11 and on httptools, for the loopback workload.

Both follow ``wirl.demo.server.Http1Session`` step for step: the same byte
channel, the same routes (``wirl.demo.app.handle``) fed the same
``AppRequest`` records, the same response framing (Content-Length for whole
bodies, chunked for streams) and one write per response. What differs is only
the protocol library underneath, which is what workload 8 compares. h2c
upgrade, which only the wirl demo offers, is not part of the loop measured
(``wrk`` never asks for it).

httptools only parses; as in any server built on it, the response head is
serialised here in plain Python.
"""

from __future__ import annotations

import asyncio
import collections
import http
from typing import Optional

from wirl.demo import app
from wirl.demo.app import AppRequest, AppResponse

try:
    from wirl.demo.server import MAX_REQUEST_BODY
except ImportError:  # older demo layouts
    MAX_REQUEST_BODY = 16 * 1024 * 1024

import h11

try:
    import httptools
except ImportError:  # httptools is optional for the h11 session
    httptools = None


class RequestBodyTooLarge(Exception):
    pass


def _plain_refusal(status: int, text: str) -> tuple[list[tuple[bytes, bytes]], bytes]:
    body = text.encode()
    return [(b"Content-Type", b"text/plain"), (b"Content-Length", b"%d" % len(body)), (b"Connection", b"close")], body


_REASONS = {status.value: status.phrase.encode() for status in http.HTTPStatus}


def _reason(status: int) -> bytes:
    return _REASONS.get(status, b"")


# -- h11 ----------------------------------------------------------------------


class H11Session:
    """Http1Session on h11."""

    def __init__(self, channel, handler=app.handle, *, idle_timeout: Optional[float] = 30.0, log=None) -> None:
        self.channel = channel
        self.handler = handler
        self.idle_timeout = idle_timeout
        self.log = log
        self.conn = h11.Connection(h11.SERVER)
        self.requests_served = 0
        self._end_of_input = False
        self._response_open = False

    async def run(self) -> None:
        linger = True
        try:
            await self._serve()
        except h11.RemoteProtocolError as exc:
            await self._refuse(400, f"bad request: {exc}\n")
        except RequestBodyTooLarge:
            await self._refuse(413, "request body too large\n")
        except (asyncio.TimeoutError, ConnectionError):
            linger = False
        finally:
            await self.channel.close(linger)
        return None

    async def _serve(self) -> None:
        while True:
            event = await self._next_event()
            if type(event) is h11.ConnectionClosed:
                return
            if not await self._exchange(event):
                return
            self.conn.start_next_cycle()

    async def _next_event(self):
        while True:
            event = self.conn.next_event()
            if event is not h11.NEED_DATA:
                return event
            if self._end_of_input:
                raise ConnectionResetError("input ended while the connection still needed data")
            data = await self.channel.receive(self.idle_timeout)
            self._end_of_input = not data
            self.conn.receive_data(data)

    async def _exchange(self, request: h11.Request) -> bool:
        headers = list(request.headers)
        framing, declared_length = "none", 0
        for name, value in headers:
            if name == b"transfer-encoding":
                framing = "chunked"
            elif name == b"content-length" and framing == "none":
                framing, declared_length = "length", int(value)
        if declared_length > MAX_REQUEST_BODY:
            raise RequestBodyTooLarge
        if self.conn.they_are_waiting_for_100_continue:
            await self.channel.send(self.conn.send(h11.InformationalResponse(status_code=100, headers=[])))
        path, _, query = request.target.partition(b"?")
        app_request = AppRequest(
            method=request.method, target=request.target, path=path, query=query, headers=headers,
            body_framing=framing,
        )
        await self._read_body(app_request)
        response = await self.handler(app_request)
        await self._write_response(request.method, response)
        self.requests_served += 1
        if self.log is not None:
            self.log(f'{self.channel.peer} "{request.method.decode()} {request.target.decode()}" {response.status}')
        return self.conn.our_state is h11.DONE and self.conn.their_state is h11.DONE

    async def _read_body(self, app_request: AppRequest) -> None:
        received = 0
        while True:
            event = await self._next_event()
            if type(event) is h11.Data:
                received += len(event.data)
                if received > MAX_REQUEST_BODY:
                    raise RequestBodyTooLarge
                app_request.body_parts.append(event.data)
            elif type(event) is h11.EndOfMessage:
                app_request.trailers = list(event.headers)
                return
            else:
                raise AssertionError(f"unexpected event inside a request body: {event!r}")

    async def _write_response(self, method: bytes, response: AppResponse) -> None:
        head_only = method.upper() == b"HEAD"
        streamed = response.stream is not None
        headers = list(response.headers)
        if streamed:
            headers.append((b"Transfer-Encoding", b"chunked"))
        else:
            headers.append((b"Content-Length", b"%d" % len(response.body)))
        send = self.conn.send
        pending = [send(h11.Response(status_code=response.status, headers=headers, reason=_reason(response.status)))]
        self._response_open = True
        if head_only:
            pending.append(send(h11.EndOfMessage()))
        elif streamed:
            await self.channel.send(b"".join(pending))
            pending = []
            async for chunk in response.stream:
                await self.channel.send(send(h11.Data(data=chunk)))
            pending.append(send(h11.EndOfMessage(headers=response.trailers)))
        else:
            if response.body:
                pending.append(send(h11.Data(data=response.body)))
            pending.append(send(h11.EndOfMessage()))
        self._response_open = False
        await self.channel.send(b"".join(pending))

    async def _refuse(self, status: int, text: str) -> None:
        if self._response_open:
            return
        headers, body = _plain_refusal(status, text)
        try:
            out = [
                self.conn.send(h11.Response(status_code=status, headers=headers, reason=_reason(status))),
                self.conn.send(h11.Data(data=body)),
                self.conn.send(h11.EndOfMessage()),
            ]
            await self.channel.send(b"".join(out))
        except (h11.LocalProtocolError, ConnectionError):
            return


# -- httptools --------------------------------------------------------------------


def _serialise_head(status: int, headers) -> bytes:
    lines = [b"HTTP/1.1 %d %s\r\n" % (status, _reason(status))]
    for name, value in headers:
        lines.append(b"%s: %s\r\n" % (name, value))
    lines.append(b"\r\n")
    return b"".join(lines)


def _chunk(data: bytes) -> bytes:
    return b"%x\r\n%s\r\n" % (len(data), data)


def _last_chunk(trailers) -> bytes:
    return b"0\r\n" + b"".join(b"%s: %s\r\n" % (name, value) for name, value in trailers) + b"\r\n"


class _ParsedRequest:
    __slots__ = ("method", "url", "version", "headers", "body_parts", "framing", "declared_length", "keep_alive")

    def __init__(self) -> None:
        self.url = b""
        self.headers: list[tuple[bytes, bytes]] = []
        self.body_parts: list[bytes] = []
        self.framing = "none"
        self.declared_length = 0
        self.keep_alive = True


class HttptoolsSession:
    """Http1Session on httptools: the parser pushes through callbacks, the loop pulls complete requests."""

    def __init__(self, channel, handler=app.handle, *, idle_timeout: Optional[float] = 30.0, log=None) -> None:
        self.channel = channel
        self.handler = handler
        self.idle_timeout = idle_timeout
        self.log = log
        self.parser = httptools.HttpRequestParser(self)
        self.requests_served = 0
        self._current: Optional[_ParsedRequest] = None
        self._complete: collections.deque[_ParsedRequest] = collections.deque()
        self._continue_due = False
        self._body_received = 0
        self._response_open = False

    # parser callbacks
    def on_message_begin(self) -> None:
        self._current = _ParsedRequest()
        self._body_received = 0

    def on_url(self, url: bytes) -> None:
        self._current.url += url

    def on_header(self, name: bytes, value: bytes) -> None:
        current = self._current
        current.headers.append((name, value))
        lowered = name.lower()
        if lowered == b"transfer-encoding":
            current.framing = "chunked"
        elif lowered == b"content-length" and current.framing == "none":
            current.framing, current.declared_length = "length", int(value)
        elif lowered == b"expect" and value.lower() == b"100-continue":
            self._continue_due = True

    def on_headers_complete(self) -> None:
        current = self._current
        current.method = self.parser.get_method()
        current.version = self.parser.get_http_version()
        if current.declared_length > MAX_REQUEST_BODY:
            raise RequestBodyTooLarge
        if current.framing == "none":
            self._continue_due = False

    def on_body(self, body: bytes) -> None:
        self._body_received += len(body)
        if self._body_received > MAX_REQUEST_BODY:
            raise RequestBodyTooLarge
        self._current.body_parts.append(body)

    def on_message_complete(self) -> None:
        current, self._current = self._current, None
        current.keep_alive = self.parser.should_keep_alive()
        self._continue_due = False
        self._complete.append(current)

    # the loop
    async def run(self) -> None:
        linger = True
        try:
            await self._serve()
        except httptools.HttpParserError as exc:
            if isinstance(exc.__context__, RequestBodyTooLarge) or isinstance(exc, RequestBodyTooLarge):
                await self._refuse(413, "request body too large\n")
            else:
                await self._refuse(400, f"bad request: {exc}\n")
        except RequestBodyTooLarge:
            await self._refuse(413, "request body too large\n")
        except (asyncio.TimeoutError, ConnectionError):
            linger = False
        finally:
            await self.channel.close(linger)
        return None

    async def _serve(self) -> None:
        while True:
            while not self._complete:
                data = await self.channel.receive(self.idle_timeout)
                if not data:
                    if self._current is not None:
                        raise ConnectionResetError("input ended while the connection still needed data")
                    return
                self.parser.feed_data(data)
                if self._continue_due:
                    self._continue_due = False
                    await self.channel.send(b"HTTP/1.1 100 Continue\r\n\r\n")
            if not await self._exchange(self._complete.popleft()):
                return

    async def _exchange(self, request: _ParsedRequest) -> bool:
        path, _, query = request.url.partition(b"?")
        app_request = AppRequest(
            method=request.method, target=request.url, path=path, query=query, headers=request.headers,
            body_parts=request.body_parts, body_framing=request.framing,
        )
        response = await self.handler(app_request)
        await self._write_response(request.method, response, request.keep_alive)
        self.requests_served += 1
        if self.log is not None:
            self.log(f'{self.channel.peer} "{request.method.decode()} {request.url.decode()}" {response.status}')
        return request.keep_alive

    async def _write_response(self, method: bytes, response: AppResponse, keep_alive: bool) -> None:
        head_only = method.upper() == b"HEAD"
        streamed = response.stream is not None
        headers = list(response.headers)
        if streamed:
            headers.append((b"Transfer-Encoding", b"chunked"))
        else:
            headers.append((b"Content-Length", b"%d" % len(response.body)))
        if not keep_alive:
            headers.append((b"Connection", b"close"))
        head = _serialise_head(response.status, headers)
        self._response_open = True
        if head_only:
            out = head
        elif streamed:
            await self.channel.send(head)
            async for chunk in response.stream:
                if chunk:
                    await self.channel.send(_chunk(chunk))
            out = _last_chunk(response.trailers)
        else:
            out = head + response.body
        self._response_open = False
        await self.channel.send(out)

    async def _refuse(self, status: int, text: str) -> None:
        if self._response_open:
            return
        headers, body = _plain_refusal(status, text)
        try:
            await self.channel.send(_serialise_head(status, headers) + body)
        except ConnectionError:
            return


SESSIONS = {"h11": H11Session, "httptools": HttptoolsSession}
