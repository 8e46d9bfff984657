"""The results table printed by the bench command, and the JSON file with the same figures."""

from __future__ import annotations

import json
import os
import platform
import sys
import time
from typing import Any, Optional

from .harness import RowResult


def format_seconds(seconds: Optional[float]) -> str:
    if seconds is None:
        return "-"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def format_ratio(ratio: Optional[float]) -> str:
    if ratio is None:
        return "-"
    if ratio >= 100:
        return f"{ratio:.0f}x"
    if ratio >= 10:
        return f"{ratio:.1f}x"
    return f"{ratio:.2f}x"


def _status(result: RowResult) -> str:
    if result.skipped is not None:
        return f"skipped ({result.skipped})"
    met = result.met
    if met is None:
        return ""
    return "met" if met else "MISSED"


def table_lines(results: list[RowResult]) -> list[str]:
    header = ["#", "workload", "per", "wirl", "peer", "peer time", "wirl time", "peer/wirl", "p25-p75", "target", ""]
    rows = []
    for r in results:
        quartiles = r.paired_ratio_quartiles()
        spread = f"{format_ratio(quartiles[0])}-{format_ratio(quartiles[1])}" if quartiles else "-"
        rows.append(
            [
                r.row.workload,
                r.row.title,
                r.row.unit,
                r.row.subject,
                r.row.peer,
                format_seconds(r.peer.median if r.peer else None),
                format_seconds(r.subject.median if r.subject else None),
                format_ratio(r.ratio),
                spread,
                r.row.target_text if r.row.target is not None else "",
                _status(r),
            ]
        )
    widths = [max(len(str(line[i])) for line in [header] + rows) for i in range(len(header))]
    numeric = {5, 6, 7}

    def render(line: list[str]) -> str:
        cells = [str(c).rjust(w) if i in numeric else str(c).ljust(w) for i, (c, w) in enumerate(zip(line, widths))]
        return "  ".join(cells).rstrip()

    return [render(header), render(["-" * w for w in widths])] + [render(line) for line in rows]


def markdown_table(results: list[RowResult]) -> list[str]:
    lines = [
        "| # | workload | per | wirl | peer | peer time | wirl time | peer/wirl | p25-p75 | target | status |",
        "|---|---|---|---|---|---:|---:|---:|---|---|---|",
    ]
    for r in results:
        quartiles = r.paired_ratio_quartiles()
        spread = f"{format_ratio(quartiles[0])}-{format_ratio(quartiles[1])}" if quartiles else "-"
        cells = [
            r.row.workload, r.row.title.strip(), r.row.unit, r.row.subject, r.row.peer,
            format_seconds(r.peer.median if r.peer else None),
            format_seconds(r.subject.median if r.subject else None),
            format_ratio(r.ratio), spread,
            r.row.target_text if r.row.target is not None else "", _status(r),
        ]
        lines.append("| " + " | ".join(str(c).replace("|", "\\|") for c in cells) + " |")
    return lines


def machine() -> dict[str, Any]:
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    info: dict[str, Any] = {
        "cpu": model,
        "cores": os.cpu_count(),
        "system": f"{platform.system()} {platform.release()}",
        "python": f"{platform.python_implementation()} {platform.python_version()}",
        "executable": sys.executable,
    }
    try:
        info["load_average_at_start"] = os.getloadavg()
    except OSError:
        pass
    return info


def row_json(r: RowResult) -> dict[str, Any]:
    quartiles = r.paired_ratio_quartiles()
    return {
        "workload": r.row.workload,
        "title": r.row.title.strip(),
        "per": r.row.unit,
        "wirl_variant": r.row.subject,
        "peer": r.row.peer,
        "wirl_median_seconds": r.subject.median if r.subject else None,
        "peer_median_seconds": r.peer.median if r.peer else None,
        "ratio_peer_over_wirl": r.ratio,
        "paired_ratio_p25": quartiles[0] if quartiles else None,
        "paired_ratio_p75": quartiles[1] if quartiles else None,
        "rounds": len(r.subject.samples) if r.subject else 0,
        "wirl_samples_seconds": r.subject.samples if r.subject else [],
        "peer_samples_seconds": r.peer.samples if r.peer else [],
        "target_min_ratio": r.row.target,
        "target": r.row.target_text if r.row.target is not None else None,
        "met": r.met,
        "skipped": r.skipped,
        "note": r.row.note,
    }


def write_json(path: str, document: dict[str, Any]) -> None:
    directory = os.path.dirname(os.path.abspath(path))
    os.makedirs(directory, exist_ok=True)
    document = dict(document, written_at=time.strftime("%Y-%m-%dT%H:%M:%S%z"))
    with open(path, "w") as out:
        json.dump(document, out, indent=2)
        out.write("\n")
