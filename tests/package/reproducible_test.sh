#!/usr/bin/env bash
# Checks that a release can be checked against its source: the only time in what ships
# is the commit's, nothing of the build machine is in it, and the same sources built
# again elsewhere give byte for byte the same exe, DLL, zip, MSI and SHA256SUMS.
#
#   reproducible_test.sh stamps|rebuild
#
# "stamps" reads the suite's own build: the PE time stamps, the MSI's summary
# information and cabinet, the package codes, and no build folder in any file.
# "rebuild" packages the suite's build, then copies the sources to a folder of another
# name and builds and packages them there again, in another time zone, umask and
# locale, at least a second later, and compares the two releases file by file.
#
# tests/package/CMakeLists.txt passes in the environment:
#   HQ_ROOT                the sources
#   HQ_BUILD               the suite's Windows build folder
#   HQ_PROGRAM_DIR         the program as it ships, from that build
#   HQ_SETUP_DLL           the MSI's custom-action DLL, from that build
#   HQ_MSI, HQ_NEXT_MSI    the suite's installers of this version and of the next
#   HQ_VERSION             the project's version
#   HQ_SOURCE_DATE_EPOCH   the time that build was configured with
#   HQ_WORK                a folder of this test's own
set -euo pipefail

case_name=${1:?usage: reproducible_test.sh CASE}
work=$HQ_WORK/$case_name
epoch=$HQ_SOURCE_DATE_EPOCH
zip_name=HalvaneQuindle-$HQ_VERSION-win64.zip
msi_name=HalvaneQuindle-$HQ_VERSION-x64.msi

rm -rf "$work"
mkdir -p "$work"

