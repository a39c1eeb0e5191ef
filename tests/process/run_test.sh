#!/usr/bin/env bash
# The run command as a new user meets it on a machine without a display or a session bus,
# with a home folder of its own that is empty: scripts/run.sh on a Release build folder made
# already. The client must connect offscreen through the bus of the run, the command it
# prints for an automation client must work as printed, Ctrl+C (SIGINT) must end every
# process of the run (the bus included) with the session closed first, and the home folder
# must stay empty. Then, with the test server's port held by a socket bound to it that does
# not listen (so its listener cannot start, though no listener is seen there), run.sh must end
# with the server's own message as soon as the server has told it, not at the end of its wait
# for the listener, and leave no process behind.
#
#   run_test.sh BUILD_DIR
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
run_sh=$(cd "$(dirname "$0")/../.." && pwd)/scripts/run.sh
# Named as a user names it: relative to the repository, where run.sh works.
build_arg=$(realpath --relative-to="$(dirname "$run_sh")/.." "$build")
# listening, process_runs, process_ended and within_seconds
. "$(dirname "$run_sh")/settings.sh"
wait_s=120 # bound of every wait; the first one includes run.sh's set-up and build check

work=$(mktemp -d "${TMPDIR:-/tmp}/kavu-runtest.XXXXXX")
home=$work/home run=$work/run held_run=$work/held-run
mkdir "$home"
run_pid=
holder_pid=

# The processes of a run (of RUN_DIR $1, default the first run's): run.sh and everything it
# starts inherit RUN_DIR.
run_processes() {
    grep -lzxF -- "RUN_DIR=${1:-$run}" /proc/[0-9]*/environ 2>/dev/null |
        sed 's|^/proc/\([0-9]*\)/environ$|\1|' || true
}
cleanup() {
    local p
    if [ -n "$run_pid" ] && process_runs "$run_pid"; then
        kill -TERM "$run_pid" 2>/dev/null || true
        within_seconds 20 process_ended "$run_pid" || true
    fi
    for p in $(run_processes) $(run_processes "$held_run"); do
        kill -KILL "$p" 2>/dev/null || true
    done
    [ -z "$holder_pid" ] || kill -KILL "$holder_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

report() {
    echo "FAIL: $*" >&2
    for f in run.out held-run.out KAVUClnt.log dbus-daemon.log kavu_autoclient.out; do
        local file=$run/$f
        case $f in
        run.out | held-run.out) file=$work/$f ;;
        esac
        if [ -f "$file" ]; then
            echo "--- $f (end)" >&2
            tail -n 40 "$file" | tr -d '\r' >&2
        fi
    done
    exit 1
}

# wait_until <what> <command...>: the command succeeding within $wait_s seconds.
wait_until() {
    within_seconds "$wait_s" "${@:2}" || report "$1 (waited $wait_s s)"
}
said() { grep -qF -- "$1" "$work/run.out"; }
open_or_ended() { said "Ctrl+C stops" || process_ended "$run_pid"; }
has() { grep -qF -- "$2" "$1" 2>/dev/null; }

# run.sh gives the client's callback server the next free port after KAVU_PORT: both are
# taken below the range of the system's own local ports, where no connection's end can sit.
read -r low _ </proc/sys/net/ipv4/ip_local_port_range
port=$((10000 + RANDOM % (low - 10002)))
while listening "$port" || listening $((port + 1)); do
    port=$((port + 2))
done

# Job control gives run.sh a process group of its own, with SIGINT as a terminal delivers it
# (a background job of a script would ignore it).
set -m
env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
    -u XDG_RUNTIME_DIR -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME \
    HOME="$home" RUN_DIR="$run" BUILD_DIR="$build_arg" KAVU_PORT="$port" \
    "$run_sh" </dev/null >"$work/run.out" 2>&1 &
run_pid=$!
set +m

wait_until "run.sh starting both programs" open_or_ended
process_runs "$run_pid" || report "run.sh ended before the programs ran"
said "No session bus: the run has its own at unix:path=$run/bus," ||
    report "run.sh started no session bus of its own"
said "The session is open; from the client's logs:" || report "the client did not connect"
for line in "Connecting to KAVU 127.0.0.1:$port" ")Connected" \
    ")Protocol version: KAVU TEST SERVER 0.99" '<message command="hello_rsp">' \
    "<ver>KAVU TEST SERVER 0.99</ver>"; do
    said "$line" || report "run.sh did not show the open's line $line"
