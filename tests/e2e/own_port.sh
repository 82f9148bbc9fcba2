#!/usr/bin/env bash
# Runs the end-to-end or window test binary given as arguments. Its tests need
# 127.0.0.1:9980. When another program holds that port (a developer's own
# agent, say), they run in a network namespace of their own, where the port
# is free; where no such namespace can be made they are skipped, saying why.
set -euo pipefail
readonly port=9980
readonly skipped=77

port_taken() {
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null
}

if [[ " $* " == *" --gtest_list_tests "* ]] || ! port_taken; then
    exec "$@"
fi
if [[ -n "${VESTRAL_E2E_OWN_NAMESPACE:-}" ]]; then
    echo "127.0.0.1:$port is taken inside the tests' own network namespace" >&2
    exit 1
fi
case "${DBUS_SESSION_BUS_ADDRESS:-}" in
*abstract=*)
    echo "SKIPPED: 127.0.0.1:$port is taken by another program, and the session bus listens on an" \
        "abstract socket, which a network namespace of our own cannot reach." >&2
    exit "$skipped"
    ;;
esac
flags=(--net)
if [[ "$(id -u)" != 0 ]]; then
    flags=(--map-root-user --net)
fi
if ! unshare "${flags[@]}" true 2>/dev/null; then
    echo "SKIPPED: 127.0.0.1:$port is taken by another program, and this system does not permit" \
        "a network namespace of our own (unshare ${flags[*]}); stop that program to run these tests." >&2
    exit "$skipped"
fi
echo "127.0.0.1:$port is taken by another program: running in a network namespace of our own" >&2
exec unshare "${flags[@]}" env VESTRAL_E2E_OWN_NAMESPACE=1 \
    bash -c 'ip link set lo up && exec "$@"' own_port "$@"
