#!/usr/bin/env bash
# The desktop program's start: from launch to the window's page having loaded
# (WebKit's load-finished, which the shell reports as a debug line on standard output), under an
# Xvfb of its own, and the program's memory once the page has loaded: the sum
# of PSS over `vestral` and its WebKit helper processes (the web and network
# processes), 3 s after the load. Prints two table rows with the medians of
# the measured starts; one start before them warms the disk cache and the
# website data. In the same run, as references for the memory: the same page,
# served from the UI folder by vestral-agent, in a bare GTK 3 + WebKitGTK
# window (compositing off as in the shell, and on as WebKit's default) and in
# Chromium in app mode with a fresh profile, each its PSS summed over all its
# processes (the agent's own process not counted).
set -euo pipefail
BUILD="${BENCH_BUILD:?}"; WORK="${BENCH_WORK:?}"
RUNS="${BENCH_DESKTOP_RUNS:-7}"
REFERENCE_RUNS="${BENCH_REFERENCE_RUNS:-3}"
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

# PSS in KiB of each of the given processes, as "name kib" lines.
pss_of() {
    local pid
    for pid in "$@"; do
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
    for _ in $(seq 3000); do grep -q 'page load finished' "$log" && break; sleep 0.02; done
    finished="$(sed -n 's/.*shell-DEBUG: \([0-9:.]*\): page load finished.*/\1/p' "$log" | head -n1)"
    sleep 3
    pss_of $(family "$pid") >"$DESKTOP/pss"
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

# The processes whose command line names the text: Chromium's helpers,
# its crash handler included, all carry its profile folder.
processes_naming() {
    local dir
    for dir in /proc/[0-9]*; do
        { tr '\0' ' ' <"$dir/cmdline"; } 2>/dev/null | grep -qF -- "$1" && echo "${dir#/proc/}"
    done
}

# One reference on the page: "kib count" of the process set, 3 s after the
# load (a bare window says when it has loaded; Chromium is given 5 s).
reference_once() {
    local kind="$1" log="$DESKTOP/reference.log" profile pid
    profile="$(mktemp -d "$DESKTOP/profile.XXXXXX")"
    : >"$log"
    case "$kind" in
        webkit-off | webkit-on)
            HOME="$profile" DISPLAY="$DISPLAY" NO_AT_BRIDGE=1 \
                "$BUILD/bench/vestral_bare_webview" "$PAGE" "${kind#webkit-}" >"$log" 2>&1 &
            pid=$!
            for _ in $(seq 1500); do grep -q 'page load finished' "$log" && break; sleep 0.02; done
            grep -q 'page load finished' "$log" || { echo "the bare window did not load" >&2; return 1; }
            sleep 3
            pss_of $(family "$pid") >"$DESKTOP/pss"
            ;;
        chromium)
            HOME="$profile" DISPLAY="$DISPLAY" chromium --app="$PAGE" --user-data-dir="$profile/chromium" \
                --no-first-run --disable-background-networking --disable-component-update --disable-sync \
                --no-sandbox --password-store=basic --window-size=960,720 >"$log" 2>&1 &
            pid=$!
            sleep 8
            pss_of $(processes_naming "$profile/chromium") >"$DESKTOP/pss"
            ;;
    esac
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    for _ in $(seq 100); do [[ -z "$(processes_naming "$profile")" ]] && break; sleep 0.05; done
    sleep 2
    awk '{s += $2; n += 1} END {printf "%.0f %d\n", s / 1024, n}' "$DESKTOP/pss"
}

# The median of the first column, as the whole line.
median_line() { sort -n -k1,1 | awk '{a[NR]=$0} END {print a[int((NR+1)/2)]}'; }

LOAD_BEFORE="$(cut -d' ' -f1-3 /proc/loadavg)"
start_once >/dev/null
for _ in $(seq "$RUNS"); do start_once; done >"$DESKTOP/runs"

PAGE="http://127.0.0.1:9980/index.html"
(cd "${BENCH_ROOT:?}" && HOME="$DESKTOP/home" VESTRAL_SERVICE_URL="http://127.0.0.1:9" \
    VESTRAL_IP_LOOKUP_URL="http://127.0.0.1:9" VESTRAL_LAN_PROBE="127.0.0.1:9" \
    exec "$BUILD/src/vestral-agent" >"$DESKTOP/agent.log" 2>&1) &
AGENT=$!
for _ in $(seq 200); do curl -s -o /dev/null "$PAGE" && break; sleep 0.05; done
for kind in webkit-off webkit-on chromium; do
    for _ in $(seq "$REFERENCE_RUNS"); do reference_once "$kind"; done | median_line >"$DESKTOP/$kind"
done
kill "$AGENT" 2>/dev/null || true
wait "$AGENT" 2>/dev/null || true
LOAD_AFTER="$(cut -d' ' -f1-3 /proc/loadavg)"
MEDIAN="$(awk '{print $1}' "$DESKTOP/runs" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')"
# The run of the median memory names its processes.
MEMORY="$(sort -n -k2,2 "$DESKTOP/runs" | awk '{a[NR]=$0} END {print a[int((NR+1)/2)]}')"
printf '| desktop start to page loaded, median of %s | %s ms | < 1500 ms |\n' "$RUNS" "$MEDIAN"
printf '| desktop memory once loaded (PSS), median of %s | %s MiB (%s) | < 160 MiB |\n' "$RUNS" \
    "$(awk '{print $2}' <<<"$MEMORY")" "$(cut -d' ' -f3- <<<"$MEMORY")"
reference_row() {
    printf '| %s on the same page, %s (PSS over %s processes), median of %s | %s MiB | reference |\n' \
        "$1" "$2" "$(cut -d' ' -f2 "$DESKTOP/$3")" "$REFERENCE_RUNS" "$(cut -d' ' -f1 "$DESKTOP/$3")"
}
reference_row "bare GTK 3 + WebKitGTK window" "compositing off" webkit-off
reference_row "bare GTK 3 + WebKitGTK window" "compositing on" webkit-on
reference_row "Chromium in app mode" "fresh profile" chromium
printf '| load average (1, 5, 15 min) before and after the desktop phase | %s / %s | |\n' "$LOAD_BEFORE" "$LOAD_AFTER"
