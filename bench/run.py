#!/usr/bin/env python3
"""The wirl benchmark command: every workload for wirl and its peers, side by side, in one run.

    python bench/run.py                 # full run (a few minutes on a 2-core machine)
    python bench/run.py --quick         # seconds; smoke-test sizes, figures not meaningful
    python bench/run.py --only 1,2,8    # a subset of workloads (keys 1..13, cxx)

It first installs the peers (bench/requirements.txt) from PyPI into the
running interpreter and, for the loopback workload, Debian's wrk if it can.
It prints a table of median per-operation times and ratios peer/wirl and
writes the same figures as JSON (default build/bench/results.json).
"""

from __future__ import annotations

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO_ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)


def log(line: str) -> None:
    print(line, file=sys.stderr, flush=True)


def parse_args(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="tiny sizes and few rounds (smoke test)")
    parser.add_argument("--json", default=os.path.join(REPO_ROOT, "build", "bench", "results.json"),
                        help="where to write the JSON figures (default: %(default)s)")
    parser.add_argument("--only", default="", help="comma-separated workload keys to run (1-13, cxx)")
    parser.add_argument("--no-install", action="store_true", help="do not pip-install peers or apt-get wrk")
    parser.add_argument("--no-loopback", action="store_true", help="skip workloads 8 and 13 (servers on loopback)")
    parser.add_argument("--no-cxx", action="store_true", help="skip building and running the C++ micro-benchmarks")
    parser.add_argument("--rounds", type=int, default=None, help="measured rounds per workload")
    parser.add_argument("--loopback-seconds", type=float, default=None, help="seconds per wrk run")
    parser.add_argument("--hpack-stories", default=None, help="directory of HPACK stories (default: tests/data/hpack)")
    parser.add_argument("--markdown", action="store_true", help="also print the table as Markdown")
    return parser.parse_args(argv)


