#!/usr/bin/env bash
# Runs the test suite under valgrind (memcheck) and fails on memory errors and
# definite leaks in the package's own code.
#
#   tools/valgrind.sh LIB [FILTER]
#
# LIB is a library holding an ordinary build of the package (`make valgrind`
# installs it); FILTER is the usual regex on test file names. Slow: expect
# the suite to take twenty to fifty times as long as without valgrind.
#
# Which reports count. R itself is not clean under memcheck (some of its
# startup and console code reads uninitialised bytes, and it leaves memory
# allocated at exit on purpose), and neither are some system libraries. So valgrind's own exit status is not
# used. Instead every report in valgrind's log is read as one block, and a
# block counts when
#   - it is a memory error (invalid read or write, invalid or mismatched free,
#     overlapping copy, a jump or syscall that depends on uninitialised
#     bytes), or a leak that valgrind calls "definitely lost", and
#   - one of its stack frames, the origin stack of an uninitialised value
#     included (--track-origins), lies in the package: in vostrel.so or in a
#     file of its src/ directory.
# An uninitialised result element that R only reads later (when the test
# compares it) is caught this way too: the frame of the read is R's, but the
# origin is the allocation the package made. "Possibly lost" blocks are R's
# own (pointers into the middle of its heap pages) and do not count.
# tools/valgrind.supp, when present, silences known noise before counting.
#
# Valgrind computes R's long doubles (the accumulators of sum(), mean() and
# cumsum()) in 64 bits, so those results can differ in the last bits from an
# ordinary run, or from R worker processes that run outside valgrind. Tests
# that compare such results bit for bit across processes can tell from
# VOSTREL_VALGRIND=true that they run here.
set -uo pipefail

lib=${1:?usage: tools/valgrind.sh LIB [FILTER]}
filter=${2:-}
cd "$(dirname "$0")/.."

if ! command -v valgrind >/dev/null 2>&1; then
  if command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq valgrind >/dev/null
  fi
  command -v valgrind >/dev/null 2>&1 || { echo "valgrind: valgrind is not installed" >&2; exit 2; }
fi

logdir=$(mktemp -d "${TMPDIR:-/tmp}/vostrel-valgrind.XXXXXX")
supp=()
[ -f tools/valgrind.supp ] && supp=(--suppressions="$PWD/tools/valgrind.supp")
vg="valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite \
--errors-for-leak-kinds=definite --track-origins=yes --num-callers=40 \
--log-file=$logdir/vg.%p.log ${supp[*]:-}"

echo "valgrind: running the tests (log in $logdir)"
R_LIBS="$lib${R_LIBS:+:$R_LIBS}" NOT_CRAN=true VOSTREL_VALGRIND=true \
  R -d "$vg" --vanilla --no-echo -f tools/run-tests.R --args "$filter"
status=$?

# Names that mark a stack frame as the package's.
own=$(cd src && ls *.cpp *.h 2>/dev/null | sed 's/[.]/[.]/g' | paste -sd'|')
pattern="vostrel[.]so|[(](${own}):[0-9]+[)]"

counted=$(cat "$logdir"/vg.*.log | awk -v own="$pattern" '
  function flush() {
    if (block != "" && block ~ kinds && block ~ own) { n++; printf "%s\n", block }
    block = ""
  }
  BEGIN {
    kinds = "Invalid (read|write|free)|Mismatched free|overlap|uninitialised|unaddressable|definitely lost"
  }
  { line = $0; sub(/^==[0-9]+== ?/, "", line) }
  line == "" { flush(); next }
  { block = block line "\n" }
  END { flush(); printf "COUNT %d\n", n }
')
n=$(printf '%s\n' "$counted" | awk '/^COUNT /{print $2}')
grep -h 'ERROR SUMMARY' "$logdir"/vg.*.log | head -1 | sed 's/^==[0-9]*== /valgrind: all of R: /'
if [ "${n:-0}" -gt 0 ]; then
  printf '%s\n' "$counted" | grep -v '^COUNT ' | head -300 >&2
  echo "valgrind: $n report(s) in the package's code (full logs in $logdir)" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "valgrind: the test run failed (exit status $status; logs in $logdir)" >&2
  exit "$status"
fi
echo "valgrind: no report in the package's code"
rm -rf "$logdir"
