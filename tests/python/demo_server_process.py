"""Runs ``python -m wirl serve --port 0`` in a subprocess for the demo tests, and what those
tests share: the bodies the demo serves, a module-wide server fixture, curl."""

from __future__ import annotations

import os
import shutil
import re
import select
import subprocess
import sys
import tempfile
import time
from contextlib import contextmanager
from dataclasses import dataclass
from typing import IO, Iterator

import pytest

START_TIMEOUT = 20.0
CURL = shutil.which("curl")
# What the demo serves at "/".
HELLO = b"Hello from wirl!\n"


def patterned(size: int) -> bytes:
    """`size` bytes that are not one repeated byte, so a dropped or reordered piece shows."""
    pieces, length, i = [], 0, 0
    while length < size:
        pieces.append(b"%06d:" % i + bytes(range(i % 251, 251)))
        length += len(pieces[-1])
        i += 1
    return b"".join(pieces)[:size]


def stream_body(count: int) -> bytes:
    """What /stream?n=count serves."""
    return b"".join(b"chunk %d of %d\n" % (i, count) for i in range(1, count + 1))


def run_checked(*command: str, input: bytes | None = None, timeout: float = 30) -> subprocess.CompletedProcess:
    """Run `command` to completion; it must exit 0."""
    result = subprocess.run(command, input=input, capture_output=True, timeout=timeout)
    assert result.returncode == 0, f"{command[0]} exited {result.returncode}: {result.stderr.decode(errors='replace')}"
    return result


def curl(*args: str, input: bytes | None = None) -> subprocess.CompletedProcess:
    """curl quietly, errors shown, at most 10 seconds; it must succeed."""
    assert CURL is not None
    return run_checked(CURL, "--silent", "--show-error", "--max-time", "10", *args, input=input, timeout=20)


@dataclass
class DemoServerProcess:
    port: int
    log_file: IO[str]
    # The server's certificate (PEM), for clients to pin, and what the server printed at start.
    certificate: str = ""
    banner: str = ""

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    @property
    def https_url(self) -> str:
        return f"https://127.0.0.1:{self.port}"

    def log(self) -> str:
        self.log_file.seek(0)
        return self.log_file.read()


def run_wirl(*args: str, input: bytes | None = None, timeout: float = 20.0,
             env: dict[str, str] | None = None) -> subprocess.CompletedProcess:
    """Run ``python -m wirl ARGS`` to completion, capturing bytes output;
    `env` adds to the environment."""
    return subprocess.run(
        [sys.executable, "-m", "wirl", *args], input=input, capture_output=True, timeout=timeout,
        env=None if env is None else {**os.environ, **env},
    )


def _read_banner(stream: IO[bytes], deadline: float) -> str:
    """What the server prints at start, up to its certificate's fingerprint line."""
    data = b""
    while b"certificate sha256:" not in data or not data.endswith(b"\n"):
        remaining = deadline - time.monotonic()
        ready, _, _ = select.select([stream], [], [], max(0.0, remaining))
        piece = os.read(stream.fileno(), 4096) if ready else b""
        if not piece:
            break
        data += piece
    return data.decode(errors="replace")


@contextmanager
def running_demo_server(*options: str) -> Iterator[DemoServerProcess]:
    """``python -m wirl serve --port 0`` with ``options``, until the block ends."""
    # Appending: worker processes share the file, and each line must land whole.
    with tempfile.TemporaryFile("a+") as log_file:
        process = subprocess.Popen(
            [sys.executable, "-m", "wirl", "serve", "--port", "0", "--idle-timeout", "10", *options],
            stdout=subprocess.PIPE,
            stderr=log_file,
            bufsize=0,
        )
        try:
            banner = _read_banner(process.stdout, time.monotonic() + START_TIMEOUT)
            match = re.match(r"listening on http://127\.0\.0\.1:(\d+)\n", banner)
            certificate = re.search(r"^certificate \([^)]*\): (.*)$", banner, re.M)
            if match is None or certificate is None:
                process.kill()
                process.wait(timeout=5)
                log_file.seek(0)
                raise RuntimeError(f"demo server did not start: {banner!r}\n{log_file.read()}")
            yield DemoServerProcess(int(match.group(1)), log_file, certificate.group(1), banner)
        finally:
            process.terminate()
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(timeout=5)
            process.stdout.close()


@pytest.fixture(scope="module", name="server")
def demo_server_fixture() -> Iterator[DemoServerProcess]:
    """One demo server (default options) for a whole test module; import it as ``server``."""
    with running_demo_server() as process:
        yield process
