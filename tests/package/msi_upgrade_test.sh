#!/usr/bin/env bash
# The installer around a running copy of the program, a moved install and the logs,
# under Wine's msiexec in the package tests' prefix:
#
#   msi_upgrade_test.sh upgrade-contents (the package's tables alone)
#   msi_upgrade_test.sh running-upgrade|idle-upgrade|running-uninstall|unanswering-copy|failed-upgrade
#   msi_upgrade_test.sh remembered-folder|moved-folder|logs
#
# The environment is msi_roundtrip_test.sh's, whose helpers this test uses, and
#   HQ_UNANSWERING_COPY   a stand-in for a copy that never answers (unanswering-copy)
set -euo pipefail

source "$(dirname "$0")/msi_roundtrip_test.sh" "${1:?usage: msi_upgrade_test.sh CASE}"

next_host=next-version.example.com
session_manager='HKLM\System\CurrentControlSet\Control\Session Manager'
close_line='The installer asked the program to close.'

# The Linux process ids of the programs that run from this exe in the prefix.
copies_of() { # WINDOWS_EXE
    local pid
    for pid in $(pgrep -f 'HalvaneQuindle\.exe' || true); do
        if tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | grep -qxF "WINEPREFIX=$HQ_PREFIX" &&
            tr '\0' '\n' 2>/dev/null <"/proc/$pid/cmdline" | grep -qixF "$1"; then
            echo "$pid"
        fi
    done
}
copies_running() { [[ -n $(copies_of "$installed_exe") ]]; }
no_copy_running() { [[ -z $(copies_of "$installed_exe") ]]; }
end_copies() {
    local pid
    for pid in $(copies_of "$installed_exe"); do kill -9 "$pid" 2>/dev/null || true; done
    wait_for "every copy ended" no_copy_running
}

# Starts the installed program as the logon task does, in the background; its Wine
# process's id is in $copy, and its exit status comes from "wait $copy".
start_copy() {
    "$HQ_WINE_PREFIX_TOOL" run "$HQ_PREFIX" "$installed_exe" --logon >>"$work/copy.out" 2>&1 &
    copy=$!
}
hosts_has() { grep -q -F "$1" "$hosts"; }
hosts_has_block() { hosts_has '### HALVANE AD BLOCK START ###'; }
hosts_has_no_block() { ! hosts_has_block; }
now_ms() { date +%s%3N; }

# Our own lines of an installer log, in order.
said_in() { grep -a -o 'Halvane Quindle: .*' "$work/$1.log" | tr -d '\r' || true; }
expect_said() { # LOG TEXT
    said_in "$1" | grep -q -F "$2" || fail "the $1 log does not say \"$2\": $(said_in "$1" | tr '\n' '|')"
}
# Nothing is left for the next restart: no file in use replaced later, no REBOOT.
expect_no_restart() { # LOG STATUS
    expect_equal "$1: msiexec's exit status" "$2" 0
    if grep -a -q -E 'ReplacedInUseFiles|REBOOTREQUIRED|Property\(S\): REBOOT = ' "$work/$1.log"; then
        fail "$1: the log asks for a restart: $(grep -a -E 'ReplacedInUseFiles|REBOOT' "$work/$1.log" | head -3)"
    fi
    local pending=0
    wine_run reg query "$session_manager" /v PendingFileRenameOperations ||
        pending=$?
    ((pending != 0)) || fail "$1: files wait for the next restart (PendingFileRenameOperations)"
}
# The line number in the log of the first line holding TEXT.
line_of() { grep -a -n -F "$2" "$work/$1.log" | head -1 | cut -d: -f1; }

# The next version with an exe and a block list of its own, so that the exe must be
# replaced and the block tells the new version apart.
make_next_with_own_list() {
    local next_dir=$work/next-program
    mkdir -p "$next_dir"
    cp "$HQ_PROGRAM_DIR"/{HalvaneQuindle.exe,ad_hosts.txt,cat.ico} "$next_dir/"
    # Bytes after the last section of a PE file are not loaded: the exe still runs.
    printf 'the next version' >>"$next_dir/HalvaneQuindle.exe"
    printf '0.0.0.0 %s\n' "$next_host" >>"$next_dir/ad_hosts.txt"
    next_msi=$(HQ_SETUP_DLL=$HQ_SETUP_DLL "$HQ_PACKAGE_SCRIPT" --msi-only "$work/next-msi" "$next_dir" \
        "$HQ_NEXT_VERSION") || abort "could not package the next version"
}

