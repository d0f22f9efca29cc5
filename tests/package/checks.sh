# Sourced by the package tests: checks that go on after a failure and count it, a stop
# for a fault that makes the rest meaningless, and the case's verdict. The test sets
# case_name and defines show_logs, which prints what explains a failure.

failures=0

# A command that fails where set -e ends the case ends it here, with the logs: the trap
# reaches into functions (-E), and a command substitution's subshell only passes its
# status up, so that the main shell reports it once.
set -E
trap on_error ERR
on_error() {
    local status=$?
    ((BASHPID == $$)) || exit "$status"
    echo "FAIL: line ${BASH_LINENO[0]}: $BASH_COMMAND (status $status)" >&2
    if declare -F show_logs >/dev/null; then
        show_logs
    fi
    exit "$status"
}

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# Stops the case: what follows would only report the same fault again.
abort() {
    echo "FAIL: $*" >&2
    show_logs
    exit 1
}

finish() {
    if ((failures > 0)); then
        show_logs
        echo "$failures check(s) failed" >&2
        exit 1
    fi
    echo "$case_name: all checks passed"
}
