# Settings files with which the test server and the client meet on loopback at once, and the
# waits on the processes that use them; sourced by run.sh and the process tests.
#
#   listening PORT
#
# True when something listens on PORT of 127.0.0.1 (or of every address).
#
#   process_runs PID / process_ended PID
#
# Whether the process runs: one that has ended still answers kill -0 until its parent has
# taken its exit status, so its state is read.
#
#   within_seconds SECONDS COMMAND...
#
# Runs the command every 0.1 s until it succeeds, for at most SECONDS; false when it never did.
#
#   write_settings SERVER_INI CLIENT_INI APP_LOG HTTP_LOG GP_PORT XA_PORT PASSWORD PROTECT_TOOL
#
# The server listens on 127.0.0.1:GP_PORT and posts its callbacks to 127.0.0.1:XA_PORT, where
# the client's callback server listens; each side takes only the other's loopback address.
# The server's file holds the password as the password it expects; the client's file holds
# it protected for this account by PROTECT_TOOL (kavu_password). Both files are made
# readable by their owner only.

# Read from the kernel's socket tables rather than by connecting, which a listener would
# serve (and log) as a connection of its own.
listening() {
    local tables=() t
    for t in /proc/net/tcp /proc/net/tcp6; do
        [ -r "$t" ] && tables+=("$t")
    done
    [ ${#tables[@]} -gt 0 ] || { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; return; }
    # Local address ends in :PORT (hex), state 0A is LISTEN.
    awk -v port="$(printf ':%04X' "$1")" '$4 == "0A" && substr($2, length($2) - 4) == port { f = 1 }
        END { exit !f }' "${tables[@]}"
}

process_runs() {
    local state
    state=$(ps -o stat= -p "$1" 2>/dev/null) && [[ $state != Z* ]]
}

process_ended() { ! process_runs "$1"; }

within_seconds() {
    local i tries=$(($1 * 10))
    shift
    for ((i = 0; i < tries; i++)); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

write_settings() {
    local server_ini=$1 client_ini=$2 app_log=$3 http_log=$4 gp_port=$5 xa_port=$6
    local password=$7 protect_tool=$8 protected shared
    protected=$(printf '%s\n' "$password" | "$protect_tool")
    case $protected in
    KAVUPROT1:*) ;;
    *)
        echo "$protect_tool gave no protected password" >&2
        return 1
        ;;
    esac
    shared="GP_IP_XA_GP=127.0.0.1:$gp_port
GP_PATH=/kavu
XA_IP_XA_GP=127.0.0.1
User=kavu
XA_IP_GP_XA=127.0.0.1:$xa_port
XA_PATH=/callback
GP_IP_GP_XA=127.0.0.1"
    (
        umask 077
        printf '[KAVU]\n%s\nPassword=%s\n' "$shared" "$password" >"$server_ini"
        printf '[KAVU-Client]\nLogFile=%s\nHttpLogFile=%s\n[KAVU]\n%s\nPassword=%s\n' \
            "$app_log" "$http_log" "$shared" "$protected" >"$client_ini"
    )
}