install_first() { # [PROPERTY=VALUE...]
    code=$(product_code "$HQ_MSI")
    next_code=$(product_code "$HQ_NEXT_MSI")
    reset_prefix
    # What an earlier case left for a restart, which never comes to the prefix.
    wine_run reg delete "$session_manager" /v PendingFileRenameOperations /f || true
    run_msiexec /i "$HQ_MSI" install AUTOSTART=0 "$@" || abort "msiexec /i $HQ_VERSION failed with status $?"
    wait_for "product $code registered" registered "$code"
}

# Where the package runs its actions. The close is immediate (type 1, run in the
# installer's own context, which as SYSTEM or an elevated msiexec may open the event)
# before InstallValidate, and not in the older version's removal within an upgrade,
# whose copies the upgrade has closed; the start is immediate after InstallFinalize,
# not in an uninstall. The move and the logs' removal run deferred as LocalSystem,
# given their folders; the folder is remembered in the registry and read back before
# the costing resolves INSTALLFOLDER, and only when no INSTALLFOLDER was given.
case_upgrade_contents() {
    local msi=$HQ_MSI
    sequence_of() { cell "$msi" InstallExecuteSequence "$1" Sequence; }
    condition_of() { cell "$msi" InstallExecuteSequence "$1" Condition; }
    type_of() { cell "$msi" CustomAction "$1" Type; }
    local action
    for action in CloseRunningCopies StartClosedCopies MoveUserFiles RemoveLogs; do
        expect_equal "$action runs the DLL's function" \
            "$(cell "$msi" CustomAction "$action" Source) $(cell "$msi" CustomAction "$action" Target) $(($(type_of "$action") & 0x3F))" \
            "SetupActions $action 1"
    done
    for action in CloseRunningCopies StartClosedCopies; do
        if (($(type_of $action) & 0x400)); then
            fail "$action is deferred: it would run without the installer's context"
        fi
    done
    for action in MoveUserFiles RemoveLogs; do
        (((($(type_of $action) & 0xC00)) == 0xC00)) || fail "$action is not deferred and not impersonated (type $(type_of $action))"
    done
    (($(sequence_of CloseRunningCopies) < $(sequence_of InstallValidate))) || fail "the close runs after InstallValidate"
    (($(sequence_of CloseRunningCopies) > $(sequence_of CostFinalize))) || fail "the close runs before the paths are known"
    expect_equal "the close's condition" "$(condition_of CloseRunningCopies)" "NOT UPGRADINGPRODUCTCODE"
    (($(sequence_of StartClosedCopies) > $(sequence_of InstallFinalize))) || fail "the start runs before InstallFinalize"
    expect_equal "the start's condition" "$(condition_of StartClosedCopies)" 'NOT REMOVE="ALL"'
    # And at the end of an install that failed (-3) or was cancelled (-2), after the rollback.
    expect_equal "the starts after a failure and a cancel" \
        "$(sequence_of StartClosedCopiesAfterFailure) $(cell "$msi" CustomAction StartClosedCopiesAfterFailure Target) $(sequence_of StartClosedCopiesAfterCancel) $(cell "$msi" CustomAction StartClosedCopiesAfterCancel Target)" \
        "-3 StartClosedCopies -2 StartClosedCopies"
    expect_equal "the logs' removal's data" "$(cell "$msi" CustomAction SetRemoveLogsData Target)" "[INSTALLFOLDER]"
    expect_equal "the move's data" "$(cell "$msi" CustomAction SetMoveUserFilesData Target)" \
        "[REMEMBEREDFOLDER]|[INSTALLFOLDER]"
    (($(sequence_of MoveUserFiles) > $(sequence_of InstallFiles))) || fail "the files move before the new folder is made"
    expect_equal "the remembered folder's row" \
        "$(table "$msi" Registry | awk -F'\t' 'NR > 3 && $4 == "InstallFolder" { print $2 "|" $3 "|" $5 }')" \
        '2|Software\Halvane Quindle|[INSTALLFOLDER]'
    expect_equal "the folder's search" "$(cell "$msi" RegLocator RememberedFolderSearch Key)" 'Software\Halvane Quindle'
    expect_equal "the folder read back" "$(cell "$msi" CustomAction SetRememberedFolder Source)=$(cell "$msi" CustomAction SetRememberedFolder Target)" \
        "INSTALLFOLDER=[REMEMBEREDFOLDER]"
    expect_equal "when the folder is read back" "$(condition_of SetRememberedFolder)" "REMEMBEREDFOLDER AND NOT INSTALLFOLDER"
    (($(sequence_of AppSearch) < $(sequence_of SetRememberedFolder) &&
        $(sequence_of SetRememberedFolder) < $(sequence_of CostFinalize))) ||
        fail "the folder is not read back between AppSearch and CostFinalize"
    [[ ";$(property "$msi" SecureCustomProperties);" == *";REMEMBEREDFOLDER;"* ]] ||
        fail "REMEMBEREDFOLDER is not secure: the elevated part would not see it"
}

