"""Prints the loss recovery scenario table of BENCHMARKS.md: every row of
tests/python/h3_netsim.py run once for wirl against wirl and against
aioquic in both roles, with the virtual time each took and its goodput.

    python bench/netsim_table.py            # all rows, about a minute or two
    python bench/netsim_table.py ecn reorder

Times are virtual (the simulated network's clock), so they do not depend
on the machine; a run is exactly reproducible from the seeds in h3_netsim.
"""

import os
import sys
import tempfile
import pathlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests", "python"))

import h3_netsim  # noqa: E402
from quic_support import make_certificate_chain  # noqa: E402

PAIRS = [("wirl", "wirl"), ("wirl", "aioquic"), ("aioquic", "wirl")]
MANY = ("handshakeloss", "handshakecorruption")


def cell(row, measure):
    if measure is None:
        return "failed", ""
    if row in MANY:
        extra = measure.extra
        return (f"{extra['completed']}/50; median {extra['median']:.2f} s, slowest {extra['slowest']:.1f} s", "")
    rate = h3_netsim.goodput(measure) / 1e6
    return f"{measure.seconds:.2f} s", f"{rate:.2f} Mbit/s" if measure.payload >= 1_000_000 else ""


def main(rows):
    certificates = make_certificate_chain()
    long_chain = make_certificate_chain(intermediates=7)
    header = "| scenario | " + " | ".join(f"{c}→{s} time | goodput" for c, s in PAIRS) + " |"
    lines = [header, "|---|" + "---|---|" * len(PAIRS)]
    for row in rows:
        cells = []
        for pair in PAIRS:
            with tempfile.TemporaryDirectory() as directory:
                chain = long_chain if row == "amplificationlimit" else certificates
                try:
                    measure = h3_netsim.ROWS[row](pair, chain, pathlib.Path(directory))
                except AssertionError as error:
                    print(f"{row} {pair}: {str(error).splitlines()[0]}", file=sys.stderr)
                    measure = None
            cells.extend(cell(row, measure))
        lines.append(f"| {row} | " + " | ".join(cells) + " |")
        print(lines[-1], file=sys.stderr)
    print("\n".join(lines))


if __name__ == "__main__":
    main(sys.argv[1:] or list(h3_netsim.ROWS))