def main(argv: list[str]) -> int:
    args = parse_args(argv)
    only = {key.strip() for key in args.only.split(",") if key.strip()}

    def wanted(key: str) -> bool:
        return not only or key in only

    run_loopback = wanted("8") and not args.no_loopback and not args.quick
    run_loopback_h3 = wanted("13") and not args.no_loopback and not args.quick
    run_cxx = wanted("cxx") and not args.no_cxx and not args.quick

    if args.hpack_stories:
        os.environ["WIRL_HPACK_STORIES"] = os.path.abspath(args.hpack_stories)

    from wirl_bench import peers

    if not args.no_install:
        peers.install_peers(log)
        if run_loopback:
            peers.install_wrk(log)

    try:
        import wirl  # noqa: F401
    except ImportError as exc:
        log(f"cannot import wirl ({exc}); install it first: pip install --no-build-isolation .")
        return 2

    from wirl_bench import harness, http1, http2, http3, qpack, report

    settings = harness.Settings.quick() if args.quick else harness.Settings.full()
    if args.rounds is not None:
        settings.rounds = max(1, args.rounds)
        settings.min_rounds = min(settings.min_rounds, settings.rounds)

    document = {
        "command": " ".join([os.path.relpath(sys.argv[0], REPO_ROOT)] + argv),
        "mode": "quick" if args.quick else "full",
        "machine": report.machine(),
        "versions": peers.versions(),
        "wirl_http2_built": http2.wirl_has_http2(),
        "settings": vars(settings),
        "ratio": "peer median time / wirl median time (above 1: wirl is faster)",
        "workloads": {},
        "rows": [],
    }
    started = time.perf_counter()
    results = []
    workloads = http1.workloads(args.quick) + http2.workloads(args.quick, args.hpack_stories)
    # The HTTP/3 workloads are built only when asked for: making their peers'
    # configurations and checking the QPACK data take a few seconds.
    if any(wanted(key) for key in ("9", "10", "11")):
        workloads += http3.workloads(args.quick)
    if wanted("12"):
        workloads.append(qpack.workload(args.quick))
    for workload in workloads:
        if not wanted(workload.key):
            continue
        log(f"workload {workload.key}: {workload.title}")
        document["workloads"][workload.key] = {"title": workload.title, **workload.describe}
        results.extend(harness.measure(workload, settings, log))

    if run_loopback:
        from wirl_bench import loopback

        log("workload 8: demo server under wrk on loopback")
        seconds = args.loopback_seconds or 4.0
        loop_results, facts = loopback.run(rounds=3, seconds=seconds, log=log)
        document["workloads"]["8"] = facts
        results.extend(loop_results)

    if run_loopback_h3:
        from wirl_bench import loopback_h3

        log("workload 13: HTTP/3 servers on loopback UDP")
        seconds = args.loopback_seconds or 4.0
        loop_results, facts = loopback_h3.run(rounds=3, seconds=seconds, log=log)
        document["workloads"]["13"] = facts
        results.extend(loop_results)

    cxx = None
    if run_cxx:
        from wirl_bench import cxx_micro

        log("C++ micro-benchmarks: building and running bench/ with CMake")
        cxx = cxx_micro.run(REPO_ROOT, log)
        document["cxx_micro"] = cxx
        hpack_workload = next((w for w in workloads if w.key == "5"), None)
        hpack_all = hpack_workload.variant_results.get("hpack") if hpack_workload else None
        h2_path_ran = any(r.row.workload == "5" and r.subject is not None for r in results)
        hpack_row = cxx_micro.hpack_cross_row(cxx, hpack_all, h2_path_ran)
        if hpack_row is not None:
            after = max((i for i, r in enumerate(results) if r.row.workload == "5"), default=len(results) - 1)
            results.insert(after + 1, hpack_row)
        for key, extra in (
            ("11", [cxx_micro.bulk_floor_row(cxx, _variant(workloads, "11", "wirl"), _bulk_total(workloads))]),
            ("12", cxx_micro.qpack_cross_rows(cxx, _variant_results(workloads, "12"))),
        ):
            extra = [row for row in extra if row is not None]
            if not extra or not any(r.row.workload == key for r in results):
                continue
            after = max(i for i, r in enumerate(results) if r.row.workload == key)
            results[after + 1:after + 1] = extra

    document["rows"] = [report.row_json(r) for r in results]
    document["elapsed_seconds"] = time.perf_counter() - started
    document["machine"]["load_average_at_end"] = os.getloadavg()

    print()
    print(f"wirl benchmarks ({document['mode']} run), ratio = peer time / wirl time, medians over interleaved rounds")
    machine = document["machine"]
    print(f"machine: {machine['cpu']}, {machine['cores']} cores, {machine['system']}, {machine['python']}, "
          f"load average {machine['load_average_at_start'][0]:.1f} at start, "
          f"{machine['load_average_at_end'][0]:.1f} at end")
    print("versions: " + ", ".join(f"{k} {v or 'missing'}" for k, v in document["versions"].items()))
    print()
    for line in report.table_lines(results):
        print(line)
    if cxx is not None:
        print()
        for line in cxx_micro.table_lines(cxx):
            print(line)
    if args.markdown:
        print()
        for line in report.markdown_table(results):
            print(line)
        if cxx is not None:
            print()
            for line in cxx_micro.markdown_lines(cxx):
                print(line)
    report.write_json(args.json, document)
    print()
    print(f"JSON: {args.json}  ({document['elapsed_seconds']:.0f} s)")
    return 0


def _variant_results(workloads, key: str) -> dict:
    workload = next((w for w in workloads if w.key == key), None)
    return workload.variant_results if workload is not None else {}


def _variant(workloads, key: str, name: str):
    return _variant_results(workloads, key).get(name)


def _bulk_total(workloads) -> int:
    workload = next((w for w in workloads if w.key == "11"), None)
    return workload.describe.get("payload_bytes", 0) if workload is not None else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
