#!/usr/bin/env bash
# Reads the import tables of Windows exes and DLLs and fails on every function they
# import that Windows 10 1507 lacks, naming the file, the DLL and the release that
# brought it.
#   check_imports.sh LIST FILE...
#   check_imports.sh --expect "NAME..." LIST FILE   passes only when exactly these are found
# OBJDUMP names the objdump that reads PE files (default x86_64-w64-mingw32-objdump).
set -euo pipefail

expect=
if [[ ${1:-} == --expect ]]; then
    expect=$2
    shift 2
fi
list=$1
shift
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}

# "DLL FUNCTION" for every function imported by name; "DLL #ORDINAL" for one by ordinal.
imports_of() {
    "$objdump" -p "$1" | awk '
        /^The Import Tables/ { inside = 1; next }
        inside && /^[A-Z][a-z]/ && !/^The Import Tables/ { inside = 0 }
        inside && /DLL Name:/ { dll = $3; next }
        inside && dll != "" && /^\t[0-9a-f]+\t/ {
            if (NF >= 3) { print dll, $3 } else { print dll, "#" $2 }
        }'
}

declare -A since
while read -r name release _; do
    [[ -z $name || $name == \#* ]] && continue
    since[$name]=$release
done <"$list"
((${#since[@]} > 0)) || { echo "FAIL: no functions in $list" >&2; exit 1; }

found=()
status=0
for file in "$@"; do
    [[ -f $file ]] || { echo "FAIL: no file $file" >&2; exit 1; }
    imports=$(imports_of "$file")
    # A table that reads as empty means the reading failed, not that all is well: every
    # program of ours imports from kernel32.
    if ! grep -qi '^kernel32\.dll ' <<<"$imports"; then
        echo "FAIL: no import from KERNEL32.dll read in $file: objdump's output is not as expected" >&2
        exit 1
    fi
    count=0
    while read -r dll function; do
        count=$((count + 1))
        if [[ -n ${since[$function]:-} ]]; then
            echo "FAIL: $(basename "$file") imports $function from $dll, which Windows 10 1507 lacks (it came with ${since[$function]})"
            found+=("$function")
            status=1
        fi
    done <<<"$imports"
    echo "$(basename "$file"): $count imported functions read"
done

if [[ -n $expect ]]; then
    wanted=$(tr ' ' '\n' <<<"$expect" | sed '/^$/d' | sort -u)
    got=$(printf '%s\n' "${found[@]}" | sed '/^$/d' | sort -u)
    if [[ $wanted != "$got" ]]; then
        echo "FAIL: expected to find $(tr '\n' ' ' <<<"$wanted")but found $(tr '\n' ' ' <<<"$got")" >&2
        exit 1
    fi
    echo "found exactly what the fixture imports"
    exit 0
fi
((status == 0)) && echo "no function that Windows 10 1507 lacks is imported"
exit "$status"
