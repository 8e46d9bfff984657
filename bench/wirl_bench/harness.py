"""Measuring workloads: variants run interleaved, round after round, in one process.

A workload has variants (wirl, each peer, sometimes a floor or an informational
variant) and rows, each row comparing one peer variant with one wirl variant.
Each round times every variant once, in a rotated order so that no variant
always runs first or last; the first rounds are warm-up and are dropped. A
variant's figure is the median over rounds of its per-operation time, and a
row's ratio is median(peer) / median(wirl). Because the machines are shared
and noisy, each row also reports the spread (25th to 75th percentile) of the
per-round ratios peer/wirl, taken from samples measured back to back.

The garbage collector is off while a sample is timed (as ``timeit`` does) and
a collection runs between rounds, outside the timed region, for every variant
alike.

A workload times its samples on the wall clock (``time.perf_counter``) or, if
it asks for it, on the process's CPU clock (``time.process_time``): on a
machine shared with other jobs, a sample's wall time also counts the time the
process waited for a core, which CPU time leaves out. All variants of a
workload use the same clock.
"""

from __future__ import annotations

import gc
import statistics
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Optional

Op = Callable[[], Any]


@dataclass
class Variant:
    """One implementation of a workload's operation.

    Exactly one of ``make`` and ``prepare`` is given. ``make()`` runs once,
    untimed, and returns the operation, which is then called many times per
    sample (state such as a keep-alive connection carries over between calls).
    ``prepare()`` runs untimed before every timed call and returns an
    operation that is called exactly once (for operations whose setup must not
    be timed, or that consume their state).
    """

    name: str
    make: Optional[Callable[[], Op]] = None
    prepare: Optional[Callable[[], Op]] = None
    ops_per_call: int = 1  # operations one call performs (for example 100 pipelined requests)
    skip: Optional[str] = None  # why this variant cannot run here


@dataclass
class Row:
    """One line of the table: peer variant against wirl variant on one workload."""

    workload: str
    title: str
    unit: str  # what one operation is ("request", "16 MiB body", ...)
    subject: str  # the wirl variant's name
    peer: str
    target: Optional[float] = None  # minimum peer/wirl ratio, if the issue sets one
    target_text: str = "no target"
    note: str = ""


@dataclass
class Workload:
    key: str
    title: str
    variants: list[Variant]
    rows: list[Row]
    skip: Optional[str] = None  # why the whole workload cannot run here
    max_seconds: Optional[float] = None  # budget override for slow workloads
    describe: dict[str, Any] = field(default_factory=dict)  # facts worth keeping in the JSON
    cpu_clock: bool = False  # time samples in process CPU time rather than wall time
    variant_results: dict[str, "VariantResult"] = field(default_factory=dict)  # filled by measure()


@dataclass
class Settings:
    rounds: int  # measured rounds wanted
    min_rounds: int  # rounds kept even when the budget is exhausted
    warmup_rounds: int
    sample_seconds: float  # target duration of one timed sample
    workload_seconds: float  # budget for one workload's measured rounds

    @staticmethod
    def full() -> "Settings":
        return Settings(rounds=11, min_rounds=5, warmup_rounds=1, sample_seconds=0.03, workload_seconds=12.0)

    @staticmethod
    def quick() -> "Settings":
        return Settings(rounds=3, min_rounds=3, warmup_rounds=1, sample_seconds=0.002, workload_seconds=0.3)


@dataclass
class VariantResult:
    name: str
    samples: list[float]  # seconds per operation, one per measured round
    calls_per_sample: int
    ops_per_call: int

    @property
    def median(self) -> float:
        return statistics.median(self.samples)


