"""Smoke test of the benchmark command: it starts, measures every workload in --quick mode and prints its table
(the HTTP/1.1 and HTTP/2 workloads 1 to 7, the HTTP/3 and QPACK workloads 9 to 12).

The figures of a quick run mean nothing; only the shape of the output is
checked. Peers that are not installed are reported as skipped, so this test
installs nothing (--no-install) and passes with or without them.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RUN = os.path.join(ROOT, "bench", "run.py")


def test_bench_quick_prints_table_and_json(tmp_path):
    out = tmp_path / "results.json"
    result = subprocess.run(
        [sys.executable, RUN, "--quick", "--no-install", "--json", str(out)],
        capture_output=True,
        text=True,
        timeout=120,
        cwd=ROOT,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    header = next(line for line in lines if line.startswith("#") and line[1:].lstrip().startswith("workload"))
    for column in ("peer time", "wirl time", "peer/wirl", "target"):
        assert column in header
    keys = list("1234567") + ["9", "10", "11", "12"]
    for key in keys:
        assert any(line.startswith(f"{key} ") for line in lines), f"workload {key} missing from the table"

    document = json.loads(out.read_text())
    assert document["mode"] == "quick"
    rows = document["rows"]
    assert {row["workload"] for row in rows} >= set(keys)
    measured = [row for row in rows if row["skipped"] is None]
    assert measured, "no row was measured"
    for row in measured:
        assert row["wirl_median_seconds"] > 0 and row["peer_median_seconds"] > 0
        assert row["ratio_peer_over_wirl"] == row["peer_median_seconds"] / row["wirl_median_seconds"]
