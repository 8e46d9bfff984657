"""Building and running the C++ micro-benchmarks (bench/CMakeLists.txt), and reporting them beside their floors.

The benchmarks are configured stand-alone from bench/ into build/bench-micro
with one compile job, run with a few repetitions, and read back from Google
Benchmark's JSON output (medians of the repetitions). Each "<what>:<input>"
result is shown with its bytes per second and its share of the speed of its
floor on the same input: memchr for the parsers, the raw AES-128-GCM calls
for the QUIC packet paths (FLOORS). Some figures also make rows of the main
table, beside a Python peer measured in the same command: the C++ HPACK and
QPACK coders alone, and the AES-128-GCM floor of the HTTP/3 bulk transfer.
"""

from __future__ import annotations

import json
import os
import subprocess
from typing import Any, Callable, Optional

from .harness import Row, RowResult, VariantResult
from .report import format_ratio, format_seconds

BINARIES = ("wirl_bench_h1_engine", "wirl_bench_hpack_decoder", "wirl_bench_quic_packets", "wirl_bench_qpack")
# A benchmark and the raw primitive it is measured against, on the same input.
FLOORS = {"packet_build_seal": "aead_seal_floor", "packet_open_parse": "aead_open_floor"}


def run(repo_root: str, log: Callable[[str], None], min_time: float = 0.3, repetitions: int = 3) -> dict[str, Any]:
    build = os.path.join(repo_root, "build", "bench-micro")
    configure = ["cmake", "-S", os.path.join(repo_root, "bench"), "-B", build, "-DCMAKE_BUILD_TYPE=Release"]
    compile_ = ["cmake", "--build", build, "-j1"]
    for command in (configure, compile_):
        result = subprocess.run(command, capture_output=True, text=True)
        if result.returncode != 0:
            tail = (result.stdout + result.stderr).strip().splitlines()[-15:]
            reason = "Google Benchmark not found (apt-get install libbenchmark-dev)" if "benchmark" in "\n".join(
                tail
            ) and command is configure else "build failed"
            log(f"  C++ micro-benchmarks skipped: {reason}\n    " + "\n    ".join(tail))
            return {"skipped": reason}
    results: list[dict[str, Any]] = []
    context: dict[str, Any] = {}
    for binary in BINARIES:
        command = [
            os.path.join(build, binary),
            "--benchmark_format=json",
            f"--benchmark_min_time={min_time}",
            f"--benchmark_repetitions={repetitions}",
            "--benchmark_report_aggregates_only=true",
        ]
        result = subprocess.run(command, capture_output=True, text=True)
        if result.returncode != 0:
            log(f"  {binary} failed: {result.stderr.strip()[-2000:]}")
            return {"skipped": f"{binary} failed"}
        document = json.loads(result.stdout)
        context = document.get("context", context)
        for entry in document["benchmarks"]:
            if entry.get("aggregate_name") != "median":
                continue
            what, _, data = entry["run_name"].partition(":")
            seconds = entry["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[entry["time_unit"]]
            results.append(
                {
                    "benchmark": entry["run_name"],
                    "what": what,
                    "input": data,
                    "seconds_per_iteration": seconds,
                    "bytes_per_second": entry.get("bytes_per_second"),
                    "items_per_second": entry.get("items_per_second"),
                    "blocks": entry.get("blocks"),
                    "fields": entry.get("fields"),
                }
            )
    for entry in results:
        if entry["what"].startswith("memchr"):
            continue
        floor_name = FLOORS.get(entry["what"])
        floor = next((e for e in results if e["what"] == floor_name and e["input"] == entry["input"]), None)
        if floor is not None:
            entry["share_of_floor"] = floor["seconds_per_iteration"] / entry["seconds_per_iteration"]
        for floor in ("memchr_lines", "memchr_scan"):
            match = next((e for e in results if e["what"] == floor and e["input"] == entry["input"]), None)
            if match and entry["bytes_per_second"] and match["bytes_per_second"]:
                entry[f"share_of_{floor}"] = entry["bytes_per_second"] / match["bytes_per_second"]
    library_build = context.get("library_build_type")
    return {
        "build_dir": build,
        "min_time": min_time,
        "repetitions": repetitions,
        "benchmark_library_build_type": library_build,
        "results": results,
    }


def _rate(bytes_per_second: Optional[float]) -> str:
    if not bytes_per_second:
        return "-"
    if bytes_per_second >= 1e9:
        return f"{bytes_per_second / 1e9:.2f} GB/s"
    return f"{bytes_per_second / 1e6:.0f} MB/s"


def _per_item(entry: dict[str, Any]) -> str:
    items = entry.get("items_per_second")
    return format_seconds(1.0 / items) if items else "-"


def table_lines(cxx: dict[str, Any]) -> list[str]:
    if "skipped" in cxx:
        return [f"C++ micro-benchmarks: skipped ({cxx['skipped']})"]
    lines = ["C++ micro-benchmarks (no Python; medians of repetitions), beside memchr on the same bytes:"]
    header = ("benchmark", "bytes/s", "per item", "share of memchr per line", "share of memchr scan",
              "share of its floor")
    rows = [header]
    for e in cxx["results"]:
        rows.append(
            (
                e["benchmark"],
                _rate(e["bytes_per_second"]),
                _per_item(e) if not e["what"].startswith("memchr") else "",
                format_ratio(e.get("share_of_memchr_lines")) if "share_of_memchr_lines" in e else "",
                format_ratio(e.get("share_of_memchr_scan")) if "share_of_memchr_scan" in e else "",
                format_ratio(e.get("share_of_floor")) if "share_of_floor" in e else "",
            )
        )
    widths = [max(len(r[i]) for r in rows) for i in range(len(header))]
    for r in rows:
        lines.append("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
    if cxx.get("benchmark_library_build_type") == "debug":
        lines.append("(the Google Benchmark library itself is Debian's debug-type build; wirl is compiled Release)")
    return lines


def markdown_lines(cxx: dict[str, Any]) -> list[str]:
    if "skipped" in cxx:
        return [f"C++ micro-benchmarks: skipped ({cxx['skipped']})"]
    lines = [
        "| benchmark | bytes/s | per item | share of memchr per line | share of memchr scan | share of its floor |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    for e in cxx["results"]:
        lines.append(
            f"| {e['benchmark']} | {_rate(e['bytes_per_second'])} | "
            f"{_per_item(e) if not e['what'].startswith('memchr') else ''} | "
            f"{format_ratio(e.get('share_of_memchr_lines')) if 'share_of_memchr_lines' in e else ''} | "
            f"{format_ratio(e.get('share_of_memchr_scan')) if 'share_of_memchr_scan' in e else ''} | "
            f"{format_ratio(e.get('share_of_floor')) if 'share_of_floor' in e else ''} |"
        )
    return lines


def hpack_cross_row(cxx: dict[str, Any], hpack_all: Optional[VariantResult], h2_path_ran: bool) -> Optional[RowResult]:
    """hpack's per-block time on every story block beside the C++ decoder's (measured in another process)."""
    if "skipped" in cxx or hpack_all is None:
        return None
    decoder = next((e for e in cxx["results"] if e["what"] == "hpack_decoder"), None)
    if decoder is None or not decoder.get("items_per_second"):
        return None
    row = Row(
        "5",
        f"HPACK, wirl's C++ HpackDecoder alone on all {int(decoder.get('blocks') or 0)} blocks (C++ micro-benchmark)",
        "block",
        "wirl:C++ decoder",
        "hpack",
        None if h2_path_ran else 30.0,
        ">= 30x",
        note="decoder only, no Python objects; wirl's time comes from the C++ run of the same command",
    )
    per_block = 1.0 / decoder["items_per_second"]
    return RowResult(row, VariantResult("wirl:C++ decoder", [per_block], 1, 1), hpack_all)


def _entry(cxx: dict[str, Any], what: str) -> Optional[dict[str, Any]]:
    if "skipped" in cxx:
        return None
    return next((e for e in cxx["results"] if e["what"] == what), None)


def qpack_cross_rows(cxx: dict[str, Any], peer_results: dict[str, VariantResult]) -> list[RowResult]:
    """The C++ QPACK decoder and encoder alone, per field line, beside pylsqpack's figures from workload 12."""
    rows = []
    for what, peer, title in (
        ("qpack_decoder", "pylsqpack:decode", "QPACK decode, wirl's C++ QpackDecoder alone (C++ micro-benchmark)"),
        ("qpack_encoder", "pylsqpack:encode", "QPACK encode, wirl's C++ QpackEncoder alone (C++ micro-benchmark)"),
    ):
        entry = _entry(cxx, what)
        peer_result = peer_results.get(peer)
        if entry is None or peer_result is None or not entry.get("items_per_second"):
            continue
        name = f"wirl:C++ {what.split('_')[1]}"
        row = Row("12", title, "field", name, peer, 1.0, ">= 1x",
                  note="no Python objects; wirl's time comes from the C++ run of the same command")
        rows.append(RowResult(row, VariantResult(name, [1.0 / entry["items_per_second"]], 1, 1), peer_result))
    return rows


def bulk_floor_row(cxx: dict[str, Any], wirl_bulk: Optional[VariantResult], total: int) -> Optional[RowResult]:
    """The bulk transfer against the AES-128-GCM seal and open of its bytes in 1,200-byte packets (the floor)."""
    seal, open_ = _entry(cxx, "aead_seal_floor"), _entry(cxx, "aead_open_floor")
    if seal is None or open_ is None or wirl_bulk is None:
        return None
    # The floor benchmarks carry this much stream data per 1,200-byte packet
    # (short header, STREAM frame header and tag taken off, as wirl sends).
    per_packet = 1200 - 13 - 16 - 8
    packets = -(-total // per_packet)
    floor = packets * (seal["seconds_per_iteration"] + open_["seconds_per_iteration"])
    row = Row("11", "  same, wirl against the AES-128-GCM seal + open of the same bytes (the floor)",
              f"{total >> 20} MiB transfer", "wirl", "floor:AES-128-GCM",
              note="floor: libcrypto's seal and open of every 1,200-byte packet, from the C++ run of the same command")
    return RowResult(row, wirl_bulk, VariantResult("floor:AES-128-GCM", [floor], 1, 1))
