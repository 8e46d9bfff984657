#!/usr/bin/env bash
# Installs what the tests need, builds the package and the C++ unit tests, and
# runs the whole suite: C++ (GoogleTest) then Python (pytest).
set -euo pipefail
cd "$(dirname "$0")/.."

need_apt=()
command -v curl >/dev/null || need_apt+=(curl)
command -v h2load >/dev/null || need_apt+=(nghttp2-client)
command -v nghttpd >/dev/null || need_apt+=(nghttp2-server)
command -v node >/dev/null || need_apt+=(nodejs)
# ngtcp2's example HTTP/3 client and server (a C QUIC stack) for the demo's interop tests.
command -v gtlsclient >/dev/null || need_apt+=(ngtcp2-client)
[ -x /usr/sbin/gtlsserver ] || command -v gtlsserver >/dev/null || need_apt+=(ngtcp2-server)
[ -f /usr/include/gtest/gtest.h ] || need_apt+=(libgtest-dev)
[ -f /usr/include/openssl/evp.h ] || need_apt+=(libssl-dev)
command -v g++ >/dev/null || need_apt+=(g++)
if [ ${#need_apt[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need_apt[@]}" >/dev/null
  else
    echo "missing Debian packages: ${need_apt[*]} (install them as root)" >&2
    exit 1
  fi
fi

python3 -m pip install -q --disable-pip-version-check scikit-build-core cmake ninja \
  pytest hypothesis h11 h2 hpack cryptography aioquic qh3 pylsqpack mypy 'hypercorn[h3]'
# niquests replaces the urllib3 module, so it lives in a virtualenv of its own.
if [ ! -x build/venv-niquests/bin/python ]; then
  python3 -m venv build/venv-niquests
  build/venv-niquests/bin/python -m pip install -q --disable-pip-version-check niquests
fi
export WIRL_NIQUESTS_PYTHON="$PWD/build/venv-niquests/bin/python"
python3 -m pip install -q --disable-pip-version-check --no-build-isolation .

cmake -S . -B build/cpp-tests -G Ninja -DWIRL_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/cpp-tests -j2
build/cpp-tests/tests/cpp/wirl_cpp_tests --gtest_brief=1

# The codec and crypto probe used by the cross-checks against independent
# implementations.
export WIRL_PROBE="$PWD/build/cpp-tests/tests/cpp/wirl_probe"

# Run from outside the source tree so the installed package is the one tested.
cd tests/python
python3 -m pytest -q -p no:cacheprovider "$@"
