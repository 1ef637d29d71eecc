#!/usr/bin/env bash
# The Debian package end to end: its file list, lintian (any error or
# unexplained warning fails; the accepted ones are in
# packaging/lintian-overrides), an install with dpkg, the installed programs
# and library used from their installed paths, then removal and purge,
# after which the machine holds what it held before (only the conffile
# stays between the two). Needs root, as dpkg does.
#   package-check.sh BUILD_DIR
set -euo pipefail
dir=${1:?usage: package-check.sh BUILD_DIR}
fail() {
  echo "package check: $*" >&2
  exit 1
}
shopt -s nullglob
debs=("$dir"/kvt_*.deb)
[ ${#debs[@]} -eq 1 ] || fail "want one kvt_*.deb in $dir, found ${#debs[@]}"
deb=$(realpath "${debs[0]}")
[ "$(id -u)" -eq 0 ] || fail "dpkg needs root"

# ---- Inspection ------------------------------------------------------------
echo "package check: $deb"
dpkg-deb -I "$deb"
files=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|')
echo "$files"
ma=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for want in /usr/bin/os2kvt /usr/bin/kvtmon /usr/bin/kvtdump /usr/bin/pvwalk /usr/bin/kvtexport /usr/bin/kvtread \
  /usr/include/kvt/kvtapi.h "/usr/lib/$ma/libkvtapi.so.1" "/usr/lib/$ma/pkgconfig/kvtapi.pc" \
  "/usr/lib/$ma/cmake/kvt/kvtConfig.cmake" /usr/share/man/man1/os2kvt.1.gz /usr/share/man/man3/kvtapi.3.gz \
  /lib/systemd/system/kvtexport.service /etc/default/kvtexport /usr/share/doc/kvt/copyright \
  /usr/share/doc/kvt/changelog.gz; do
  grep -qx "$want" <<< "$files" || fail "the package lacks $want"
done
if grep -E '_test$|_unit$|kvtbench|fuzz' <<< "$files"; then fail "the package holds tests or benchmarks"; fi
[ "$(dpkg-deb -f "$deb" Package)" = kvt ] || fail "the package is not named kvt"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/default/kvtexport ||
  fail "/etc/default/kvtexport is not a conffile"
# lintian refuses to run as root without this; it reads the package only.
lintian --allow-root --fail-on error,warning "$deb" || fail "lintian found errors or warnings"

# ---- The machine before ----------------------------------------------------
# Every path of the directories a package may touch, but for dpkg's own
# records and the caches its triggers rebuild.
snapshot() {
  find /etc /usr /opt /var -xdev \( -path /var/lib/dpkg -o -path /var/cache -o -path /var/log/apt -o -path /var/tmp \
    -o -path /var/log/dpkg.log -o -path /var/lib/apt -o -path /var/lib/man-db -o -path /var/lib/lintian \) -prune \
    -o -print 2> /dev/null | sort
}
if dpkg-query -W -f='${Status}' kvt 2> /dev/null | grep -q "ok installed\|config-files"; then
  echo "package check: purging an earlier kvt first"
  dpkg -P kvt > /dev/null
fi
before=$(mktemp)
snapshot > "$before"

# ---- Installed --------------------------------------------------------------
# A failure from here on leaves no package behind.
installed=1
cleanup() { if [ "${installed:-0}" = 1 ]; then dpkg -P kvt > /dev/null 2>&1 || true; fi; }
trap cleanup EXIT
dpkg -i "$deb" || fail "dpkg -i failed"
scratch=$(mktemp -d)
mkdir -p "$scratch/home" "$scratch/cwd"
cd "$scratch/cwd"
run_env=(env -i PATH=/usr/bin:/bin HOME="$scratch/home" LANG=C.UTF-8 KVT_NAMESPACE="pkgcheck$$")
out=$("${run_env[@]}" /usr/bin/kvtmon -n 1 -f json) || fail "the installed kvtmon -n 1 -f json failed"
echo "$out" | head -c 600
echo
grep -q '"group":"CPU"' <<< "$out" || fail "the installed kvtmon printed no CPU record"
# Traces went to the documented place, not into the current directory.
[ -z "$(ls -A "$scratch/cwd")" ] || fail "kvtmon wrote into the current directory: $(ls -A "$scratch/cwd")"
[ -f "$scratch/home/.local/state/kvt/client.trc" ] || fail "no client.trc in ~/.local/state/kvt"
[ -f "$scratch/home/.local/state/kvt/os2kvt.trc" ] || fail "no os2kvt.trc in ~/.local/state/kvt"
# An application built against the installed package alone finds the
# installed daemon (/usr/bin/os2kvt) from the multiarch library directory.
# shellcheck disable=SC2046  # the flags are words
cc -o "$scratch/kvtread" /usr/share/doc/kvt/examples/kvtread.c $(pkg-config --cflags --libs kvtapi) ||
  fail "the example does not build against the installed package"
out=$("${run_env[@]}" KVT_SCENARIO=/usr/share/doc/kvt/examples/demo.json "$scratch/kvtread" 1 1 CPU) ||
  fail "the example against the installed package failed: $out"
grep -Eq '^buffer 1: [0-9]+ bytes' <<< "$out" || fail "the example read no buffer: $out"
/usr/bin/os2kvt --version | grep -qx "os2kvt $(dpkg-deb -f "$deb" Version)" || fail "os2kvt --version differs from the package's"
if command -v systemd-analyze > /dev/null; then
  systemd-analyze verify /lib/systemd/system/kvtexport.service || fail "systemd-analyze verify failed"
  # The sandbox stays as tight as it is: an exposure of 3.7 at most.
  systemd-analyze security --offline=yes --threshold=37 /lib/systemd/system/kvtexport.service | tail -1 ||
    fail "systemd-analyze security puts the unit's exposure above 3.7"
fi
cd /
rm -rf "$scratch"

# ---- Removed, then purged ---------------------------------------------------
dpkg -r kvt || fail "dpkg -r failed"
after=$(mktemp)
snapshot > "$after"
left=$(comm -13 "$before" "$after")
gone=$(comm -23 "$before" "$after")
[ -z "$gone" ] || fail "removing kvt took files that were there before: $gone"
[ "$left" = /etc/default/kvtexport ] || fail "after dpkg -r more than the conffile is left: $left"
dpkg -P kvt || fail "dpkg -P failed"
installed=0
snapshot > "$after"
left=$(comm -13 "$before" "$after")
[ -z "$left" ] || fail "after dpkg -P files are left: $left"
rm -f "$before" "$after"
echo "package check: passed"
