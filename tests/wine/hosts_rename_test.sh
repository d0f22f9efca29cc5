#!/usr/bin/env bash
# The name "hosts" always names a whole file while the program rewrites it. Watches
# the prefix's etc folder with inotify while the real program's --cleanup takes the
# block out of a large hosts file, then reads the folder's events: the new text is
# written to a temporary file of the program's own, which is renamed onto "hosts" in
# one step. "hosts" itself is never renamed away, deleted or created, so there is no
# moment without a file of that name. inotify queues every event, so what is read
# does not depend on how fast the program runs.
# Usage: hosts_rename_test.sh PREFIX PROGRAM
set -euo pipefail

prefix=$(realpath -m "$1")
program=$2
tool=$(cd "$(dirname "$0")" && pwd)/wine-prefix
source "$(dirname "$0")/test-support.sh"
export LC_ALL=C.UTF-8

# The prefix and its etc folder exist after a first run.
"$tool" run "$prefix" cmd /c exit </dev/null >/dev/null 2>&1
etc=$prefix/drive_c/windows/system32/drivers/etc
hosts=$etc/hosts
sentinel=$etc/hq-watch-end
work=$(mktemp -d "${TMPDIR:-/tmp}/hq-hosts-rename.XXXXXX")
clean_up_more() {
    rm -f "$sentinel"
}
keep_hosts

show_failure() {
    echo "--- events in $etc" >&2
    cat "$work/events" >&2 || true
}

# wait_for_line FILE LINE: waits, for up to a minute, until the file holds the line.
wait_for_line() {
    local deadline=$((SECONDS + 60))
    until grep -qxF -- "$2" "$1" 2>/dev/null; do
        ((SECONDS < deadline)) || fail "no line \"$2\" in $1"
        sleep 0.05
    done
}

# About 3 MB of the machine's own entries, then the block, then one more line.
awk 'BEGIN { for (i = 0; i < 100000; i++) printf "10.%d.%d.%d host%d.example\r\n", i / 65536, i / 256 % 256, i % 256, i }' >"$work/kept"
{
    cat "$work/kept"
    printf '\r\n### HALVANE AD BLOCK START ###\r\n0.0.0.0 ads.example\r\n### HALVANE AD BLOCK END ###\r\n'
    printf '# after the block\r\n'
} >"$hosts"
{
    cat "$work/kept"
    printf '# after the block'
} >"$work/expected"
chmod 644 "$hosts"
ls -A "$etc" | sort >"$work/names.before"

inotifywait -m -e create,moved_from,moved_to,delete,close_write --format '%e %f' \
    -o "$work/events" "$etc" 2>"$work/watch.log" &
pid=$! # the watcher
wait_for_line "$work/watch.log" "Watches established."

status=0
"$tool" run "$prefix" "$program" --cleanup </dev/null >"$work/program.out" 2>&1 || status=$?

# Every event of the run is queued before the sentinel's, so once that one is read,
# all are.
touch "$sentinel"
wait_for_line "$work/events" "CREATE hq-watch-end"
kill "$pid"
wait "$pid" 2>/dev/null || true
pid=
rm -f "$sentinel"
# The written temporary file is closed only after its rename, as "hosts"; that close
# is no change of the name and is left out.
grep -v -e ' hq-watch-end$' -e '^CLOSE_WRITE' "$work/events" >"$work/run" || true

((status == 0)) || fail "--cleanup ended with $status"
cmp -s "$hosts" "$work/expected" || fail "the hosts file is not the text without the block"
ls -A "$etc" | sort | cmp -s - "$work/names.before" || fail "the etc folder's names changed: $(ls -A "$etc")"
# Wine shows the Unix permissions as the file's access list, and the new file has the
# same; writing it anyway would change them.
[[ $(stat -c %a "$hosts") == 644 ]] || fail "the permissions changed to $(stat -c %a "$hosts")"

hosts_events=$(awk '$2 == "hosts"' "$work/run")
[[ $hosts_events == "MOVED_TO hosts" ]] ||
    fail "\"hosts\" must only be renamed onto, once; its events were: $hosts_events"

temporary=$(awk '$1 == "CREATE" { print $2 }' "$work/run")
[[ $temporary =~ ^hosts\.halvane-[0-9]+-[0-9]+\.tmp$ ]] ||
    fail "not one temporary file of the program's pattern: $temporary"
# The temporary file is made, renamed onto "hosts" (one rename: its MOVED_FROM and
# MOVED_TO of "hosts" are adjacent), and nothing else happens in the folder.
expected_events=$(printf 'CREATE %s\nMOVED_FROM %s\nMOVED_TO hosts' "$temporary" "$temporary")
[[ $(<"$work/run") == "$expected_events" ]] || fail "unexpected events"

# A mode that no new file gets: its access list differs from the one the new file
# inherits, so the program must set the old one on it. Wine keeps no access lists: it
# shows the Unix permissions as one and turns one that is set back into permissions,
# lossily (measured: 600, 640, 660 and 700 come back as 775). So what can show here is
# that the list was set: a new file left with its own has the mode new files get.
new_file_mode=$(printf '%o' $((0666 & ~$(umask))))
printf '127.0.0.1 localhost\r\n\r\n### HALVANE AD BLOCK START ###\r\n0.0.0.0 ads.example\r\n### HALVANE AD BLOCK END ###\r\n' >"$hosts"
chmod 640 "$hosts"
status=0
"$tool" run "$prefix" "$program" --cleanup </dev/null >"$work/program.out" 2>&1 || status=$?
((status == 0)) || fail "--cleanup of a file of mode 640 ended with $status"
[[ $(<"$hosts") == $'127.0.0.1 localhost\r' ]] || fail "the block is still in the file of mode 640"
[[ $(stat -c %a "$hosts") != "$new_file_mode" ]] ||
    fail "the file of mode 640 came back with a new file's mode $new_file_mode: its access list was not kept"
echo "PASS: hosts was replaced by one rename of $temporary, keeping its access list"
