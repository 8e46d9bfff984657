"""The user guide's runnable examples: every ```python block under docs/ that
follows a `<!-- runnable -->` line runs as a script of its own and must exit 0
(each asserts what it shows), and the examples pass mypy --strict."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

DOCS = Path(__file__).resolve().parent.parent.parent / "docs"
MARKER = "<!-- runnable -->"
BLOCK = re.compile(r"^" + re.escape(MARKER) + r"\n```python\n(.*?)^```$", re.S | re.M)


def runnable_blocks() -> list[tuple[str, str]]:
    blocks = []
    for page in sorted(DOCS.glob("*.md")):
        text = page.read_text()
        found = BLOCK.findall(text)
        # A marker not followed by a python block would silently run nothing.
        assert len(found) == text.count(MARKER), f"{page.name}: a {MARKER} line without a python block after it"
        blocks += [(f"{page.name}#{index + 1}", code) for index, code in enumerate(found)]
    return blocks


BLOCKS = runnable_blocks() if DOCS.is_dir() else []
pytestmark = pytest.mark.skipif(not BLOCKS, reason="needs the docs/ folder of the source tree")


def test_each_protocol_page_has_a_runnable_example():
    pages = {name.split("#")[0] for name, _ in BLOCKS}
    assert {"http1.md", "http2.md", "http3.md"} <= pages


@pytest.mark.parametrize("name, code", BLOCKS, ids=[name for name, _ in BLOCKS])
def test_example_runs(name, code, tmp_path):
    script = tmp_path / "example.py"
    script.write_text(code)
    result = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, f"{name} failed:\n{result.stdout}\n{result.stderr}"


def test_examples_pass_strict_mypy(tmp_path):
    pytest.importorskip("mypy", reason="mypy is installed by tools/test.sh")
    files = []
    for index, (name, code) in enumerate(BLOCKS):
        path = tmp_path / f"example_{index}_{re.sub(r'[^a-z0-9]', '_', name)}.py"
        path.write_text(code)
        files.append(str(path))
    environment = dict(os.environ, MYPY_CACHE_DIR=str(tmp_path / "mypy-cache"))
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--scripts-are-modules", *files],
        cwd=tmp_path, env=environment, capture_output=True, text=True, timeout=600,
    )
    assert result.returncode == 0, result.stdout + result.stderr
