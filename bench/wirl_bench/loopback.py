"""Workload 8: the demo server on loopback under ``wrk``, served by wirl, h11 and httptools in turn.

All three servers run at once, each in its own process, and ``wrk`` (one
thread, a fixed number of keep-alive connections, GET /) visits them in a
rotated order, round after round, after one warm-up visit each. A server's
figure is its median requests per second; the table shows it as time per
request, so the ratio peer/wirl is wirl's requests per second over the peer's.
Only addresses on this machine (127.0.0.1) are used and every run is bounded
in time.
"""

from __future__ import annotations

import os
import re
import shutil
import statistics
import subprocess
import sys
from typing import Callable, Optional

from .harness import Row, RowResult, VariantResult
from .peers import optional_import

HOST = "127.0.0.1"
CONNECTIONS = 16
TITLE = f"Demo server on loopback under wrk (HTTP/1.1 keep-alive, {CONNECTIONS} connections, GET /)"
IMPLEMENTATIONS = ("wirl", "h11", "httptools")


def _rows() -> list[Row]:
    return [Row("8", TITLE, "request", "wirl", peer, note="requests per second in the JSON") for peer in IMPLEMENTATIONS[1:]]


def start_server(module: str, impl: str, env: Optional[dict] = None) -> tuple[subprocess.Popen, int]:
    """``python -m wirl_bench.MODULE --impl IMPL`` on 127.0.0.1; the process and the port it printed."""
    if env is None:
        here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        env = dict(os.environ, PYTHONPATH=here + os.pathsep + os.environ.get("PYTHONPATH", ""))
    process = subprocess.Popen(
        [sys.executable, "-m", f"wirl_bench.{module}", "--impl", impl, "--host", HOST],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
    )
    line = process.stdout.readline()
    if not line.strip().isdigit():
        process.kill()
        raise RuntimeError(f"{impl} server did not start: {line!r} {process.stderr.read()[-2000:]}")
    return process, int(line)


def stop_server(process: subprocess.Popen) -> None:
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


_RPS = re.compile(r"Requests/sec:\s+([0-9.]+)")
_NON_2XX = re.compile(r"Non-2xx or 3xx responses:\s+(\d+)")
_SOCKET_ERRORS = re.compile(r"Socket errors: (.*)")


def _wrk(port: int, seconds: float) -> tuple[float, str]:
    command = ["wrk", "-t1", f"-c{CONNECTIONS}", f"-d{max(1, round(seconds))}s", f"http://{HOST}:{port}/"]
    result = subprocess.run(command, capture_output=True, text=True, timeout=seconds + 30)
    match = _RPS.search(result.stdout)
    if result.returncode != 0 or match is None:
        raise RuntimeError(f"wrk failed: {result.stdout}{result.stderr}")
    problems = []
    if (m := _NON_2XX.search(result.stdout)) is not None:
        problems.append(f"non-2xx: {m.group(1)}")
    if (m := _SOCKET_ERRORS.search(result.stdout)) is not None:
        problems.append(f"socket errors: {m.group(1)}")
    return float(match.group(1)), "; ".join(problems)


def run(rounds: int, seconds: float, log: Callable[[str], None]) -> tuple[list[RowResult], dict]:
    facts: dict = {"title": TITLE, "tool": "wrk", "connections": CONNECTIONS, "threads": 1, "seconds_per_run": seconds}
    if shutil.which("wrk") is None:
        return [RowResult(row, None, None, "wrk not installed") for row in _rows()], facts
    available = [impl for impl in IMPLEMENTATIONS if impl == "wirl" or optional_import(impl) is not None]
    servers: dict[str, tuple[subprocess.Popen, int]] = {}
    samples: dict[str, list[float]] = {impl: [] for impl in available}
    problems: list[str] = []
    try:
        for impl in available:
            servers[impl] = start_server("loopback_server", impl)
        for impl in available:  # warm-up visit, not recorded
            _wrk(servers[impl][1], 1)
        for round_index in range(rounds):
            shift = round_index % len(available)
            for impl in available[shift:] + available[:shift]:
                rps, problem = _wrk(servers[impl][1], seconds)
                samples[impl].append(rps)
                if problem:
                    problems.append(f"{impl}: {problem}")
                log(f"  8: {impl} {rps:.0f} requests/s")
    finally:
        for process, _ in servers.values():
            stop_server(process)
    facts["requests_per_second"] = samples
    facts["requests_per_second_median"] = {impl: statistics.median(v) for impl, v in samples.items() if v}
    facts["problems"] = problems
    # A server that answered nothing in some visit has no time per request:
    # its rows say so (with wrk's complaint) rather than invent a figure.
    failed = {impl for impl, v in samples.items() if not v or min(v) <= 0}
    variants = {impl: VariantResult(impl, [1.0 / rps for rps in v], 1, 1)
                for impl, v in samples.items() if impl not in failed}
    results = []
    for row in _rows():
        broken = sorted({row.subject, row.peer} & failed)
        if row.peer not in samples:
            results.append(RowResult(row, None, None, f"{row.peer} not installed"))
        elif broken:
            results.append(RowResult(row, None, None, f"no requests answered by {', '.join(broken)}"))
        else:
            results.append(RowResult(row, variants[row.subject], variants[row.peer]))
    return results, facts
