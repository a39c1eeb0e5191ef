#!/usr/bin/env bash
# Installs what is missing, builds the programs in Release and starts both ready to use, with
# matching settings files made for this run (outside the repository): the test server
# KAVUServer, listening on loopback, and the client KAVUClnt, whose "Connect" button then
# opens a session with it at once. Without a display both run offscreen and an automation
# client makes the client connect. Everything the run writes stays in its run folder: the
# programs get data, configuration and cache folders there, and a session bus of the run's own when
# none can be reached. A test server that cannot start listening (its port held, say) ends the
# run, at once with its own message when it ends or writes that message (offscreen), else after
# 10 s. Ctrl+C stops everything the run started.
#
#   KAVU_PORT    port of the test server's listener (default: the first free one from 18080);
#                the client's callback server takes the next free port after it
#   BUILD_DIR    build folder (default build/release)
#   RUN_DIR      folder for the run's settings, logs and folders (default: a new one under
#                $TMPDIR or /tmp)
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh

build=${BUILD_DIR:-build/release}
generator=(-G Ninja)
# A build folder made already keeps its own generator.
[ ! -f "$build/CMakeCache.txt" ] || generator=()
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target KAVUServer KAVUClnt kavu_password kavu_autoclient

# listening, process_runs, process_ended, within_seconds and write_settings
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
run_dir=$(cd "$run_dir" && pwd)
# The client's bus service file, the password key and any cache go into the run's folders,
# not the account's. The bus watches the service folder only when it is there from its start.
export XDG_DATA_HOME=$run_dir/data XDG_CONFIG_HOME=$run_dir/config XDG_CACHE_HOME=$run_dir/cache
(umask 077 && mkdir -p "$XDG_DATA_HOME/dbus-1/services" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME")
server_ini="$run_dir/KAVUServer.INI"
client_ini="$run_dir/KAVUClnt.INI"
app_log=$run_dir/KAVUClnt.log
http_log=$run_dir/KAVUClnt-http.log
# The password is made for this run; the client's file holds it protected.
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
write_settings "$server_ini" "$client_ini" "$app_log" "$http_log" \
    "$port" "$callback_port" "$password" "$build/tools/kavu_password"

offscreen=
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    export QT_QPA_PLATFORM=offscreen
    echo "No display: the windows run offscreen (QT_QPA_PLATFORM=offscreen), unseen."
fi
[ "${QT_QPA_PLATFORM:-}" != offscreen ] || offscreen=1

# Each process runs in a session of its own, so that Ctrl+C reaches this script alone, which
# then ends them one by one in their order.
pids=()
start() {
    setsid "$@" &
    pids+=("$!")
}
# A process waited for is no more ours: its id may be another's soon.
forget() {
    local i
    for i in "${!pids[@]}"; do
        [ "${pids[i]}" != "$1" ] || unset 'pids[i]'
    done
    pids=("${pids[@]}")
}
# end PID: SIGTERM (each program then ends in its own order: the client closes its session
# first), SIGKILL when it is still there after 10 s.
end() {
    kill -TERM "$1" 2>/dev/null || true
    within_seconds 10 process_ended "$1" || kill -KILL "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}
# The last started ends first: the automation client, the client, the server, the bus.
stop() {
    local i
    trap '' INT HUP
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        end "${pids[i]}"
    done
    pids=()
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

on_bus() {
    timeout 5 dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        "org.freedesktop.DBus.$1" ${2:+"$2"}
}
# The session bus the programs would use (with no address they look for the one in the
# runtime folder), or else one of the run's own.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ -S "${XDG_RUNTIME_DIR:-/nonexistent}/bus" ]; then
    export DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus
fi
bus=
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] || ! on_bus GetId >/dev/null 2>&1; then
    bus=$run_dir/bus
    rm -f "$bus" "$bus.address"
    start dbus-daemon --session --nofork --address="unix:path=$bus" --print-address=3 \
        3>"$bus.address" 2>"$run_dir/dbus-daemon.log"
    bus_pid=$!
    printed() { [ -s "$bus.address" ] || process_ended "$bus_pid"; }
    if ! within_seconds 10 printed || [ ! -s "$bus.address" ]; then
        echo "The run's session bus does not start (dbus-daemon; $run_dir/dbus-daemon.log)." >&2
        exit 1
    fi
    DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$bus.address")
    export DBUS_SESSION_BUS_ADDRESS
    echo "No session bus: the run has its own at $DBUS_SESSION_BUS_ADDRESS."
fi
# Else Qt makes one under /tmp.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
    export XDG_RUNTIME_DIR=$run_dir/runtime
    (umask 077 && mkdir -p "$XDG_RUNTIME_DIR")
fi

# The server's error output goes on to ours as it comes, and is kept in the run's folder too,
# so that a failed start is told at once. The copier outlives a Ctrl+C: it ends once the
# server has closed its error output (it is ended after the server).
server_err=$run_dir/KAVUServer.err
(umask 077 && : >"$server_err")
exec 3> >(trap '' INT HUP TERM && exec tee -a "$server_err" >&2)
pids+=("$!")
copier=$!
start "$build/testserver/KAVUServer" "-I:$server_ini" -A 2>&3 3>&-
server=$!
exec 3>&-
# On the offscreen platform a message box is a line "KAVUServer: <text>" on the error output;
# one before the listener is up tells why the listener did not start (the server runs on).
told() { grep -q '^KAVUServer: ' "$server_err"; }
listening_or_failed() { listening "$port" || process_ended "$server" || told; }
if ! within_seconds 10 listening_or_failed || ! listening "$port"; then
    if process_ended "$server"; then
        rc=0
        wait "$server" || rc=$?
        forget "$server"
        # All it wrote has come through once the copier has ended.
        within_seconds 10 process_ended "$copier" || true
        echo "KAVUServer ended at its start with exit code $rc (settings file $server_ini)." >&2
    elif told; then
        echo "KAVUServer could not start listening on 127.0.0.1:$port (settings file" \
            "$server_ini)." >&2
    else
        echo "KAVUServer does not listen on 127.0.0.1:$port (settings file $server_ini)." >&2
    fi
    exit 1
fi

start "$build/client/KAVUClnt" "-I:$client_ini"
client=$!
echo "KAVUServer listens on http://127.0.0.1:$port/kavu (settings file $server_ini)."
echo "KAVUClnt takes the callbacks on http://127.0.0.1:$callback_port/callback (settings file"
echo "  $client_ini; logs $app_log and $http_log)."
echo "User kavu; the password made for this run stands in both files (protected in the client's"
echo "  with the key in $XDG_CONFIG_HOME)."

# An automation call before the client holds its name would make the bus start another.
named_or_ended() {
    on_bus NameHasOwner string:KAVUClnt.AutoKAVU 2>/dev/null | grep -q 'boolean true' ||
        process_ended "$client"
}
within_seconds 10 named_or_ended || true
# Printed to be run from anywhere.
autoclient=$(cd "$build/tools" && pwd)/kavu_autoclient
if [ -z "$offscreen" ]; then
    echo "Press \"Connect\" in the window \"KAVU client 1.00\" to open the session, then try the"
    echo "client's request buttons and the test buttons of the window \"KAVU server\"."
else
    # The unseen client connects for an automation object, released once the session is open.
    echo "An automation client makes the unseen client connect over the session bus:"
    start "$autoclient" client 10000 </dev/null >"$run_dir/kavu_autoclient.out" 2>&1
    autoclient_pid=$!
    rc=0
    wait "$autoclient_pid" || rc=$?
    forget "$autoclient_pid"
    sed 's/^/  /' "$run_dir/kavu_autoclient.out"
    # The log is written apart from the session's state: wait for the open's last line.
    if [ "$rc" -eq 0 ] && within_seconds 10 grep -q ')Protocol version: ' "$app_log" 2>/dev/null; then
        echo "The session is open; from the client's logs:"
        tr -d '\r' <"$app_log" | grep -E '\)(Connecting to KAVU |Connected$|Protocol version: )' |
            sed 's/^/  /'
        tr -d '\r' <"$http_log" |
            sed -n '/<message command="hello_rsp">/,/<\/message>/{s/^/  /;p;/<\/message>/q}'
    else
        echo "The client did not connect (kavu_autoclient ended with $rc); see $app_log."
    fi
fi
# The bus escapes every character of its address that a shell would take otherwise.
echo "An automation client reaches the client over the session bus with:" \
    "${bus:+DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS }$autoclient client 10000"
echo "  (Enter releases its object)."
echo "Ctrl+C stops everything the run started."
# One program ending (its window closed) ends the run.
while process_runs "$server" && process_runs "$client"; do
    sleep 0.5
done
