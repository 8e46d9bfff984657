"""The peers: installing them from PyPI for the bench command, importing them if present, their versions."""

from __future__ import annotations

import importlib
import importlib.metadata
import os
import shutil
import subprocess
import sys
from types import ModuleType
from typing import Callable, Optional

REQUIREMENTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "requirements.txt")
PEER_DISTRIBUTIONS = ("h11", "httptools", "h2", "hpack", "aioquic", "qh3", "pylsqpack", "cryptography")


def install_peers(log: Callable[[str], None]) -> None:
    """pip-install bench/requirements.txt into the running interpreter (a no-op when already satisfied)."""
    log(f"installing the peers: {sys.executable} -m pip install -r {REQUIREMENTS}")
    result = subprocess.run(
        [sys.executable, "-m", "pip", "install", "--quiet", "--disable-pip-version-check", "-r", REQUIREMENTS],
        capture_output=True,
        text=True,
    )
    if result.returncode != 0:
        log("  pip failed; peers that are missing will be reported as skipped:\n" + result.stderr.strip())


def install_wrk(log: Callable[[str], None]) -> None:
    """Install Debian's wrk when it is missing and this process may use apt-get."""
    if shutil.which("wrk") is not None:
        return
    if shutil.which("apt-get") is None or os.geteuid() != 0:
        log("  wrk is missing and cannot be installed from here; the loopback workload will be skipped")
        return
    log("installing wrk: apt-get install -y wrk")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    for command in (["apt-get", "install", "-y", "-qq", "wrk"], ["apt-get", "update", "-qq"],
                    ["apt-get", "install", "-y", "-qq", "wrk"]):
        subprocess.run(command, capture_output=True, env=env)
        if shutil.which("wrk") is not None:
            return


def optional_import(name: str) -> Optional[ModuleType]:
    try:
        return importlib.import_module(name)
    except ImportError:
        return None


def versions() -> dict[str, Optional[str]]:
    found: dict[str, Optional[str]] = {}
    for name in ("wirl",) + PEER_DISTRIBUTIONS:
        try:
            found[name] = importlib.metadata.version(name)
        except importlib.metadata.PackageNotFoundError:
            found[name] = None
    return found
