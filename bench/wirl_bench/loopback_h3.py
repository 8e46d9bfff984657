"""Workload 13: HTTP/3 over loopback UDP, the demo's server against an aioquic server, one load generator for both.

Both servers run at once, each in its own process (``loopback_h3_server``),
with the same routes and certificate; the load generator
(``loopback_h3_client``: the demo's HTTP/3 client, one connection) visits
them in a rotated order, round after round, after one warm-up visit each:
16 GET / requests kept in flight (requests per second), then /bytes of 8 MiB
one after the other (MB/s). The table shows time per request and per MiB, so
the ratio peer/wirl is wirl's rate over the peer's.

When ``perf`` is there, one more visit of each kind samples each server's
process and reports how its CPU time splits between the shared objects
(the protocol library's share of the server). Only 127.0.0.1 is used and
every run is bounded in time.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
from typing import Callable

from . import certificates
from .harness import Row, RowResult, VariantResult
from .loopback import start_server, stop_server
from .peers import optional_import

HOST = "127.0.0.1"
IMPLEMENTATIONS = ("wirl", "aioquic")
REQUESTS_TITLE = "HTTP/3 server on loopback UDP: GET /, 16 requests in flight on one connection"
BULK_TITLE = "HTTP/3 server on loopback UDP: 8 MiB responses on one connection, one at a time"


def _rows() -> list[Row]:
    return [
        Row("13", REQUESTS_TITLE, "request", "wirl", "aioquic", note="requests per second in the JSON"),
        Row("13", BULK_TITLE, "MiB", "wirl", "aioquic", note="MB/s in the JSON"),
    ]


def _environment() -> dict:
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    return dict(os.environ, PYTHONPATH=here + os.pathsep + os.environ.get("PYTHONPATH", ""), **certificates.export())


def _start(impl: str) -> tuple[subprocess.Popen, int]:
    return start_server("loopback_h3_server", impl, env=_environment())


def _load(port: int, mode: str, seconds: float) -> dict:
    result = subprocess.run([sys.executable, "-m", "wirl_bench.loopback_h3_client", str(port), mode, str(seconds)],
                            capture_output=True, text=True, timeout=seconds + 120, env=_environment())
    if result.returncode != 0:
        raise RuntimeError(f"load generator failed: {result.stderr[-2000:]}")
    return json.loads(result.stdout.strip().splitlines()[-1])


_DSO_LINE = re.compile(r"^\s*([0-9.]+)%\s+(\S.*?)\s*$")


def _profile(pid: int, port: int, mode: str, seconds: float) -> dict:
    """Shares of the server's CPU samples per shared object while the load generator runs."""
    with tempfile.TemporaryDirectory() as directory:
        data = os.path.join(directory, "perf.data")
        recorder = subprocess.Popen(["perf", "record", "-F", "499", "-p", str(pid), "-o", data, "--", "sleep",
                                     str(seconds)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _load(port, mode, seconds)
        recorder.wait(timeout=seconds + 30)
        report = subprocess.run(["perf", "report", "-i", data, "--stdio", "--sort", "dso"], capture_output=True,
                                text=True, timeout=120)
    shares = {}
    for line in report.stdout.splitlines():
        match = _DSO_LINE.match(line)
        if match and not line.lstrip().startswith("#"):
            shares[os.path.basename(match.group(2).strip("[]"))] = float(match.group(1))
    return dict(sorted(shares.items(), key=lambda item: -item[1])[:12])


def run(rounds: int, seconds: float, log: Callable[[str], None]) -> tuple[list[RowResult], dict]:
    facts: dict = {"requests_title": REQUESTS_TITLE, "bulk_title": BULK_TITLE, "seconds_per_run": seconds,
                   "load_generator": "wirl.demo.http3.Http3Client, one connection"}
    if optional_import("aioquic.asyncio") is None or optional_import("cryptography") is None:
        return [RowResult(row, None, None, "aioquic or cryptography not installed") for row in _rows()], facts
    servers: dict[str, tuple[subprocess.Popen, int]] = {}
    samples = {(impl, mode): [] for impl in IMPLEMENTATIONS for mode in ("requests", "bulk")}
    problems: list[str] = []
    facts["problems"] = problems

    def load(impl: str, mode: str, seconds: float) -> dict:
        # A visit whose connection fails is noted and made again once.
        try:
            return _load(servers[impl][1], mode, seconds)
        except RuntimeError as error:
            problems.append(f"{impl} {mode}: {str(error).strip().splitlines()[-1]}")
            log(f"  13: {problems[-1]}; once more")
            return _load(servers[impl][1], mode, seconds)

    try:
        for impl in IMPLEMENTATIONS:
            servers[impl] = _start(impl)
        for impl in IMPLEMENTATIONS:  # warm-up visit, not recorded
            load(impl, "requests", 1)
        for round_index in range(rounds):
            shift = round_index % len(IMPLEMENTATIONS)
            for impl in IMPLEMENTATIONS[shift:] + IMPLEMENTATIONS[:shift]:
                for mode in ("requests", "bulk"):
                    totals = load(impl, mode, seconds)
                    samples[(impl, mode)].append(totals)
                    rate = totals["requests"] / totals["seconds"] if mode == "requests" else \
                        totals["bytes"] / totals["seconds"] / 1e6
                    log(f"  13: {impl} {mode} {rate:.0f} {'requests/s' if mode == 'requests' else 'MB/s'}")
        if shutil.which("perf") is not None:
            shares = facts["server_cpu_share_by_object_percent"] = {}
            for impl in IMPLEMENTATIONS:
                for mode in ("requests", "bulk"):
                    try:
                        shares[f"{impl}:{mode}"] = _profile(servers[impl][0].pid, servers[impl][1], mode, seconds)
                    except (RuntimeError, subprocess.SubprocessError) as error:
                        problems.append(f"profile of {impl} {mode}: {error}")
    finally:
        for process, _ in servers.values():
            stop_server(process)
    facts["requests_per_second"] = {impl: [t["requests"] / t["seconds"] for t in samples[(impl, "requests")]]
                                    for impl in IMPLEMENTATIONS}
    facts["megabytes_per_second"] = {impl: [t["bytes"] / t["seconds"] / 1e6 for t in samples[(impl, "bulk")]]
                                     for impl in IMPLEMENTATIONS}
    facts["medians"] = {
        impl: {"requests_per_second": statistics.median(facts["requests_per_second"][impl]),
               "megabytes_per_second": statistics.median(facts["megabytes_per_second"][impl])}
        for impl in IMPLEMENTATIONS
    }
    per_request = {impl: VariantResult(impl, [t["seconds"] / t["requests"] for t in samples[(impl, "requests")]], 1, 1)
                   for impl in IMPLEMENTATIONS}
    per_mib = {impl: VariantResult(impl, [t["seconds"] / (t["bytes"] / (1 << 20)) for t in samples[(impl, "bulk")]],
                                   1, 1) for impl in IMPLEMENTATIONS}
    requests_row, bulk_row = _rows()
    return [RowResult(requests_row, per_request["wirl"], per_request["aioquic"]),
            RowResult(bulk_row, per_mib["wirl"], per_mib["aioquic"])], facts