# The upgrade with a copy running: the copy is asked to close before InstallValidate
# and ends, so the files are replaced with nothing in use; the upgrade ends with 0 and
# leaves nothing for a restart; the new version runs in the copy's session, with its
# own block in place.
case_running_upgrade() {
    make_next_with_own_list
    install_first
    start_copy
    wait_for "the copy's block in the hosts file" hosts_has_block
    removed_as_in_an_upgrade "$code" "$next_code"

    local started status=0 ended_status=0
    started=$(now_ms)
    run_msiexec /i "$next_msi" upgrade || status=$?
    wait "$copy" || ended_status=$?
    wait_for "the new version's block in the hosts file" hosts_has "$next_host"
    echo "from the upgrade's start to the new version's block: $(($(now_ms) - started)) ms"
    expect_no_restart upgrade "$status"
    expect_equal "the old copy's exit status" "$ended_status" 0
    expect_said upgrade "closed the copy in session"
    expect_said upgrade "started $installed_exe in session"
    local closed validate files
    closed=$(line_of upgrade 'Halvane Quindle: closed the copy')
    validate=$(line_of upgrade 'InstallValidate')
    files=$(grep -a -n -E 'Action (start|ended) .*InstallFiles|Executing op: FileCopy|InstallFiles' "$work/upgrade.log" | head -1 | cut -d: -f1)
    [[ -n $closed && -n $validate && -n $files ]] || fail "the upgrade log lacks the close, InstallValidate or InstallFiles"
    if [[ -n $closed && -n $validate && -n $files ]]; then
        ((closed < validate && closed < files)) ||
            fail "the copy was closed (line $closed) after InstallValidate ($validate) or InstallFiles ($files)"
    fi
    grep -a -q -F "$close_line" "$program_dir/debug_log.txt" || fail "the old copy did not log that the installer closed it"
    copies_running || fail "no copy of the new version runs after the upgrade"
    (($(copies_of "$installed_exe" | wc -l) == 1)) || fail "more than one copy runs: $(copies_of "$installed_exe")"
    local name
    for name in HalvaneQuindle.exe ad_hosts.txt; do
        cmp -s "$program_dir/$name" "$work/next-program/$name" || fail "the new version's $name is not installed"
    done

    # A repair closes the copy and starts it again, too.
    status=0
    run_msiexec /i "$next_msi" repair REINSTALL=ALL REINSTALLMODE=amus || status=$?
    expect_no_restart repair "$status"
    expect_said repair "closed the copy in session"
    expect_said repair "started $installed_exe in session"
    wait_for "a copy running after the repair" copies_running

    # The uninstall that follows closes the new copy too.
    status=0
    run_msiexec /x "$next_msi" uninstall || status=$?
    expect_no_restart uninstall "$status"
    wait_for "the new copy ended by the uninstall" no_copy_running
    expect_removed "$next_code"
    wait_for "the block out of the hosts file" hosts_has_no_block
}

# With no copy running, the upgrade starts none.
case_idle_upgrade() {
    install_first
    removed_as_in_an_upgrade "$code" "$next_code"
    local status=0
    run_msiexec /i "$HQ_NEXT_MSI" upgrade || status=$?
    expect_no_restart upgrade "$status"
    expect_installed "$next_code" "$HQ_NEXT_VERSION"
    expect_said upgrade "no copy of the program is running"
    expect_said upgrade "no copy was running, so none is started"
    sleep 2
    no_copy_running || fail "the upgrade started a copy: $(copies_of "$installed_exe")"
    hosts_has_no_block || fail "the hosts file has a block after an upgrade with no copy running"
    run_msiexec /x "$HQ_NEXT_MSI" uninstall || abort "msiexec /x failed with status $?"
    expect_removed "$next_code"
}

# The uninstall with a copy running: the copy ends, its block is out, the files are
# gone, with status 0; nothing is started.
case_running_uninstall() {
    install_first
    start_copy
    wait_for "the copy's block in the hosts file" hosts_has_block
    local status=0 ended_status=0
    run_msiexec /x "$HQ_MSI" uninstall || status=$?
    wait "$copy" || ended_status=$?
    expect_no_restart uninstall "$status"
    expect_equal "the copy's exit status" "$ended_status" 0
    expect_said uninstall "closed the copy in session"
    expect_removed "$code"
    hosts_has_no_block || fail "the block is in the hosts file after the uninstall"
    no_copy_running || fail "a copy runs after the uninstall"
}

