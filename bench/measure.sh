#!/usr/bin/env bash
# The measurements themselves; bench/run starts this inside a private D-Bus session.
set -euo pipefail
WORK="$BENCH_WORK"; BUILD="$BENCH_BUILD"; ROOT="$BENCH_ROOT"
# The agent runs as many workers as cores, at least 2 and at most 4; nginx and
# wrk get the same number.
cores="$(nproc)"; THREADS=$(( cores < 2 ? 2 : (cores > 4 ? 4 : cores) ))
CONNECTIONS="${BENCH_CONNECTIONS:-64}"
# GET /health and nginx take turns this many times; the ratio is the median
# of the rounds, each pair measured one right after the other.
ROUNDS="${BENCH_ROUNDS:-3}"
DURATION="${BENCH_DURATION:-10s}"
IDLE_SECONDS="${BENCH_IDLE_SECONDS:-120}"
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT

printf %s bench | gnome-keyring-daemon --unlock --components=secrets >/dev/null

# A certificate authority and a server certificate for the platform stand-in.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench-ca \
    -keyout "$WORK/ca.key" -out "$WORK/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 \
    -keyout "$WORK/srv.key" -out "$WORK/srv.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$WORK/ext"
openssl x509 -req -in "$WORK/srv.csr" -CA "$WORK/ca.pem" -CAkey "$WORK/ca.key" \
    -CAcreateserial -days 2 -extfile "$WORK/ext" -out "$WORK/srv.pem" 2>/dev/null

MOCK_PORT=18443
python3 "$ROOT/bench/mock_platforms.py" "$MOCK_PORT" "$WORK/srv.pem" "$WORK/srv.key" &
MOCK="https://127.0.0.1:$MOCK_PORT"
for name in TELEGRAM MAX VK DZEN YOUTUBE THREADS TILDA; do export "VESTRAL_${name}_API=$MOCK"; done
export VESTRAL_CA_FILE="$WORK/ca.pem" VESTRAL_SERVICE_URL="http://127.0.0.1:9" VESTRAL_LAN_PROBE="127.0.0.1:9"

