#!/usr/bin/env bash
# Installs what is missing, builds the programs in Release and starts both ready to use, with
# matching settings files made for this run (outside the repository): the test server
# KAVUServer, listening on loopback, and the client KAVUClnt, whose "Connect" button then
# opens a session with it at once. Ctrl+C stops both.
#
#   KAVU_PORT    port of the test server's listener (default: the first free one from 18080);
#                the client's callback server takes the next free port after it
#   BUILD_DIR    build folder (default build/release)
#   RUN_DIR      folder for the run's settings and log files (default: a new one under $TMPDIR
#                or /tmp)
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh

build=${BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target KAVUServer KAVUClnt kavu_password kavu_autoclient

# listening and write_settings
. scripts/settings.sh

port=${KAVU_PORT:-}
if [ -n "$port" ] && listening "$port"; then
    echo "Port $port on 127.0.0.1 is in use already; choose another with KAVU_PORT." >&2
    exit 1
fi
if [ -z "$port" ]; then
    port=18080
    while listening "$port"; do
        port=$((port + 1))
    done
fi
callback_port=$((port + 1))
while listening "$callback_port"; do
    callback_port=$((callback_port + 1))
done

run_dir=${RUN_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/kavu-run.XXXXXX")}
mkdir -p "$run_dir"
server_ini="$run_dir/KAVUServer.INI"
client_ini="$run_dir/KAVUClnt.INI"
# The password is made for this run; the client's file holds it protected.
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
write_settings "$server_ini" "$client_ini" "$run_dir/KAVUClnt.log" "$run_dir/KAVUClnt-http.log" \
    "$port" "$callback_port" "$password" "$build/tools/kavu_password"

offscreen=
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    export QT_QPA_PLATFORM=offscreen
    offscreen=1
    echo "No display: the windows run offscreen (QT_QPA_PLATFORM=offscreen), unseen."
fi

pids=()
stop() {
    # Each program ends in its own order on SIGTERM (the client closes its session first).
    local p
    for p in "${pids[@]}"; do
        kill -TERM "$p" 2>/dev/null || true
    done
    for p in "${pids[@]}"; do
        wait "$p" 2>/dev/null || true
    done
}
trap 'stop; exit 130' INT TERM

"$build/testserver/KAVUServer" "-I:$server_ini" -A &
server=$!
pids+=("$server")

for _ in $(seq 100); do
    if listening "$port"; then
        break
    fi
    if ! kill -0 "$server" 2>/dev/null; then
        echo "KAVUServer ended before it listened (settings file $server_ini)." >&2
        exit 1
    fi
    sleep 0.1
done
if ! listening "$port"; then
    echo "KAVUServer does not listen on 127.0.0.1:$port (settings file $server_ini)." >&2
    stop
    exit 1
fi

"$build/client/KAVUClnt" "-I:$client_ini" &
pids+=("$!")

echo "KAVUServer listens on http://127.0.0.1:$port/kavu (settings file $server_ini)."
echo "KAVUClnt takes the callbacks on http://127.0.0.1:$callback_port/callback (settings file"
echo "  $client_ini; logs $run_dir/KAVUClnt.log and KAVUClnt-http.log)."
echo "User kavu; the password made for this run stands in both files (protected in the client's)."
if [ -z "$offscreen" ]; then
    echo "Press \"Connect\" in the window \"KAVU client 1.00\" to open the session, then try the"
    echo "client's request buttons and the test buttons of the window \"KAVU server\"."
else
    echo "To connect the unseen client, let an automation client make it connect over the"
    echo "session bus: $build/tools/kavu_autoclient client 10000 (Enter releases the object)."
fi
echo "Ctrl+C stops both."
# One program ending (its window closed) ends the run.
wait -n "${pids[@]}" || true
stop
