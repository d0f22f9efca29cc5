# Sourced by the shell tests that run the real program in a Wine prefix. The test sets
#   hosts  the prefix's hosts file, put back as it was when the test ends;
#   work   a scratch folder of its own, removed when the test ends;
#   pid    a process it started in the background, if any, ended when the test ends;
# and may define show_failure, which fail calls to show what the test saw, and
# clean_up_more, which runs when the test ends.

pid=

end_test() {
    if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    if declare -F clean_up_more >/dev/null; then
        clean_up_more
    fi
    if [[ -f $work/hosts.saved ]]; then
        cp "$work/hosts.saved" "$hosts"
    else
        rm -f "$hosts"
    fi
    rm -rf "$work"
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
