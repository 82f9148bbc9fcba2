#!/usr/bin/env bash
# scripts/run builds the two programs it may start and nothing else: the test
# suites are scripts/test's. A stand-in cmake records what it is asked to
# build, and a stand-in agent takes the place of the program that would run.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/build/src"
printf 'CMAKE_BUILD_TYPE:STRING=RelWithDebInfo\n' >"$work/build/CMakeCache.txt"
cat >"$work/bin/cmake" <<'STUB'
#!/usr/bin/env bash
printf '%s\n' "$*" >>"$CMAKE_CALLS"
STUB
printf '#!/usr/bin/env bash\necho "agent started"\n' >"$work/build/src/vestral-agent"
chmod +x "$work/bin/cmake" "$work/build/src/vestral-agent"

out="$(env -u DISPLAY -u WAYLAND_DISPLAY PATH="$work/bin:$PATH" CMAKE_CALLS="$work/calls" \
    VESTRAL_BUILD_DIR="$work/build" VESTRAL_BUILD_TYPE=RelWithDebInfo "$root/scripts/run" 2>&1)"
calls="$(cat "$work/calls")"
expected="--build $work/build -j $(nproc) --target vestral --target vestral-agent"
if [[ "$calls" != "$expected" ]]; then
    printf 'scripts/run asked cmake for:\n%s\nexpected:\n%s\n' "$calls" "$expected" >&2
    exit 1
fi
if [[ "$out" != *"agent started"* ]]; then
    printf 'scripts/run did not start the agent without a display:\n%s\n' "$out" >&2
    exit 1
fi
