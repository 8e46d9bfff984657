#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang, build/fuzz, one compile job) and runs
# each for the given number of seconds (default 30), one after the other.
#
#   fuzz/run.sh [seconds] [harness...]
#
# Before fuzzing, a harness replays the inputs saved under
# fuzz/regressions/<harness>/ (each must now pass). Fuzzing starts from the
# seed corpus fuzz/corpus/<harness>/ (kept as it is) and grows a working
# corpus in build/fuzz/corpus/<harness>/; crashes, hangs, leaks and inputs
# that exhaust memory land in build/fuzz/artifacts/<harness>/. Prints
# executions and coverage per harness and exits non-zero if any regression
# failed or any harness found a problem.
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true
case $seconds in
  '' | *[!0-9]*) echo "usage: fuzz/run.sh [seconds] [harness...]" >&2; exit 2 ;;
esac

build=build/fuzz
cxx=$(command -v clang++-14 || command -v clang++ || true)
cc=$(command -v clang-14 || command -v clang || true)
if [ -z "$cxx" ] || [ -z "$cc" ]; then
  echo "clang is needed (Debian: clang-14 libclang-rt-14-dev)" >&2
  exit 2
fi

# Configured every time (cheap once cached) so that new harness files count.
generator=()
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null; then generator=(-G Ninja); fi
CC=$cc CXX=$cxx cmake -S . -B "$build" "${generator[@]}" -DWIRL_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_PROJECT_INCLUDE="$PWD/fuzz/standalone.cmake" >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log" >&2; exit 2; }
cmake --build "$build" -j1 --target wirl_fuzz_all >"$build.build.log" 2>&1 ||
  { tail -50 "$build.build.log" >&2; exit 2; }

[ -d fuzz/corpus ] || python3 fuzz/make_corpus.py

# The Python harnesses (fuzz/fuzz_*.py) run under atheris, libFuzzer for
# Python, against the installed wirl package.
python_harnesses=()
for script in fuzz/fuzz_*.py; do python_harnesses+=("$(basename "$script" .py)"); done
have_atheris() {
  python3 -c "import atheris" 2>/dev/null ||
    python3 -m pip install -q --disable-pip-version-check atheris >/dev/null 2>&1
}

if [ $# -gt 0 ]; then
  harnesses=("$@")
else
  harnesses=()
  for binary in "$build"/fuzz/fuzz_*; do harnesses+=("$(basename "$binary")"); done
  if have_atheris; then
    harnesses+=("${python_harnesses[@]}")
  else
    echo "atheris is not installable here: skipping ${python_harnesses[*]}" >&2
  fi
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

failed=0
summary=()
for harness in "${harnesses[@]}"; do
  binary=$build/fuzz/$harness
  command=("$binary")
  extra=()
  if [ -f "fuzz/$harness.py" ]; then
    have_atheris || { echo "$harness needs atheris (pip install atheris)" >&2; failed=1; continue; }
    command=(python3 "fuzz/$harness.py")
    extra=(-max_len=4096)
  elif [ ! -x "$binary" ]; then
    echo "no such harness: $harness" >&2; failed=1; continue
  fi

  # Saved inputs of problems found before: each must pass now.
  regressions_failed=0
  if [ -d "fuzz/regressions/$harness" ]; then
    for input in "fuzz/regressions/$harness"/*; do
      [ -f "$input" ] || continue
      if ! "${command[@]}" "$input" >"$build/$harness.regression.log" 2>&1; then
        echo "$harness: regression $input still fails:" >&2
        grep -E "invariant broken|ERROR|runtime error|SUMMARY" "$build/$harness.regression.log" | head -3 >&2
        regressions_failed=$((regressions_failed + 1))
      fi
    done
  fi

  work=$build/corpus/$harness
  artifacts=$build/artifacts/$harness
  mkdir -p "$work" "$artifacts"
  dict=()
  [ -f "fuzz/dict/$harness.dict" ] && dict=(-dict="fuzz/dict/$harness.dict")
  log=$build/$harness.log
  echo "== $harness: fuzzing for ${seconds}s"
  mkdir -p "fuzz/corpus/$harness"
  "${command[@]}" "$work" "fuzz/corpus/$harness" "${dict[@]}" "${extra[@]}" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" >"$log" 2>&1
  status=$?

  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  coverage=$(grep -o 'cov: [0-9]* ft: [0-9]* corp: [0-9]*' "$log" | tail -1)
  problem=$(grep -m1 -E "invariant broken|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|Uncaught Python exception" "$log")
  result=ok
  if [ $status -ne 0 ] || [ -n "$problem" ]; then
    result="FOUND A PROBLEM (exit $status): ${problem:-see $log}"
    artifact=$(grep -o "Test unit written to .*" "$log" | tail -1 | sed 's/Test unit written to //')
    [ -n "$artifact" ] && result+=" -- input: $artifact"
    failed=1
  fi
  if [ $regressions_failed -gt 0 ]; then
    result+="; $regressions_failed saved regression(s) still failing"
    failed=1
  fi
  line="$harness: executions ${executions:-?}, ${coverage:-no coverage reported}; $result"
  echo "$line"
  summary+=("$line")
done

echo
echo "== summary (${seconds}s per harness)"
printf '%s\n' "${summary[@]}"
if [ $failed -ne 0 ]; then
  echo "Problems found. Reproduce with: $build/fuzz/<harness> <input>; minimise with -minimize_crash=1 -runs=100000." >&2
fi
exit $failed