@dataclass
class RowResult:
    row: Row
    subject: Optional[VariantResult]
    peer: Optional[VariantResult]
    skipped: Optional[str] = None

    @property
    def ratio(self) -> Optional[float]:
        if self.subject is None or self.peer is None:
            return None
        return self.peer.median / self.subject.median

    def paired_ratio_quartiles(self) -> Optional[tuple[float, float]]:
        if self.subject is None or self.peer is None:
            return None
        if len(self.peer.samples) != len(self.subject.samples):
            return None  # not measured round by round side by side (a figure from another process)
        ratios = [p / s for p, s in zip(self.peer.samples, self.subject.samples)]
        if len(ratios) < 2:
            return (ratios[0], ratios[0])
        quartiles = statistics.quantiles(ratios, n=4, method="inclusive")
        return (quartiles[0], quartiles[2])

    @property
    def met(self) -> Optional[bool]:
        ratio = self.ratio
        if ratio is None or self.row.target is None:
            return None
        return ratio >= self.row.target


def _time_calls(op: Op, calls: int, clock: Callable[[], float] = time.perf_counter) -> float:
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        start = clock()
        for _ in range(calls):
            op()
        return clock() - start
    finally:
        if gc_was_enabled:
            gc.enable()


class _Runner:
    """A variant ready to be sampled: its operation and its calibrated call count."""

    def __init__(self, variant: Variant, sample_seconds: float, clock: Callable[[], float] = time.perf_counter) -> None:
        self.variant = variant
        self.clock = clock
        self.op: Optional[Op] = variant.make() if variant.make is not None else None
        self.calls = 1
        if self.op is not None:
            self._calibrate(sample_seconds)

    def _calibrate(self, sample_seconds: float) -> None:
        assert self.op is not None
        calls = 1
        while True:
            elapsed = _time_calls(self.op, calls, self.clock)
            if elapsed >= sample_seconds / 4 or calls >= 1 << 24:
                break
            calls *= 4 if elapsed < sample_seconds / 40 else 2
        per_call = elapsed / calls
        self.calls = max(1, round(sample_seconds / per_call)) if per_call > 0 else calls

    def sample(self) -> float:
        """Seconds per operation for one timed sample."""
        if self.op is not None:
            elapsed = _time_calls(self.op, self.calls, self.clock)
            return elapsed / (self.calls * self.variant.ops_per_call)
        assert self.variant.prepare is not None
        op = self.variant.prepare()
        elapsed = _time_calls(op, 1, self.clock)
        return elapsed / self.variant.ops_per_call


def measure(workload: Workload, settings: Settings, log: Callable[[str], None] = lambda _: None) -> list[RowResult]:
    """Run the workload's variants interleaved and return one result per row."""
    if workload.skip is not None:
        return [RowResult(row, None, None, workload.skip) for row in workload.rows]
    runnable = [v for v in workload.variants if v.skip is None]
    clock = time.process_time if workload.cpu_clock else time.perf_counter
    runners = [_Runner(v, settings.sample_seconds, clock) for v in runnable]
    samples: dict[str, list[float]] = {v.name: [] for v in runnable}
    budget = workload.max_seconds if workload.max_seconds is not None else settings.workload_seconds
    started = time.perf_counter()
    round_index = 0
    while True:
        measured = round_index - settings.warmup_rounds
        if measured >= settings.rounds:
            break
        if measured >= settings.min_rounds and time.perf_counter() - started > budget:
            break
        gc.collect()
        shift = round_index % len(runners) if runners else 0
        for runner in runners[shift:] + runners[:shift]:
            per_op = runner.sample()
            if measured >= 0:
                samples[runner.variant.name].append(per_op)
        round_index += 1
    log(f"  {workload.key}: {round_index - settings.warmup_rounds} rounds in {time.perf_counter() - started:.1f}s")

    results: dict[str, VariantResult] = {
        r.variant.name: VariantResult(r.variant.name, samples[r.variant.name], r.calls, r.variant.ops_per_call)
        for r in runners
    }
    workload.variant_results = results
    skipped = {v.name: v.skip for v in workload.variants if v.skip is not None}
    out = []
    for row in workload.rows:
        reason = skipped.get(row.subject) or skipped.get(row.peer)
        if reason is not None:
            out.append(RowResult(row, None, None, reason))
        else:
            out.append(RowResult(row, results[row.subject], results[row.peer]))
    return out
