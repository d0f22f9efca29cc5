#!/usr/bin/env bash
# Checks the installer that the build made (target package_msi), and installs, runs,
# upgrades and removes it in a private Wine prefix.
#
#   msi_roundtrip_test.sh contents|roundtrip|upgrade|failed-cleanup
#   msi_roundtrip_test.sh task-contents|task-roundtrip|task-choice    (the logon task)
#   msi_roundtrip_test.sh task-upgrade-refused|task-upgrade-hung|task-upgrade-kept
#   msi_roundtrip_test.sh task-install-hung|task-autostart-values|task-repoint|user-files
#
# tests/package/CMakeLists.txt passes the paths in the environment:
#   HQ_MSI, HQ_VERSION            the installer and the project's version
#   HQ_NEXT_MSI, HQ_NEXT_VERSION  the same program packaged as the next version
#   HQ_RESOURCES                  the resources folder of the sources
#   HQ_WINE_PREFIX_TOOL, HQ_PREFIX
#   HQ_WORK                       a folder of this test's own (logs, extracted files)
#   HQ_SCHTASKS_STANDIN           the stand-in for schtasks.exe (task-roundtrip, task-choice,
#                                 task-upgrade-*, task-install-hung, task-autostart-values,
#                                 task-repoint)
#   HQ_PACKAGE_SCRIPT, HQ_SETUP_DLL, HQ_PROGRAM_DIR
#                                 scripts/package, the custom-action DLL and the program
#                                 folder, for a next version of its own (user-files)
set -euo pipefail

case_name=${1:?usage: msi_roundtrip_test.sh CASE}
here=$(cd "$(dirname "$0")" && pwd)
work=$HQ_WORK/$case_name
rm -rf "$work"
mkdir -p "$work"
# msiinfo export writes the streams of a table's binary column (Icon, Binary) into the
# current folder: the case works in its own.
cd "$work"

UPGRADE_CODE='{ADEB4F55-98CA-4954-9244-798C356235FF}'
hosts=$HQ_PREFIX/drive_c/windows/system32/drivers/etc/hosts
program_dir="$HQ_PREFIX/drive_c/Program Files/Halvane Quindle"
installed_exe='C:\Program Files\Halvane Quindle\HalvaneQuindle.exe'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'

# A hosts file as an administrator might have it, with a block in the middle, and what
# taking the block out must leave: the trimmed text ahead, one CR LF, the trimmed text
# behind.
hosts_with_block=$'# hosts of a managed machine\r\n127.0.0.1 localhost\r\n\r\n### HALVANE AD BLOCK START ###\r\n0.0.0.0 ads.example.com\r\n0.0.0.0 tracker.example.net\r\n### HALVANE AD BLOCK END ###\r\n\r\n10.0.0.7 intranet.example  \r\n'
hosts_without_block=$'# hosts of a managed machine\r\n127.0.0.1 localhost\r\n10.0.0.7 intranet.example'

source "$here/checks.sh"
expect_equal() { # WHAT ACTUAL EXPECTED
    if [[ $2 != "$3" ]]; then
        fail "$1: got '$2', expected '$3'"
    fi
}
show_logs() {
    local log
    for log in "$work"/*.log; do
        [[ -f $log ]] || continue
        echo "--- $log (errors and custom actions)" >&2
        grep -a -E 'Halvane Quindle:|RemoveHostsBlock|[Ee]rror|Return value 3|LaunchCondition' "$log" | head -40 >&2 || true
    done
}

# --- Reading the package -------------------------------------------------------------

# table MSI TABLE: the table as msiinfo exports it, tab-separated, without CRs.
table() {
    msiinfo export "$1" "$2" | tr -d '\r'
}
# cell MSI TABLE KEY COLUMN: the COLUMN of the row whose first column is KEY.
cell() {
    table "$1" "$2" | awk -F'\t' -v key="$3" -v col="$4" '
        NR == 1 { for (i = 1; i <= NF; i++) if ($i == col) c = i }
        NR > 3 && $1 == key && c { print $c; found = 1 }
        END { exit !found }'
}
property() { cell "$1" Property "$2" Value; }

# check_version_resource EXE VERSION: the VERSIONINFO of a PE file names the product and
# carries the version both as numbers and as text.
check_version_resource() {
    python3 - "$1" "$2" <<'EOF'
import struct, sys

path, version = sys.argv[1], sys.argv[2]
data = open(path, "rb").read()

pe = struct.unpack_from("<I", data, 0x3C)[0]
assert data[pe:pe + 4] == b"PE\0\0", "not a PE file"
sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
optional = pe + 24
magic = struct.unpack_from("<H", data, optional)[0]
directories = optional + (112 if magic == 0x20B else 96)
resource_rva = struct.unpack_from("<I", data, directories + 2 * 8)[0]
table = optional + optional_size
for i in range(sections):
    virtual_size, virtual_address, raw_size, raw_pointer = struct.unpack_from(
        "<IIII", data, table + 40 * i + 8)
    if virtual_address <= resource_rva < virtual_address + max(virtual_size, raw_size):
        break
else:
    sys.exit("no section holds the resources")

def offset(rva):
    return rva - virtual_address + raw_pointer

root = offset(resource_rva)

def entries(directory):
    named, ids = struct.unpack_from("<HH", data, directory + 12)
    for i in range(named + ids):
        name, target = struct.unpack_from("<II", data, directory + 16 + 8 * i)
        yield name, target

def subdirectory(directory, wanted=None):
    for name, target in entries(directory):
        if wanted is None or name == wanted:
            assert target & 0x80000000, "expected a resource directory"
            return root + (target & 0x7FFFFFFF)
    sys.exit("no RT_VERSION resource" if wanted == 16 else "empty resource directory")

languages = subdirectory(subdirectory(root, 16))
_, leaf = next(entries(languages))
data_rva, data_size = struct.unpack_from("<II", data, root + leaf)
block = data[offset(data_rva):offset(data_rva) + data_size]

def align(n):
    return (n + 3) & ~3

def parse(at):
    """One version block: (key, value bytes, value type, children)."""
    length, value_length, value_type = struct.unpack_from("<HHH", block, at)
    end = at + length
    key_end = at + 6
    while block[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = block[at + 6:key_end].decode("utf-16-le")
    value_at = align(key_end + 2)
    value_bytes = value_length * 2 if value_type == 1 else value_length
    value = block[value_at:value_at + value_bytes]
    children = []
    child = align(value_at + value_bytes)
    while child < end:
        parsed = parse(child)
        children.append(parsed[:4])
        child = align(child + parsed[4])
    return key, value, value_type, children, length

key, fixed, _, children, _ = parse(0)
errors = []
if key != "VS_VERSION_INFO":
    errors.append(f"version resource key is {key!r}")
signature, _, file_ms, file_ls = struct.unpack_from("<IIII", fixed)
if signature != 0xFEEF04BD:
    errors.append("no VS_FIXEDFILEINFO")
numbers = f"{file_ms >> 16}.{file_ms & 0xFFFF}.{file_ls >> 16}.{file_ls & 0xFFFF}"
if numbers != version + ".0":
    errors.append(f"FILEVERSION is {numbers}, expected {version}.0")
strings = {}
for name, _, _, tables in children:
    if name == "StringFileInfo":
        for _, _, _, values in tables:
            for string_name, value, _, _ in values:
                strings[string_name] = value.decode("utf-16-le").rstrip("\0")
for name, expected in (("ProductName", "Halvane Quindle"), ("FileVersion", version)):
    if strings.get(name) != expected:
        errors.append(f"{name} is {strings.get(name)!r}, expected {expected!r}")
if errors:
    sys.exit("; ".join(errors))
EOF
}

# --- Running it under Wine -----------------------------------------------------------

# Wine's output goes to a file: a wineserver that a run starts would keep a pipe open.
wine_run() {
    "$HQ_WINE_PREFIX_TOOL" run "$HQ_PREFIX" "$@" >>"$work/wine.out" 2>&1
}
windows_path() {
    local path=${1//\//\\}
    echo "Z:$path"
}
# run_msiexec ACTION MSI LOGNAME [PROPERTY=VALUE...]: installs (/i) or removes (/x)
# without UI, with a verbose log.
run_msiexec() {
    local action=$1 msi=$2 log=$3 status=0
    shift 3
    wine_run msiexec "$action" "$(windows_path "$msi")" /qn /l*v "$(windows_path "$work/$log.log")" "$@" ||
        status=$?
    return "$status"
}
product_code() { property "$1" ProductCode; }
# registration CODE: the product's Add/Remove Programs entry, empty when there is none.
registration() {
    local out=$work/registration.txt
    : >"$out"
    if "$HQ_WINE_PREFIX_TOOL" run "$HQ_PREFIX" reg query "$uninstall_key\\$1" >"$out" 2>/dev/null; then
        tr -d '\r' <"$out"
    fi
}
registered() { [[ -n $(registration "$1") ]]; }
registered_value() { # CODE NAME
    registration "$1" | awk -v name="$2" '$1 == name { $1 = ""; $2 = ""; sub(/^ +/, ""); print }'
}
# Wine's msiexec can return before the installation has ended: wait, for at most two
# minutes, for the state that it must reach.
wait_for() { # WHAT COMMAND...
    local what=$1 deadline=$((SECONDS + 120))
    shift
    until "$@"; do
        if ((SECONDS >= deadline)); then
            abort "never came to be: $what"
        fi
        sleep 1
    done
}
unregistered() { ! registered "$1"; }

# The Start-menu shortcut. Windows puts it in the all-users Start menu of a per-machine
# install; Wine 8 resolves ProgramMenuFolder to the user's Start menu whatever ALLUSERS
# is. Either counts; there must be exactly one.
shortcuts() {
    local link
    for link in "$HQ_PREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Halvane Quindle.lnk" \
        "$HQ_PREFIX"/drive_c/users/*/AppData/Roaming/Microsoft/Windows/Start\ Menu/Programs/Halvane\ Quindle.lnk; do
        if [[ -f $link ]]; then
            echo "$link"
        fi
    done
}
links_to_installed_exe() {
    python3 -c '
import sys
data = open(sys.argv[1], "rb").read()
target = sys.argv[2]
sys.exit(0 if target.encode("ascii") in data or target.encode("utf-16-le") in data else 1)
' "$1" "$installed_exe"
}