source "$(dirname "$0")/checks.sh"
show_logs() {
    local log
    for log in "$work"/*.log; do
        [[ -s $log ]] || continue
        echo "--- $log (last lines)" >&2
        tail -30 "$log" >&2
    done
}

# The times and codes that a file holds, one "what: value" a line, read with Python:
#   pe FILE        the PE header's time stamp and that of the export directory
#   summary MSI    the summary information's times and package code
#   cabinet CAB    each file's time in the cabinet
#   zip ZIP        each entry's time
stamps() {
    python3 - "$@" <<'EOF'
import calendar, struct, sys, zipfile

kind, path = sys.argv[1], sys.argv[2]
data = open(path, "rb").read() if kind != "zip" else b""

def dos_time(date, time):
    return calendar.timegm(((date >> 9) + 1980, (date >> 5) & 15, date & 31,
                            time >> 11, (time >> 5) & 63, (time & 31) * 2))

if kind == "pe":
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    print("PE header time stamp:", struct.unpack_from("<I", data, pe + 8)[0])
    sections = struct.unpack_from("<H", data, pe + 6)[0]
    optional = pe + 24
    table = optional + struct.unpack_from("<H", data, pe + 20)[0]
    export_rva, export_size = struct.unpack_from("<II", data, optional + 112)
    if export_size:
        for n in range(sections):
            _, size, rva, _, raw = struct.unpack_from("<8sIIII", data, table + 40 * n)
            if rva <= export_rva < rva + size:
                print("export directory time stamp:",
                      struct.unpack_from("<I", data, raw + export_rva - rva + 4)[0])
elif kind == "summary":
    section = struct.unpack_from("<I", data, 44)[0]
    for n in range(struct.unpack_from("<I", data, section + 4)[0]):
        pid, offset = struct.unpack_from("<II", data, section + 8 + 8 * n)
        kind_, = struct.unpack_from("<I", data, section + offset)
        if kind_ == 0x40:
            filetime, = struct.unpack_from("<Q", data, section + offset + 4)
            what = {11: "last printed", 12: "created", 13: "last saved"}.get(pid, f"property {pid}")
            print(f"time {what}:", filetime // 10_000_000 - 11644473600)
        elif pid == 9:
            length, = struct.unpack_from("<I", data, section + offset + 4)
            print("package code:", data[section + offset + 8:section + offset + 7 + length].decode())
elif kind == "cabinet":
    files, count = struct.unpack_from("<I", data, 16)[0], struct.unpack_from("<H", data, 28)[0]
    at = files
    for _ in range(count):
        date, time = struct.unpack_from("<HH", data, at + 10)
        name = data[at + 16:data.index(b"\0", at + 16)]
        print(f"cabinet time of {name.decode()}:", dos_time(date, time))
        at += 17 + len(name)
elif kind == "zip":
    for info in zipfile.ZipFile(path).infolist():
        print(f"zip time of {info.filename}:", calendar.timegm(info.date_time + (0, 0, 0)))
EOF
}

# expect_times WHAT TIME LINES: every line's value is TIME.
expect_times() {
    local what=$1 time=$2 line
    [[ -n $3 ]] || { fail "$what: no time found"; return; }
    while IFS= read -r line; do
        [[ ${line##*: } == "$time" ]] || fail "$what: $line, expected $time (the commit's time)"
    done <<<"$3"
}

summary_of() { msiinfo extract "$1" $'\005SummaryInformation' >"$work/summary.bin" && stamps summary "$work/summary.bin"; }

case_stamps() {
    local file dos_epoch code next_code path
    for file in "$HQ_PROGRAM_DIR/HalvaneQuindle.exe" "$HQ_SETUP_DLL"; do
        expect_times "$(basename "$file")" "$epoch" "$(stamps pe "$file")"
    done
    grep -q 'export directory' <(stamps pe "$HQ_SETUP_DLL") || fail "no export directory read in the DLL"
    expect_times "the MSI's summary information" "$epoch" "$(summary_of "$HQ_MSI" | grep time)"
    msiinfo extract "$HQ_MSI" HalvaneQuindle.cab >"$work/files.cab"
    # A cabinet, like a zip, holds MS-DOS times, in steps of two seconds.
    dos_epoch=$((epoch - epoch % 2))
    expect_times "the MSI's cabinet" "$dos_epoch" "$(stamps cabinet "$work/files.cab")"

    # The package code: derived, so that the same package always has the same one and
    # another package another.
    code=$(summary_of "$HQ_MSI" | sed -n 's/^package code: //p')
    next_code=$(summary_of "$HQ_NEXT_MSI" | sed -n 's/^package code: //p')
    [[ $code =~ ^\{[0-9A-F]{8}-[0-9A-F]{4}-5[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\}$ ]] ||
        fail "the package code $code is not a name-based (version 5) GUID"
    [[ $code != "$next_code" ]] || fail "the installers of $HQ_VERSION and the next version share the package code $code"

    # No build folder is named in what ships, in ASCII or UTF-16.
    for path in "$HQ_ROOT" "$HQ_BUILD"; do
        for file in "$HQ_PROGRAM_DIR/HalvaneQuindle.exe" "$HQ_SETUP_DLL" "$HQ_MSI"; do
            if grep -qaF -- "$path" "$file" ||
                grep -qaF -- "$(printf '%s' "$path" | iconv -f UTF-8 -t UTF-16LE | tr -d '\n')" "$file"; then
                fail "$(basename "$file") holds the build machine's folder $path"
            fi
        done
    done
}

# --- Two builds, compared ----------------------------------------------------------

# package_release ROOT PROGRAM_DIR SETUP_DLL OUTDIR LOG: an unsigned release, as ROOT's
# scripts/package --no-build makes it, with the build's time.
package_release() {
    local root=$1
    shift
    env -u HQ_SIGN_PFX -u HQ_SIGN_PASSWORD_FILE -u HQ_TIMESTAMP_URL -u HQ_RELEASE_URL \
        SOURCE_DATE_EPOCH="$epoch" HQ_SETUP_DLL="$2" \
        "$root/scripts/package" --no-build "$3" "$1" >"$work/$4.log" 2>&1
}

# copy_sources DEST: the source tree as it stands (committed or not), without its
# builds, packages and git folder; in the fresh root it is a git archive.
copy_sources() {
    mkdir -p "$1"
    tar -C "$HQ_ROOT" --exclude=./build --exclude=./dist --exclude=./.git -cf - . | tar -C "$1" -xf -
}

# build_elsewhere SOURCES: the Windows build of what ships, as scripts/build makes it,
# in another time zone (UTC+13:45, without tzdata), umask, locale and user name. The
# commit's time is given, as to a tree without its history.
build_elsewhere() {
    local sources=$1 locale=C.UTF-8
    [[ ${LC_ALL:-${LANG:-}} != C.UTF-8 ]] || locale=POSIX
    (
        umask 0077
        export TZ=HQT-13:45 LC_ALL=$locale LANG=$locale USER=someone-else LOGNAME=someone-else
        export SOURCE_DATE_EPOCH=$epoch
        cd "$sources"
        cmake --preset windows -DBUILD_TESTING=OFF
        cmake --build --preset windows --target HalvaneQuindle HalvaneQuindleSetup
        mkdir -p dist/HalvaneQuindle
        cp build/windows/src/HalvaneQuindle.exe resources/ad_hosts.txt resources/cat.ico dist/HalvaneQuindle/
    ) >"$work/second-build.log" 2>&1
}

# pe_place FILE OFFSET: what of a PE file lies at OFFSET.
pe_place() {
    python3 - "$1" "$2" <<'EOF'
import struct, sys

data, offset = open(sys.argv[1], "rb").read(), int(sys.argv[2])
pe = struct.unpack_from("<I", data, 0x3C)[0]
fields = {pe + 8: "the PE header's time stamp", pe + 24 + 64: "the PE checksum"}
for start, what in fields.items():
    if start <= offset < start + 4:
        sys.exit(print(f"offset {offset} is {what}"))
table = pe + 24 + struct.unpack_from("<H", data, pe + 20)[0]
for n in range(struct.unpack_from("<H", data, pe + 6)[0]):
    name, _, _, size, raw = struct.unpack_from("<8sIIII", data, table + 40 * n)
    if raw <= offset < raw + size:
        sys.exit(print(f"offset {offset} is in section {name.rstrip(bytes(1)).decode()}"))
print(f"offset {offset} is in the headers")
EOF
}

# describe_difference NAME FIRST SECOND: where two files differ, in words.
describe_difference() {
    local name=$1 first=$2 second=$3 offset
    offset=$(LC_ALL=C cmp "$first" "$second" 2>&1 | sed -nE 's/.* differ: (byte|char) ([0-9]+),.*/\2/p' || true)
    if [[ -n $offset ]]; then
        echo "first difference at offset $((offset - 1)) of $(stat -c %s "$first") bytes," \
            "$(cmp -l "$first" "$second" 2>/dev/null | wc -l) bytes differ"
    else
        cmp "$first" "$second" 2>&1 | tail -1
    fi
    case $name in
    *.msi)
        local side
        for side in first second; do
            mkdir -p "$work/$name.$side"
            # msidump writes the streams of binary columns to the current folder.
            (cd "$work/$name.$side" && msidump --tables --streams --directory . "${!side}" >/dev/null)
            msiinfo suminfo "${!side}" >"$work/$name.$side/summary-information.txt"
        done
        diff -rq "$work/$name.first" "$work/$name.second" | sed -E \
            -e "s#^Only in $work/$name\.(first|second)/?(_Streams)?: (.*)#\3 is only in the \1 build's MSI#" \
            -e "s#^Files $work/$name\.first/(.*) and .* differ#\1 differs#" \
            -e 's#^_Streams/(.*) differs#stream \1 differs#; s#^(.*)\.idt differs#table \1 differs#' \
            -e 's#^summary-information.txt differs#the summary information differs#' || true
        ;;
    *.exe | *.dll)
        [[ -z $offset ]] || pe_place "$first" "$((offset - 1))"
        ;;
    *.zip)
        python3 - "$first" "$second" <<'EOF'
