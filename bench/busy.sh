#!/usr/bin/env bash
# The busy phase; bench/run starts this inside a private D-Bus session.
# 600 publications at once to a platform that never answers, with the agent at
# a file limit of 1,024, while a client calls GET /health on new connections.
set -euo pipefail
WORK="$BENCH_WORK"; BUILD="$BENCH_BUILD"; ROOT="$BENCH_ROOT"
COUNT="${BENCH_BUSY_PUBLISHES:-600}"
CALLS="${BENCH_BUSY_CALLS:-500}"
PORT=9980 HANG_PORT=9443
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT

printf %s bench | gnome-keyring-daemon --unlock --components=secrets >/dev/null
export VESTRAL_SERVICE_URL="http://127.0.0.1:9" VESTRAL_LAN_PROBE="127.0.0.1:9"
export VESTRAL_TELEGRAM_API="https://127.0.0.1:$HANG_PORT"
ulimit -n "$(ulimit -Hn)"
python3 "$ROOT/bench/busy.py" hang "$HANG_PORT" &
(ulimit -n 1024; exec "$BUILD/src/vestral-agent") >"$WORK/busy-agent.out" 2>&1 &
agent=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$PORT/health" >/dev/null && break; sleep 0.1; done
curl -sf -H 'Content-Type: application/json' -d '{"platform":"telegram_1","api_key":"123:bench","extra":"-1001"}' \
    "http://127.0.0.1:$PORT/key" >/dev/null

python3 "$ROOT/bench/busy.py" publish "$PORT" "$COUNT" 5 "$WORK/busy-publish.json" &
sleep 1
python3 "$ROOT/bench/busy.py" probe "$PORT" "$CALLS" 10 "$WORK/busy-health.json" /health
sleep 5
alive=yes; kill -0 "$agent" 2>/dev/null || alive="no (ended)"
python3 - "$WORK/busy-publish.json" "$WORK/busy-health.json" "$COUNT" "$alive" <<'PY'
import json, sys
pub, health = json.load(open(sys.argv[1])), json.load(open(sys.argv[2]))
l = sorted(health["latencies"]); n = len(l)
q = lambda p: l[min(n - 1, int(p * n))] if n else float("nan")
print(f"| {sys.argv[3]} publishes to a hanging platform, file limit 1,024: agent alive | {sys.argv[4]}; "
      f"{pub['answered_503']} answered 503, {pub['pending']} waiting on the platform, {pub['closed']} closed "
      f"| alive |")
print(f"| GET /health meanwhile | {n} of {n + health['failures']} answered, median {q(0.5):.2f} ms, "
      f"p99 {q(0.99):.2f} ms | p99 under 50 ms |")
PY
