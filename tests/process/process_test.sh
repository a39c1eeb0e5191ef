#!/usr/bin/env bash
# Both programs as processes, as a user runs them: KAVUServer with -A and KAVUClnt offscreen,
# each with its own settings file, the client logging to files, inside a session bus of this
# test's own with data and configuration folders of its own. Another program (kavu_autoclient)
# creates an automation object, waits for Active to read true, and releases it.
#
#   process_test.sh user|activation KAVUClnt KAVUServer kavu_autoclient kavu_password
#
#   user        the user starts the client; the object makes it connect; after the release it
#               goes on running, and SIGTERM ends it (and the server) cleanly
#   activation  after REGSERVER the bus starts the client for the object; after the release it
#               closes the session and ends by itself
set -euo pipefail

if [ $# -ne 5 ] || { [ "$1" != user ] && [ "$1" != activation ]; }; then
    echo "usage: $0 user|activation KAVUClnt KAVUServer kavu_autoclient kavu_password" >&2
    exit 2
fi

# The outer part: folders of the test's own, then the bus, with the test inside it.
if [ -z "${KAVU_PROCESS_WORK:-}" ]; then
    work=$(mktemp -d "${TMPDIR:-/tmp}/kavu-process.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    # The bus watches the service folder only when it is there from the start.
    mkdir -p "$work/data/dbus-1/services" "$work/config"
    export KAVU_PROCESS_WORK=$work XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
    export QT_QPA_PLATFORM=offscreen
    unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
    rc=0
    dbus-run-session -- bash ${KAVU_TRACE:+-x} "$0" "$@" || rc=$?
    exit "$rc"
fi

mode=$1
client_exe=$2 server_exe=$3 autoclient=$4 protect=$5
work=$KAVU_PROCESS_WORK
wait_s=20 # bound of every wait
bus_name=KAVUClnt.AutoKAVU
service_file=$XDG_DATA_HOME/dbus-1/services/$bus_name.service

started=() # processes this test started, each ended by its own id
server_pid= client_pid=

report() {
    echo "FAIL: $*" >&2
    for f in client.out server.out app.log http.log; do
        if [ -f "$work/$f" ]; then
            echo "--- $f (end)" >&2
            tail -n 40 "$work/$f" | tr -d '\r' >&2
        fi
    done
    exit 1
}

cleanup() {
    for p in "${started[@]}"; do
        kill "$p" 2>/dev/null || true
    done
}
trap cleanup EXIT

# wait_until <what> <command...>: runs the command every 0.1 s until it succeeds, at most
# $wait_s seconds.
wait_until() {
    local what=$1 i
    shift
    for ((i = 0; i < wait_s * 10; i++)); do
        if "$@"; then
            return 0
        fi
        sleep 0.1
    done
    report "$what (waited $wait_s s)"
}

gone() { ! kill -0 "$1" 2>/dev/null; }
bus() { dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "$@"; }
name_owned() { bus org.freedesktop.DBus.NameHasOwner "string:$bus_name" | grep -q "boolean true"; }
# Whether the log file holds a line that is aText once its time stamp is taken off.
log_line() { tr -d '\r' <"$1" 2>/dev/null | sed 's/^[^)]*)//' | grep -qxF -- "$2"; }
has() { grep -qF -- "$2" "$1" 2>/dev/null; }

# Ends one of our processes with SIGTERM and expects a clean end (exit code 0).
stop() {
    local pid=$1 what=$2 rc=0
    kill -TERM "$pid"
    wait_until "$what ending after SIGTERM" gone "$pid"
    wait "$pid" || rc=$?
    [ "$rc" -eq 0 ] || report "$what ended with exit code $rc"
}

# The automation client as a coprocess; expect_line <text> reads its next line.
start_autoclient() {
    coproc AUTO { exec "$autoclient" client $((wait_s * 1000)); }
    started+=("$AUTO_PID")
    auto_pid=$AUTO_PID
    # Bash forgets AUTO once the coprocess has ended: its last lines are read through copies.
    exec {auto_out}<&"${AUTO[0]}" {auto_in}>&"${AUTO[1]}"
}
expect_line() {
    local line='' rc=0 code=0
    IFS= read -r -t "$wait_s" line <&"$auto_out" || rc=$?
    case $line in
    "$1"*) last_line=$line ;;
    *)
        # Whether it fell silent or ended tells where to look.
        [ "$rc" -le 128 ] || report "kavu_autoclient said nothing for $wait_s s where \"$1\" was due"
        if [ "$rc" -ne 0 ] && [ -z "$line" ]; then
            wait_until "kavu_autoclient ending after its output closed" gone "$auto_pid"
            wait "$auto_pid" || code=$?
            report "kavu_autoclient ended with exit code $code where \"$1\" was due"
        fi
        report "kavu_autoclient said \"$line\" where \"$1\" was due"
        ;;
    esac
}

