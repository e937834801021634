#!/usr/bin/env bash
# Runs the test suite against a build of the package made with tools/sanitize.mk
# (AddressSanitizer + UndefinedBehaviorSanitizer), with the sanitizer runtimes
# preloaded into R, and fails on any sanitizer report.
#
#   tools/sanitize.sh LIB [FILTER]
#
# LIB is the library the sanitized build was installed into (the Makefile's
# `sanitize` target builds it); FILTER is the usual regex on test file names.
#
# Why it is set up this way:
# - R itself is not built with the sanitizers, so the runtimes must be loaded
#   before anything else in the process: LD_PRELOAD of the compiler's own
#   libasan and libubsan, the ones the package was linked against.
# - R never frees some of what it allocates (by design: it exits without
#   tearing its heap down), so leak detection is off. Leaks in the package are
#   the business of `make valgrind`, which can tell whose they are.
# - Every sanitizer report is fatal, and the log is also searched for report
#   headers in case one was printed by a child process or swallowed by the
#   test reporter.
# - R keeps vectors of up to 128 bytes in pages of its own, so ASan sees a
#   read past the end of such a short vector only when it leaves the page;
#   the fuzz test therefore also uses long vectors, each of which R gets from
#   malloc with ASan's red zones around it.
set -uo pipefail

lib=${1:?usage: tools/sanitize.sh LIB [FILTER]}
filter=${2:-}
cd "$(dirname "$0")/.."

cxx=$(R CMD config CXX17 | awk '{print $1}')
asan=$($cxx -print-file-name=libasan.so)
ubsan=$($cxx -print-file-name=libubsan.so)
for f in "$asan" "$ubsan"; do
  if [ ! -e "$f" ]; then
    echo "sanitize: $cxx has no sanitizer runtime ($f); install gcc's libasan and libubsan" >&2
    exit 2
  fi
done

# A library that holds an ordinary build would pass without testing anything.
so="$lib/vostrel/libs/vostrel.so"
if ! ldd "$so" 2>/dev/null | grep -q libasan; then
  echo "sanitize: $so is not built with AddressSanitizer" >&2
  exit 2
fi

log=$(mktemp "${TMPDIR:-/tmp}/vostrel-sanitize.XXXXXX")
trace=$(mktemp "${TMPDIR:-/tmp}/vostrel-fuzz-case.XXXXXX")
trap 'rm -f "$log" "$trace"' EXIT

echo "sanitize: running the tests with $(basename "$asan") and $(basename "$ubsan") preloaded"
# handle_segv/allow_user_segv_handler: a crash in the package is reported by
# ASan with its stack, not turned into R's "caught segfault" message.
env LD_PRELOAD="$asan $ubsan" \
  ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=0:handle_segv=1:allow_user_segv_handler=0:detect_stack_use_after_return=0:strict_string_checks=0:check_initialization_order=1" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:report_error_type=1" \
  R_LIBS="$lib${R_LIBS:+:$R_LIBS}" NOT_CRAN=true VOSTREL_FUZZ_TRACE="$trace" \
  Rscript tools/run-tests.R "$filter" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}

reports=$(grep -cE 'runtime error:|ERROR: AddressSanitizer|AddressSanitizer:|UndefinedBehaviorSanitizer|LeakSanitizer' "$log" || true)
if [ "$reports" -gt 0 ]; then
  echo "sanitize: $reports sanitizer report line(s):" >&2
  grep -nE -A12 'runtime error:|ERROR: AddressSanitizer|UndefinedBehaviorSanitizer|LeakSanitizer' "$log" | head -200 >&2
  if [ -s "$trace" ]; then
    echo "sanitize: the last fuzz case run was $(cat "$trace") (tests/testthat/helper-fuzz.R)" >&2
  fi
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "sanitize: the test run failed (exit status $status)" >&2
  exit "$status"
fi
echo "sanitize: no sanitizer reports"
# The test counts last, as the closing line of the run.
grep -E '^[0-9]+ passed, [0-9]+ failed' "$log" | tail -1 || true
