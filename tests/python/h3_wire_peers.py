"""aioquic's asyncio HTTP/3 client and server, driven through its public API as black-box peers over real UDP.

`fetch_all` opens one connection and sends every request on it at once;
`serving` runs a server that answers `/bytes?n=N` with N bytes of
`peer_body(N)` and `/echo` with the request body, and counts what it served.
"""

from __future__ import annotations

import asyncio
import contextlib
import socket
from urllib.parse import parse_qs

from aioquic.asyncio import connect, serve
from aioquic.asyncio.protocol import QuicConnectionProtocol
from aioquic.h3.connection import H3_ALPN, H3Connection
from aioquic.h3.events import DataReceived, HeadersReceived
from aioquic.quic.configuration import QuicConfiguration


def peer_body(size: int) -> bytes:
    """What the peer server sends for /bytes?n=size: not one repeated byte, so a shifted piece shows."""
    block = bytes((i * 7 + i // 251) & 0xFF for i in range(65521))
    return (block * (size // len(block) + 1))[:size]


class _Client(QuicConnectionProtocol):
    def __init__(self, *args, **kwargs) -> None:
        super().__init__(*args, **kwargs)
        self.h3 = H3Connection(self._quic)
        self.responses: dict[int, list] = {}
        self.done: dict[int, asyncio.Future] = {}

    def quic_event_received(self, event) -> None:
        for h3_event in self.h3.handle_event(event):
            response = self.responses.get(getattr(h3_event, "stream_id", None))
            if response is None:
                continue
            if isinstance(h3_event, HeadersReceived):
                if response[0] is None:
                    response[0] = dict(h3_event.headers)
            elif isinstance(h3_event, DataReceived):
                response[1] += h3_event.data
            if getattr(h3_event, "stream_ended", False):
                self.done[h3_event.stream_id].set_result(None)

    async def request(self, authority: bytes, method: bytes, path: bytes, body: bytes = b""):
        stream_id = self._quic.get_next_available_stream_id()
        self.responses[stream_id] = [None, bytearray()]
        self.done[stream_id] = asyncio.get_running_loop().create_future()
        fields = [(b":method", method), (b":scheme", b"https"), (b":authority", authority), (b":path", path)]
        self.h3.send_headers(stream_id, fields, end_stream=not body)
        if body:
            self.h3.send_data(stream_id, body, end_stream=True)
        self.transmit()
        await self.done[stream_id]
        headers, data = self.responses.pop(stream_id)
        return int(headers[b":status"]), headers, bytes(data)


async def fetch_all(host: str, port: int, cafile: str, requests, timeout: float = 30.0):
    """Every (method, path, body) request at once on one connection; [(status, headers, body)] in order."""
    configuration = QuicConfiguration(is_client=True, alpn_protocols=H3_ALPN, server_name="localhost")
    configuration.load_verify_locations(cafile)
    authority = f"localhost:{port}".encode()
    async with connect(host, port, configuration=configuration, create_protocol=_Client) as client:
        return await asyncio.wait_for(
            asyncio.gather(*(client.request(authority, method, path, body) for method, path, body in requests)),
            timeout)


class _Server(QuicConnectionProtocol):
    served = 0

    def __init__(self, *args, **kwargs) -> None:
        super().__init__(*args, **kwargs)
        self.h3 = H3Connection(self._quic)
        self.requests: dict[int, list] = {}

    def quic_event_received(self, event) -> None:
        for h3_event in self.h3.handle_event(event):
            if isinstance(h3_event, HeadersReceived) and h3_event.stream_id not in self.requests:
                self.requests[h3_event.stream_id] = [dict(h3_event.headers), bytearray()]
            elif isinstance(h3_event, DataReceived) and h3_event.stream_id in self.requests:
                self.requests[h3_event.stream_id][1] += h3_event.data
            if getattr(h3_event, "stream_ended", False) and h3_event.stream_id in self.requests:
                self._answer(h3_event.stream_id, *self.requests.pop(h3_event.stream_id))

    def _answer(self, stream_id: int, headers: dict, body: bytearray) -> None:
        path, _, query = headers[b":path"].partition(b"?")
        if path == b"/echo":
            status, data = 200, bytes(body)
        elif path == b"/bytes":
            status, data = 200, peer_body(int(parse_qs(query.decode())["n"][0]))
        else:
            status, data = 404, b"not found\n"
        self.h3.send_headers(stream_id, [(b":status", b"%d" % status), (b"content-length", b"%d" % len(data))])
        self.h3.send_data(stream_id, data, end_stream=True)
        self.transmit()
        type(self).served += 1


@contextlib.asynccontextmanager
async def serving(certificate_path: str, key_path: str, host: str = "127.0.0.1"):
    """An aioquic HTTP/3 server on a free UDP port; yields (port, server protocol class)."""
    configuration = QuicConfiguration(is_client=False, alpn_protocols=H3_ALPN)
    configuration.load_cert_chain(certificate_path, key_path)

    class Server(_Server):
        served = 0

    port = free_udp_port(host)
    server = await serve(host, port, configuration=configuration, create_protocol=Server)
    try:
        yield port, Server
    finally:
        server.close()


def free_udp_port(host: str = "127.0.0.1") -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind((host, 0))
        return probe.getsockname()[1]