# A copy that never answers: after 10 s it is left as today, and the log says so. On
# Windows Restart Manager asks it to end then; Wine's msi has none, so the exe stays in
# use, the new one waits for the next restart and the upgrade ends with 3010, which is
# what every upgrade with a running copy ended with before the copy was asked to close.
# No second copy is started beside it.
case_unanswering_copy() {
    install_first
    cp "$HQ_UNANSWERING_COPY" "$program_dir/HalvaneQuindle.exe"
    start_copy
    wait_for "the unanswering copy running" copies_running
    removed_as_in_an_upgrade "$code" "$next_code"
    local status=0 started
    started=$(now_ms)
    run_msiexec /i "$HQ_NEXT_MSI" upgrade || status=$?
    local took=$(($(now_ms) - started))
    echo "the upgrade with a copy that does not answer ended with status $status (3010 is $((3010 % 256)) to the shell) after $took ms"
    expect_equal "the upgrade's exit status (3010, as the shell sees it)" "$status" $((3010 % 256))
    wait_for "product $next_code registered" registered "$next_code"
    expect_said upgrade "did not end within 10 s of the request to close: it is left to Windows Installer's Restart Manager"
    expect_said upgrade "a copy still runs in session"
    ((took >= 10000)) || fail "the upgrade did not wait for the copy (it took $took ms)"
    (($(copies_of "$installed_exe" | wc -l) == 1)) || fail "a copy was started beside the one that did not answer"
    end_copies
    run_msiexec /x "$HQ_NEXT_MSI" uninstall || abort "msiexec /x failed with status $?"
    wait_for "product $next_code unregistered" unregistered "$next_code"
    # The new exe that waited for a restart, which never comes under Wine.
    rm -rf "$program_dir"
    wine_run reg delete "$session_manager" /v PendingFileRenameOperations /f || true
}

# An upgrade that fails after the copy was closed starts the program again where it
# ran, from the failure's own sequence (-3). On Windows that is the older version,
# which the rollback has put back; Wine's msi leaves neither version after a failed
# upgrade, so here the start finds no exe, and the log says so.
case_failed_upgrade() {
    make_next_with_own_list
    # A step that fails the install after the close and the old version's removal.
    msibuild "$next_msi" \
        -q "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) VALUES ('FailForTheTest', 19, '', 'The test fails this upgrade.')" \
        -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('FailForTheTest', '', 6500)"
    install_first
    start_copy
    wait_for "the copy's block in the hosts file" hosts_has_block
    removed_as_in_an_upgrade "$code" "$next_code"
    local status=0
    run_msiexec /i "$next_msi" upgrade || status=$?
    ((status != 0)) || fail "the upgrade with a failing step succeeded"
    expect_said upgrade "closed the copy in session"
    local after_failure
    after_failure=$(grep -a -A3 -F 'StartClosedCopiesAfterFailure' "$work/upgrade.log" | tr -d '\r' |
        grep -o 'Halvane Quindle: .*' | head -1)
    echo "after the failure: ${after_failure:-nothing}"
    [[ $after_failure == "Halvane Quindle: started $installed_exe in session"* ||
        $after_failure == "Halvane Quindle: the program was not started in session "* ]] ||
        fail "the failure's sequence did not try to start the program: '${after_failure}'"
    end_copies
    reset_prefix
}

folder_a='C:\Tools\Halvane Quindle'
unix_a=$HQ_PREFIX/drive_c/Tools
folder_b='C:\Other Tools\Halvane Quindle'
unix_b=$HQ_PREFIX/drive_c/Other\ Tools

# An upgrade that is not given INSTALLFOLDER stays in the folder the first install chose.
case_remembered_folder() {
    rm -rf "$unix_a"
    install_first "INSTALLFOLDER=$folder_a"
    [[ -f $unix_a/Halvane\ Quindle/HalvaneQuindle.exe ]] || abort "not installed in $folder_a"
    removed_as_in_an_upgrade "$code" "$next_code"
    run_msiexec /i "$HQ_NEXT_MSI" upgrade || abort "msiexec /i $HQ_NEXT_VERSION failed with status $?"
    wait_for "product $next_code registered" registered "$next_code"
    expect_equal "the upgrade's folder" "$(registered_value "$next_code" InstallLocation)" "$folder_a\\"
    [[ ! -e $program_dir ]] || fail "the upgrade went to the default folder"
    run_msiexec /x "$HQ_NEXT_MSI" uninstall || abort "msiexec /x failed with status $?"
    wait_for "product $next_code unregistered" unregistered "$next_code"
    rm -rf "$unix_a"
}

