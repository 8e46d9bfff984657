"""The type stubs against the extension, and the package under mypy --strict.

stubtest imports the installed wirl and compares every class, method,
signature and constant with _wirl.pyi as installed beside it (so a wheel
without its stubs fails here too). mypy --strict then checks the package
source, the demo included, and typing_checks.py, whose assert_type lines pin
the types a caller sees.
"""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

import wirl

pytest.importorskip("mypy", reason="mypy is installed by tools/test.sh")

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parent.parent / "python"


def run_mypy(args: list[str], tmp_path: Path, cwd: Path, **env: str) -> subprocess.CompletedProcess[str]:
    environment = dict(os.environ, MYPY_CACHE_DIR=str(tmp_path / "mypy-cache"), **env)
    return subprocess.run(
        [sys.executable, "-m", *args], cwd=cwd, env=environment, capture_output=True, text=True, timeout=600
    )


def test_stubs_match_the_extension(tmp_path):
    result = run_mypy(["mypy.stubtest", "wirl"], tmp_path, cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.skipif(not (SOURCE / "wirl" / "__init__.py").exists(), reason="needs the source tree")
def test_package_and_caller_types_pass_strict_mypy(tmp_path):
    result = run_mypy(
        ["mypy", "--strict", "--warn-unreachable", "wirl", str(HERE / "typing_checks.py")],
        tmp_path,
        cwd=SOURCE,
        MYPYPATH=str(SOURCE),
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_package_exports_every_public_name_of_the_extension():
    public = {name for name in dir(wirl._wirl) if not name.startswith("_")}
    assert public <= set(wirl.__all__)
    assert all(hasattr(wirl, name) for name in wirl.__all__)
