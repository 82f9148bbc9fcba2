#!/usr/bin/env bash
# The poll phase; bench/run starts this inside a private D-Bus session.
# The service answers one poll with five tasks, each with a 30 MiB picture as a
# data URL (150 MiB in all), while a client calls GET /health on new
# connections; the figure is the slowest of those answers.
set -euo pipefail
WORK="$BENCH_WORK"; BUILD="$BENCH_BUILD"; ROOT="$BENCH_ROOT"
TASKS="${BENCH_POLL_TASKS:-5}"
PICTURE_MIB="${BENCH_POLL_PICTURE_MIB:-30}"
CALLS="${BENCH_POLL_CALLS:-400}"
PORT=9980 SERVICE_PORT=9444
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT

printf %s bench | gnome-keyring-daemon --unlock --components=secrets >/dev/null
export VESTRAL_SERVICE_URL="http://127.0.0.1:$SERVICE_PORT" VESTRAL_LAN_PROBE="127.0.0.1:9"
export VESTRAL_PULL_FIRST_DELAY_MS=100 VESTRAL_PULL_INTERVAL_MS=200
rm -f "$WORK/poll-sent.json"
python3 "$ROOT/bench/poll_service.py" "$SERVICE_PORT" "$TASKS" "$PICTURE_MIB" "$WORK/poll-sent.json" &
"$BUILD/src/vestral-agent" >"$WORK/poll-agent.out" 2>&1 &
agent=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$PORT/health" >/dev/null && break; sleep 0.1; done

# A session makes the next cycle poll; the probe covers the whole cycle.
python3 "$ROOT/bench/busy.py" probe "$PORT" "$CALLS" 10 "$WORK/poll-health.json" /health &
probe=$!
curl -sf -H 'Content-Type: application/json' -d '{"token":"bench"}' "http://127.0.0.1:$PORT/session" >/dev/null
wait "$probe"
processed=no
grep -q "✅ Pull: обработано задач: $TASKS" "$WORK/poll-agent.out" && processed=yes
load="$(cut -d' ' -f1 /proc/loadavg)"
python3 - "$WORK/poll-health.json" "$WORK/poll-sent.json" "$processed" "$load" <<'PY'
import json, os, sys
health = json.load(open(sys.argv[1]))
sent = json.load(open(sys.argv[2])) if os.path.exists(sys.argv[2]) else None
l = sorted(health["latencies"]); n = len(l)
q = lambda p: l[min(n - 1, int(p * n))] if n else float("nan")
size = f"{sent['bytes'] / 2**20:.0f} MiB answer sent in {(sent['sent'] - sent['started']) * 1000:.0f} ms" if sent else "no answer sent"
print(f"| GET /health max while a 150 MiB poll is read | max {l[-1] if n else float('nan'):.1f} ms, "
      f"{n} of {n + health['failures']} answered, median {q(0.5):.2f} ms, p99 {q(0.99):.2f} ms; "
      f"{size}, all tasks reported: {sys.argv[3]} (load {sys.argv[4]}) | max under 250 ms |")
PY
