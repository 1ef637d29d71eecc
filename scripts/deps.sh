#!/usr/bin/env bash
# Installs the Debian packages the build needs, when one is missing; does
# nothing when all are there.
set -euo pipefail
# libexpat1-dev: the tests parse the SVG charts as XML.
# iproute2: the network test builds a veth pair between namespaces of its own.
# clang and its runtimes (libclang_rt.fuzzer and the sanitizers) build the fuzz target;
# clang-tidy checks the sources (make tidy).
# clang (its BPF target, LLVM's), bpftool (gen skeleton) and libbpf-dev build the
# BPF source of the threads' counters; without them the build leaves it out.
# libmicrohttpd-dev and pkg-config: kvtexport's HTTP server, found through pkg-config.
# dpkg-dev (dpkg-shlibdeps, the package's dependencies) and file: CPack's
# Debian package (make package).
# groff-base and man-db: the tests format every manual page and check for warnings.
packages=(g++ cmake make pkg-config libmicrohttpd-dev libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev clang libclang-rt-dev clang-tidy llvm bpftool libbpf-dev libexpat1-dev iproute2 dpkg-dev file groff-base man-db)
# "deps.sh bench": also sysstat, whose collector sadc is the baseline of the
# machine source's benchmark, and atop and pcp, which the scale benchmark
# (kvtbench_scale) runs beside the daemon: it starts their samplers itself
# (pcp's with a pmcd of its own), so none of their services is wanted.
# Those two come without recommends (which would bring cron and a mail
# server), with SYSTEMD_OFFLINE=1 so that their installs start no service
# through a service manager (where systemd is not PID 1, pcp's would fail
# asking it), and whatever service they started or enabled is stopped and
# disabled after.
bench=()
if [ "${1:-}" = bench ]; then
  packages+=(sysstat)
  bench=(atop pcp)
fi
bench_services=(atop atopacct pmcd pmlogger pmie pmproxy)
# prometheus (promtool and the server): kvtexport's tests check its text and
# have a real server scrape it; without its recommends, so that no exporter
# of its own comes along.
# prometheus-node-exporter (one package of 4 MB, 13 MB installed): the usual
# exporter, whose figures kvtexport's must match and whose cost its
# benchmark compares; without recommends too, so that no text collectors
# come with it. Debian's package starts no service where policy-rc.d or
# the service manager says no; the tests run their own on loopback.
# lintian: the package's checks (make package-check); without recommends,
# which would bring a mail server and more.
plain=(prometheus prometheus-node-exporter lintian)
# debootstrap and systemd-nspawn (systemd-container): the service check
# boots a minimal Debian with systemd in a container (make service-check).
# systemd-container must be of the host's systemd's version exactly: any
# other would upgrade systemd itself. Where the host has no systemd
# package, neither is installed and the check says it cannot run.
# Either missing only skips that check, so a failure to install them is
# told and does not fail the build.
optional=()
systemd_version=$(dpkg-query -W -f='${Version}' systemd 2>/dev/null || true)
if [ -n "$systemd_version" ]; then optional+=(debootstrap "systemd-container=$systemd_version"); fi
# absent NAME or NAME=VERSION: not installed, or not at that version.
absent() {
  local name=${1%%=*} want="" have
  [ "$name" != "$1" ] && want=${1#*=}
  have=$(dpkg-query -W -f='${Status} ${Version}' "$name" 2>/dev/null) || return 0
  case "$have" in "install ok installed "*) ;; *) return 0 ;; esac
  [ -z "$want" ] || [ "${have#install ok installed }" = "$want" ] || return 0
  return 1
}
missing=()
for p in "${packages[@]}"; do absent "$p" && missing+=("$p"); done
missing_plain=()
for p in "${plain[@]}"; do absent "$p" && missing_plain+=("$p"); done
missing_optional=()
for p in "${optional[@]}"; do absent "$p" && missing_optional+=("$p"); done
missing_bench=()
for p in "${bench[@]}"; do absent "$p" && missing_bench+=("$p"); done
[ ${#missing[@]} -eq 0 ] && [ ${#missing_plain[@]} -eq 0 ] && [ ${#missing_optional[@]} -eq 0 ] &&
  [ ${#missing_bench[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]} ${missing_plain[*]} ${missing_optional[*]} ${missing_bench[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
if [ ${#missing[@]} -ne 0 ]; then
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
if [ ${#missing_plain[@]} -ne 0 ]; then
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing_plain[@]}"
fi
if [ ${#missing_optional[@]} -ne 0 ]; then
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing_optional[@]}" ||
    echo "cannot install ${missing_optional[*]}: the service check (make service-check) will say so and check nothing"
fi
if [ ${#missing_bench[@]} -ne 0 ]; then
  $sudo env SYSTEMD_OFFLINE=1 DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing_bench[@]}"
  for s in "${bench_services[@]}"; do
    if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
      $sudo systemctl disable --now --quiet "$s.service" >/dev/null 2>&1 || true
    else
      if [ -x "/etc/init.d/$s" ]; then $sudo "/etc/init.d/$s" stop >/dev/null 2>&1 || true; fi
      if command -v update-rc.d >/dev/null 2>&1; then $sudo update-rc.d "$s" disable >/dev/null 2>&1 || true; fi
    fi
  done
fi
