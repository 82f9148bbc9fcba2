#!/usr/bin/env bash
# The desktop program's start: from launch to the window's page having loaded
# (WebKit's load-finished, which the shell reports as a debug line on standard output), under an
# Xvfb of its own, and the program's memory once the page has loaded: the sum
# of PSS over `vestral` and its WebKit helper processes (the web and network
# processes), 3 s after the load. Prints two table rows with the medians of
# the measured starts; one start before them warms the disk cache and the
# website data.
set -euo pipefail
BUILD="${BENCH_BUILD:?}"; WORK="${BENCH_WORK:?}"
RUNS="${BENCH_DESKTOP_RUNS:-7}"
DESKTOP="$WORK/desktop"
mkdir -p "$DESKTOP/home"
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$DESKTOP/display" 2>/dev/null &
for _ in $(seq 100); do [[ -s "$DESKTOP/display" ]] && break; sleep 0.05; done
DISPLAY=":$(head -n1 "$DESKTOP/display")"

# Seconds since midnight of an HH:MM:SS.fraction time.
seconds() { awk -F: '{printf "%.3f", $1 * 3600 + $2 * 60 + $3}' <<<"$1"; }

# The process and every process below it.
family() {
    local pid
    echo "$1"
    for pid in $(ps -o pid= --ppid "$1"); do family "$pid"; done
}

# PSS in KiB of each process of the family, as "name kib" lines.
pss_of_family() {
    local pid
    for pid in $(family "$1"); do
        [[ -r /proc/$pid/smaps_rollup ]] || continue
        printf '%s %s\n' "$(cat "/proc/$pid/comm")" "$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup")"
    done
}

start_once() {
    local log="$DESKTOP/start.log" launched finished pid
    : >"$log"
    launched="$(date +%H:%M:%S.%N)"
    HOME="$DESKTOP/home" DISPLAY="$DISPLAY" G_MESSAGES_DEBUG=shell NO_AT_BRIDGE=1 \
        VESTRAL_SERVICE_URL="http://127.0.0.1:9" VESTRAL_IP_LOOKUP_URL="http://127.0.0.1:9" \
        VESTRAL_LAN_PROBE="127.0.0.1:9" "$BUILD/src/main/vestral" >"$log" 2>&1 &
    pid=$!
    for _ in $(seq 1500); do grep -q 'page load finished' "$log" && break; sleep 0.02; done
    finished="$(sed -n 's/.*shell-DEBUG: \([0-9:.]*\): page load finished.*/\1/p' "$log" | head -n1)"
    sleep 3
    pss_of_family "$pid" >"$DESKTOP/pss"
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    # The next start binds the agent's port again.
    for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:9980/health || break; sleep 0.05; done
    # Let the web view's helper processes of this run end before the next.
    sleep 2
    [[ -n "$finished" ]] || { echo "no load-finished line" >&2; return 1; }
    printf '%s %s %s\n' \
        "$(awk -v a="$(seconds "$launched")" -v b="$(seconds "$finished")" 'BEGIN {printf "%.0f", (b - a) * 1000}')" \
        "$(awk '{s += $2} END {printf "%.0f", s / 1024}' "$DESKTOP/pss")" \
        "$(awk '{printf "%s%s %.0f", (NR > 1 ? ", " : ""), $1, $2 / 1024}' "$DESKTOP/pss")"
}

start_once >/dev/null
for _ in $(seq "$RUNS"); do start_once; done >"$DESKTOP/runs"
MEDIAN="$(awk '{print $1}' "$DESKTOP/runs" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')"
# The run of the median memory names its processes.
MEMORY="$(sort -n -k2,2 "$DESKTOP/runs" | awk '{a[NR]=$0} END {print a[int((NR+1)/2)]}')"
printf '| desktop start to page loaded, median of %s | %s ms | < 1500 ms |\n' "$RUNS" "$MEDIAN"
printf '| desktop memory once loaded (PSS), median of %s | %s MiB (%s) | < 160 MiB |\n' "$RUNS" \
    "$(awk '{print $2}' <<<"$MEMORY")" "$(cut -d' ' -f3- <<<"$MEMORY")"
