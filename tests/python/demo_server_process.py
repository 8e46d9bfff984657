"""Runs ``python -m wirl serve --port 0`` in a subprocess for the demo tests."""

from __future__ import annotations

import re
import select
import subprocess
import sys
import tempfile
from contextlib import contextmanager
from dataclasses import dataclass
from typing import IO, Iterator

START_TIMEOUT = 10.0


@dataclass
class DemoServerProcess:
    port: int
    log_file: IO[str]

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def log(self) -> str:
        self.log_file.seek(0)
        return self.log_file.read()


def run_wirl(*args: str, input: bytes | None = None, timeout: float = 20.0) -> subprocess.CompletedProcess:
    """Run ``python -m wirl ARGS`` to completion, capturing bytes output."""
    return subprocess.run(
        [sys.executable, "-m", "wirl", *args], input=input, capture_output=True, timeout=timeout
    )


@contextmanager
def running_demo_server() -> Iterator[DemoServerProcess]:
    with tempfile.TemporaryFile("w+") as log_file:
        process = subprocess.Popen(
            [sys.executable, "-m", "wirl", "serve", "--port", "0", "--idle-timeout", "10"],
            stdout=subprocess.PIPE,
            stderr=log_file,
            text=True,
        )
        try:
            ready, _, _ = select.select([process.stdout], [], [], START_TIMEOUT)
            line = process.stdout.readline() if ready else ""
            match = re.fullmatch(r"listening on http://127\.0\.0\.1:(\d+)\n", line)
            if match is None:
                process.kill()
                process.wait(timeout=5)
                log_file.seek(0)
                raise RuntimeError(f"demo server did not start: {line!r}\n{log_file.read()}")
            yield DemoServerProcess(int(match.group(1)), log_file)
        finally:
            process.terminate()
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(timeout=5)
            process.stdout.close()
