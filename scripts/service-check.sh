#!/usr/bin/env bash
# The packaged service under a real service manager: a container booted
# with systemd-nspawn from a minimal Debian root, the package installed in
# it, then kvtexport.service
#   - started: /metrics holds machine series that move, the FIL series of a
#     root process's reads, and the collector thread runs at nice -10;
#   - stopped: within 2 s, and the unit's result is success;
#   - started and restarted: the journal holds its start lines and nothing
#     unexpected;
#   - made to fail at every start: its restarts end at the start limit,
#     and the journal says why.
# Needs root, systemd-nspawn and debootstrap; where the machine lacks one of
# them, it says so and checks nothing (status 0).
#   service-check.sh BUILD_DIR
# The minimal root is kept in KVT_NSPAWN_CACHE (default
# /var/cache/kvt-nspawn) for the next run; the container runs on a layer
# over it that goes with the container.
set -euo pipefail
dir=${1:?usage: service-check.sh BUILD_DIR}
fail() {
  echo "service check: $*" >&2
  exit 1
}
skip() {
  echo "service check: skipped: $*"
  exit 0
}
shopt -s nullglob
debs=("$dir"/kvt_*.deb)
[ ${#debs[@]} -eq 1 ] || fail "want one kvt_*.deb in $dir, found ${#debs[@]}"
deb=$(realpath "${debs[0]}")
[ "$(id -u)" -eq 0 ] || skip "systemd-nspawn needs root"
command -v systemd-nspawn > /dev/null || skip "no systemd-nspawn (Debian package systemd-container)"
command -v debootstrap > /dev/null || skip "no debootstrap (Debian package debootstrap)"
t_start=$SECONDS

# ---- The minimal root, kept between runs --------------------------------------
# systemd to boot, and what the package depends on, so that dpkg installs it
# without a network. A root made for other dependencies is made anew.
cache=${KVT_NSPAWN_CACHE:-/var/cache/kvt-nspawn}
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -E 's/\(.*\)//; s/\|.*//; s/[[:space:]]//g' |
  grep -v '^$' | sort -u | paste -sd, -)
include="systemd,systemd-sysv,dbus,procps,$depends"
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
key=$(printf '%s %s' "$suite" "$include" | sha256sum | cut -c1-16)
root="$cache/$suite-$key"
mirror=http://deb.debian.org/debian
if [ ! -f "$root/.complete" ]; then
  # The root is made from Debian's mirror, as the build's packages are: a
  # machine that cannot reach it cannot make the root.
  timeout 10 bash -c 'exec 3<> /dev/tcp/deb.debian.org/80' 2> /dev/null ||
    skip "the Debian mirror deb.debian.org is out of reach, and no minimal root is kept in $cache"
  echo "service check: making the minimal root $root ($include)"
  rm -rf "$root"
  mkdir -p "$cache"
  debootstrap --variant=minbase --include="$include" "$suite" "$root" "$mirror" \
    > "$cache/debootstrap.log" 2>&1 || {
    tail -20 "$cache/debootstrap.log"
    fail "debootstrap failed (its log: $cache/debootstrap.log)"
  }
  touch "$root/.complete"
fi

# ---- The container ------------------------------------------------------------
# --volatile=overlay: the root is left as it is, and every write goes to a
# tmpfs that goes with the container. The container manager keeps its own
# state in a tmpfs of a mount namespace of its own, off the host's disk. The
# container shares the host's network (the kernel's process events reach
# the first network namespace only), so its port is chosen by kvtexport
# and read from the journal.
t_boot=$SECONDS
scratch=$(mktemp -d)
mkdir -p "$scratch/deb"
cp "$deb" "$scratch/deb/"
nspawn=""
leader=""
cleanup() {
  if [ -n "$leader" ] && kill -0 "$leader" 2> /dev/null; then
    nsenter -t "$leader" -a systemctl poweroff > /dev/null 2>&1 || kill -KILL "$leader" 2> /dev/null || true
  fi
  if [ -n "$nspawn" ]; then
    for _ in $(seq 100); do kill -0 "$nspawn" 2> /dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn" 2> /dev/null || true
    wait "$nspawn" 2> /dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
unshare --mount --propagation private bash -c "mount -t tmpfs tmpfs /run/systemd 2> /dev/null || true
  exec systemd-nspawn --quiet --register=no --keep-unit --link-journal=no --volatile=overlay \
    --bind-ro='$scratch/deb:/kvt-deb' -D '$root' --boot" > "$scratch/console.log" 2>&1 &
nspawn=$!
# The container's init: the child of systemd-nspawn named systemd.
for _ in $(seq 200); do
  leader=$(pgrep -P "$nspawn" -x systemd | head -1 || true)
  [ -n "$leader" ] && break
  kill -0 "$nspawn" 2> /dev/null || break
  sleep 0.1
done
[ -n "$leader" ] || {
  cat "$scratch/console.log"
  fail "the container did not boot"
}
inside() { nsenter -t "$leader" -a "$@"; }
state=""
for _ in $(seq 300); do
  state=$(inside systemctl is-system-running 2> /dev/null || true)
  case "$state" in running | degraded) break ;; esac
  sleep 0.1
done
case "$state" in running | degraded) ;; *) fail "the container's systemd is \"$state\", not running" ;; esac
echo "service check: booted in $((SECONDS - t_boot)) s: $(inside systemctl --version | head -1)"

