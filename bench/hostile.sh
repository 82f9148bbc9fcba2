#!/usr/bin/env bash
# The hostile phase; bench/run starts this inside a private D-Bus session.
# 1,000 idle connections and 500 slow ones (a header byte a second) are held
# while a client calls GET /health on new connections; once at the agent's
# usual file limit, where its cap holds them all, and once at 1,024
# descriptors, where its cap is below them and it must close the oldest idle.
set -euo pipefail
WORK="$BENCH_WORK"; BUILD="$BENCH_BUILD"; ROOT="$BENCH_ROOT"
IDLE="${BENCH_HOSTILE_IDLE:-1000}"
SLOW="${BENCH_HOSTILE_SLOW:-500}"
HOLD_SECONDS="${BENCH_HOSTILE_SECONDS:-14}"
CALLS="${BENCH_HOSTILE_CALLS:-1000}"
# The agent's descriptor limits, one round each; "usual" is the shell's hard limit.
PORT=9980
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT

printf %s bench | gnome-keyring-daemon --unlock --components=secrets >/dev/null
export VESTRAL_SERVICE_URL="http://127.0.0.1:9" VESTRAL_LAN_PROBE="127.0.0.1:9"
# The holders open more connections than a shell's usual limit allows.
ulimit -n "$(ulimit -Hn)"

# Resident memory, and the part of it that is the agent's own (not pages of
# program and library files), in MiB: "total/own".
rss() { awk '/VmRSS/ {t=$2} /RssAnon/ {a=$2} END {printf "%.1f/%.1f", t/1024, a/1024}' "/proc/$1/status"; }

one_round() {  # $1: the agent's file limit, or "usual"
    local limit="$1" agent
    if [[ "$limit" == usual ]]; then
        "$BUILD/src/vestral-agent" >"$WORK/hostile-agent.out" 2>&1 &
    else
        (ulimit -n "$limit"; exec "$BUILD/src/vestral-agent") >"$WORK/hostile-agent.out" 2>&1 &
    fi
    agent=$!
    for _ in $(seq 100); do curl -sf "http://127.0.0.1:$PORT/health" >/dev/null && break; sleep 0.1; done
    sleep 1
    local rss_start rss_held rss_after
    rss_start="$(rss $agent)"
    python3 "$ROOT/bench/hostile.py" hold "$PORT" "$IDLE" "$SLOW" "$HOLD_SECONDS" "$WORK/hold.json" &
    local holders=$!
    sleep 3  # the holders are all connected
    python3 "$ROOT/bench/hostile.py" probe "$PORT" "$CALLS" 5 "$WORK/probe.json"
    rss_held="$(rss $agent)"
    wait "$holders"
    sleep 2  # the agent hands memory back once it is quiet
    rss_after="$(rss $agent)"
    local agent_limit
    agent_limit="$(awk '/Max open files/ {print $4}' "/proc/$agent/limits")"
    kill "$agent"; wait "$agent" 2>/dev/null || true
    python3 - "$WORK/probe.json" "$WORK/hold.json" "$agent_limit" "$rss_start" "$rss_held" "$rss_after" \
        "$WORK/hostile-agent.out" <<'PY'
import json, sys
probe = json.load(open(sys.argv[1])); hold = json.load(open(sys.argv[2]))
limit, start, held, after, out = sys.argv[3:8]
lat = sorted(probe["latencies"])
pick = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] if lat else float("nan")
notices = [l.strip() for l in open(out, encoding="utf-8") if "предел соединений" in l]
print(f"file limit {limit}: GET /health answered {probe['answered']} of {probe['answered'] + probe['failures']}, "
      f"median {pick(0.5):.2f} ms, p99 {pick(0.99):.2f} ms, max {lat[-1] if lat else float('nan'):.2f} ms")
print(f"  held connections opened {hold['opened']}, closed by the agent {hold['closed_by_agent']}; "
      f"cap notices {len(notices)}: {notices[0] if notices else '-'}")
print(f"  resident memory (total/own) {start} MiB at start, {held} MiB while held, {after} MiB after")
PY
}

echo "Hostile phase: $IDLE idle and $SLOW slow connections, $CALLS calls of GET /health"
for limit in ${BENCH_HOSTILE_LIMITS:-usual 1024}; do
    one_round "$limit"
done
