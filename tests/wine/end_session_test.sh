#!/usr/bin/env bash
# The session's end as Wine plays it (wineboot --end-session: a logoff, shutdown or
# restart): the program takes its block out before it is ended, the user's lines stay
# as they were, and no process of it is left.
# Usage: end_session_test.sh PREFIX PROGRAM RESOURCES
set -euo pipefail

prefix=$(realpath -m "$1")
program=$2
resources=$3
tool=$(cd "$(dirname "$0")" && pwd)/wine-prefix
source "$(dirname "$0")/test-support.sh"

hosts=$prefix/drive_c/windows/system32/drivers/etc/hosts
original_hosts=$'127.0.0.1 localhost\r\n# the user\'s own line\r\n'
work=$(mktemp -d "${TMPDIR:-/tmp}/hq-end-session.XXXXXX")
keep_hosts

update_done() {
    grep -qF "Update completed successfully." "$work/HalvaneQuindle/debug_log.txt" 2>/dev/null
}

program_ended() {
    ! kill -0 "$pid" 2>/dev/null
}

mkdir -p "$work/HalvaneQuindle"
cp "$program" "$resources/ad_hosts.txt" "$resources/cat.ico" "$work/HalvaneQuindle/"
printf '%s' "$original_hosts" >"$hosts"

# Output to a file: a pipe would be held open by the prefix's own processes.
"$tool" run "$prefix" "$work/HalvaneQuindle/HalvaneQuindle.exe" >"$work/wine.log" 2>&1 &
pid=$!
wait_for 60 '"Update completed successfully." in the debug log' update_done
grep -qF '### HALVANE AD BLOCK START ###' "$hosts" || fail "no block in the hosts file"

"$tool" run "$prefix" wineboot.exe --end-session >"$work/wineboot.log" 2>&1 ||
    fail "wineboot --end-session failed: $(cat "$work/wineboot.log")"
wait_for 60 "end of the program" program_ended
pid=

printf '%s' "$original_hosts" >"$work/hosts.expected"
cmp -s "$hosts" "$work/hosts.expected" || fail "hosts after the session's end: $(od -c "$hosts" | head -20)"
if pgrep -f "$work/HalvaneQuindle/HalvaneQuindle.exe" >/dev/null; then
    fail "a process of the program is left: $(pgrep -af "$work/HalvaneQuindle/HalvaneQuindle.exe")"
fi
echo "PASS: the block is out and the program gone after the session's end"
