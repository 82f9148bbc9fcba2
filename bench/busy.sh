#!/usr/bin/env bash
# The busy phase; bench/run starts this inside a private D-Bus session.
# First the quiet capacity (connection places) of an agent at a file limit of
# 256 before and after a churn of short publications from a few clients to a
# platform that answers at once. Then 600 publications at once to a platform
# that never answers, with the agent at a file limit of 1,024, while a client
# calls GET /health on new connections.
set -euo pipefail
WORK="$BENCH_WORK"; BUILD="$BENCH_BUILD"; ROOT="$BENCH_ROOT"
COUNT="${BENCH_BUSY_PUBLISHES:-600}"
CHURN="${BENCH_CHURN_PUBLISHES:-3000}" CHURN_CLIENTS="${BENCH_CHURN_CLIENTS:-2}"
CALLS="${BENCH_BUSY_CALLS:-500}"
PORT=9980 HANG_PORT=9443 CHURN_PORT=9444
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT

printf %s bench | gnome-keyring-daemon --unlock --components=secrets >/dev/null
export VESTRAL_SERVICE_URL="http://127.0.0.1:9" VESTRAL_LAN_PROBE="127.0.0.1:9"
ulimit -n "$(ulimit -Hn)"
wait_health() { for _ in $(seq 100); do curl -sf "http://127.0.0.1:$PORT/health" >/dev/null && break; sleep 0.1; done; }
save_key() {
  curl -sf -H 'Content-Type: application/json' -d '{"platform":"telegram_1","api_key":"123:bench","extra":"-1001"}' \
      "http://127.0.0.1:$PORT/key" >/dev/null
}

# A certificate authority and a server certificate for the answering platform.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench-ca \
    -keyout "$WORK/churn-ca.key" -out "$WORK/churn-ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 \
    -keyout "$WORK/churn-srv.key" -out "$WORK/churn-srv.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$WORK/churn-ext"
openssl x509 -req -in "$WORK/churn-srv.csr" -CA "$WORK/churn-ca.pem" -CAkey "$WORK/churn-ca.key" \
    -CAcreateserial -days 2 -extfile "$WORK/churn-ext" -out "$WORK/churn-srv.pem" 2>/dev/null
python3 "$ROOT/bench/mock_platforms.py" "$CHURN_PORT" "$WORK/churn-srv.pem" "$WORK/churn-srv.key" &
(ulimit -n 256; VESTRAL_TELEGRAM_API="https://127.0.0.1:$CHURN_PORT" VESTRAL_CA_FILE="$WORK/churn-ca.pem" \
    exec "$BUILD/src/vestral-agent") >"$WORK/churn-agent.out" 2>&1 &
churn_agent=$!
wait_health
save_key
places_before="$(python3 "$ROOT/bench/busy.py" places "$PORT" 160)"
python3 "$ROOT/bench/busy.py" churn "$PORT" "$CHURN_CLIENTS" "$CHURN" "$WORK/churn.json"
sleep 1
places_after="$(python3 "$ROOT/bench/busy.py" places "$PORT" 160)"
kill "$churn_agent"; wait "$churn_agent" 2>/dev/null || true
python3 - "$WORK/churn.json" "$CHURN" "$CHURN_CLIENTS" "$places_before" "$places_after" <<'PY'
import json, sys
churn = json.load(open(sys.argv[1]))
print(f"| Quiet capacity after the churn of {sys.argv[2]} short publications from {sys.argv[3]} clients, file limit 256 "
      f"| {sys.argv[4]} connection places before, {sys.argv[5]} after; {churn['sent']} sent, "
      f"{churn['answered_503']} answered 503, {churn['other']} other, in {churn['seconds']:.1f} s | the same |")
PY

export VESTRAL_TELEGRAM_API="https://127.0.0.1:$HANG_PORT"
python3 "$ROOT/bench/busy.py" hang "$HANG_PORT" &
(ulimit -n 1024; exec "$BUILD/src/vestral-agent") >"$WORK/busy-agent.out" 2>&1 &
agent=$!
wait_health
save_key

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
