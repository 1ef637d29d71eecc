#!/usr/bin/env bash
# Installs the Debian packages the build needs, when one is missing; does
# nothing when all are there.
set -euo pipefail
# libexpat1-dev: the tests parse the SVG charts as XML.
# iproute2: the network test builds a veth pair between namespaces of its own.
# clang and its runtimes (libclang_rt.fuzzer and the sanitizers) build the fuzz target;
# clang-tidy checks the sources (make tidy).
# libmicrohttpd-dev and pkg-config: kvtexport's HTTP server, found through pkg-config.
# dpkg-dev (dpkg-shlibdeps, the package's dependencies) and file: CPack's
# Debian package (make package).
# groff-base and man-db: the tests format every manual page and check for warnings.
packages=(g++ cmake make pkg-config libmicrohttpd-dev libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev clang libclang-rt-dev clang-tidy libexpat1-dev iproute2 dpkg-dev file groff-base man-db)
# "deps.sh bench": also sysstat, whose collector sadc is the baseline of the
# machine source's benchmark.
if [ "${1:-}" = bench ]; then packages+=(sysstat); fi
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
absent() { ! dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
missing=()
for p in "${packages[@]}"; do absent "$p" && missing+=("$p"); done
missing_plain=()
for p in "${plain[@]}"; do absent "$p" && missing_plain+=("$p"); done
[ ${#missing[@]} -eq 0 ] && [ ${#missing_plain[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]} ${missing_plain[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
if [ ${#missing[@]} -ne 0 ]; then
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
if [ ${#missing_plain[@]} -ne 0 ]; then
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing_plain[@]}"
fi
