#!/usr/bin/env bash
# Runs the whole pytest suite against a build of the extension compiled with
# AddressSanitizer and UndefinedBehaviorSanitizer (WIRL_SANITIZE=ON), with
# leak detection on.
#
#   tools/test_sanitized.sh [pytest arguments...]
#
# The sanitized package is installed with `pip install --target` into
# build/sanitized/site (its CMake build lives in build/sanitized/build), and
# the suite finds it through PYTHONPATH, so the normally installed package is
# left as it is. The interpreter is not built with sanitizers, so the GCC
# AddressSanitizer runtime is preloaded into it; CPython's own allocator is
# switched to malloc so that AddressSanitizer sees every Python object and
# LeakSanitizer can follow pointers held in them. tools/lsan.supp lists the
# leaks that belong to the interpreter and to third-party extension modules,
# never to wirl.
#
# Every sanitizer report, of the pytest process or of a subprocess it starts,
# is written to build/sanitized/logs/ and summarised at the end; any report
# makes the run fail, as does a failing test.
set -euo pipefail
cd "$(dirname "$0")/.."

# The runtime preloaded below is GCC's, so the extension must be built by GCC.
export CC=${SANITIZED_CC:-gcc}
export CXX=${SANITIZED_CXX:-g++}
asan_runtime=$("$CC" -print-file-name=libasan.so)
if [ ! -e "$asan_runtime" ]; then
  echo "no AddressSanitizer runtime at '$asan_runtime' (Debian: the gcc package's libasan)" >&2
  exit 2
fi

root=$PWD
site=$root/build/sanitized/site
# WIRL_SANITIZED_REUSE=1 skips the build and reuses the last sanitized install.
if [ "${WIRL_SANITIZED_REUSE:-0}" != 1 ] || [ ! -d "$site/wirl" ]; then
  rm -rf "$site"
  python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore --no-build-isolation --no-deps \
    --target "$site" \
    --config-settings=cmake.define.WIRL_SANITIZE=ON \
    --config-settings=cmake.build-type=RelWithDebInfo \
    --config-settings=build-dir="$root/build/sanitized/build/{wheel_tag}" \
    .
fi

# The cross-check tests drive the engines through the wirl_probe program;
# it is built with the same sanitizers (unless WIRL_PROBE names one already).
if [ -z "${WIRL_PROBE:-}" ]; then
  probe_build=$root/build/sanitized/probe
  generator=()
  command -v ninja >/dev/null && generator=(-G Ninja)
  if cmake -S . -B "$probe_build" "${generator[@]}" -DWIRL_BUILD_TESTS=ON -DWIRL_SANITIZE=ON \
       -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$probe_build.log" 2>&1 &&
     cmake --build "$probe_build" -j1 --target wirl_probe >>"$probe_build.log" 2>&1; then
    export WIRL_PROBE=$probe_build/tests/cpp/wirl_probe
  else
    echo "note: the sanitized wirl_probe did not build (see $probe_build.log); the cross-checks will skip" >&2
  fi
fi

extension=$(find "$site/wirl" -name '_wirl*.so' -print -quit)
# (ldd's output is read whole first: with pipefail, `grep -q` closing the pipe
# early could make the check fail at random.)
linked=$([ -n "$extension" ] && ldd "$extension" || true)
if [ -z "$extension" ] || ! grep -q libasan <<<"$linked"; then
  echo "the extension in $site is not linked against AddressSanitizer" >&2
  exit 1
fi

# The real interpreter, not a wrapper script, so that nothing but Python
# programs runs with the runtime preloaded; its directory goes first on PATH
# for the tests' own subprocesses.
python=$(python3 -c 'import sys; print(sys.executable)')
logs=$root/build/sanitized/logs
rm -rf "$logs"
mkdir -p "$logs"

