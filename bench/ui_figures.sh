#!/usr/bin/env bash
# Figures of the web UI in Chromium against vestral-agent: the preview of a
# 30 MB JSON upload, the refusal of a ZIP bomb, and a click on "Опубликовать
# сейчас" until "Отправляю…". Run by hand, in a network namespace of its own
# since the agent binds 127.0.0.1:9980:
#   unshare --net bash -c 'ip link set lo up && bench/ui_figures.sh'
# Prints a table row per figure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps test >/dev/null
scripts/build >/dev/null

WORK="$(mktemp -d /tmp/vestral-ui-bench.XXXXXX)"
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/home/.local/share/keyrings" "$WORK/run"
chmod 700 "$WORK/run"
export HOME="$WORK/home" XDG_RUNTIME_DIR="$WORK/run"
# The browser-test harness clears the vault it meets; this one is private.
export VESTRAL_TEST_KEYRING_PASSWORD="bench"
unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY
export no_proxy="*"

dbus-run-session -- bash -c '
  printf %s "$VESTRAL_TEST_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec node bench/ui_figures.mjs
'
