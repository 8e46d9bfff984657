"""One HTTP/3 server process for the loopback UDP workload: ``python -m wirl_bench.loopback_h3_server --impl NAME``.

``wirl`` runs the demo's HTTP/3 server (``wirl.demo.http3.Http3Server``,
unchanged: a ``QuicEndpoint`` behind an asyncio UDP socket). ``aioquic`` runs
aioquic's asyncio server with its HTTP/3 layer and a small session that hands
each request to the same routes (``wirl.demo.app.handle``) and writes the
response the way the demo's session does (head with Content-Length, then the
body). Both use the bench certificate chain. Prints the bound UDP port on its
first line and serves until SIGTERM or SIGINT.
"""

from __future__ import annotations

import argparse
import asyncio
import signal
import socket
import sys

from wirl.demo import app

from . import certificates


async def serve_wirl(host: str, port: int):
    from wirl.demo.http3 import Http3Server

    chain = certificates.chain()
    server = Http3Server({"certificates": list(chain.chain_der), "private_key_scalar": chain.leaf_scalar},
                         app.handle, log=None)
    bound = await server.start(host, port)
    return bound, server.close


async def serve_aioquic(host: str, port: int):
    from aioquic.asyncio import QuicConnectionProtocol, serve
    from aioquic.h3.connection import H3_ALPN, H3Connection
    from aioquic.h3.events import DataReceived, HeadersReceived
    from aioquic.quic.configuration import QuicConfiguration

    chain = certificates.chain()
    configuration = QuicConfiguration(is_client=False, alpn_protocols=H3_ALPN, idle_timeout=30.0,
                                      max_datagram_frame_size=65536)
    configuration.load_cert_chain(chain.chain_pem_path, chain.key_pem_path)

    class Session(QuicConnectionProtocol):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.h3 = H3Connection(self._quic)
            self.requests: dict[int, app.AppRequest] = {}

        def quic_event_received(self, event):
            for h3_event in self.h3.handle_event(event):
                if isinstance(h3_event, HeadersReceived):
                    fields = dict(h3_event.headers)
                    target = fields.get(b":path", b"/")
                    path, _, query = target.partition(b"?")
                    request = app.AppRequest(method=fields.get(b":method", b"GET"), target=target, path=path,
                                             query=query, headers=[(n, v) for n, v in h3_event.headers
                                                                   if not n.startswith(b":")],
                                             body_framing="none" if h3_event.stream_ended else "frames")
                    self.requests[h3_event.stream_id] = request
                    if h3_event.stream_ended:
                        asyncio.ensure_future(self.respond(h3_event.stream_id))
                elif isinstance(h3_event, DataReceived):
                    request = self.requests.get(h3_event.stream_id)
                    if request is not None:
                        request.body_parts.append(h3_event.data)
                        if h3_event.stream_ended:
                            asyncio.ensure_future(self.respond(h3_event.stream_id))

        async def respond(self, stream_id: int) -> None:
            request = self.requests.pop(stream_id)
            response = await app.handle(request)
            headers = [(b":status", b"%d" % response.status)]
            headers += [(name.lower(), value) for name, value in response.headers]
            if response.stream is None:
                headers.append((b"content-length", b"%d" % len(response.body)))
                self.h3.send_headers(stream_id, headers)
                self.h3.send_data(stream_id, response.body, end_stream=True)
            else:
                if response.length is not None:
                    headers.append((b"content-length", b"%d" % response.length))
                self.h3.send_headers(stream_id, headers)
                async for chunk in response.stream:
                    self.h3.send_data(stream_id, chunk, end_stream=False)
                    self.transmit()
                    await asyncio.sleep(0)
                self.h3.send_data(stream_id, b"", end_stream=True)
            self.transmit()

    if port == 0:
        # The server's public API does not report the port it bound: take a
        # free one first.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.bind((host, 0))
            port = probe.getsockname()[1]
    server = await serve(host, port, configuration=configuration, create_protocol=Session)
    bound = port

    async def close():
        server.close()

    return bound, close


async def main_async(impl: str, host: str, port: int) -> None:
    bound, close = await (serve_wirl if impl == "wirl" else serve_aioquic)(host, port)
    print(bound, flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for signum in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(signum, stop.set)
    await stop.wait()
    await close()


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--impl", choices=("wirl", "aioquic"), required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args(argv)
    asyncio.run(main_async(args.impl, args.host, args.port))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