# Only Python programs can run with the runtime preloaded: other programs the
# suite starts (HTTP clients and servers among them) may hang or report their
# own leaks under it. A sitecustomize hook drops it from the environment of
# every subprocess that is not Python.
hooks=$root/build/sanitized/hooks
mkdir -p "$hooks"
cat >"$hooks/sitecustomize.py" <<'PYTHON'
"""Written by tools/test_sanitized.sh: subprocesses that are not Python do not
inherit the preloaded sanitizer runtime."""
import os
import shutil
import subprocess
import sys

_RUNTIME = os.environ.get("WIRL_SANITIZER_RUNTIME", "")
_PYTHON = os.path.realpath(sys.executable)
_popen_init = subprocess.Popen.__init__


def _is_python(program):
    program = os.fsdecode(program)
    path = program if os.sep in program else (shutil.which(program) or program)
    real = os.path.realpath(path)
    return real == _PYTHON or os.path.basename(real).startswith("python")


def _without_runtime(environment):
    environment = dict(environment)
    kept = [p for p in environment.get("LD_PRELOAD", "").split(":") if p and p != _RUNTIME]
    if kept:
        environment["LD_PRELOAD"] = ":".join(kept)
    else:
        environment.pop("LD_PRELOAD", None)
    return environment


def _popen(self, args, *positional, **keywords):
    if keywords.get("shell"):
        program = "/bin/sh"
    elif keywords.get("executable"):
        program = keywords["executable"]
    elif isinstance(args, (str, bytes, os.PathLike)):
        program = args
    else:
        program = list(args)[0]
    if not _is_python(program):
        environment = keywords.get("env")
        keywords["env"] = _without_runtime(os.environ if environment is None else environment)
    _popen_init(self, args, *positional, **keywords)


if _RUNTIME:
    subprocess.Popen.__init__ = _popen
PYTHON

sanitized_env=(
  PATH="$(dirname "$python"):$PATH"
  PYTHONPATH="$site:$hooks${PYTHONPATH:+:$PYTHONPATH}"
  WIRL_SANITIZER_RUNTIME="$asan_runtime"
  PYTHONMALLOC=malloc
  LD_PRELOAD="$asan_runtime${LD_PRELOAD:+:$LD_PRELOAD}"
  # The interpreter has no instrumentation, so its globals are not checked
  # for one-definition-rule clashes. A 4 MiB quarantine (instead of 256 MiB)
  # still catches a use right after a free, and keeps the suite's own checks
  # that memory stays flat (soak and hostile-input tests) meaningful. Reports
  # go to one file per process, so that those of subprocesses are not lost in
  # captured output.
  ASAN_OPTIONS="detect_leaks=1:detect_odr_violation=0:quarantine_size_mb=4:halt_on_error=1:log_path=$logs/asan"
  LSAN_OPTIONS="suppressions=$root/tools/lsan.supp:print_suppressions=0"
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan"
  # The HTTP/3 soak at a tenth of its size: the instrumented build is about
  # five times slower, and a tenth still opens, moves and closes 100
  # connections, enough to show a leak to the sanitizer.
  WIRL_SOAK_H3_REQUESTS=10000
)

# Make sure the suite imports the sanitized build, not the installed one.
check=$(cd tests/python && env "${sanitized_env[@]}" "$python" -c \
  'import wirl; print("imported", wirl.__file__)' 2>&1 || true)
if ! grep -q "^imported $site/" <<<"$check"; then
  echo "the sanitized build is not the one imported: $check" >&2
  exit 1
fi
echo "testing the sanitized build: ${check#imported }"
rm -f "$logs"/*  # only the suite's reports count

# Run from outside the source tree, as tools/test.sh does.
status=0
(cd tests/python && env "${sanitized_env[@]}" "$python" -m pytest -q -p no:cacheprovider "$@") || status=$?

reports=("$logs"/*)
if [ -e "${reports[0]}" ]; then
  echo
  echo "== sanitizer reports (${#reports[@]} process(es)), in $logs:"
  for report in "${reports[@]}"; do
    echo "--- $(basename "$report")"
    grep -E "ERROR: |SUMMARY: |runtime error: |^    #[0-3] " "$report" | head -12 || true
  done
  [ $status -ne 0 ] || status=1
fi
exit $status