inside dpkg -i "/kvt-deb/$(basename "$deb")" > "$scratch/dpkg.log" 2>&1 || {
  cat "$scratch/dpkg.log"
  fail "dpkg -i failed"
}
inside sed -i 's/^KVTEXPORT_OPTS=.*/KVTEXPORT_OPTS="--listen 127.0.0.1:0"/' /etc/default/kvtexport

unit() { inside systemctl show -P "$1" kvtexport.service; }
journal() { inside journalctl -b -u kvtexport.service --no-pager -o cat; }
# kvtexport's own lines in the journal, without the service manager's.
own_lines() { inside journalctl -b -u kvtexport.service --no-pager -o cat _COMM=kvtexport; }
port() { own_lines | sed -nE 's/^kvtexport: listening on .*, port ([0-9]+)$/\1/p' | tail -1; }
# /metrics over the shared loopback, headers off.
metrics() {
  timeout 5 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1 && printf 'GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3 &&
    sed '1,/^\r$/d' <&3" 2> /dev/null
}
sample() { awk -v s="$1" '$1 == s { print $2; exit }' <<< "$2"; }
# Started, its port told, and a stream summed: the port.
started() {
  local p="" body="" streams=""
  for _ in $(seq 300); do
    p=$(port)
    if [ -n "$p" ]; then
      body=$(metrics "$p" || true)
      streams=$(sample kvt_exporter_streams_read_total "$body")
      [ -n "$streams" ] && [ "$streams" != 0 ] && break
    fi
    sleep 0.1
  done
  [ -n "$streams" ] && [ "$streams" != 0 ] || fail "kvtexport did not collect: $(journal)"
  echo "$p"
}

# ---- Started: machine series that move, root's reads, the collector's nice ---
inside systemctl start kvtexport.service || fail "systemctl start failed: $(journal)"
p=$(started)
# The processors' idle time, summed.
idle() { awk '/^kvt_cpu_seconds_total\{cpu="[0-9]+",mode="idle"\}/ { s += $2; n++ } END { if (n) print s }' <<< "$1"; }
first=$(metrics "$p")
# A process of root's that reads while the exporter collects, under a name
# of its own: its FIL series needs CAP_DAC_READ_SEARCH and CAP_SYS_PTRACE.
inside cp /bin/dd /tmp/kvtcheckread
inside timeout 4 /tmp/kvtcheckread if=/dev/zero of=/dev/null bs=64k > /dev/null 2>&1 &
reader=$!
sleep 3
later=$(metrics "$p") || fail "a second scrape failed"
wait "$reader" || true
a=$(idle "$first")
b=$(idle "$later")
[ -n "$a" ] || fail "no processor's idle time in /metrics: $(grep '^kvt_cpu' <<< "$first" | head -5)"
awk -v a="$a" -v b="$b" 'BEGIN { exit !(b > a) }' || fail "the processors' idle time did not move: $a, then $b"
echo "service check: the processors idle for $a s, then $b s"
read_bytes=$(awk '/^kvt_process_file_read_bytes_total\{.*comm="kvtcheckread"/ { print $2; exit }' <<< "$later")
[ -n "$read_bytes" ] && awk -v v="$read_bytes" 'BEGIN { exit !(v > 0) }' ||
  fail "no FIL bytes read for root's reader: $(grep '^kvt_process_file_read_bytes_total' <<< "$later" | head -5)"
