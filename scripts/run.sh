#!/usr/bin/env bash
# Installs what is missing, builds the programs in Release and starts them ready to use with
# a settings file made for this run (outside the repository): the test server KAVUServer,
# listening on loopback. Ctrl+C stops it.
#
#   KAVU_PORT    port of the test server's listener (default: the first free one from 18080)
#   BUILD_DIR    build folder (default build/release)
#   RUN_DIR      folder for the run's settings file (default: a new one under $TMPDIR or /tmp)
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh

build=${BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target KAVUServer

# True when something accepts connections on 127.0.0.1:$1.
listening() {
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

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

run_dir=${RUN_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/kavu-run.XXXXXX")}
mkdir -p "$run_dir"
ini="$run_dir/KAVUServer.INI"
# The password is made for this run; it stays in the settings file, readable by its owner.
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
umask 077
cat >"$ini" <<EOF
[KAVU]
GP_IP_XA_GP=127.0.0.1:$port
GP_PATH=/kavu
XA_IP_XA_GP=127.0.0.1
User=kavu
Password=$password
XA_IP_GP_XA=127.0.0.1:$callback_port
XA_PATH=/callback
EOF

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    export QT_QPA_PLATFORM=offscreen
    echo "No display: the window runs offscreen (QT_QPA_PLATFORM=offscreen), unseen."
fi

"$build/testserver/KAVUServer" "-I:$ini" -A &
server=$!
stop() {
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
}
trap 'stop; exit 130' INT TERM

for _ in $(seq 100); do
    if listening "$port"; then
        break
    fi
    if ! kill -0 "$server" 2>/dev/null; then
        echo "KAVUServer ended before it listened (settings file $ini)." >&2
        exit 1
    fi
    sleep 0.1
done
if ! listening "$port"; then
    echo "KAVUServer does not listen on 127.0.0.1:$port (settings file $ini)." >&2
    stop
    exit 1
fi

echo "Settings file: $ini (user, password and addresses)"
echo "KAVUServer listens on http://127.0.0.1:$port/kavu; its callbacks go to" \
     "http://127.0.0.1:$callback_port/callback. Ctrl+C stops it."
wait "$server"