# An upgrade given another INSTALLFOLDER moves the program, and the user's lists and the
# logs follow it; a file of the same name already in the new folder is kept, and so is
# the old one.
case_moved_folder() {
    rm -rf "$unix_a" "$unix_b"
    install_first "INSTALLFOLDER=$folder_a"
    local old=$unix_a/Halvane\ Quindle new=$unix_b/Halvane\ Quindle lists=$work/lists
    mkdir -p "$lists" "$new"
    printf 'allowed.example.com\r\n' >"$lists/my_allowed_hosts.txt"
    printf '0.0.0.0 blocked.example.com\r\n' >"$lists/my_blocked_hosts.txt"
    printf '[2026-01-01 00:00:00] Update completed successfully.\r\n' >"$lists/debug_log.txt"
    cp "$lists"/* "$old/"
    printf '0.0.0.0 already-there.example.com\r\n' >"$new/my_blocked_hosts.txt"
    removed_as_in_an_upgrade "$code" "$next_code"
    run_msiexec /i "$HQ_NEXT_MSI" upgrade "INSTALLFOLDER=$folder_b" ||
        abort "msiexec /i $HQ_NEXT_VERSION failed with status $?"
    wait_for "product $next_code registered" registered "$next_code"
    [[ -f $new/HalvaneQuindle.exe ]] || fail "the upgrade did not install in $folder_b"
    cmp -s "$new/my_allowed_hosts.txt" "$lists/my_allowed_hosts.txt" || fail "my_allowed_hosts.txt did not follow"
    cmp -s "$new/debug_log.txt" "$lists/debug_log.txt" || fail "debug_log.txt did not follow"
    [[ ! -e $old/my_allowed_hosts.txt ]] || fail "my_allowed_hosts.txt was copied, not moved"
    expect_equal "the new folder's my_blocked_hosts.txt" "$(cat "$new/my_blocked_hosts.txt")" \
        $'0.0.0.0 already-there.example.com\r'
    cmp -s "$old/my_blocked_hosts.txt" "$lists/my_blocked_hosts.txt" || fail "the old my_blocked_hosts.txt is gone"
    expect_said upgrade "moved $folder_a\\my_allowed_hosts.txt to $folder_b\\my_allowed_hosts.txt"
    expect_said upgrade "kept $folder_b\\my_blocked_hosts.txt, which was there already"
    run_msiexec /x "$HQ_NEXT_MSI" uninstall || abort "msiexec /x failed with status $?"
    wait_for "product $next_code unregistered" unregistered "$next_code"
    rm -rf "$unix_a" "$unix_b"
}

# An upgrade and a repair leave both logs byte for byte; only the uninstall takes them.
case_logs() {
    install_first
    local logs=$work/logs name
    mkdir -p "$logs"
    printf '[2026-01-01 00:00:00] Starting update_hosts...\r\n[2026-01-01 00:00:01] caf\xc3\xa9\r\n' >"$logs/debug_log.txt"
    printf 'Crash at start\r\nError: \xe9\r\n' >"$logs/crash_log.txt"
    cp "$logs"/* "$program_dir/"
    expect_logs() {
        for name in debug_log.txt crash_log.txt; do
            cmp -s "$program_dir/$name" "$logs/$name" || fail "$1: $name is not as it was"
        done
    }
    removed_as_in_an_upgrade "$code" "$next_code"
    run_msiexec /i "$HQ_NEXT_MSI" upgrade || abort "msiexec /i $HQ_NEXT_VERSION failed with status $?"
    expect_installed "$next_code" "$HQ_NEXT_VERSION"
    expect_logs "after the upgrade"
    run_msiexec /i "$HQ_NEXT_MSI" repair REINSTALL=ALL REINSTALLMODE=amus || abort "the repair failed with status $?"
    expect_logs "after the repair"
    run_msiexec /x "$HQ_NEXT_MSI" uninstall || abort "msiexec /x failed with status $?"
    expect_removed "$next_code"
}

case $case_name in
upgrade-contents) case_upgrade_contents ;;
running-upgrade) case_running_upgrade ;;
idle-upgrade) case_idle_upgrade ;;
running-uninstall) case_running_uninstall ;;
unanswering-copy) case_unanswering_copy ;;
failed-upgrade) case_failed_upgrade ;;
remembered-folder) case_remembered_folder ;;
moved-folder) case_moved_folder ;;
logs) case_logs ;;
*) echo "unknown case: $case_name" >&2; exit 2 ;;
esac
end_copies
finish
