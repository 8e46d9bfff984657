"""The load generator of the loopback UDP workload: ``python -m wirl_bench.loopback_h3_client PORT MODE SECONDS``.

The same client for every server: the demo's HTTP/3 client (``wirl.demo.http3.Http3Client``)
on one connection, pinning the bench certificate. ``requests`` keeps CONCURRENCY
GET / requests in flight on that connection for SECONDS; ``bulk`` asks for
/bytes?n=BULK_BYTES again and again, one at a time, for SECONDS. Prints one
JSON line: the count of requests completed, the body bytes received, the
seconds measured.
"""

from __future__ import annotations

import asyncio
import json
import sys

from wirl.demo.http3 import Http3Client

from . import certificates

CONCURRENCY = 16
BULK_BYTES = 8 << 20
WARM_UP_REQUESTS = 20


async def run(port: int, mode: str, seconds: float) -> dict:
    chain = certificates.chain()
    async with Http3Client("127.0.0.1", port, server_certificate=chain.leaf_der, server_name="localhost",
                           timeout=60.0) as client:
        for _ in range(WARM_UP_REQUESTS):
            if (await client.request(b"GET", b"/")).status != 200:
                raise RuntimeError("the server did not answer 200")
        loop = asyncio.get_running_loop()
        started = loop.time()
        stop = started + seconds
        totals = {"requests": 0, "bytes": 0}
        target = b"/" if mode == "requests" else b"/bytes?n=%d" % BULK_BYTES

        async def worker():
            while loop.time() < stop:
                exchange = await client.request(b"GET", target)
                if exchange.status != 200:
                    raise RuntimeError(f"status {exchange.status}")
                totals["requests"] += 1
                totals["bytes"] += sum(len(part) for part in exchange.body_parts)

        try:
            await asyncio.gather(*(worker() for _ in range(CONCURRENCY if mode == "requests" else 1)))
        except ConnectionError as error:
            connection = client.connection
            info = connection.close_info() if connection is not None else None
            raise ConnectionError(f"{error}; the server's close: {info!r}") from error
        totals["seconds"] = loop.time() - started
        return totals


def main(argv: list[str]) -> int:
    port, mode, seconds = int(argv[0]), argv[1], float(argv[2])
    print(json.dumps(asyncio.run(run(port, mode, seconds))), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