echo "service check: root's reader read $read_bytes bytes, as the dynamic user saw"
way=$(grep '^kvt_source_process_events{.*} 1$' <<< "$later" || true)
echo "service check: births and deaths by ${way:-(not told)}"
daemon=$(inside pgrep -x os2kvt | head -1)
[ -n "$daemon" ] || fail "no os2kvt in the container"
nices=$(inside sh -c "for s in /proc/$daemon/task/*/stat; do sed -E 's/^.*\) //' \"\$s\" | cut -d' ' -f17; done" | sort -n | paste -sd' ' -)
grep -qw -- -10 <<< "$nices" || fail "no thread of the daemon runs at nice -10 (its threads' nice: $nices; $(inside grep -i nice /proc/$daemon/limits))"
echo "service check: the daemon's threads run at nice $nices"

# ---- Stopped: at once, and a success ------------------------------------------
t0=$(date +%s%N)
inside systemctl stop kvtexport.service
ms=$((($(date +%s%N) - t0) / 1000000))
[ "$(unit Result)" = success ] || fail "after a stop the unit's result is $(unit Result): $(journal)"
[ "$(unit ActiveState)" = inactive ] || fail "after a stop the unit is $(unit ActiveState)"
[ "$ms" -le 2000 ] || fail "the stop took $ms ms"
[ -z "$(inside pgrep -x os2kvt || true)" ] || fail "the daemon outlived the stop"
echo "service check: stopped in $ms ms, result success"

# ---- Started and restarted: only the lines expected --------------------------
inside systemctl start kvtexport.service
started > /dev/null
inside systemctl restart kvtexport.service
started > /dev/null
inside systemctl stop kvtexport.service
[ "$(unit Result)" = success ] || fail "after a restart and a stop the unit's result is $(unit Result)"
starts=$(own_lines | grep -c '^kvtexport: listening on 127\.0\.0\.1:0, port [0-9]*$' || true)
[ "$starts" -eq 3 ] || fail "the journal holds $starts start lines of kvtexport, not 3: $(journal)"
# The container's own PID namespace is told once a start. The client
# library's console lines, which it prints at every start, are expected
# until it leaves its application's output alone.
unexpected=$(own_lines | grep -vE '^kvtexport: listening on 127\.0\.0\.1:0, port [0-9]+$' |
  grep -vE '^kvtexport: the counter source gets no process events in this PID namespace ' |
  grep -vxE 'enter kvtapistart|kvtapistart KvtRetCode=0|clientsem open=0|serversem open=0|shared mem open=0|' || true)
[ -z "$unexpected" ] || fail "unexpected lines in the journal: $unexpected"
echo "service check: three starts, three stops, nothing unexpected in the journal"

# ---- A failure at every start: the restarts are bounded -----------------------
inside sed -i 's/^KVTEXPORT_OPTS=.*/KVTEXPORT_OPTS="--listen nowhere"/' /etc/default/kvtexport
inside systemctl reset-failed kvtexport.service 2> /dev/null || true
inside systemctl start kvtexport.service || true
# Five restarts in the limit's interval, then the service manager gives up.
limited() { journal | grep -q 'Start request repeated too quickly'; }
for _ in $(seq 300); do
  limited && [ "$(unit ActiveState)" = failed ] && break
  sleep 0.1
done
limited || fail "the failing unit was not stopped at its start limit: $(journal | tail -12)"
[ "$(unit ActiveState)" = failed ] || fail "the failing unit is $(unit ActiveState), not failed"
restarts=$(unit NRestarts)
why=$(own_lines | grep '^kvtexport: ' | tail -1 || true)
[ -n "$why" ] || fail "a failing kvtexport told nothing in the journal"
echo "service check: a failing unit stopped at its start limit after $restarts restarts ($why)"
echo "service check: passed in $((SECONDS - t_start)) s"