{ read -r gp_port && read -r xa_port; } < <("$autoclient" ports 2)

# The client runs from a folder of its own: a program that the bus starts reads the settings
# file beside its program file.
mkdir -p "$work/bin"
cp "$client_exe" "$work/bin/KAVUClnt"
client=$work/bin/KAVUClnt
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
umask 077
. "$(dirname "$0")/../../scripts/settings.sh"
write_settings "$work/KAVUServer.INI" "$work/bin/KAVUClnt.INI" "$work/app.log" "$work/http.log" \
    "$gp_port" "$xa_port" "$password" "$protect" || report "no settings files"

"$server_exe" "-I:$work/KAVUServer.INI" -A >"$work/server.out" 2>&1 &
server_pid=$!
started+=("$server_pid")
wait_until "KAVUServer listening on 127.0.0.1:$gp_port" listening "$gp_port"

if [ "$mode" = user ]; then
    "$client" >"$work/client.out" 2>&1 &
    client_pid=$!
    started+=("$client_pid")
    wait_until "KAVUClnt holding the bus name $bus_name" name_owned
else
    timeout "$wait_s" "$client" -UNREGSERVER >"$work/client.out" 2>&1 ||
        report "UNREGSERVER failed"
    [ ! -e "$service_file" ] || report "UNREGSERVER left $service_file"
    timeout "$wait_s" "$client" /RegServer >>"$work/client.out" 2>&1 || report "REGSERVER failed"
    expected=$(printf '[D-BUS Service]\nName=%s\nExec=%s -AUTOMATION' "$bus_name" "$client")
    [ "$(cat "$service_file")" = "$expected" ] || report "the service file holds: $(cat "$service_file")"
    ! name_owned || report "a client runs before the bus starts one"
    [ ! -e "$work/app.log" ] || report "REGSERVER wrote the application log"
fi

# An object makes the client connect; its Active then reads true.
start_autoclient
expect_line "object /KAVUClnt/AutoKAVU/"
expect_line "active true"
expect_line "phone "
[ "$last_line" = "phone " ] || report "PhoneNumber is not empty: $last_line"

if [ "$mode" = activation ]; then
    client_pid=$(bus org.freedesktop.DBus.GetConnectionUnixProcessID "string:$bus_name" |
        awk '/uint32/ { print $2 }')
    [ -n "$client_pid" ] || report "no process holds $bus_name"
    started+=("$client_pid")
    tr '\0' ' ' <"/proc/$client_pid/cmdline" | grep -qF -- "$client -AUTOMATION" ||
        report "the bus started: $(tr '\0' ' ' <"/proc/$client_pid/cmdline")"
fi

# The client logs the open after Active reads true, one line after the other: each is waited
# for. The traffic log's lines came before Active.
wait_until "\"Connected\" in the application log" log_line "$work/app.log" "Connected"
wait_until "the protocol version in the application log" \
    log_line "$work/app.log" "Protocol version: KAVU TEST SERVER 0.99"
for text in 'command="hello"' '<password>***</password>' 'command="hello_rsp"'; do
    has "$work/http.log" "$text" || report "the traffic log lacks $text"
done
for f in app.log http.log bin/KAVUClnt.INI client.out; do
    ! has "$work/$f" "$password" || report "$f shows the password"
done

echo release >&"$auto_in"
expect_line "released"
rc=0
wait "$auto_pid" || rc=$?
[ "$rc" -eq 0 ] || report "kavu_autoclient ended with $rc"

if [ "$mode" = user ]; then
    # Started by the user: the release ends nothing; SIGTERM ends it cleanly.
    name_owned || report "the client gave its bus name up after the release"
    kill -0 "$client_pid" || report "the client ended after the release"
    stop "$client_pid" KAVUClnt
else
    # Started for the client: the release ends it, after its session has closed.
    wait_until "KAVUClnt ending by itself after the release" gone "$client_pid"
fi
has "$work/http.log" 'command="by"' || report "the session was not closed (no \"by\")"
has "$work/http.log" 'command="by_rsp"' || report "no answer to \"by\" in the traffic log"
log_line "$work/app.log" "Disconnected" || report "no \"Disconnected\" in the application log"
! name_owned || report "the bus name is still held"

stop "$server_pid" KAVUServer

left=$(pgrep -f -- "$work/" || true)
[ -z "$left" ] || report "processes left: $(ps -o pid=,args= -p "${left//$'\n'/,}")"
echo "PASS: $mode"
