"""One demo server process for the loopback workload: ``python -m wirl_bench.loopback_server --impl NAME``.

``wirl`` runs ``wirl.demo.server.DemoServer`` unchanged; ``h11`` and
``httptools`` run the same server with its per-connection session replaced by
the equivalent loop from ``peer_sessions``. Prints the bound port on its first
line and serves until SIGTERM or SIGINT.
"""

from __future__ import annotations

import argparse
import asyncio
import inspect
import signal
import sys

from wirl.demo.server import DemoServer


def server_for(impl: str) -> DemoServer:
    if impl == "wirl":
        return DemoServer(log=None)
    from .peer_sessions import SESSIONS

    session_class = SESSIONS[impl]

    def build(server, channel):
        return session_class(channel, server.handler, idle_timeout=server.idle_timeout, log=None)

    # Follow the demo's own contract for open_session, plain or coroutine.
    if inspect.iscoroutinefunction(DemoServer.open_session):

        class PeerServer(DemoServer):
            async def open_session(self, channel, upgraded=None, **options):
                return build(self, channel)

    else:

        class PeerServer(DemoServer):
            def open_session(self, channel, upgraded=None, **options):
                return build(self, channel)

    return PeerServer(log=None)


async def serve(impl: str, host: str, port: int) -> None:
    server = server_for(impl)
    bound = await server.start(host, port)
    print(bound, flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for signum in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(signum, stop.set)
    await stop.wait()
    await server.close(grace=0.5)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--impl", choices=("wirl", "h11", "httptools"), required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args(argv)
    asyncio.run(serve(args.impl, args.host, args.port))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
