#!/usr/bin/env bash
# Builds the extension for other Python versions the package supports and runs
# the Python suite under each, apart from the interoperability, demo-tool and
# soak tests (they exercise peers and load, not the interpreter's C API, and
# the main run of tools/test.sh covers them).
#
#   tools/test_python_versions.sh [version...]     (default: 3.10 3.13)
#
# Each version gets a virtual environment in build/venv-<version>, made from
# pythonX.Y on PATH or from a pyenv installation (pyenv root, else ~/.pyenv).
# A version that cannot be found fails the run: CI must not pass by skipping.
set -euo pipefail
cd "$(dirname "$0")/.."

versions=("$@")
[ ${#versions[@]} -gt 0 ] || versions=(3.10 3.13)

source tools/find_python.sh

# Files left to the main run (peers, demo tools, soak, probe cross-checks, benchmarks).
skipped=(test_h1_interop_h11.py test_h2_interop_h2.py test_h2_demo_tools.py test_demo_curl.py test_soak.py
         test_cross_checks.py test_bench_smoke.py test_quic_interop_aioquic.py test_h3_interop.py
         test_quic_endpoint_soak.py test_demo_tls.py test_demo_http3.py)
ignore=()
for file in "${skipped[@]}"; do ignore+=(--ignore "$file"); done

root=$PWD
for version in "${versions[@]}"; do
  python=$(find_python "$version") || { echo "Python $version not found (PATH or pyenv)" >&2; exit 1; }
  venv=$root/build/venv-$version
  echo "== Python $version: $python"
  [ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check scikit-build-core cmake ninja pytest hypothesis \
    h11 h2 hpack cryptography aioquic pylsqpack mypy
  "$venv/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation "$root"
  (cd tests/python && "$venv/bin/python" -m pytest -q -p no:cacheprovider "${ignore[@]}")
done
