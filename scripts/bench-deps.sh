#!/usr/bin/env bash
# Installs the Debian packages that only the benchmarks need (make bench):
# sysstat, whose collector sadc is the baseline of the machine source's
# benchmark. Does nothing when they are there.
set -euo pipefail
packages=(sysstat)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