done

# The command printed for an automation client, run as printed from a shell with no bus, in
# another folder than the repository's.
command=$(sed -n 's/^An automation client reaches the client over the session bus with: //p' \
    "$work/run.out")
[ -n "$command" ] || report "run.sh printed no command for an automation client"
auto_out=$(cd "$work" &&
    env -u DBUS_SESSION_BUS_ADDRESS timeout "$wait_s" bash -c "$command" </dev/null 2>&1) ||
    report "the printed command failed: $command: $auto_out"
for line in "object /KAVUClnt/AutoKAVU/" "active true" "released"; do
    grep -qF -- "$line" <<<"$auto_out" || report "the printed command said: $auto_out"
done

pids=$(run_processes)
for program in dbus-daemon KAVUServer KAVUClnt; do
    found=
    for p in $pids; do
        [ "$(cat "/proc/$p/comm" 2>/dev/null)" != "$program" ] || found=1
    done
    [ -n "$found" ] || report "no $program among the run's processes"
done

# As a terminal's Ctrl+C: to the whole process group of run.sh.
kill -INT -- "-$run_pid"
wait_until "run.sh ending after SIGINT" process_ended "$run_pid"
rc=0
wait "$run_pid" || rc=$?
run_pid=
[ "$rc" -eq 130 ] || report "run.sh ended with exit code $rc after SIGINT"

left=
all=$(printf '%s\n' "$pids" "$(run_processes)" | sort -u)
for p in $all; do
    ! process_runs "$p" || left="$left $p ($(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null))"
done
[ -z "$left" ] || report "processes of the run left:$left"
# The client closed its session while the server still answered.
has "$run/KAVUClnt-http.log" 'command="by_rsp"' || report "the session was not closed"
tr -d '\r' <"$run/KAVUClnt.log" | grep -q ')Disconnected$' || report "no \"Disconnected\" logged"
[ ! -e "$run/bus" ] || report "the bus left its socket $run/bus"

# A test server that cannot start its listener: its port held by a socket bound to it that
# does not listen, as another program's connection can hold a port. run.sh's check sees no
# listener there and starts the server, which says why it cannot listen (and runs on, or ends).
held=$((port + 2))
while listening "$held" || listening $((held + 1)); do
    held=$((held + 2))
done
perl -MSocket -e '
    socket(my $s, PF_INET, SOCK_STREAM, 0) or die "socket: $!\n";
    bind($s, pack_sockaddr_in($ARGV[0], inet_aton("127.0.0.1"))) or die "bind: $!\n";
    $| = 1;
    print "bound\n";
    sleep 600;' "$held" >"$work/holder.out" 2>&1 &
holder_pid=$!
holding() { has "$work/holder.out" bound || process_ended "$holder_pid"; }
wait_until "a socket bound to port $held" holding
has "$work/holder.out" bound || report "port $held cannot be held: $(cat "$work/holder.out")"
env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
    -u XDG_RUNTIME_DIR -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME \
    HOME="$home" RUN_DIR="$held_run" BUILD_DIR="$build_arg" KAVU_PORT="$held" \
    "$run_sh" </dev/null >"$work/held-run.out" 2>&1 &
run_pid=$!
wait_until "run.sh ending when the server cannot listen" process_ended "$run_pid"
rc=0
wait "$run_pid" || rc=$?
run_pid=
[ "$rc" -eq 1 ] || report "run.sh ended with exit code $rc when the server could not listen"
line="KAVUServer: Cannot listen on 127.0.0.1:$held: Address already in use"
has "$work/held-run.out" "$line" || report "run.sh did not show the server's message: $line"
# Told by the server, not found out by the wait's end.
has "$work/held-run.out" "KAVUServer could not start listening on 127.0.0.1:$held" ||
    has "$work/held-run.out" "KAVUServer ended at its start" ||
    report "run.sh did not take the server's word for it"
! has "$work/held-run.out" "does not listen" || report "run.sh waited for the listener"
left=
for p in $(run_processes "$held_run"); do
    ! process_runs "$p" || left="$left $p ($(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null))"
done
[ -z "$left" ] || report "processes of the run left:$left"
kill -KILL "$holder_pid" 2>/dev/null || true
wait "$holder_pid" 2>/dev/null || true
holder_pid=

written=$(cd "$home" && find . -mindepth 1)
[ -z "$written" ] || report "the run wrote into the home folder: $written"
echo "PASS: run command"