import sys, zipfile
first, second = (zipfile.ZipFile(p) for p in sys.argv[1:3])
names = sorted(set(first.namelist()) | set(second.namelist()))
for name in names:
    if name not in first.namelist() or name not in second.namelist():
        print(f"entry {name} is in one zip only")
    elif first.read(name) != second.read(name):
        print(f"entry {name} differs")
    elif first.getinfo(name).date_time != second.getinfo(name).date_time:
        print(f"entry {name} has another time")
EOF
        ;;
    esac
}

case_rebuild() {
    local first=$work/first second=$work/second sources="$work/another folder/halvane-sources"
    local started name one two
    package_release "$HQ_ROOT" "$HQ_PROGRAM_DIR" "$HQ_SETUP_DLL" "$first" first-package ||
        abort "scripts/package of the suite's build failed"
    # At least a second later than anything of the first build.
    started=$(date +%s)
    until (($(date +%s) > started)); do sleep 0.2; done

    copy_sources "$sources"
    build_elsewhere "$sources" || abort "the second build failed"
    package_release "$sources" "$sources/dist/HalvaneQuindle" \
        "$sources/build/windows/packaging/HalvaneQuindleSetup.dll" "$second" second-package ||
        abort "scripts/package of the second build failed"

    local -a pairs=(
        "HalvaneQuindle.exe|$HQ_PROGRAM_DIR/HalvaneQuindle.exe|$sources/dist/HalvaneQuindle/HalvaneQuindle.exe"
        "HalvaneQuindleSetup.dll|$HQ_SETUP_DLL|$sources/build/windows/packaging/HalvaneQuindleSetup.dll"
        "$zip_name|$first/$zip_name|$second/$zip_name"
        "$msi_name|$first/$msi_name|$second/$msi_name"
        "SHA256SUMS|$first/SHA256SUMS|$second/SHA256SUMS"
    )
    local entry
    for entry in "${pairs[@]}"; do
        IFS='|' read -r name one two <<<"$entry"
        [[ -f $two ]] || { fail "the second build made no $name"; continue; }
        if ! cmp -s "$one" "$two"; then
            fail "$name differs between the two builds: $(describe_difference "$name" "$one" "$two" | paste -sd ';' | sed 's/;/; /g')"
        fi
    done
    echo "SHA256SUMS of both builds:"
    cat "$first/SHA256SUMS"
    rm -rf "$sources"
}

case $case_name in
stamps) case_stamps ;;
rebuild) case_rebuild ;;
*) echo "unknown case: $case_name" >&2; exit 2 ;;
esac
finish
