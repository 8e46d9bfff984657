"""An aioquic HTTP/3 server over loopback UDP, run as its own process, for
testing what the demo CLI does against a black-box peer: it answers every
request with 200 and "hello from aioquic", and prints one line per
connection that closed, with the error code the peer sent ("closed 0x12a").

    python aioquic_h3_server.py CHAIN.pem KEY.pem

prints "port N" once it listens."""

import asyncio
import sys

from aioquic.asyncio import QuicConnectionProtocol, serve
from aioquic.h3.connection import H3_ALPN, H3Connection
from aioquic.h3.events import HeadersReceived
from aioquic.quic.configuration import QuicConfiguration
from aioquic.quic.events import ProtocolNegotiated


class Responder(QuicConnectionProtocol):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.http = None
        self.reported = False

    def quic_event_received(self, event):
        if isinstance(event, ProtocolNegotiated):
            self.http = H3Connection(self._quic)
        if self.http is not None:
            for http_event in self.http.handle_event(event):
                if isinstance(http_event, HeadersReceived):
                    self.http.send_headers(http_event.stream_id, [(b":status", b"200")])
                    self.http.send_data(http_event.stream_id, b"hello from aioquic", end_stream=True)

    def datagram_received(self, data, addr):
        super().datagram_received(data, addr)
        # The peer's close is known at once; ConnectionTerminated waits for
        # the draining period.
        close = self._quic._close_event
        if close is not None and not self.reported:
            self.reported = True
            print(f"closed {close.error_code:#x}", flush=True)


async def main(chain, key):
    configuration = QuicConfiguration(is_client=False, alpn_protocols=H3_ALPN)
    configuration.load_cert_chain(chain, key)
    # Both loopback families, whichever "localhost" resolves to first.
    try:
        server = await serve("::", 0, configuration=configuration, create_protocol=Responder)
    except OSError:
        server = await serve("127.0.0.1", 0, configuration=configuration, create_protocol=Responder)
    print(f"port {server._transport.get_extra_info('sockname')[1]}", flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2]))