"$BUILD/src/vestral-agent" >"$WORK/agent.out" 2>"$WORK/agent.err" &
AGENT=$!
for _ in $(seq 100); do curl -sf http://127.0.0.1:9980/health >/dev/null && break; sleep 0.1; done
rss() { awk '/VmRSS/ {printf "%.1f", $2/1024}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
RSS_START="$(rss $AGENT)"

save_key() {
    curl -sf -H 'Content-Type: application/json' -d "$1" http://127.0.0.1:9980/key >/dev/null
}
save_key '{"platform":"telegram","api_key":"123:bench","extra":"-100"}'
save_key '{"platform":"vk","api_key":"vk-token","extra":"42"}'
save_key '{"platform":"zen","api_key":"zen-token","extra":"pub"}'
save_key '{"platform":"youtube","api_key":"yt-token","extra":"UC1"}'
save_key '{"platform":"threads","api_key":"th-token","extra":"7"}'
save_key "{\"platform\":\"website\",\"api_key\":\"$MOCK/hook\",\"extra\":\"token\"}"
save_key '{"platform":"max","api_key":"max-token","extra":"55"}'

# Resident memory after many GET /status, sent by four keep-alive clients one
# after another on each connection (the store answers them one at a time anyway).
STATUS_COUNT="${BENCH_STATUS_COUNT:-10000}"
python3 - "$STATUS_COUNT" <<'PY'
import http.client, sys, threading
left = [int(sys.argv[1])]
lock = threading.Lock()
def client():
    connection = http.client.HTTPConnection("127.0.0.1", 9980, timeout=60)
    while True:
        with lock:
            if left[0] <= 0:
                return
            left[0] -= 1
        connection.request("GET", "/status")
        reply = connection.getresponse()
        reply.read()
        if reply.status != 200:
            sys.exit("GET /status answered %d" % reply.status)
threads = [threading.Thread(target=client) for _ in range(4)]
for thread in threads: thread.start()
for thread in threads: thread.join()
PY
RSS_STATUS="$(rss $AGENT)"
RSS_STATUS_GROWTH="$(awk -v a="$RSS_START" -v b="$RSS_STATUS" 'BEGIN {printf "%+.1f", b-a}')"

# Requests that wrk left in flight are still being served when it ends; wait
# until the agent has used no CPU for a second before the next step.
wait_quiet() {
    local last now quiet=0
    last="$(cpu_ticks $AGENT)"
    for _ in $(seq 240); do
        sleep 0.5
        now="$(cpu_ticks $AGENT)"
        if (( now - last <= 1 )); then quiet=$((quiet + 1)); else quiet=0; fi
        last="$now"
        (( quiet >= 2 )) && return 0
    done
}

wrk_run() {  # prints "rps median_ms"
    wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$@" 2>/dev/null | awk '
        /Requests\/sec/ {rps=$2}
        /^ +50%/ {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; med=v}
        END {printf "%s %s\n", rps, med}'
}

# Reference: nginx answering a fixed 200 with the same number of workers,
# measured in turns with GET /health, so that both see the same machine.
mkdir -p "$WORK/nginx/logs"
cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes $THREADS;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    server { listen 127.0.0.1:18080; location / { return 200 '{"status":"ok"}'; } }
}
CONF
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf"
sleep 0.5
RATIOS=()
HEALTH_ROUNDS=""
for round in $(seq "$ROUNDS"); do
    read -r HEALTH_RPS HEALTH_MED < <(wrk_run http://127.0.0.1:9980/health)
    wait_quiet
    read -r NGINX_RPS NGINX_MED < <(wrk_run http://127.0.0.1:18080/health)
    RATIOS+=("$(awk -v a="$HEALTH_RPS" -v b="$NGINX_RPS" 'BEGIN {printf "%.2f", a/b}')")
    HEALTH_ROUNDS+="$(printf '%.0fk/%.0fk ' "$(awk -v v="$HEALTH_RPS" 'BEGIN {print v/1000}')" "$(awk -v v="$NGINX_RPS" 'BEGIN {print v/1000}')")"
done
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -s stop || true
ratio="$(printf '%s\n' "${RATIOS[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')"
read -r STATUS_RPS STATUS_MED < <(wrk_run http://127.0.0.1:9980/status)
wait_quiet

# Secret-store reads made by one GET /status, counted on the bus.
dbus-monitor --session "type='method_call',interface='org.freedesktop.Secret.Service',member='SearchItems'" \
    >"$WORK/monitor.txt" 2>/dev/null &
MONITOR=$!
sleep 0.5
curl -sf http://127.0.0.1:9980/status >/dev/null
sleep 0.5
kill $MONITOR 2>/dev/null || true
STATUS_READS="$(grep -c 'member=SearchItems' "$WORK/monitor.txt" || true)"
READ_MED="$("$BUILD/bench/vestral_secret_read_bench" telegram_1 200)"
STATUS_SINGLE_MED="$(for _ in $(seq 51); do curl -s -o /dev/null -w '%{time_total}\n' http://127.0.0.1:9980/status; done | sort -n | awk '{a[NR]=$1} END {printf "%.3f", a[int((NR+1)/2)]*1000}')"
STATUS_BEYOND="$(awk -v m="$STATUS_SINGLE_MED" -v n="$STATUS_READS" -v r="$READ_MED" 'BEGIN {printf "%.3f", m - n*r}')"

read -r PUBLISH_RPS PUBLISH_MED < <(wrk_run -s "$ROOT/bench/publish.lua" http://127.0.0.1:9980/publish)
wait_quiet
RSS_LOADED="$(rss $AGENT)"

# Idle CPU: nothing but the pull loop's timer for two minutes.
TICKS_BEFORE="$(cpu_ticks $AGENT)"
sleep "$IDLE_SECONDS"
TICKS_AFTER="$(cpu_ticks $AGENT)"
HZ="$(getconf CLK_TCK)"
IDLE_CPU="$(awk -v a="$TICKS_BEFORE" -v b="$TICKS_AFTER" -v hz="$HZ" 'BEGIN {printf "%.2f", (b-a)/hz}')"
kill $AGENT

printf '\n| figure | value | target |\n|---|---|---|\n'
printf '| GET /health req/s (%s threads, %s connections), last round | %s (median %s ms) | |\n' "$THREADS" "$CONNECTIONS" "$HEALTH_RPS" "$HEALTH_MED"
printf '| nginx fixed 200 req/s, same workers, last round | %s (median %s ms) | reference |\n' "$NGINX_RPS" "$NGINX_MED"
printf '| agent / nginx, median of %s rounds (agent/nginx: %s) | %s (%s) | >= 0.90 |\n' "$ROUNDS" "${HEALTH_ROUNDS% }" "$ratio" "${RATIOS[*]}"
printf '| GET /status req/s under load, 7 channels | %s (median %s ms) | |\n' "$STATUS_RPS" "$STATUS_MED"
printf '| GET /status single-client median | %s ms | |\n' "$STATUS_SINGLE_MED"
printf '| secret-store reads per GET /status, 7 channels | %s | <= 9 |\n' "$STATUS_READS"
printf '| one secret-store read, median | %s ms | |\n' "$READ_MED"
printf '| GET /status time beyond its reads | %s ms | < 5 ms |\n' "$STATUS_BEYOND"
printf '| POST /publish to 7 channels req/s | %s (median %s ms) | |\n' "$PUBLISH_RPS" "$PUBLISH_MED"
printf '| resident memory after start | %s MiB | |\n' "$RSS_START"
printf '| resident memory after %s GET /status | %s MiB (%s MiB) | within 2 MiB of the start |\n' "$STATUS_COUNT" "$RSS_STATUS" "$RSS_STATUS_GROWTH"
printf '| resident memory after the load | %s MiB | < 16 MiB |\n' "$RSS_LOADED"
printf '| CPU while idle for %s s | %s s | < 0.1 s |\n' "$IDLE_SECONDS" "$IDLE_CPU"
