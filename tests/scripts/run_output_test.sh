#!/usr/bin/env bash
# What a first `scripts/run` prints, on a fresh clone of this repository: one line per phase on
# standard error (no build log, no compiler warning), only the check executable built, the
# report on standard output; and, when a phase fails, the end of its log. It builds the
# executable from scratch, which takes minutes, so it is not part of scripts/test's suites:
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
[[ "${lines[0]:-}" =~ ^scripts/run:\ building\ config-service-check\ \(log:\ build/logs/build.log\)\ \.\.\.\ done\ in\ [0-9]+s$ ]] ||
  fail "unexpected phase line: ${lines[0]:-}"
[ "$(tail -n 1 "$WORK/out")" = "PASS" ] || fail "the report does not end in PASS"
grep -q "warning:" build/logs/build.log && fail "the build has warnings: $(grep -m 3 'warning:' build/logs/build.log)"
built="$(ls build/bin)"
[ "$built" = "config-service-check" ] || fail "built more than the executable: $built"
[ -d build/tests ] && fail "the tests were built"

# A failing build: the phase line says so and the end of the log follows.
echo "this is not C++" >>common/utils/generator.cpp
status=0
scripts/run >"$WORK/out" 2>"$WORK/err" || status=$?
[ "$status" -ne 0 ] || fail "a failing build exited with 0"
head -n 1 "$WORK/err" | grep -qE '^scripts/run: building config-service-check \(log: build/logs/build.log\) \.\.\. failed after [0-9]+s; the last lines of the log:$' ||
  fail "unexpected failure line: $(head -n 1 "$WORK/err")"
grep -q '^  | .*error' "$WORK/err" || fail "the end of the log is not shown"
[ -s "$WORK/out" ] && fail "the executable ran after a failed build"
git checkout -q common/utils/generator.cpp

# A package that cannot be installed: the install phase fails and shows apt's words.
sed -i '0,/^cmake$/s//cmake\nkwil-no-such-package/' scripts/packages.txt
status=0
scripts/run >"$WORK/out" 2>"$WORK/err" || status=$?
[ "$status" -ne 0 ] || fail "a failing install exited with 0"
head -n 1 "$WORK/err" | grep -qE '^scripts/run: installing 1 package \(log: build/logs/install.log\) \.\.\. failed after [0-9]+s;' ||
  fail "unexpected install line: $(head -n 1 "$WORK/err")"
grep -q 'kwil-no-such-package' "$WORK/err" || fail "apt's words are not shown"

if [ "$failures" -gt 0 ]; then
  echo "run_output_test: $failures failures" >&2
  exit 1
fi
echo "run_output_test: passed" >&2