write_hosts() { printf '%s' "$1" >"$hosts"; }
hosts_text() { cat "$hosts"; }

# Leaves the prefix with neither version installed and no program folder, so that a
# case never builds on what an earlier, failed one left.
reset_prefix() {
    local msi code
    if [[ -d $hosts ]]; then
        rm -rf "$hosts"
    fi
    write_hosts $'127.0.0.1 localhost\r\n'
    for msi in "$HQ_MSI" "$HQ_NEXT_MSI"; do
        code=$(product_code "$msi")
        if registered "$code"; then
            run_msiexec /x "$msi" reset || true
            wait_for "leftover $code removed" unregistered "$code"
        fi
    done
    rm -rf "$program_dir"
    local link
    while IFS= read -r link; do
        rm -f "$link"
    done < <(shortcuts)
}

# removed_as_in_an_upgrade CODE NEXT_CODE: the installed product CODE's removal by an
# upgrade runs as Windows runs it. Windows Installer runs the old version's removal
# with UPGRADINGPRODUCTCODE set (the RemoveExistingProducts action's documentation);
# Wine's runs "msiexec /qn /i CODE REMOVE=ALL" and leaves it out (read in Wine's
# source, and measured: the old version's task and block went). The property goes into
# the old version's cached package, which that removal reads.
removed_as_in_an_upgrade() {
    local squashed local_package
    squashed=$(python3 -c '
import sys
g = sys.argv[1].strip("{}").replace("-", "")
parts = [g[0:8][::-1], g[8:12][::-1], g[12:16][::-1]]
parts += ["".join(g[i + 1] + g[i] for i in range(16, 32, 2))]
print("".join(parts))' "$1")
    local_package=$("$HQ_WINE_PREFIX_TOOL" run "$HQ_PREFIX" reg query \
        "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18\\Products\\$squashed\\InstallProperties" \
        /v LocalPackage 2>/dev/null | tr -d '\r' | awk '$1 == "LocalPackage" { print $3 }')
    [[ $local_package == 'C:\windows\Installer\'*.msi ]] ||
        abort "no cached package of $1: '$local_package'"
    msibuild "$HQ_PREFIX/drive_c/windows/Installer/${local_package##*\\}" \
        -q "INSERT INTO \`Property\` (\`Property\`, \`Value\`) VALUES ('UPGRADINGPRODUCTCODE', '$2')"
}

expect_installed() { # CODE VERSION
    wait_for "product $1 registered" registered "$1"
    expect_equal "Add/Remove Programs name" "$(registered_value "$1" DisplayName)" "Halvane Quindle"
    expect_equal "Add/Remove Programs version" "$(registered_value "$1" DisplayVersion)" "$2"
    local file
    for file in HalvaneQuindle.exe ad_hosts.txt cat.ico; do
        [[ -f $program_dir/$file ]] || fail "not installed: Program Files/Halvane Quindle/$file"
    done
    if [[ -f $program_dir/ad_hosts.txt ]] && ! cmp -s "$program_dir/ad_hosts.txt" "$HQ_RESOURCES/ad_hosts.txt"; then
        fail "the installed ad_hosts.txt is not the shipped block list"
    fi
    local links
    links=$(shortcuts)
    if [[ -z $links ]]; then
        fail "no Start-menu shortcut \"Halvane Quindle\""
    elif (($(wc -l <<<"$links") != 1)); then
        fail "more than one Start-menu shortcut: $links"
    elif ! links_to_installed_exe "$links"; then
        fail "the Start-menu shortcut does not point at $installed_exe"
    fi
}

expect_removed() { # CODE
    wait_for "product $1 unregistered" unregistered "$1"
    [[ ! -e $program_dir ]] || fail "left behind: $(cd "$program_dir" && ls -A | tr '\n' ' ')(and the folder)"
    [[ -z $(shortcuts) ]] || fail "Start-menu shortcut left behind: $(shortcuts)"
}

expect_hosts() { # WHAT EXPECTED
    local actual
    actual=$(hosts_text; echo x)
    actual=${actual%x}
    if [[ $actual != "$2" ]]; then
        fail "$1: the hosts file is $(printf '%q' "$actual"), expected $(printf '%q' "$2")"
    fi
}

# --- The cases ---------------------------------------------------------------------

case_contents() {
    local msi=$HQ_MSI next=$HQ_NEXT_MSI
    expect_equal "ProductVersion" "$(property "$msi" ProductVersion)" "$HQ_VERSION"
    expect_equal "ProductName" "$(property "$msi" ProductName)" "Halvane Quindle"
    expect_equal "UpgradeCode" "$(property "$msi" UpgradeCode)" "$UPGRADE_CODE"
    expect_equal "ALLUSERS (per-machine)" "$(property "$msi" ALLUSERS)" "1"
    expect_equal "next version's ProductVersion" "$(property "$next" ProductVersion)" "$HQ_NEXT_VERSION"
    expect_equal "next version's UpgradeCode" "$(property "$next" UpgradeCode)" "$UPGRADE_CODE"
    if [[ $(product_code "$msi") == "$(product_code "$next")" ]]; then
        fail "two versions share the ProductCode $(product_code "$msi"): no major upgrade"
    fi

    local template
    template=$(msiinfo suminfo "$msi" | tr -d '\r' | sed -n 's/^Template: //p')
    expect_equal "platform;language" "$template" "x64;1033"
    local components component attributes
    if ! components=$(table "$msi" Component | awk -F'\t' '
            NR == 1 { for (i = 1; i <= NF; i++) if ($i == "Attributes") c = i }
            NR > 3 && c { print $1 "\t" $c }'); then
        fail "cannot read the Component table"
    elif [[ -z $components ]]; then
        fail "the Component table has no rows, or no Attributes column"
    else
        while IFS=$'\t' read -r component attributes; do
            ((attributes & 256)) || fail "component $component is not 64-bit"
        done <<<"$components"
    fi
    expect_equal "install folder" "$(cell "$msi" Directory INSTALLFOLDER DefaultDir)" "Halvane Quindle"
    expect_equal "install folder's parent" "$(cell "$msi" Directory INSTALLFOLDER Directory_Parent)" \
        "ProgramFiles64Folder"

    local icon
    icon=$(property "$msi" ARPPRODUCTICON) || fail "no ARPPRODUCTICON"
    cell "$msi" Icon "$icon" Name >/dev/null || fail "ARPPRODUCTICON names no icon: $icon"

    # The cleanup on uninstall: the installed exe with --cleanup (type 18), deferred
    # (0x400), not impersonated (0x800), its failure ignored (0x40); only on a full
    # uninstall, and while the exe is still there.
    local type source
    type=$(cell "$msi" CustomAction RemoveHostsBlock Type) || abort "no uninstall custom action"
    source=$(cell "$msi" CustomAction RemoveHostsBlock Source)
    expect_equal "custom action's file" "$(cell "$msi" File "$source" FileName)" "HalvaneQuindle.exe"
    expect_equal "custom action's arguments" "$(cell "$msi" CustomAction RemoveHostsBlock Target)" "--cleanup"
    expect_equal "custom action runs a file's exe" "$((type & 0x3F))" "18"
    ((type & 0x400)) || fail "the custom action is not deferred (type $type)"
    ((type & 0x800)) || fail "the custom action is impersonated (type $type)"
    ((type & 0x40)) || fail "a failed cleanup would stop the uninstall (type $type)"
    if ((type & 0x300)); then
        fail "the custom action runs on rollback or commit (type $type)"
    fi
    local sequence
    sequence_of() { cell "$msi" InstallExecuteSequence "$1" Sequence; }
    expect_equal "custom action's condition" "$(cell "$msi" InstallExecuteSequence RemoveHostsBlock Condition)" \
        'REMOVE="ALL" AND NOT UPGRADINGPRODUCTCODE'
    sequence=$(sequence_of RemoveHostsBlock)
    ((sequence > $(sequence_of InstallInitialize) && sequence < $(sequence_of InstallFinalize))) ||
        fail "the custom action ($sequence) is not in the deferred part of the sequence"
    ((sequence < $(sequence_of RemoveFiles))) || fail "the custom action ($sequence) runs after RemoveFiles"
    # The old version's removal is part of the install's transaction, which Windows
    # Installer rolls back with a failed upgrade: after InstallInitialize with no action
    # in between (ICE63: nothing may write to the script before it), and before
    # InstallFinalize and the new version's files.
    local removal initialize between
    if removal=$(sequence_of RemoveExistingProducts); then
        initialize=$(sequence_of InstallInitialize)
        ((removal > initialize && removal < $(sequence_of InstallFiles) &&
            removal < $(sequence_of InstallFinalize))) ||
            fail "RemoveExistingProducts ($removal) is not between InstallInitialize and InstallFiles"
        between=$(table "$msi" InstallExecuteSequence | awk -F'\t' -v from="$initialize" -v to="$removal" \
            'NR > 3 && $3 > from && $3 < to { print $1 }')
        [[ -z $between ]] || fail "actions between InstallInitialize and RemoveExistingProducts: $between"
    else
        fail "no RemoveExistingProducts: no major upgrade"
    fi

    # The major upgrade: older versions of the product are found to be removed, a newer
    # one is found to refuse the install.
    local upgrade
    upgrade=$(table "$msi" Upgrade | awk -F'\t' 'NR > 3')
    awk -F'\t' -v code="$UPGRADE_CODE" -v version="$HQ_VERSION" \
        '$1 == code && $2 == "" && $3 == version && int($5 / 2) % 2 == 0 && int($5 / 512) % 2 == 0 { found = 1 }
         END { exit !found }' <<<"$upgrade" || fail "older versions are not removed: $upgrade"
    local newer
    newer=$(awk -F'\t' -v code="$UPGRADE_CODE" -v version="$HQ_VERSION" \
        '$1 == code && $2 == version && $3 == "" && int($5 / 2) % 2 == 1 && int($5 / 256) % 2 == 0 { print $7 }' \
        <<<"$upgrade")
    if [[ -z $newer ]]; then
        fail "a newer version is not detected: $upgrade"
    elif ! table "$msi" LaunchCondition | awk -F'\t' -v p="$newer" 'NR > 3 && $1 == "NOT " p { found = 1 } END { exit !found }'; then
        fail "a newer version ($newer) does not stop the install"
    fi

    # The logs that the program writes beside itself go with it on a full uninstall only,
    # before RemoveFiles takes the folder: an upgrade and a repair keep them.
    expect_equal "the logs' removal" "$(cell "$msi" InstallExecuteSequence RemoveLogs Condition)" \
        'REMOVE="ALL" AND NOT UPGRADINGPRODUCTCODE'
    (($(sequence_of RemoveLogs) < $(sequence_of RemoveFiles))) || fail "the logs go after RemoveFiles"

    # What the package carries.
    msiextract -C "$work/extracted" "$msi" >/dev/null
    local extracted=$work/extracted/Halvane\ Quindle
    local file
    for file in ad_hosts.txt cat.ico; do
        cmp -s "$extracted/$file" "$HQ_RESOURCES/$file" || fail "the package's $file is not resources/$file"
    done
    local error
    if ! error=$(check_version_resource "$extracted/HalvaneQuindle.exe" "$HQ_VERSION" 2>&1); then
        fail "version resource of the packaged exe: $error"
    fi
}

case_roundtrip() {
    local code
    code=$(product_code "$HQ_MSI")
    reset_prefix
    write_hosts "$hosts_with_block"

    run_msiexec /i "$HQ_MSI" install || abort "msiexec /i failed with status $?"
    expect_installed "$code" "$HQ_VERSION"
    expect_hosts "after the install" "$hosts_with_block"
    local icon products=$work/products.txt
    "$HQ_WINE_PREFIX_TOOL" run "$HQ_PREFIX" reg query 'HKLM\Software\Classes\Installer\Products' /s \
        >"$products" 2>/dev/null || true
    icon=$(tr -d '\r' <"$products" | awk '$1 == "ProductIcon" { $1 = ""; $2 = ""; sub(/^ +/, ""); print }')
    if [[ -z $icon ]]; then
        fail "Add/Remove Programs has no icon for the product"
    else
        local icon_file=$HQ_PREFIX/drive_c/${icon#C:\\}
        icon_file=${icon_file//\\//}
        cmp -s "$icon_file" "$HQ_RESOURCES/cat.ico" || fail "the Add/Remove Programs icon ($icon) is not cat.ico"
    fi

    # The installed program runs from its folder.
    local status=0
    wine_run "$installed_exe" --cleanup || status=$?
    expect_equal "installed exe --cleanup status" "$status" 0
    expect_hosts "after the installed exe's --cleanup" "$hosts_without_block"
    status=0
    wine_run "$installed_exe" --cleanup || status=$?
    expect_equal "installed exe --cleanup status with no block" "$status" 0
    expect_hosts "after --cleanup with no block" "$hosts_without_block"

    # As the running program leaves it: a block in the hosts file and its logs.
    write_hosts "$hosts_with_block"
    echo "12:00:00 Update completed successfully." >"$program_dir/debug_log.txt"
    echo "Crash Error: test" >"$program_dir/crash_log.txt"
    run_msiexec /x "$HQ_MSI" uninstall || abort "msiexec /x failed with status $?"
    expect_removed "$code"
    expect_hosts "after the uninstall" "$hosts_without_block"
}

case_upgrade() {
    local code next_code
    code=$(product_code "$HQ_MSI")
    next_code=$(product_code "$HQ_NEXT_MSI")
    reset_prefix

    # A major upgrade removes the old version as an uninstall with UPGRADINGPRODUCTCODE
    # set, which leaves the hosts file alone: a running copy takes its own block out
    # when the upgrade closes it (README, Upgrades), and a block that is left is the new
    # version's to replace at its next start. Wine's RemoveExistingProducts leaves that
    # property out, so this runs the old version's removal the way Windows does.
    write_hosts "$hosts_with_block"
    run_msiexec /i "$HQ_MSI" install || abort "msiexec /i $HQ_VERSION failed with status $?"
    expect_installed "$code" "$HQ_VERSION"
    run_msiexec /x "$HQ_MSI" upgrade-removal "UPGRADINGPRODUCTCODE=$next_code" ||
        abort "msiexec /x as in an upgrade failed with status $?"
    expect_removed "$code"
    expect_hosts "after the removal of the old version in an upgrade" "$hosts_with_block"

    # The next version takes the place of the installed one.
    run_msiexec /i "$HQ_MSI" install-again || abort "msiexec /i $HQ_VERSION failed with status $?"
    expect_installed "$code" "$HQ_VERSION"
    run_msiexec /i "$HQ_NEXT_MSI" upgrade || abort "msiexec /i $HQ_NEXT_VERSION failed with status $?"
    expect_installed "$next_code" "$HQ_NEXT_VERSION"
    wait_for "version $HQ_VERSION removed by the upgrade" unregistered "$code"

    # The older version does not install over the newer one.
    local status=0
    run_msiexec /i "$HQ_MSI" downgrade || status=$?
    ((status != 0)) || fail "installing $HQ_VERSION over $HQ_NEXT_VERSION succeeded"
    if registered "$code"; then
        fail "version $HQ_VERSION got installed beside $HQ_NEXT_VERSION"
    fi
    expect_installed "$next_code" "$HQ_NEXT_VERSION"

    write_hosts "$hosts_with_block"
    run_msiexec /x "$HQ_NEXT_MSI" uninstall || abort "msiexec /x failed with status $?"
    expect_removed "$next_code"
    expect_hosts "after the uninstall" "$hosts_without_block"
}

case_failed_cleanup() {
    local code
    code=$(product_code "$HQ_MSI")
    reset_prefix
    run_msiexec /i "$HQ_MSI" install || abort "msiexec /i failed with status $?"
    expect_installed "$code" "$HQ_VERSION"

    # A directory where the hosts file should be: the cleanup cannot read it and fails.
    rm -f "$hosts"
    mkdir "$hosts"
    local status=0
    wine_run "$installed_exe" --cleanup || status=$?
    expect_equal "--cleanup status when the hosts file cannot be read" "$status" 1

    # The uninstall goes on all the same.
    run_msiexec /x "$HQ_MSI" uninstall || fail "msiexec /x failed with status $? after a failed cleanup"
    expect_removed "$code"
    rm -rf "$hosts"
    write_hosts $'127.0.0.1 localhost\r\n'
}

# The user's own lists, beside the exe, belong to no package: an upgrade, a repair and
# an uninstall leave them byte for byte. The upgrade goes to a next version whose exe
# and block list differ from the installed ones, over a block list that the user
# edited: the new version's exe and list are what it leaves. (Wine's msi replaces an
# unversioned file whose hash differs; on Windows the old version's removal, right after
# InstallInitialize, takes its files away before the new ones are copied.)
case_user_files() {
    local code next_code
    code=$(product_code "$HQ_MSI")
    next_code=$(product_code "$HQ_NEXT_MSI")
    local next_dir=$work/next-program next_msi
    mkdir -p "$next_dir"
    cp "$HQ_PROGRAM_DIR"/{HalvaneQuindle.exe,ad_hosts.txt,cat.ico} "$next_dir/"
    # Bytes after the last section of a PE file are not loaded: the exe still runs.
    printf 'the next version' >>"$next_dir/HalvaneQuindle.exe"
    printf '0.0.0.0 next-version.example.com\n' >>"$next_dir/ad_hosts.txt"
    next_msi=$(HQ_SETUP_DLL=$HQ_SETUP_DLL "$HQ_PACKAGE_SCRIPT" --msi-only "$work/next-msi" "$next_dir" \
        "$HQ_NEXT_VERSION") || abort "could not package the next version"
    reset_prefix

    run_msiexec /i "$HQ_MSI" install AUTOSTART=0 || abort "msiexec /i $HQ_VERSION failed with status $?"
    expect_installed "$code" "$HQ_VERSION"
    local lists=$work/lists name
    mkdir -p "$lists"
    printf '# sites that broke\r\nads.example.com\r\n\r\nstatic.caf\xc3\xa9.example\r\n' >"$lists/my_allowed_hosts.txt"
    printf '0.0.0.0 tracker.example.net extra.example.org\ncounter.example.com' >"$lists/my_blocked_hosts.txt"
    cp "$lists"/* "$program_dir/"
    expect_lists() { # WHAT
        for name in my_allowed_hosts.txt my_blocked_hosts.txt; do
            cmp -s "$program_dir/$name" "$lists/$name" || fail "$1: $name is not as the user left it"
        done
    }
    # As the README once told people to fix a broken site: a line taken out of the list.
    sed -i '0,/^0\.0\.0\.0 /{/^0\.0\.0\.0 /d}' "$program_dir/ad_hosts.txt"

    removed_as_in_an_upgrade "$code" "$next_code"
    run_msiexec /i "$next_msi" upgrade || abort "msiexec /i $HQ_NEXT_VERSION failed with status $?"
    wait_for "product $next_code registered" registered "$next_code"
    wait_for "version $HQ_VERSION removed by the upgrade" unregistered "$code"
    for name in HalvaneQuindle.exe ad_hosts.txt cat.ico; do
        cmp -s "$program_dir/$name" "$next_dir/$name" || fail "the upgrade did not leave the next version's $name"
    done
    expect_lists "after the upgrade"

    # A repair as msiexec /fa asks for it: Wine's msiexec refuses /fa itself (status 69
    # with the package, 1 with the product code), and takes the properties it stands for.
    rm -f "$program_dir/cat.ico"
    run_msiexec /i "$next_msi" repair REINSTALL=ALL REINSTALLMODE=amus ||
        abort "the repair failed with status $?"
    wait_for "cat.ico put back by the repair" test -f "$program_dir/cat.ico"
    expect_lists "after the repair"

    run_msiexec /x "$next_msi" uninstall || abort "msiexec /x failed with status $?"
    wait_for "product $next_code unregistered" unregistered "$next_code"
    for name in HalvaneQuindle.exe ad_hosts.txt cat.ico; do
        [[ ! -e $program_dir/$name ]] || fail "the uninstall left $name"
    done
    expect_lists "after the uninstall"
    expect_equal "what the uninstall left in the folder" "$(ls -A "$program_dir" | tr '\n' ' ')" \
        "my_allowed_hosts.txt my_blocked_hosts.txt "
    rm -rf "$program_dir"
}

# --- The logon task ------------------------------------------------------------------

task_file="$HQ_PREFIX/drive_c/windows/system32/tasks/Halvane Quindle"
schtasks_record=$HQ_PREFIX/drive_c/schtasks-record

# Puts the stand-in for schtasks.exe in place, which hands every call on to Wine's own
# and writes down the call and the definition given; starts with an empty record and
# no task.
use_schtasks_standin() {
    cp "$HQ_SCHTASKS_STANDIN" "$HQ_PREFIX/drive_c/windows/system32/schtasks.exe"
    wine_run reg add 'HKCU\Software\Wine\DllOverrides' /v schtasks.exe /d native /f ||
        abort "could not make the prefix run the stand-in for schtasks.exe"
    rm -rf "$schtasks_record"
    rm -f "$task_file"
}
# The calls to schtasks since use_schtasks_standin, a line each: its number, its exit
# status and its arguments, tab-separated.
schtasks_calls() {
    [[ -f $schtasks_record/calls.txt ]] || return 0
    tr -d '\r' <"$schtasks_record/calls.txt" | awk '{ print NR "\t" $0 }'
}
calls_of() { schtasks_calls | awk -F'\t' -v action="$1" '$3 == action'; }
# calls_since N: the calls after the N-th, as ACTION:STATUS words.
calls_since() { schtasks_calls | tail -n +$(($1 + 1)) | awk -F'\t' '{ printf "%s%s:%s", sep, $3, $2; sep = " " }'; }
# The definition of the registered task as the stand-in keeps it, as UTF-8.
registered_definition() { iconv -f UTF-16 -t UTF-8 "$schtasks_record/registered.xml" | tr -d '\r'; }
# registered_element NAME [WITHIN]: the content of the first element NAME (within the
# element WITHIN) of the registered definition.
registered_element() {
    registered_definition | tr -d '\n' | python3 -c '
import re, sys
text, name, within = sys.stdin.read(), sys.argv[1], sys.argv[2]
if within:
    found = re.search(f"<{within}>(.*?)</{within}>", text)
    text = found.group(1) if found else ""
found = re.search(f"<{name}>(.*?)</{name}>", text)
print(found.group(1) if found else "(none)")' "$1" "${2:-}"
}
# A task of our name that no install of this prefix registered.
register_task_by_hand() {
    local definition=$HQ_PREFIX/drive_c/left-behind.xml
    python3 - "$definition" <<'EOF'
import sys
xml = """<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <Triggers><LogonTrigger><Enabled>true</Enabled></LogonTrigger></Triggers>
  <Actions><Exec><Command>"C:\\Program Files\\Halvane Quindle\\HalvaneQuindle.exe"</Command></Exec></Actions>
</Task>
"""
open(sys.argv[1], "wb").write(xml.encode("utf-16"))
EOF
    wine_run schtasks /Create /TN "Halvane Quindle" /XML 'C:\left-behind.xml' /F ||
        abort "could not register a task by hand"
    expect_task "after registering a task by hand"
}

# expect_said LOGNAME TEXT: the install's log has the line "Halvane Quindle: TEXT".
expect_said() {
    grep -a -q -F "Halvane Quindle: $2" "$work/$1.log" ||
        fail "the log $1.log does not say \"$2\": $(grep -a 'Halvane Quindle:' "$work/$1.log")"
}
expect_task() { [[ -f $task_file ]] || fail "$1: no task \"Halvane Quindle\" in Wine's task store"; }
expect_no_task() { [[ ! -e $task_file ]] || fail "$1: a task \"Halvane Quindle\" is left"; }

# expect_created WHAT EXE: the latest call registered the task from a definition that
# starts EXE at every administrator's logon, elevated, and lets it run all session.
expect_created() {
    local last number status
    last=$(schtasks_calls | tail -1)
    IFS=$'\t' read -r number status _ <<<"$last"
    if [[ $(cut -f3-6 <<<"$last") != $'/Create\t/TN\tHalvane Quindle\t/XML' || $(cut -f8- <<<"$last") != /F ]]; then
        fail "$1: the last call to schtasks is not /Create /TN \"Halvane Quindle\" /XML FILE /F: $last"
        return
    fi
    expect_equal "$1: schtasks /Create status" "$status" 0
    local error
    if ! error=$(check_task_definition "$schtasks_record/definition-$number.xml" "$2" 2>&1); then
        fail "$1: the task definition: $error"
    fi
}

# check_task_definition FILE EXE
check_task_definition() {
    python3 - "$1" "$2" <<'EOF'
import sys
import xml.etree.ElementTree as ET

path, exe = sys.argv[1], sys.argv[2]
data = open(path, "rb").read()
if not data.startswith(b"\xff\xfe"):
    sys.exit("not UTF-16 little-endian with a byte-order mark")
try:
    root = ET.fromstring(data.decode("utf-16"))
except ET.ParseError as error:
    sys.exit(f"not well-formed XML: {error}")
ns = "{http://schemas.microsoft.com/windows/2004/02/mit/task}"
if root.tag != ns + "Task":
    sys.exit(f"the root is {root.tag}, not Task in the Task Scheduler namespace")
errors = []

def find_all(where):  # a path of element names below Task
    return root.findall("./" + "/".join(ns + name for name in where.split("/")))

def expect(where, wanted, default=None):
    values = [element.text for element in find_all(where)]
    if not values and default is not None:
        values = [default]
    if values != [wanted]:
        errors.append(f"{where} is {values}, expected {wanted!r}")

def children(where):
    found = find_all(where)
    return [child.tag.replace(ns, "") for child in found[0]] if found else []

triggers = children("Triggers")
if triggers != ["LogonTrigger"]:
    errors.append(f"the triggers are {triggers}, expected one LogonTrigger")
if find_all("Triggers/LogonTrigger/UserId"):
    errors.append("the LogonTrigger names a user: only that user's logon would count")
expect("Triggers/LogonTrigger/Enabled", "true", "true")
if len(find_all("Principals/Principal")) != 1:
    errors.append(f"{len(find_all('Principals/Principal'))} principals, expected one")
if find_all("Principals/Principal/UserId"):
    errors.append("the principal names a user")
expect("Principals/Principal/GroupId", "S-1-5-32-544")
expect("Principals/Principal/RunLevel", "HighestAvailable")
if children("Actions") != ["Exec"]:
    errors.append(f"the actions are {children('Actions')}, expected one Exec")
expect("Actions/Exec/Command", f'"{exe}"')
expect("Actions/Exec/Arguments", "--logon")
expect("Settings/MultipleInstancesPolicy", "IgnoreNew")
expect("Settings/ExecutionTimeLimit", "PT0S")
expect("Settings/DisallowStartIfOnBatteries", "false")
expect("Settings/StopIfGoingOnBatteries", "false")
expect("Settings/StartWhenAvailable", "true")
expect("Settings/Enabled", "true", "true")
expect("Settings/RunOnlyIfIdle", "false", "false")
expect("Settings/RunOnlyIfNetworkAvailable", "false", "false")
if find_all("Settings/NetworkSettings"):
    errors.append("the settings have a network condition")
priority = [element.text for element in find_all("Settings/Priority")]
if len(priority) != 1 or not priority[0].isdigit() or not 4 <= int(priority[0]) <= 6:
    errors.append(f"the priority is {priority}, expected one normal priority (4 to 6)")
if errors:
    sys.exit("; ".join(errors))
EOF
}

case_task_contents() {
    local msi=$HQ_MSI
    # AUTOSTART has no default of its own, so that an upgrade can tell one given on its
    # command line: a first install that was not given it gets 1, after
    # FindRelatedProducts has told it apart from an upgrade.
    if property "$msi" AUTOSTART >/dev/null; then
        fail "AUTOSTART has a default in the Property table: an upgrade could not tell a value given to it"
    fi
    [[ ";$(property "$msi" SecureCustomProperties);" == *";AUTOSTART;"* ]] ||
        fail "AUTOSTART is not among the SecureCustomProperties: an elevated install would drop it"
    # What the launch condition on AUTOSTART's values says when it stops an install
    # (task-autostart-values tries the condition out).
    expect_equal "the message for a wrong AUTOSTART" \
        "$(cell "$msi" LaunchCondition 'Installed OR NOT AUTOSTART OR AUTOSTART="0" OR AUTOSTART="1"' Description)" \
        'AUTOSTART takes 1 (register the logon task), 0 (no logon task) or no value, not "[AUTOSTART]".'

    # Both run a function of the DLL carried in the Binary table (type 1), deferred
    # (0x400) and not impersonated (0x800), as LocalSystem; neither on rollback or commit.
    local action type dll
    for action in RegisterLogonTask RemoveLogonTask; do
        type=$(cell "$msi" CustomAction "$action" Type) || { fail "no custom action $action"; continue; }
        dll=$(cell "$msi" CustomAction "$action" Source)
        cell "$msi" Binary "$dll" Name >/dev/null || fail "$action's DLL $dll is not in the Binary table"
        expect_equal "$action runs a DLL's function" "$((type & 0x3F))" "1"
        expect_equal "$action's function" "$(cell "$msi" CustomAction "$action" Target)" "$action"
        ((type & 0x400)) || fail "$action is not deferred (type $type)"
        ((type & 0x800)) || fail "$action is impersonated (type $type)"
        if ((type & 0x300)); then
            fail "$action runs on rollback or commit (type $type)"
        fi
    done
    type=$(cell "$msi" CustomAction RegisterLogonTask Type)
    if ((type & 0x40)); then
        fail "a failed registration would go unnoticed (type $type)"
    fi
    if table "$msi" File | awk -F'\t' 'NR > 3 && tolower($3) ~ /\.dll$/ { found = 1 } END { exit !found }'; then
        fail "the package installs a DLL"
    fi

    sequence_of() { cell "$msi" InstallExecuteSequence "$1" Sequence; }
    # The installed exe's path, and the older versions that this install upgrades,
    # reach the deferred action as its CustomActionData: a property of its name, set
    # once the paths are known and the older versions found. FindRelatedProducts puts
    # the older versions' product codes in the ActionProperty of the Upgrade table's
    # row that finds them, which must be secure to reach the elevated part.
    local setter=SetRegisterLogonTaskData older
    older=$(table "$msi" Upgrade | awk -F'\t' -v code="$UPGRADE_CODE" -v version="$HQ_VERSION" \
        'NR > 3 && $1 == code && $2 == "" && $3 == version { print $7 }')
    [[ -n $older ]] || fail "no Upgrade row that finds the older versions"
    expect_equal "the registration's data" \
        "$(cell "$msi" CustomAction $setter Source) = $(cell "$msi" CustomAction $setter Target)" \
        "RegisterLogonTask = [#HalvaneQuindle.exe]|[$older]|[AUTOSTART]"
    [[ ";$(property "$msi" SecureCustomProperties);" == *";$older;"* ]] ||
        fail "$older is not among the SecureCustomProperties: an elevated upgrade would not see it"
    (($(sequence_of FindRelatedProducts) < $(sequence_of $setter))) ||
        fail "the registration's data is set before FindRelatedProducts finds the older versions"
    expect_equal "the type of $setter" "$(($(cell "$msi" CustomAction $setter Type) & 0x3F))" 51

    local default=SetAutostartDefault
    expect_equal "$default" "$(cell "$msi" CustomAction $default Type) $(cell "$msi" CustomAction $default Source)=$(cell "$msi" CustomAction $default Target)" \
        "51 AUTOSTART=1"
    (($(sequence_of FindRelatedProducts) < $(sequence_of $default) &&
        $(sequence_of $default) < $(sequence_of $setter))) ||
        fail "$default does not run between FindRelatedProducts and $setter"

    condition_of() { cell "$msi" InstallExecuteSequence "$1" Condition; }
    expect_equal "$default's condition" "$(condition_of $default)" \
        "NOT AUTOSTART AND NOT $older AND NOT Installed"
    # Every install sees to the task, AUTOSTART=0 included (which deletes one left
    # behind); a repair and a removal do not.
    local action
    for action in RegisterLogonTask $setter; do
        expect_equal "$action's condition" "$(condition_of $action)" "NOT Installed"
    done
    expect_equal "RemoveLogonTask's condition" "$(condition_of RemoveLogonTask)" \
        'REMOVE="ALL" AND NOT UPGRADINGPRODUCTCODE'
    local data removal last
    data=$(sequence_of $setter)
    ((data > $(sequence_of CostFinalize) && data < $(sequence_of InstallInitialize))) ||
        fail "the registration's data ($data) is not set between CostFinalize and InstallInitialize"
    last=$(table "$msi" InstallExecuteSequence | awk -F'\t' -v end="$(sequence_of InstallFinalize)" \
        'NR > 3 && $3 < end && $3 > max { max = $3; name = $1 } END { print name }')
    expect_equal "the last step before InstallFinalize" "$last" RegisterLogonTask
    removal=$(sequence_of RemoveLogonTask)
    ((removal > $(sequence_of InstallInitialize) && removal < $(sequence_of RemoveFiles))) ||
        fail "the task's removal ($removal) is not in the deferred part before RemoveFiles"
}

case_task_roundtrip() {
    local code
    code=$(product_code "$HQ_MSI")
    reset_prefix
    use_schtasks_standin
    write_hosts "$hosts_with_block"

    run_msiexec /i "$HQ_MSI" install || abort "msiexec /i failed with status $?"
    expect_installed "$code" "$HQ_VERSION"
    expect_task "after the install"
    expect_created "the install" "$installed_exe"
    expect_equal "calls to schtasks in the install" "$(schtasks_calls | wc -l)" 1

    run_msiexec /x "$HQ_MSI" uninstall || abort "msiexec /x failed with status $?"
    expect_removed "$code"
    expect_no_task "after the uninstall"
    expect_equal "the uninstall's call to schtasks" "$(schtasks_calls | tail -1 | cut -f2-)" \
        $'0\t/Delete\t/TN\tHalvane Quindle\t/F'
    expect_hosts "after the uninstall" "$hosts_without_block"
}

case_task_choice() {
    local code next_code
    code=$(product_code "$HQ_MSI")
    next_code=$(product_code "$HQ_NEXT_MSI")
    reset_prefix
    use_schtasks_standin

    # AUTOSTART=0: no task. The install deletes one that an earlier install left (an
    # uninstall whose delete failed, say); the uninstall then finds none to delete,
    # which schtasks says as Windows' does; neither is an error.
    register_task_by_hand
    local before
    before=$(schtasks_calls | wc -l)
    run_msiexec /i "$HQ_MSI" install-without-task AUTOSTART=0 ||
        abort "msiexec /i AUTOSTART=0 failed with status $?"
    expect_installed "$code" "$HQ_VERSION"
    expect_no_task "after an install with AUTOSTART=0"
    expect_equal "the calls to schtasks of an install with AUTOSTART=0" "$(calls_since "$before")" "/Delete:0"
    expect_said install-without-task "deleted the logon task, as AUTOSTART=0 asks"
    run_msiexec /x "$HQ_MSI" uninstall-without-task || fail "msiexec /x without a task failed with status $?"
    expect_removed "$code"
    local status
    status=$(calls_of /Delete | tail -1 | cut -f2)
    [[ -n $status && $status != 0 ]] ||
        fail "the uninstall did not try to delete the missing task, or did not fail to (status '$status')"

    # A task that Task Scheduler refuses fails the install, which says why in its log
    # and leaves nothing installed.
    mkdir -p "$schtasks_record"
    touch "$schtasks_record/refuse-create"
    status=0
    run_msiexec /i "$HQ_MSI" install-refused || status=$?
    rm -f "$schtasks_record/refuse-create"
    ((status != 0)) || fail "the install succeeded although schtasks /Create failed"
    expect_removed "$code"
    expect_no_task "after the refused install"
    local said='Halvane Quindle: the logon task was not registered: schtasks ended with status 1: ERROR: The task was refused by the test.'
    grep -a -q -F "$said" "$work/install-refused.log" ||
        fail "the install log does not say why the task was not registered"

    # A folder of the administrator's choice, with a character that XML escapes.
    local folder='C:\Tools & Co\Halvane Quindle'
    local unix_folder="$HQ_PREFIX/drive_c/Tools & Co"
    rm -rf "$unix_folder"
    run_msiexec /i "$HQ_MSI" install-elsewhere "INSTALLFOLDER=$folder" ||
        abort "msiexec /i INSTALLFOLDER=... failed with status $?"
    wait_for "product $code registered" registered "$code"
    [[ -f $unix_folder/Halvane\ Quindle/HalvaneQuindle.exe ]] || fail "not installed in $folder"
    expect_task "after the install in $folder"
    expect_created "the install in $folder" "$folder\\HalvaneQuindle.exe"

    # The upgrade given the default folder moves the program there: the task that the
    # user turned off is pointed at the new exe, and stays off. (Wine's
    # RemoveExistingProducts leaves the old version's files in a folder other than the
    # default; Windows removes them by the paths it registered.)
    wine_run schtasks /Change /TN "Halvane Quindle" /Disable || abort "could not turn the task off"
    removed_as_in_an_upgrade "$code" "$next_code"
    local before
    before=$(schtasks_calls | wc -l)
    run_msiexec /i "$HQ_NEXT_MSI" upgrade "INSTALLFOLDER=${installed_exe%\\*}" ||
        abort "msiexec /i $HQ_NEXT_VERSION failed with status $?"
    expect_installed "$next_code" "$HQ_NEXT_VERSION"
    wait_for "version $HQ_VERSION removed by the upgrade" unregistered "$code"
    expect_task "after the upgrade"
    expect_equal "the upgrade's calls to schtasks" "$(calls_since "$before")" "/Query:0 /Create:0"
    expect_equal "the task's program after the upgrade" "$(registered_element Command Exec)" \
        "\"$installed_exe\""
    expect_equal "the task's Enabled after the upgrade" "$(registered_element Enabled Settings)" false
    expect_equal "the tasks in Wine's store" "$(ls -A "$HQ_PREFIX/drive_c/windows/system32/tasks")" \
        "Halvane Quindle"

    run_msiexec /x "$HQ_NEXT_MSI" uninstall || abort "msiexec /x failed with status $?"
    expect_removed "$next_code"
    expect_no_task "after the uninstall"
    rm -rf "$unix_folder"
}

# The upgrade from N, installed without a task, to N+1 given AUTOSTART=1, while Task
# Scheduler refuses the task (refused) or never answers (hung). A logon task is not
# worth the program: the upgrade goes on and leaves N+1 installed without a task, its
# log saying why; a hung schtasks is ended at the limit, and the task that it had
# registered before it hung is deleted. Then, as the README says, an uninstall and an
# install register the task once Task Scheduler takes it.
case_task_upgrade() { # refused|hung
    local mode=$1 code next_code trigger why
    case $mode in
    refused)
        trigger=refuse-create
        why='schtasks ended with status 1: ERROR: The task was refused by the test.'
        ;;
    hung)
        trigger=hang-create
        why='schtasks did not answer within 60 s and was ended'
        ;;
    esac
    code=$(product_code "$HQ_MSI")
    next_code=$(product_code "$HQ_NEXT_MSI")
    reset_prefix
    use_schtasks_standin
    run_msiexec /i "$HQ_MSI" install AUTOSTART=0 || abort "msiexec /i $HQ_VERSION failed with status $?"
    expect_installed "$code" "$HQ_VERSION"
    expect_no_task "after the install of $HQ_VERSION with AUTOSTART=0"

    removed_as_in_an_upgrade "$code" "$next_code"
    mkdir -p "$schtasks_record"
    touch "$schtasks_record/$trigger"
    local status=0 started=$SECONDS before
    before=$(schtasks_calls | wc -l)
    run_msiexec /i "$HQ_NEXT_MSI" upgrade AUTOSTART=1 || status=$?
    expect_equal "the upgrade's status with the task $mode" "$status" 0
    expect_installed "$next_code" "$HQ_NEXT_VERSION"
    wait_for "version $HQ_VERSION removed by the upgrade" unregistered "$code"
    local took=$((SECONDS - started))
    rm -f "$schtasks_record/$trigger"
    echo "the upgrade with the task $mode took $took s"
    expect_no_task "after the upgrade with the task $mode"
    expect_equal "the upgrade's calls to schtasks" "$(calls_since "$before")" \
        "$([[ $mode == hung ]] && echo "/Query:1 /Create:hung /Delete:0" || echo "/Query:1 /Create:1")"
    local said="Halvane Quindle: the logon task was not registered, and the upgrade goes on without it: $why"
    grep -a -q -F "$said" "$work/upgrade.log" ||
        fail "the upgrade's log does not say that the task was $mode: $(grep -a 'Halvane Quindle:' "$work/upgrade.log")"
    if [[ $mode == hung ]]; then
        [[ ! -e $schtasks_record/hanging ]] || fail "the schtasks that never answered still runs"
        # The limit (60 s) and the rest of the upgrade, with room to spare; one that
        # waited on schtasks would never end.
        ((took < 240)) || fail "the upgrade took $took s with a schtasks that never answers"
    fi

    run_msiexec /x "$HQ_NEXT_MSI" uninstall || abort "msiexec /x failed with status $?"
    expect_removed "$next_code"
    run_msiexec /i "$HQ_NEXT_MSI" install-again || abort "msiexec /i $HQ_NEXT_VERSION failed with status $?"
    expect_installed "$next_code" "$HQ_NEXT_VERSION"
    expect_task "after the install that follows the upgrade"
    expect_created "the install that follows the upgrade" "$installed_exe"
    run_msiexec /x "$HQ_NEXT_MSI" uninstall-again || abort "msiexec /x failed with status $?"
    expect_removed "$next_code"
}

# What an upgrade from N to N+1 does with the task, as the user or the administrator
# left it: a row for each way, in the same folder. A task in place is neither deleted
# nor registered again; where there is none, the upgrade adds none unless given
# AUTOSTART=1; AUTOSTART=0 deletes it. A full uninstall of N+1 deletes any task.
case_task_upgrade_kept() {
    local code next_code
    code=$(product_code "$HQ_MSI")
    next_code=$(product_code "$HQ_NEXT_MSI")
    local refused='schtasks ended with status 1: ERROR: The task was refused by the test.'
    local rows=(
        # what | N's install | then by hand | the upgrade's | its calls | a task after |
        # what the upgrade's log says
        "a task||||/Query:0|yes|the logon task is left as it is"
        "AUTOSTART=0|AUTOSTART=0|||/Query:1|no|no logon task, and none is added: AUTOSTART=1 was not given to the upgrade"
        "a task deleted by hand||delete||/Query:1|no|no logon task, and none is added: AUTOSTART=1 was not given to the upgrade"
        "AUTOSTART=0, then AUTOSTART=1 to the upgrade|AUTOSTART=0||AUTOSTART=1|/Query:1 /Create:0|created|registered the logon task for $installed_exe"
        "a task, then AUTOSTART=0 to the upgrade|||AUTOSTART=0|/Delete:0|no|deleted the logon task, as AUTOSTART=0 asks"
        "AUTOSTART=0, then AUTOSTART=0 to the upgrade|AUTOSTART=0||AUTOSTART=0|/Delete:1|no|no logon task, as AUTOSTART=0 asks"
        # A query that fails otherwise than with "no such task" (the service stopped, a
        # corrupt task, access denied) tells nothing: the task is left, or deleted as
        # AUTOSTART=0 asks without a query.
        "a task that cannot be queried||refuse-query||/Query:1|yes|could not tell whether there is a logon task: $refused"
        "a task that cannot be queried, then AUTOSTART=0 to the upgrade||refuse-query|AUTOSTART=0|/Delete:0|no|deleted the logon task, as AUTOSTART=0 asks"
        "a task that cannot be deleted, then AUTOSTART=0 to the upgrade||refuse-delete|AUTOSTART=0|/Delete:1|yes|the logon task was not deleted: $refused"
    )
    local row what install by_hand upgrade calls after said before definition
    for row in "${rows[@]}"; do
        IFS='|' read -r what install by_hand upgrade calls after said <<<"$row"
        echo "--- $what"
        reset_prefix
        use_schtasks_standin
        run_msiexec /i "$HQ_MSI" install $install || abort "$what: msiexec /i $HQ_VERSION failed with status $?"
        expect_installed "$code" "$HQ_VERSION"
        case $by_hand in
        delete) wine_run schtasks /Delete /TN "Halvane Quindle" /F || abort "$what: could not delete the task" ;;
        refuse-*) touch "$schtasks_record/$by_hand" ;;
        esac
        definition=$( [[ -f $schtasks_record/registered.xml ]] && registered_definition || true)
        removed_as_in_an_upgrade "$code" "$next_code"
        before=$(schtasks_calls | wc -l)
        run_msiexec /i "$HQ_NEXT_MSI" upgrade $upgrade || abort "$what: msiexec /i $HQ_NEXT_VERSION failed with status $?"
        rm -f "$schtasks_record"/refuse-*
        expect_installed "$next_code" "$HQ_NEXT_VERSION"
        wait_for "version $HQ_VERSION removed by the upgrade" unregistered "$code"
        expect_equal "$what: the upgrade's calls to schtasks" "$(calls_since "$before")" "$calls"
        expect_said upgrade "$said"
        case $after in
        yes)
            expect_task "$what: after the upgrade"
            expect_equal "$what: the task's definition after the upgrade" "$(registered_definition)" "$definition"
            ;;
        created)
            expect_task "$what: after the upgrade"
            expect_created "$what: the upgrade" "$installed_exe"
            ;;
        no) expect_no_task "$what: after the upgrade" ;;
        esac
        run_msiexec /x "$HQ_NEXT_MSI" uninstall || abort "$what: msiexec /x failed with status $?"
        expect_removed "$next_code"
        expect_no_task "$what: after the uninstall"
        expect_equal "$what: the uninstall's call to schtasks" "$(schtasks_calls | tail -1 | cut -f3)" /Delete
    done
}

# add_start_folder FOLDER: the registered task's action given a start folder, as Task
# Scheduler's dialog leaves it when "Start in" is filled in.
add_start_folder() {
    python3 - "$schtasks_record/registered.xml" "$1" <<'EOF'
import sys
path, folder = sys.argv[1], sys.argv[2]
xml = open(path, "rb").read().decode("utf-16")
xml = xml.replace("</Exec>", f"  <WorkingDirectory>{folder}</WorkingDirectory>\n    </Exec>", 1)
open(path, "wb").write(xml.encode("utf-16"))
EOF
}

# check_repointed QUERIED REGISTERED EXE: REGISTERED is the QUERIED definition with
# only its Exec action new, which starts EXE with --logon and names no start folder.
check_repointed() {
    python3 - "$@" <<'EOF'
import sys
import xml.etree.ElementTree as ET

queried_path, registered_path, exe = sys.argv[1:]
ns = "{http://schemas.microsoft.com/windows/2004/02/mit/task}"
data = open(registered_path, "rb").read()
if not data.startswith(b"\xff\xfe"):
    sys.exit("not UTF-16 little-endian with a byte-order mark")
queried = ET.fromstring(open(queried_path, "rb").read().decode("utf-16"))
registered = ET.fromstring(data.decode("utf-16"))
errors = []

def exec_of(task):
    return task.find(f"./{ns}Actions/{ns}Exec")

found = [(child.tag.replace(ns, ""), child.text) for child in exec_of(registered)]
wanted = [("Command", f'"{exe}"'), ("Arguments", "--logon")]
if found != wanted:
    errors.append(f"the action is {found}, expected {wanted}")
# Outside the action, the same elements with the same text, whatever the layout.
for task in (queried, registered):
    task.find(f"./{ns}Actions").remove(exec_of(task))
    for element in task.iter():
        element.text = (element.text or "").strip()
        element.tail = (element.tail or "").strip()
if ET.tostring(queried) != ET.tostring(registered):
    errors.append("outside its action the definition differs from the queried one:\n"
                  f"{ET.tostring(registered).decode()}\nexpected\n{ET.tostring(queried).decode()}")
if errors:
    sys.exit("; ".join(errors))
EOF
}

# An upgrade into a folder whose command line is longer than the 261 characters that
# schtasks /Change /TR takes (the exe's path itself within MAX_PATH). The task, turned
# off and given a start folder by hand, is registered again from its queried
# definition with only its action new: the new exe, and no start folder, which would
# name the old one; it stays off, with its trigger, its group principal and its
# settings.
case_task_repoint() {
    local code next_code
    code=$(product_code "$HQ_MSI")
    next_code=$(product_code "$HQ_NEXT_MSI")
    reset_prefix
    use_schtasks_standin
    run_msiexec /i "$HQ_MSI" install || abort "msiexec /i $HQ_VERSION failed with status $?"
    expect_installed "$code" "$HQ_VERSION"
    wine_run schtasks /Change /TN "Halvane Quindle" /Disable || abort "could not turn the task off"
    add_start_folder 'C:\Program Files\Halvane Quindle'
    local queried=$work/queried.xml
    cp "$schtasks_record/registered.xml" "$queried"

    local folder='C:\Tools & Co\Halvane Quindle\' unix_folder="$HQ_PREFIX/drive_c/Tools & Co"
    folder+=$(printf 'q%.0s' {1..206})
    local exe="$folder\\HalvaneQuindle.exe"
    local run="\"$exe\" --logon"
    expect_equal "the length of the new exe's path" "${#exe}" 255
    ((${#run} > 261)) || abort "the task's command line is only ${#run} characters"
    rm -rf "$unix_folder"
    removed_as_in_an_upgrade "$code" "$next_code"
    local before
    before=$(schtasks_calls | wc -l)
    run_msiexec /i "$HQ_NEXT_MSI" upgrade "INSTALLFOLDER=$folder" ||
        abort "msiexec /i $HQ_NEXT_VERSION INSTALLFOLDER=... failed with status $?"
    wait_for "product $next_code registered" registered "$next_code"
    wait_for "version $HQ_VERSION removed by the upgrade" unregistered "$code"
    local unix_exe=${exe#C:\\}
    unix_exe="$HQ_PREFIX/drive_c/${unix_exe//\\//}"
    [[ -f $unix_exe ]] || fail "not installed in $folder"
    expect_equal "the upgrade's calls to schtasks" "$(calls_since "$before")" "/Query:0 /Create:0"
    expect_said upgrade "pointed the logon task at $exe"
    local number error
    number=$(schtasks_calls | tail -1 | cut -f1)
    if ! error=$(check_repointed "$queried" "$schtasks_record/definition-$number.xml" "$exe" 2>&1); then
        fail "the definition that the upgrade registered: $error"
    fi
    expect_task "after the upgrade"

    # (Wine's msiexec /x leaves the files in a folder other than the default, measured
    # with a short one too, as its RemoveExistingProducts does; Windows removes them by
    # the paths it registered.)
    run_msiexec /x "$HQ_NEXT_MSI" uninstall || abort "msiexec /x failed with status $?"
    wait_for "product $next_code unregistered" unregistered "$next_code"
    expect_no_task "after the uninstall"
    rm -rf "$unix_folder"
}

# AUTOSTART takes only 1, 0 or no value. Any other stops a first install and an
# upgrade at the launch condition, before anything is installed or removed and before
# Task Scheduler is asked anything; the installed version stays as it was. (Windows
# Installer shows the condition's message, or writes it to the log without UI; Wine's
# shows it only with UI and logs nothing: task-contents reads it from the package.)
case_task_autostart_values() {
    local code next_code value status
    code=$(product_code "$HQ_MSI")
    next_code=$(product_code "$HQ_NEXT_MSI")
    reset_prefix
    use_schtasks_standin
    for value in yes 2 true ' 1'; do
        status=0
        run_msiexec /i "$HQ_MSI" "install-$value" "AUTOSTART=$value" || status=$?
        ((status != 0)) || fail "an install with AUTOSTART='$value' succeeded"
        expect_removed "$code"
    done
    expect_equal "calls to schtasks of the refused installs" "$(calls_since 0)" ""

    run_msiexec /i "$HQ_MSI" install || abort "msiexec /i $HQ_VERSION failed with status $?"
    expect_installed "$code" "$HQ_VERSION"
    local before
    before=$(schtasks_calls | wc -l)
    status=0
    run_msiexec /i "$HQ_NEXT_MSI" upgrade AUTOSTART=no || status=$?
    ((status != 0)) || fail "an upgrade with AUTOSTART=no succeeded"
    expect_installed "$code" "$HQ_VERSION"
    registered "$next_code" && fail "the upgrade with AUTOSTART=no installed $HQ_NEXT_VERSION"
    expect_task "after the refused upgrade"
    expect_equal "calls to schtasks of the refused upgrade" "$(calls_since "$before")" ""
    run_msiexec /x "$HQ_MSI" uninstall || abort "msiexec /x failed with status $?"
    expect_removed "$code"
}

# A first install whose schtasks registered the task and then never answered: it is
# ended at the limit, the task it registered is deleted, and the install fails and
# leaves nothing. When that delete fails too, the task stays, and the log says so.
case_task_install_hung() {
    local code mode status said
    code=$(product_code "$HQ_MSI")
    for mode in deleted not-deleted; do
        echo "--- the task $mode"
        reset_prefix
        use_schtasks_standin
        mkdir -p "$schtasks_record"
        touch "$schtasks_record/hang-create"
        if [[ $mode == not-deleted ]]; then touch "$schtasks_record/refuse-delete"; fi
        status=0
        run_msiexec /i "$HQ_MSI" "install-$mode" || status=$?
        rm -f "$schtasks_record/hang-create" "$schtasks_record/refuse-delete"
        ((status != 0)) || fail "the install succeeded although schtasks /Create never answered"
        expect_removed "$code"
        [[ ! -e $schtasks_record/hanging ]] || fail "the schtasks that never answered still runs"
        said='the logon task was not registered: schtasks did not answer within 60 s and was ended; '
        if [[ $mode == deleted ]]; then
            expect_no_task "after the install whose schtasks hung"
            expect_equal "the install's calls to schtasks" "$(calls_since 0)" "/Create:hung /Delete:0"
            expect_said "install-$mode" "${said}the task that it may have registered is deleted"
        else
            expect_task "after the install whose schtasks hung and whose delete was refused"
            expect_equal "the install's calls to schtasks" "$(calls_since 0)" "/Create:hung /Delete:1"
            expect_said "install-$mode" "${said}the task that it may have registered was not deleted: schtasks /Delete afterwards: schtasks ended with status 1: ERROR: The task was refused by the test."
            wine_run schtasks /Delete /TN "Halvane Quindle" /F || fail "could not delete the task left behind"
        fi
    done
}

# Sourced by another test for its helpers, the caller runs its own cases.
[[ ${BASH_SOURCE[0]} == "$0" ]] || return 0

case $case_name in
contents) case_contents ;;
roundtrip) case_roundtrip ;;
upgrade) case_upgrade ;;
failed-cleanup) case_failed_cleanup ;;
task-contents) case_task_contents ;;
task-roundtrip) case_task_roundtrip ;;
task-choice) case_task_choice ;;
task-upgrade-refused) case_task_upgrade refused ;;
task-upgrade-hung) case_task_upgrade hung ;;
task-upgrade-kept) case_task_upgrade_kept ;;
task-install-hung) case_task_install_hung ;;
task-autostart-values) case_task_autostart_values ;;
task-repoint) case_task_repoint ;;
user-files) case_user_files ;;
*) echo "unknown case: $case_name" >&2; exit 2 ;;
esac
finish
