#!/usr/bin/env bash
# The Debian package as a user gets it: cpack makes it from BUILD_DIR (whose programs must be
# built), and it is unpacked into a scratch root, never installed. Checked: every PROGRAM is
# there and answers --version; the docs, the bundled configuration, the systemd unit and the
# postinst are there; `dpkg-deb --info` declares the zone database, adduser and, for every
# shared library the programs name, the package that provides it.
#   tests/package/package_check.sh BUILD_DIR PROGRAM...
set -euo pipefail

BUILD_DIR=$1
shift
WORK="$(mktemp -d /tmp/kwil-package.XXXXXX)"
trap 'rm -rf "$WORK"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

start=$SECONDS
if ! (cd "$BUILD_DIR" && cpack -G DEB -B "$WORK/out") >"$WORK/cpack.log" 2>&1; then
  tail -n 30 "$WORK/cpack.log" >&2
  echo "FAIL: cpack could not make the package" >&2
  exit 1
fi
debs=("$WORK"/out/*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: want one package, got: ${debs[*]}" >&2; exit 1; }
deb=${debs[0]}
echo "made $(basename "$deb") ($(du -k "$deb" | cut -f1) KiB) in $((SECONDS - start))s"

root="$WORK/root"
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$WORK/control"

# Every program answers --version with its name, and nothing else runs (no configuration is
# read: the scratch root has none).
for program in "$@"; do
  if [ ! -x "$root/usr/bin/$program" ]; then
    fail "usr/bin/$program is not in the package"
    continue
  fi
  out="$("$root/usr/bin/$program" --version 2>&1)" || fail "$program --version exited with $?: $out"
  [[ "$out" =~ ^$program\ [0-9]+\.[0-9]+\.[0-9]+\ \(commit\  ]] || fail "$program --version printed: $out"
done

for file in usr/share/doc/vorlane-config/README.md usr/share/doc/vorlane-config/database-drivers.md \
  usr/share/vorlane-config/config/config.yaml usr/lib/systemd/system/config-server.service; do
  [ -f "$root/$file" ] || fail "$file is not in the package"
done
[ -x "$WORK/control/postinst" ] || fail "the package has no postinst (it makes the service's user)"
sh -n "$WORK/control/postinst" || fail "the postinst is not valid sh"

# What the package declares it needs, as dpkg-deb --info shows it.
depends="$(dpkg-deb --info "$deb" | sed -n 's/^ Depends: //p')"
echo "Depends: $depends"
# declared NAME: Depends names the package NAME (alone, with a version, or as an alternative).
declared() {
  local list=", ${depends//|/,},"
  [[ "$list" == *", $1 "* || "$list" == *", $1,"* ]]
}
for needed in tzdata adduser; do
  declared "$needed" || fail "Depends does not name $needed"
done

# The package that provides each shared library a program names (its NEEDED entries, resolved
# as this machine resolves them) must be declared, or the program fails to start where that
# package is missing. What those libraries load in turn is their packages' own concern.
mapfile -t libraries < <(for program in "$@"; do
  needed="$(readelf -d "$root/usr/bin/$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')"
  ldd "$root/usr/bin/$program" | awk -v needed="$needed" '
    BEGIN { n = split(needed, list, "\n"); for (i = 1; i <= n; i++) want[list[i]] = 1 }
    $2 == "=>" && $3 ~ /^\// && ($1 in want) { print $3 }'
done | sort -u)
patterns=()
for library in "${libraries[@]}"; do
  patterns+=("*/$(basename "$(dirname "$library")")/$(basename "$library")")
done
if ((${#patterns[@]} == 0)); then
  fail "ldd found no shared library"
else
  owners="$(dpkg -S "${patterns[@]}" 2>"$WORK/dpkg-S.err")" || fail "no package provides: $(cat "$WORK/dpkg-S.err")"
  while read -r package; do
    declared "$package" || fail "Depends does not name $package, which provides a library the programs load"
  done < <(sed -n 's/^\([^:, ]*\)\(:[a-z0-9]*\)\{0,1\}[:,].*/\1/p' <<<"$owners" | sort -u)
fi

if [ "$failures" -gt 0 ]; then
  echo "package_check: $failures failures" >&2
  exit 1
fi
echo "package_check: passed in $((SECONDS - start))s"
