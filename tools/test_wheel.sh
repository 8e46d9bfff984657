#!/usr/bin/env bash
# Builds the distributions the way a user or an index would, and checks them
# from the outside: a clean clone of the committed tree (nothing untracked or
# built comes along), `python -m build` making the sdist and then the wheel
# from that sdist (so the sdist is known to build), the wheel installed into a
# fresh virtual environment, the package imported from there with its version,
# stubs and licence files, and the demo run from it.
#
#   tools/test_wheel.sh [--full] [python-version]    (default 3.12)
#
# The version defaults to one the other runs do not use, so CI covers each
# Python from 3.10 to 3.13. With --full, the Python suite of the unpacked sdist
# also runs against the installed wheel (its test extra installed); that takes
# as long as the main run, so CI leaves it out.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/find_python.sh

full=0
if [ "${1:-}" = "--full" ]; then
  full=1
  shift
fi
version=${1:-3.12}
python=$(find_python "$version") || { echo "Python $version not found (PATH or pyenv)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "== wheel from a clean clone, Python $version: $python"
git clone -q --no-hardlinks "$PWD" "$work/clone"
# Uncommitted changes are not part of the test: it checks what would be shipped.
[ -z "$(git status --porcelain --untracked-files=no)" ] || echo "note: uncommitted changes are not tested" >&2

"$python" -m venv "$work/build-env"
"$work/build-env/bin/python" -m pip install -q --disable-pip-version-check build
# Two parallel jobs at most: the machine is shared.
CMAKE_BUILD_PARALLEL_LEVEL=2 "$work/build-env/bin/python" -m build -q --outdir "$work/dist" "$work/clone" >/dev/null
ls "$work/dist"

"$python" -m venv "$work/env"
"$work/env/bin/python" -m pip install -q --disable-pip-version-check "$work"/dist/wirl-*.whl
cd "$work"  # away from the source tree: only the installed package can be imported
"$work/env/bin/python" - <<'EOF'
import importlib.metadata
import pathlib

import wirl

installed = pathlib.Path(wirl.__file__).parent
assert wirl.__version__ == importlib.metadata.version("wirl"), wirl.__version__
for name in ("_wirl.pyi", "py.typed"):
    assert (installed / name).is_file(), f"{name} missing from the wheel"
files = {str(path) for path in importlib.metadata.files("wirl")}
assert any(name.endswith("licenses/LICENSE") for name in files), "licence file missing from the wheel"
assert wirl.H1Connection.__doc__ and wirl.Stream.send_data.__doc__
print(f"wirl {wirl.__version__} imports from {installed}")
EOF
"$work/env/bin/python" -m wirl demo >"$work/demo.log" 2>&1 || { cat "$work/demo.log"; exit 1; }
tail -n 1 "$work/demo.log"

if [ "$full" = 1 ]; then
  mkdir "$work/sdist"
  tar -xzf "$work"/dist/wirl-*.tar.gz -C "$work/sdist"
  "$work/env/bin/python" -m pip install -q --disable-pip-version-check "$(ls "$work"/dist/wirl-*.whl)[test]"
  cd "$work"/sdist/wirl-*/tests/python
  "$work/env/bin/python" -m pytest -q -p no:cacheprovider
fi
