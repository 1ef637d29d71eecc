#!/usr/bin/env bash
# The installed tree on its own: `cmake --install` into a scratch prefix;
# the service's unit verified; every installed header compiled alone
# against the installed ones; the
# example application built outside the source tree against the installed
# files only, with pkg-config and with find_package(kvt); each run against
# a scenario, starting the installed daemon; and an installed program run.
#   install_test.sh BUILD_DIR THIS_DIR "SANITIZER_FLAGS"
set -euo pipefail
build=$1 here=$2 sanflags=${3:-}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kvt-install.XXXXXX")
fail() {
  echo "install test: $*" >&2
  echo "install test: the scratch tree stays in $scratch" >&2
  exit 1
}
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" > "$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log" >&2; fail "cmake --install failed"; }

# Only what people run and build with: no test, benchmark or fuzz target.
for p in os2kvt kvtmon kvtdump pvwalk kvtexport kvtread; do
  [ -x "$prefix/bin/$p" ] || fail "bin/$p is not installed"
done
extra=$(find "$prefix/bin" -type f ! -name os2kvt ! -name kvtmon ! -name kvtdump ! -name pvwalk ! -name kvtexport ! -name kvtread)
[ -z "$extra" ] || fail "more programs installed than the six: $extra"
pc=$(find "$prefix" -name kvtapi.pc)
[ -n "$pc" ] || fail "no kvtapi.pc installed"
libdir=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --variable=libdir kvtapi)
for lib in kvtapi svclib os2host; do
  soname=$(readelf -d "$libdir/lib$lib.so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
  [ "$soname" = "lib$lib.so.1" ] || fail "lib$lib.so has SONAME '$soname', not lib$lib.so.1"
  [ -e "$libdir/$soname" ] || fail "no $soname beside lib$lib.so"
done
for page in man1/os2kvt.1 man1/kvtmon.1 man1/kvtdump.1 man1/pvwalk.1 man1/kvtexport.1 man1/kvtread.1 man3/kvtapi.3; do
  [ -f "$prefix/share/man/$page.gz" ] || fail "no manual page share/man/$page.gz"
done

# The service's unit, as systemd reads it (where systemd is; its manual
# pages are looked for only once installed where man finds them).
unit=$(find "$prefix" -name kvtexport.service)
[ -n "$unit" ] || fail "no kvtexport.service installed"
grep -qx "ExecStart=$prefix/bin/kvtexport \$KVTEXPORT_OPTS" "$unit" || fail "the unit does not start the installed kvtexport"
if command -v systemd-analyze > /dev/null; then
  systemd-analyze verify --man=no "$unit" > "$scratch/verify.log" 2>&1 ||
    { cat "$scratch/verify.log" >&2; fail "systemd-analyze verify refuses $unit"; }
fi

# A public header that includes one that is not installed fails here: only
# the installed directory is on the include path.
for h in "$prefix"/include/kvt/*.h; do
  name=$(basename "$h")
  for lang in c c++; do
    printf '#include <kvt/%s>\n' "$name" | cc -x "$lang" -fsyntax-only -Werror -I"$prefix/include" - 2> "$scratch/header.err" ||
      { cat "$scratch/header.err" >&2; fail "installed header kvt/$name does not compile alone as $lang"; }
  done
done

# The application, as a user outside the source tree has it.
mkdir -p "$scratch/app"
cp "$prefix/share/doc/kvt/examples/kvtread.c" "$scratch/app/"
cp "$here/app/CMakeLists.txt" "$scratch/app/"
# shellcheck disable=SC2046,SC2086  # the flags are words
cc $sanflags -o "$scratch/kvtread_pc" "$scratch/app/kvtread.c" \
  $(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs kvtapi) -Wl,-rpath,"$libdir" ||
  fail "the example does not build with pkg-config"
cmake -S "$scratch/app" -B "$scratch/app/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DKVT_APP_SOURCE="$scratch/app/kvtread.c" -DCMAKE_C_FLAGS="$sanflags" -DCMAKE_EXE_LINKER_FLAGS="$sanflags" \
  > "$scratch/cmake.log" 2>&1 || { cat "$scratch/cmake.log" >&2; fail "find_package(kvt) failed"; }
cmake --build "$scratch/app/build" > "$scratch/build.log" 2>&1 ||
  { cat "$scratch/build.log" >&2; fail "the example does not build with find_package(kvt)"; }

# Nothing of the build tree may serve: PATH has no kvt directory, and each
# application loads the installed libraries.
run_env=(env -u KVT_SCENARIO -u OS2KVTEXEC PATH=/usr/bin:/bin HOME="$scratch/home" KVT_TRACE_DIR="$scratch"
         KVT_SCENARIO="$prefix/share/doc/kvt/examples/demo.json")
n=0
for app in "$scratch/kvtread_pc" "$scratch/app/build/kvtread_cmake"; do
  n=$((n + 1))
  libs=$(ldd "$app")
  for lib in kvtapi svclib os2host; do
    grep -q "lib$lib.so.1 => $libdir/lib$lib.so.1" <<< "$libs" || fail "$app does not load the installed lib$lib: $libs"
  done
  out=$("${run_env[@]}" KVT_NAMESPACE="${KVT_NAMESPACE:-inst}-app$n" "$app" 1 2 CPU MEM 2> "$scratch/app$n.err") ||
    { cat "$scratch/app$n.err" >&2; fail "$app failed: $out"; }
  grep -Eq '^buffer 1: [0-9]+ bytes, [0-9]+ ticks:' <<< "$out" || fail "$app gave no first buffer: $out"
  grep -Eq '^buffer 2: [0-9]+ bytes, [0-9]+ ticks:' <<< "$out" || fail "$app gave no second buffer: $out"
  [ "$(tail -n 1 <<< "$out")" = "stopped: 0" ] || fail "$app did not stop cleanly: $out"
done

# An installed program, from its installed path.
out=$("${run_env[@]}" KVT_NAMESPACE="${KVT_NAMESPACE:-inst}-mon" "$prefix/bin/kvtmon" \
  --scenario "$prefix/share/doc/kvt/examples/demo.json" -n 1 -f json 2> "$scratch/kvtmon.err") ||
  { cat "$scratch/kvtmon.err" >&2; fail "the installed kvtmon failed"; }
grep -q '"group":"CPU"' <<< "$out" || fail "the installed kvtmon printed no CPU record: $out"
rm -rf "$scratch"
echo "install test: passed"
