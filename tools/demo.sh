#!/usr/bin/env bash
# Installs the package (and, as root, the Debian packages its build needs) and
# runs the demo: server and clients on loopback over HTTP/1.1, HTTP/2, TLS and
# HTTP/3 (the demo makes its certificates with the cryptography package).
set -euo pipefail
cd "$(dirname "$0")/.."

need_apt=()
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
python3 -m pip install -q --disable-pip-version-check scikit-build-core cmake ninja cryptography
python3 -m pip install -q --disable-pip-version-check --no-build-isolation .
cd /tmp && python3 -m wirl demo
