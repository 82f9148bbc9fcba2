#!/usr/bin/env bash
# GET /health while the real secret store is locked and GET /status keeps
# meeting it; bench/run starts this inside a private D-Bus session of its own
# (with BENCH_WORK and BENCH_BUILD set). Prints a table row of the figures.
set -euo pipefail
WORK="$BENCH_WORK"; BUILD="$BENCH_BUILD"
SAMPLES="${BENCH_HEALTH_SAMPLES:-200}"
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT

printf %s bench | gnome-keyring-daemon --unlock --components=secrets >/dev/null
export VESTRAL_SERVICE_URL="http://127.0.0.1:9" VESTRAL_LAN_PROBE="127.0.0.1:9"
"$BUILD/src/vestral-agent" >"$WORK/locked-agent.out" 2>"$WORK/locked-agent.err" &
for _ in $(seq 100); do curl -sf http://127.0.0.1:9980/health >/dev/null && break; sleep 0.1; done
curl -sf -H 'Content-Type: application/json' -d '{"platform":"telegram","api_key":"123:bench"}' \
    http://127.0.0.1:9980/key >/dev/null
gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
    --method org.freedesktop.Secret.Service.Lock "['/org/freedesktop/secrets/collection/login']" >/dev/null

# Four clients asking for the status without pause, each call meeting the lock.
STATUS_ERRORS="$WORK/locked-status"
for _ in 1 2 3 4; do
    (while :; do curl -s --max-time 5 http://127.0.0.1:9980/status >>"$STATUS_ERRORS"; echo >>"$STATUS_ERRORS"; done) &
done
sleep 1
for _ in $(seq "$SAMPLES"); do
    curl -s -o /dev/null -w '%{time_total}\n' http://127.0.0.1:9980/health
done | sort -n | awk '{a[NR]=$1} END {
    printf "| GET /health while the store is locked (%d calls) | median %.3f ms, p99 %.3f ms, max %.3f ms | under 5 ms |\n",
        NR, a[int((NR+1)/2)]*1000, a[int(NR*0.99+0.5)]*1000, a[NR]*1000}'
printf '| GET /status while locked: answered (all with "status":"error") | %s, of which %s errors |\n' \
    "$(grep -c . "$STATUS_ERRORS" || true)" "$(grep -c '"status":"error"' "$STATUS_ERRORS" || true)"
