#!/usr/bin/env bash
# The prompt phase; bench/run starts this inside a private D-Bus session.
# The real keyring locked, with an unlock dialog that never answers (a
# stand-in owns the prompter's name), eight GET /status calls waiting on it,
# and a client fetching the UI files on new connections.
set -euo pipefail
WORK="$BENCH_WORK"; BUILD="$BENCH_BUILD"; ROOT="$BENCH_ROOT"
CALLS="${BENCH_PROMPT_CALLS:-500}"
PORT=9980
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT

printf %s bench | gnome-keyring-daemon --unlock --components=secrets >/dev/null
"$BUILD/bench/vestral_silent_prompter" 2>"$WORK/prompter.err" &
export VESTRAL_SERVICE_URL="http://127.0.0.1:9" VESTRAL_LAN_PROBE="127.0.0.1:9"
(cd "$ROOT/bench" && exec "$BUILD/src/vestral-agent") >"$WORK/prompt-agent.out" 2>&1 &
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$PORT/health" >/dev/null && break; sleep 0.1; done
curl -sf -H 'Content-Type: application/json' -d '{"platform":"telegram","api_key":"123:bench"}' \
    "http://127.0.0.1:$PORT/key" >/dev/null
gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
    --method org.freedesktop.Secret.Service.Lock "['/org/freedesktop/secrets/collection/login']" >/dev/null
for _ in $(seq 8); do curl -s -o /dev/null --max-time 600 "http://127.0.0.1:$PORT/status" & done
sleep 2
python3 "$ROOT/bench/busy.py" probe "$PORT" "$CALLS" 5 "$WORK/prompt-files.json" \
    /index.html /app.js /config.js /styles.css /
prompts="$(grep -c BeginPrompting "$WORK/prompter.err" || true)"
python3 - "$WORK/prompt-files.json" "$prompts" <<'PY'
import json, sys
r = json.load(open(sys.argv[1])); l = sorted(r["latencies"]); n = len(l)
q = lambda p: l[min(n - 1, int(p * n))] if n else float("nan")
print(f"| UI files while 8 GET /status wait on an unanswered unlock prompt ({sys.argv[2]} prompt open) "
      f"| {n} of {n + r['failures']} answered, median {q(0.5):.2f} ms, p99 {q(0.99):.2f} ms, max {l[-1] if n else 0:.2f} ms "
      f"| p99 under 50 ms |")
PY
