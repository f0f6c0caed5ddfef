# Shared by scripts/run and scripts/test: installing the missing Debian packages, configuring and
# building in build/. Sourced, not run; the scripts call the steps they need.
# build_instrumented builds the instrumented variants (scripts/test) in directories of their own
# beside build/.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"

# packages_needed run|all: the packages of scripts/packages.txt that running needs (the part
# above the line "# -- test"), or all of them.
packages_needed() {
  awk -v part="$1" '
    /^# -- test/ && part == "run" { exit }
    /^[[:space:]]*(#|$)/ { next }
    { print $1 }' "$ROOT/scripts/packages.txt"
}

# packages_missing run|all: those of them that are not installed.
packages_missing() {
  local p
  for p in $(packages_needed "$1"); do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}

# apt_install PACKAGE...: installs them, as root or through sudo, without questions.
apt_install() {
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@"
}

# A path as the user reads it: relative to the working directory when below it.
shown_path() {
  case "$1" in
    "$PWD"/*) echo "${1#"$PWD"/}" ;;
    *) echo "$1" ;;
  esac
}

# phase TEXT LOG COMMAND...: runs COMMAND with its output in LOG, on one line of standard error:
# "TEXT (log: LOG) ... done in 12s". When COMMAND fails, the line ends in "failed after 12s" and
# the last lines of LOG follow; phase then returns COMMAND's status.
phase() {
  local text=$1 log=$2 start=$SECONDS status=0
  shift 2
  mkdir -p "$(dirname "$log")"
  printf '%s (log: %s) ... ' "$text" "$(shown_path "$log")" >&2
  "$@" >"$log" 2>&1 </dev/null || status=$?
  if [ "$status" -eq 0 ]; then
    echo "done in $((SECONDS - start))s" >&2
    return 0
  fi
  echo "failed after $((SECONDS - start))s; the last lines of the log:" >&2
  tail -n 40 "$log" | sed 's/^/  | /' >&2
  return "$status"
}

# install_packages run|all: installs what is missing, with its output streamed.
install_packages() {
  local missing
  mapfile -t missing < <(packages_missing "$1")
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}" >&2
    apt_install "${missing[@]}" >/dev/null
  fi
}

# build_project: configures and builds everything of build/ (tests included), its output streamed.
build_project() {
  cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" -DKWIL_BUILD_TESTS=ON >/dev/null
  cmake --build "$BUILD_DIR" -j "$(nproc)"
}

# The build directory of an instrumented variant: asan, tsan or fuzz, beside build/.
instrumented_dir() { echo "$BUILD_DIR-$1"; }

# build_instrumented VARIANT: configures the variant with clang (cmake/Sanitizers.cmake) and
# builds only what its runs need: asan every test program, tsan the thread test programs,
# fuzz the fuzz targets.
build_instrumented() {
  local sanitizer target
  case "$1" in
    asan) sanitizer=address target=kwil_tests ;;
    tsan) sanitizer=thread target=kwil_thread_tests ;;
    fuzz) sanitizer=fuzzer target=kwil_fuzz ;;
    *) echo "build_instrumented: unknown variant $1" >&2; return 1 ;;
  esac
  cmake -S "$ROOT" -B "$(instrumented_dir "$1")" -DCMAKE_CXX_COMPILER=clang++-14 -DKWIL_SANITIZER="$sanitizer" \
    >/dev/null || return 1
  cmake --build "$(instrumented_dir "$1")" -j "$(nproc)" --target "$target"
}
