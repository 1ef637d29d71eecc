#!/usr/bin/env bash
# Runs collection after collection in one client (KvtApiStart, one stream,
# KvtApiStop; 2,000 times by default) against a scenario with virtual
# sleeps, and prints the client's and the daemon's open descriptors and
# resident memory, and the namespace's entries in the object directory
# (/dev/shm/kvt.<uid>; XDG_RUNTIME_DIR is unset for it), every 100
# cycles. Each cycle takes about two seconds: the daemon lets the next
# client in a second after each reply. Usage: scripts/cycles.sh [CYCLES]
set -euo pipefail
cd "$(dirname "$0")/.."
cycles=${1:-2000}
client=build/tests/kvtclient
[ -x "$client" ] || { echo "cycles.sh: build first (make): $client is missing" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/scenario.json" <<'JSON'
{"sleep": "virtual", "groups": [{"name": "CPU", "group": 40, "counters": [{"kind": 0, "size": 4}]}], "events": []}
JSON
export KVT_NAMESPACE="cycles$$" KVT_TRACE=0 KVT_SCENARIO="$work/scenario.json"
unset XDG_RUNTIME_DIR
objects="/dev/shm/kvt.$(id -u)"
steps=(init marker)
for ((i = 0; i < cycles; ++i)); do steps+=(start 1 1 CPU read 1 stop usage); done
steps+=(sleep 2000)
(cd "$work" && exec "$OLDPWD/$client" "${steps[@]}") > "$work/out" 2> "$work/err" &
pid=$!
until grep -q '^marker ' "$work/out" 2> /dev/null; do sleep 0.1; done
daemon=$(awk '/^marker /{print $2; exit}' "$work/out")
echo "client $pid, daemon $daemon, $cycles cycles"
printf '%8s %12s %12s %12s %12s %10s\n' cycle client-fds client-rss daemon-fds daemon-rss objects
seen=0
while [ "$seen" -lt "$cycles" ]; do
  n=$(grep -c '^usage ' "$work/out" || true)
  if [ "$n" -gt "$seen" ]; then
    seen=$n
    if [ $((seen % 100)) -eq 0 ] || [ "$seen" -eq 1 ] || [ "$seen" -eq "$cycles" ]; then
      line=$(grep '^usage ' "$work/out" | tail -n 1)
      dfds=$(ls "/proc/$daemon/fd" | wc -l)
      drss=$(awk '/^VmRSS:/{print $2}' "/proc/$daemon/status")
      shm=$(ls "$objects" | grep -c "^$KVT_NAMESPACE\." || true)
      printf '%8d %12s %12s %12s %12s %10s\n' "$seen" "$(sed 's/.*fds=\([0-9]*\).*/\1/' <<< "$line")" \
        "$(sed 's/.*rss=\([0-9]*\).*/\1/' <<< "$line")" "$dfds" "$drss" "$shm"
    fi
  fi
  kill -0 "$pid" 2> /dev/null || break
  sleep 0.05
done
wait "$pid" || { echo "cycles.sh: the client failed:" >&2; tail -n 5 "$work/out" "$work/err" >&2; exit 1; }
