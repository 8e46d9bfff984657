"""The demo server's listeners on one port number, and ``serve --workers N``: N processes sharing it.

``start_listeners`` binds TCP (HTTP/1.1 and HTTP/2, TLS and cleartext) and
UDP (HTTP/3) to the same port number; with port 0 it looks for a number free
for both. ``run_workers`` starts N worker processes (``python -m wirl serve
--worker-id I``) that each bind their own TCP and UDP sockets to the port
with SO_REUSEPORT, so the kernel spreads the load over them: a new TCP
connection goes to one worker's listener, and each UDP datagram to one
worker's socket chosen by a hash of the (source, destination) address pair,
which keeps every datagram of a QUIC connection with the worker that holds
it for as long as the client's address stays the same. The README says what
happens when it does not.
"""

from __future__ import annotations

import argparse
import os
import select
import signal
import socket
import subprocess
import sys
import time
from typing import Callable, Optional

from . import app
from .certificates import ServerIdentity, key_log_writer
from .http3 import Http3Server
from .server import DemoServer

# Port numbers tried when the caller asks for any free one (port 0) and the
# number the kernel gave the first socket is taken for the other protocol.
PORT_ATTEMPTS = 20
WORKER_START_TIMEOUT = 20.0
WORKER_STOP_TIMEOUT = 5.0


async def start_listeners(
    identity: ServerIdentity,
    host: str,
    port: int,
    *,
    idle_timeout: float,
    log: Optional[Callable[[str], None]],
    reuse_port: bool = False,
    http3: bool = True,
) -> tuple[DemoServer, Optional[Http3Server]]:
    """The TCP server and the HTTP/3 server, started on one port number; TCP responses advertise
    HTTP/3 with Alt-Svc."""
    for _ in range(PORT_ATTEMPTS):
        tcp = DemoServer(idle_timeout=idle_timeout, log=log, tls=identity.tcp_context())
        bound = await tcp.start(host, port, reuse_port=reuse_port)
        if not http3:
            return tcp, None
        udp = Http3Server(identity.h3_credentials(), app.handle, log=log, key_log=key_log_writer())
        try:
            await udp.start(host, bound, reuse_port=reuse_port)
        except OSError:
            await tcp.close()
            if port != 0:
                raise
            continue
        # RFC 7838 §3: the alternative is this host, at this port, over h3.
        tcp.alt_svc = b'h3=":%d"' % bound
        return tcp, udp
    raise OSError(f"no port number free for both TCP and UDP after {PORT_ATTEMPTS} attempts")


def _reserve_port(host: str, port: int) -> tuple[int, list[socket.socket]]:
    """A port number free for TCP and UDP, held by SO_REUSEPORT sockets that do not take traffic
    (the TCP one does not listen); close the UDP one before traffic starts, as a bound UDP socket in
    the group would receive its share of datagrams."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    for _ in range(PORT_ATTEMPTS):
        holders = []
        try:
            for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
                sock = socket.socket(family, kind)
                holders.append(sock)
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
                sock.bind((host, port))
                port = sock.getsockname()[1]
            return port, holders
        except OSError:
            for sock in holders:
                sock.close()
            if port != 0:
                raise
            port = 0
    raise OSError(f"no port number free for both TCP and UDP after {PORT_ATTEMPTS} attempts")


def run_workers(args: argparse.Namespace, identity: ServerIdentity, announce: Callable[[str, int], None]) -> int:
    """Run ``args.workers`` worker processes on one port until SIGINT or SIGTERM (or a worker dies)."""
    port, holders = _reserve_port(args.host, args.port)
    command = [sys.executable, "-m", "wirl", "serve", "--host", args.host, "--port", str(port),
               "--cert", identity.certificate_path, "--key", identity.key_path,
               "--idle-timeout", str(args.idle_timeout)]
    if args.quiet:
        command.append("--quiet")
    stop = []
    previous = {signum: signal.signal(signum, lambda signum, frame: stop.append(signum))
                for signum in (signal.SIGINT, signal.SIGTERM)}
    workers: list[subprocess.Popen[str]] = []
    try:
        for index in range(1, args.workers + 1):
            workers.append(subprocess.Popen([*command, "--worker-id", str(index)], stdout=subprocess.PIPE,
                                            stdin=subprocess.DEVNULL, text=True))
        deadline = time.monotonic() + WORKER_START_TIMEOUT
        for index, worker in enumerate(workers, 1):
            output = worker.stdout
            assert output is not None  # a pipe, as asked
            ready, _, _ = select.select([output], [], [], max(0.0, deadline - time.monotonic()))
            line = output.readline() if ready else ""
            if not line.startswith("listening on "):
                print(f"error: worker {index} did not start", file=sys.stderr, flush=True)
                return 1
        # Every worker has its UDP socket in the group: the placeholder leaves before traffic starts.
        for sock in holders:
            sock.close()
        holders = []
        announce(args.host, port)
        print(f"workers: {args.workers} processes ({', '.join(str(w.pid) for w in workers)}) "
              f"sharing the port with SO_REUSEPORT", flush=True)
        while not stop and all(worker.poll() is None for worker in workers):
            time.sleep(0.2)
        return 0 if stop else 1
    finally:
        for sock in holders:
            sock.close()
        for worker in workers:
            if worker.poll() is None:
                worker.terminate()
        for worker in workers:
            try:
                worker.wait(WORKER_STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                worker.kill()
                worker.wait()
            if worker.stdout is not None:
                worker.stdout.close()
        for signum, handler in previous.items():
            signal.signal(signum, handler)


def worker_log(worker_id: int, log: Optional[Callable[[str], None]]) -> Optional[Callable[[str], None]]:
    if log is None:
        return None
    prefix = f"[worker {worker_id} pid {os.getpid()}] "
    return lambda line: log(prefix + line)
