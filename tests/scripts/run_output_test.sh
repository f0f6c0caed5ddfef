#!/usr/bin/env bash
# What a first `scripts/run` prints, on a fresh clone of this repository: one line per phase on
# standard error (no build log, no compiler warning), every program a user runs built and no
# test, the report on standard output; and, when a phase fails, the end of its log. It builds
# the programs from scratch, which takes minutes, so it is not part of scripts/test's suites:
#   tests/scripts/run_output_test.sh [REPOSITORY]     (default: this repository's last commit)
set -euo pipefail

REPO="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
WORK="$(mktemp -d /tmp/kwil-run-test.XXXXXX)"
trap 'rm -rf "$WORK"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

git clone -q "$REPO" "$WORK/clone"
cd "$WORK/clone"

# A first run: every package of the run part is installed on this machine, so the only phase is
# the build.
status=0
scripts/run >"$WORK/out" 2>"$WORK/err" || status=$?
[ "$status" -eq 0 ] || fail "scripts/run exited with $status"
mapfile -t lines <"$WORK/err"
[ "${#lines[@]}" -eq 1 ] || fail "want one line on standard error, got ${#lines[@]}"
[[ "${lines[0]:-}" =~ ^scripts/run:\ building\ the\ programs\ into\ build/bin/\ \(log:\ build/logs/build.log\)\ \.\.\.\ done\ in\ [0-9]+s$ ]] ||
  fail "unexpected phase line: ${lines[0]:-}"
[ "$(tail -n 1 "$WORK/out")" = "PASS" ] || fail "the report does not end in PASS"
echo "first run, standard error: $(cat "$WORK/err")" >&2
echo "first run, standard output: $(wc -l <"$WORK/out") lines, the last: $(tail -n 1 "$WORK/out")" >&2
grep -q "warning:" build/logs/build.log && fail "the build has warnings: $(grep -m 3 'warning:' build/logs/build.log)"
# Every program of the list, and nothing else, each answering --version.
programs="$(sed -n '/^set(KWIL_PROGRAMS$/,/^)$/{/^  /s/^  //p}' CMakeLists.txt | sort)"
built="$(ls build/bin | sort)"
[ -n "$programs" ] || fail "no KWIL_PROGRAMS list in CMakeLists.txt"
[ "$built" = "$programs" ] || fail "built $(echo $built), want $(echo $programs)"
for program in $programs; do
  build/bin/"$program" --version >/dev/null || fail "$program --version failed"
done
[ -d build/tests ] && fail "the tests were built"
[ -d build/bench ] && fail "the benchmarks were built"

# run_failing FIRST_LINE WORDS: scripts/run must fail before the executable runs, with a first
# line on standard error that matches FIRST_LINE and the end of the log, which must hold WORDS.
run_failing() {
  local status=0
  scripts/run >"$WORK/out" 2>"$WORK/err" || status=$?
  if [ "$status" -eq 0 ]; then fail "exited with 0"; fi
  if ! head -n 1 "$WORK/err" | grep -qE "$1"; then fail "unexpected first line: $(head -n 1 "$WORK/err")"; fi
  if ! grep -qE "^  \| .*$2" "$WORK/err"; then fail "the end of the log does not show $2"; fi
  if [ -s "$WORK/out" ]; then fail "the executable ran"; fi
}

# A failing build: the phase line says so and the end of the log follows.
echo "this is not C++" >>common/utils/generator.cpp
run_failing '^scripts/run: building the programs into build/bin/ \(log: build/logs/build.log\) \.\.\. failed after [0-9]+s; the last lines of the log:$' \
  'error'
git checkout -q common/utils/generator.cpp

# A package that cannot be installed: the install phase fails and shows apt's words.
sed -i '0,/^cmake$/s//cmake\nkwil-no-such-package/' scripts/packages.txt
run_failing '^scripts/run: installing 1 package \(log: build/logs/install.log\) \.\.\. failed after [0-9]+s;' \
  'kwil-no-such-package'

if [ "$failures" -gt 0 ]; then
  echo "run_output_test: $failures failures" >&2
  exit 1
fi
echo "run_output_test: passed" >&2
