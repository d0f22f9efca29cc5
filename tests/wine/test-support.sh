# Sourced by the shell tests that run the real program in a Wine prefix. The test sets
#   hosts  the prefix's hosts file, put back as it was when the test ends;
#   work   a scratch folder of its own, removed when the test ends;
#   pid    a process it started in the background, if any, ended when the test ends;
# and may define show_failure, which fail calls to show what the test saw, and
# clean_up_more, which runs when the test ends.

pid=

# Ends the background process: TERM, ten seconds to go, then KILL.
stop_background() {
    [[ -n $pid ]] || return 0
    if kill -0 "$pid" 2>/dev/null; then
        kill "$pid" 2>/dev/null || true
        local deadline=$((SECONDS + 10))
        while kill -0 "$pid" 2>/dev/null && ((SECONDS < deadline)); do
            sleep 0.1
        done
        if kill -0 "$pid" 2>/dev/null; then
            echo "process $pid did not end within 10 s of TERM; killing it" >&2
            kill -KILL "$pid" 2>/dev/null || true
        fi
    fi
    wait "$pid" 2>/dev/null || true
    pid=
}

# Every step runs even when one before it failed; a failure fails the test.
end_test() {
    local status=$?
    stop_background
    if declare -F clean_up_more >/dev/null; then
        clean_up_more || status=1
    fi
    if [[ -f $work/hosts.saved ]]; then
        cp "$work/hosts.saved" "$hosts" || { echo "FAIL: cannot put $hosts back" >&2; status=1; }
    else
        rm -f "$hosts" || { echo "FAIL: cannot remove $hosts" >&2; status=1; }
    fi
    rm -rf "$work" || status=1
    exit "$status"
}

# Keeps the hosts file as it is now (or its absence), for end_test to put back at exit.
keep_hosts() {
    if [[ -f $hosts ]]; then
        cp "$hosts" "$work/hosts.saved"
    fi
    trap end_test EXIT
}

fail() {
    echo "FAIL: $*" >&2
    if declare -F show_failure >/dev/null; then
        show_failure
    fi
    exit 1
}

# wait_for SECONDS WHAT COMMAND...: runs the command until it succeeds or time is up.
wait_for() {
    local limit=$1 what=$2
    shift 2
    local deadline=$((SECONDS + limit))
    until "$@"; do
        ((SECONDS < deadline)) || fail "no $what within $limit s"
        sleep 0.25
    done
}
