# Shared by scripts/run and scripts/test: install the missing Debian packages, then configure
# and build in build/. Sourced, not run. build_instrumented builds the instrumented variants
# (scripts/test) in directories of their own beside build/.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"

install_packages() {
  local wanted missing=()
  mapfile -t wanted < <(grep -v -E '^\s*(#|$)' "$ROOT/scripts/packages.txt")
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}" >&2
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

build_project() {
  cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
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

install_packages
build_project
