#!/usr/bin/env bash
# Checks what scripts/package makes for a release: signed packages that verify against
# the certificate that signed them, unsigned ones without a certificate, SHA256SUMS,
# the winget manifests, and its refusals.
#
#   release_test.sh signed|timestamped|unsigned|refusals|winget|signed-cleanup|checked
#
# "signed" makes the packages that "winget", "signed-cleanup" and "checked" read. Every
# case makes its own throwaway certificate; no key is kept in the sources.
#
# tests/package/CMakeLists.txt passes in the environment:
#   HQ_ROOT               the sources (scripts/package)
#   HQ_PROGRAM_DIR        the program as it ships (exe, ad_hosts.txt, cat.ico)
#   HQ_VERSION            the project's version
#   HQ_SCHEMAS            the folder of the winget 1.10.0 JSON schemas
#   HQ_WINE_PREFIX_TOOL, HQ_PREFIX
#   HQ_WORK               a folder of this test's own
set -euo pipefail

case_name=${1:?usage: release_test.sh CASE}
work=$HQ_WORK/$case_name
signed_out=$HQ_WORK/signed/out
release_url=https://downloads.example.org/halvane-quindle/releases/v$HQ_VERSION/
zip_name=HalvaneQuindle-$HQ_VERSION-win64.zip
msi_name=HalvaneQuindle-$HQ_VERSION-x64.msi
# Debian's interpreter, which has python3-jsonschema and python3-yaml; the python3 on
# PATH may be another one.
debian_python=/usr/bin/python3
skip_status=77

rm -rf "$work"
mkdir -p "$work"

source "$(dirname "$0")/checks.sh"
show_logs() {
    local log
    for log in "$work"/*.out "$work"/*.err; do
        [[ -s $log ]] || continue
        echo "--- $log" >&2
        head -40 "$log" >&2
    done
}

# --- Certificates ------------------------------------------------------------------

# make_certificate DIR NAME [EXTENDED_KEY_USAGE]: a self-signed certificate DIR/NAME.pem
# with its key DIR/NAME.key, for code signing unless told otherwise.
make_certificate() {
    local dir=$1 name=$2 usage=${3:-codeSigning}
    mkdir -p "$dir"
    chmod 700 "$dir"
    cat >"$dir/$name.cnf" <<EOF
[req]
distinguished_name = dn
prompt = no
x509_extensions = ext
[dn]
CN = Halvane Quindle test $name
[ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, $usage
subjectKeyIdentifier = hash
EOF
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -config "$dir/$name.cnf" \
        -keyout "$dir/$name.key" -out "$dir/$name.pem" 2>/dev/null
}

# make_pfx DIR: DIR/signer.pfx, protected by a random password kept in DIR/password
# (mode 600); prints the password, which the cases look for in the script's output.
make_pfx() {
    local dir=$1 password
    make_certificate "$dir" signer
    password=$(openssl rand -hex 16)
    (umask 077 && printf '%s\n' "$password" >"$dir/password")
    openssl pkcs12 -export -inkey "$dir/signer.key" -in "$dir/signer.pem" \
        -passout "file:$dir/password" -out "$dir/signer.pfx"
    chmod 600 "$dir/signer.pfx"
    echo "$password"
}

# --- Running scripts/package -------------------------------------------------------

# package OUTDIR LOGNAME [NAME=VALUE...]: scripts/package --no-build into OUTDIR with
# only the given signing and release settings; its stdout and stderr go to
# $work/LOGNAME.out and .err. Returns its status.
package() {
    local outdir=$1 log=$2 status=0
    shift 2
    env -u HQ_SIGN_PFX -u HQ_SIGN_PASSWORD_FILE -u HQ_TIMESTAMP_URL -u HQ_RELEASE_URL "$@" \
        "$HQ_ROOT/scripts/package" --no-build "$outdir" "$HQ_PROGRAM_DIR" \
        >"$work/$log.out" 2>"$work/$log.err" || status=$?
    return "$status"
}
signing_settings() { # DIR
    echo "HQ_SIGN_PFX=$1/signer.pfx" "HQ_SIGN_PASSWORD_FILE=$1/password"
}
said() { # LOGNAME TEXT: the run's output holds TEXT
    grep -qiF -- "$2" "$work/$1.out" "$work/$1.err"
}
# expect_secret_kept PASSWORD PATH...: the password is in none of the files under PATHs.
expect_secret_kept() {
    local password=$1
    shift
    if grep -rlaF -- "$password" "$@" >/dev/null 2>&1; then
        fail "the password shows in $(grep -rlaF -- "$password" "$@" | tr '\n' ' ')"
    fi
}

# --- Reading the packages ----------------------------------------------------------

# unpack OUTDIR DEST: the zip's program folder in DEST/zip/HalvaneQuindle, the MSI's
# files in DEST/msi/Halvane Quindle and its custom-action DLL in DEST/msi-binary.
unpack() {
    python3 -m zipfile -e "$1/$zip_name" "$2/zip"
    msiextract -C "$2/msi" "$1/$msi_name" >/dev/null
    mkdir -p "$2/msi-binary"
    msiinfo extract "$1/$msi_name" Binary.SetupActions >"$2/msi-binary/HalvaneQuindleSetup.dll"
}
has_signature() { # FILE
    osslsigncode extract-signature -in "$1" -out "$work/extracted.sig" >/dev/null 2>&1
}
verifies() { # FILE CA_PEM [MORE osslsigncode verify OPTIONS...]
    local file=$1 ca=$2
    shift 2
    osslsigncode verify -CAfile "$ca" "$@" -in "$file" >"$work/verify.txt" 2>&1
}
# The signed files of a release: the exe in the zip, the exe and the custom-action DLL
# in the MSI, the MSI.
signed_files() { # OUTDIR UNPACKED
    echo "$2/zip/HalvaneQuindle/HalvaneQuindle.exe"
    echo "$2/msi/Halvane Quindle/HalvaneQuindle.exe"
    echo "$2/msi-binary/HalvaneQuindleSetup.dll"
    echo "$1/$msi_name"
}

# expect_shipped_data UNPACKED: the zip's block list and icon are byte for byte those of
# the sources' resources folder.
expect_shipped_data() {
    local file
    for file in ad_hosts.txt cat.ico; do
        cmp -s "$1/zip/HalvaneQuindle/$file" "$HQ_ROOT/resources/$file" ||
            fail "the zip's $file is not resources/$file"
    done
}

# recording_osslsigncode DIR: puts in DIR an osslsigncode that writes its arguments,
# one a line, to DIR/arguments and then runs the real one; prints the PATH that finds
# it first.
recording_osslsigncode() {
    local dir=$1 real
    real=$(command -v osslsigncode)
    mkdir -p "$dir"
    cat >"$dir/osslsigncode" <<EOF
#!/usr/bin/env bash
printf '%s\n' "\$@" >>"$dir/arguments"
exec "$real" "\$@"
EOF
    chmod +x "$dir/osslsigncode"
    echo "$dir:$PATH"
}

# expect_sums OUTDIR: SHA256SUMS names the zip and the MSI, and sha256sum -c accepts it.
expect_sums() {
    local names
    [[ -f $1/SHA256SUMS ]] || { fail "no SHA256SUMS beside the packages"; return; }
    names=$(awk '{ sub(/^\*/, "", $2); print $2 }' "$1/SHA256SUMS" | sort | tr '\n' ' ')
    [[ $names == "$zip_name $msi_name " ]] || fail "SHA256SUMS lists '$names', expected the zip and the MSI"
    (cd "$1" && sha256sum --strict -c SHA256SUMS >"$work/sums.txt" 2>&1) ||
        fail "sha256sum -c SHA256SUMS: $(cat "$work/sums.txt")"
}

# --- The cases ---------------------------------------------------------------------

case_signed() {
    local certs=$work/certs password file recorder=$work/recorder search_path
    password=$(make_pfx "$certs")
    search_path=$(recording_osslsigncode "$recorder")
    rm -rf "$signed_out"
    # shellcheck disable=SC2046 # one NAME=VALUE a word
    package "$signed_out" package $(signing_settings "$certs") "HQ_RELEASE_URL=$release_url" \
        "PATH=$search_path" || abort "scripts/package with a certificate failed with status $?"
    # The password is never on a command line, where every user of the machine can read it.
    grep -qx sign "$recorder/arguments" 2>/dev/null ||
        fail "scripts/package signed nothing with the osslsigncode first on PATH"
    if grep -qF -- "$password" "$recorder/arguments" 2>/dev/null; then
        fail "the password is among osslsigncode's arguments"
    fi
    said package "signed" || fail "the output does not say that the packages are signed"
    ! said package "unsigned" || fail "the output calls signed packages unsigned"

    unpack "$signed_out" "$work/unpacked"
    expect_shipped_data "$work/unpacked"
    make_certificate "$work/other" stranger
    while IFS= read -r file; do
        verifies "$file" "$certs/signer.pem" ||
            fail "osslsigncode verify against the signing certificate fails for $file: $(tail -3 "$work/verify.txt")"
        if verifies "$file" "$work/other/stranger.pem"; then
            fail "$file verifies against a certificate that did not sign it"
        fi
    done < <(signed_files "$signed_out" "$work/unpacked")

    expect_sums "$signed_out"
    expect_secret_kept "$password" "$work"/*.out "$work"/*.err "$signed_out"
}

case_timestamped() {
    local certs=$work/certs out=$work/out file
    make_pfx "$certs" >/dev/null
    start_timestamp_server "$certs"
    tsa_pid=$!
    trap 'kill "$tsa_pid" 2>/dev/null || true' EXIT
    # shellcheck disable=SC2046 # one NAME=VALUE a word
    package "$out" package $(signing_settings "$certs") "HQ_TIMESTAMP_URL=http://127.0.0.1:$(<"$certs/port")" ||
        abort "scripts/package with a timestamp server failed with status $?"
    unpack "$out" "$work/unpacked"
    while IFS= read -r file; do
        if ! verifies "$file" "$certs/signer.pem" -TSA-CAfile "$certs/tsa.pem"; then
            fail "osslsigncode verify fails for $file: $(tail -3 "$work/verify.txt")"
        elif ! grep -q 'Timestamp Server Signature verification: ok' "$work/verify.txt"; then
            fail "$file carries no valid timestamp"
        fi
    done < <(signed_files "$out" "$work/unpacked")
}

# start_timestamp_server DIR: an RFC 3161 timestamp server on the loopback, answering
# with `openssl ts -reply`; writes its port to DIR/port and leaves its process id in $!.
start_timestamp_server() {
    local dir=$1
    make_certificate "$dir" tsa timeStamping
    echo 01 >"$dir/serial"
    cat >>"$dir/tsa.cnf" <<EOF
[tsa]
default_tsa = tsa_config
[tsa_config]
serial = $dir/serial
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256
ess_cert_id_alg = sha256
EOF
    # Its output goes to a file, and it stops by itself after two minutes: a server
    # left behind by a killed test holds no pipe of CTest's and does not stay.
    "$debian_python" - "$dir" >"$dir/tsa.log" 2>&1 <<'EOF' &
import http.server, os, subprocess, sys, tempfile, time

folder = sys.argv[1]

class TimestampServer(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers["Content-Length"]))
        with tempfile.NamedTemporaryFile() as file:
            file.write(query)
            file.flush()
            reply = subprocess.run(
                ["openssl", "ts", "-reply", "-config", f"{folder}/tsa.cnf", "-queryfile", file.name,
                 "-signer", f"{folder}/tsa.pem", "-inkey", f"{folder}/tsa.key"],
                capture_output=True, check=True).stdout
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass

server = http.server.HTTPServer(("127.0.0.1", 0), TimestampServer)
with open(f"{folder}/port.tmp", "w") as port:
    port.write(str(server.server_address[1]))
os.replace(f"{folder}/port.tmp", f"{folder}/port")
server.timeout = 1
end = time.monotonic() + 120
while time.monotonic() < end:
    server.handle_request()
EOF
    local deadline=$((SECONDS + 20))
    until [[ -f $dir/port ]]; do
        ((SECONDS < deadline)) || abort "the timestamp server did not start"
        sleep 0.1
    done
}

case_unsigned() {
    local out=$work/out file
    package "$out" package || abort "scripts/package without a certificate failed with status $?"
    said package "unsigned" || fail "the output does not say that the packages are unsigned"
    said package "HQ_RELEASE_URL" || fail "the output does not say why no winget manifests were written"
    [[ ! -e $out/winget ]] || fail "winget manifests written without HQ_RELEASE_URL"
    unpack "$out" "$work/unpacked"
    expect_shipped_data "$work/unpacked"
    while IFS= read -r file; do
        [[ -f $file ]] || { fail "missing: $file"; continue; }
        if has_signature "$file"; then
            fail "$file carries a signature"
        fi
    done < <(signed_files "$out" "$work/unpacked")
    expect_sums "$out"
}

# spoil KIND PFX PASSWORD_FILE: makes one of the signing files unfit to sign with.
spoil() {
    case $1 in
    open-password) chmod 644 "$3" ;;
    open-certificate) chmod 640 "$2" ;;
    foreign-password) chown 65534 "$3" ;;
    "") ;;
    esac
}

# Each refusal: what is wrong, a word the output must hold, how the files are spoilt,
# and the settings. Every one must stop the run before a package is made, say why, and
# never show the password.
case_refusals() {
    local certs=$work/certs password
    password=$(make_pfx "$certs")
    local pfx=$certs/signer.pfx pass=$certs/password
    (umask 077 && echo "not-the-password" >"$certs/wrong")
    local -a cases=(
        "password file readable by others|password file|open-password|HQ_SIGN_PFX=$pfx HQ_SIGN_PASSWORD_FILE=$pass"
        "certificate readable by others|certificate|open-certificate|HQ_SIGN_PFX=$pfx HQ_SIGN_PASSWORD_FILE=$pass"
        "password file of another user|another user|foreign-password|HQ_SIGN_PFX=$pfx HQ_SIGN_PASSWORD_FILE=$pass"
        "certificate without password file|HQ_SIGN_PASSWORD_FILE||HQ_SIGN_PFX=$pfx"
        "password file without certificate|HQ_SIGN_PFX||HQ_SIGN_PASSWORD_FILE=$pass"
        "missing certificate|missing.pfx||HQ_SIGN_PFX=$certs/missing.pfx HQ_SIGN_PASSWORD_FILE=$pass"
        "wrong password|failed||HQ_SIGN_PFX=$pfx HQ_SIGN_PASSWORD_FILE=$certs/wrong"
        "release URL that is not one|HQ_RELEASE_URL||HQ_SIGN_PFX=$pfx HQ_SIGN_PASSWORD_FILE=$pass HQ_RELEASE_URL=ftp://example.org/"
    )
    local entry what says spoilt settings out n=0
    for entry in "${cases[@]}"; do
        IFS='|' read -r what says spoilt settings <<<"$entry"
        n=$((n + 1))
        out=$work/out$n
        chmod 600 "$pfx" "$pass"
        chown "$(id -u)" "$pass"
        spoil "$spoilt" "$pfx" "$pass"
        # shellcheck disable=SC2086 # one NAME=VALUE a word
        if package "$out" "refusal$n" $settings; then
            fail "$what: scripts/package went on"
        fi
        said "refusal$n" "$says" || fail "$what: the output does not mention '$says': $(cat "$work/refusal$n.err")"
        if compgen -G "$out/*.zip" >/dev/null || compgen -G "$out/*.msi" >/dev/null; then
            fail "$what: packages were made: $(ls "$out")"
        fi
    done
    chown "$(id -u)" "$pass"
    expect_secret_kept "$password" "$work"/*.out "$work"/*.err
}

case_winget() {
    if [[ ! -d $HQ_SCHEMAS ]]; then
        echo "SKIPPED: no winget schemas at $HQ_SCHEMAS (../shared beside the sources is absent)"
        exit "$skip_status"
    fi
    local folder=$signed_out/winget/manifests/h/HalvaneQuindle/HalvaneQuindle/$HQ_VERSION
    [[ -d $folder ]] || abort "no manifests in $folder"
    local product upgrade
    product=$(msiinfo export "$signed_out/$msi_name" Property | tr -d '\r' | awk -F'\t' '$1 == "ProductCode" { print $2 }')
    upgrade=$(msiinfo export "$signed_out/$msi_name" Property | tr -d '\r' | awk -F'\t' '$1 == "UpgradeCode" { print $2 }')
    "$debian_python" - "$HQ_SCHEMAS" "$folder" "$signed_out/$msi_name" "$HQ_VERSION" \
        "${release_url}$msi_name" "$product" "$upgrade" <<'EOF' || fail "winget manifests"
import hashlib, json, os, sys

import jsonschema
import yaml

schemas, folder, msi, version, url, product, upgrade = sys.argv[1:]
package = "HalvaneQuindle.HalvaneQuindle"
files = {
    "version": f"{package}.yaml",
    "installer": f"{package}.installer.yaml",
    "defaultLocale": f"{package}.locale.en-US.yaml",
}
errors = []
manifests = {}
for kind, name in files.items():
    path = os.path.join(folder, name)
    if not os.path.isfile(path):
        errors.append(f"missing {name}")
        continue
    with open(path, encoding="utf-8") as file:
        manifest = yaml.safe_load(file)
    with open(os.path.join(schemas, f"manifest.{kind}.1.10.0.json"), encoding="utf-8") as file:
        schema = json.load(file)
    for error in jsonschema.Draft7Validator(schema).iter_errors(manifest):
        errors.append(f"{name}: {'/'.join(map(str, error.path))}: {error.message}")
    for key, expected in (("PackageIdentifier", package), ("PackageVersion", version),
                          ("ManifestType", kind), ("ManifestVersion", "1.10.0")):
        if manifest.get(key) != expected:
            errors.append(f"{name}: {key} is {manifest.get(key)!r}, expected {expected!r}")
    manifests[kind] = manifest

if "installer" in manifests:
    installers = manifests["installer"].get("Installers", [])
    if len(installers) != 1:
        errors.append(f"{len(installers)} installer entries, expected the MSI alone")
    with open(msi, "rb") as file:
        digest = hashlib.sha256(file.read()).hexdigest()
    for entry in installers:
        wanted = {"InstallerType": "msi", "Scope": "machine", "Architecture": "x64",
                  "ElevationRequirement": "elevationRequired",
                  "InstallerUrl": url, "ProductCode": product, "MinimumOSVersion": "10.0.10240.0"}
        for key, expected in wanted.items():
            if entry.get(key) != expected:
                errors.append(f"installer {key} is {entry.get(key)!r}, expected {expected!r}")
        if str(entry.get("InstallerSha256", "")).lower() != digest:
            errors.append(f"InstallerSha256 {entry.get('InstallerSha256')} is not the MSI's {digest}")
        codes = [(e.get("ProductCode"), e.get("UpgradeCode")) for e in entry.get("AppsAndFeaturesEntries", [])]
        if (product, upgrade) not in codes:
            errors.append(f"AppsAndFeaturesEntries {codes} lack the MSI's codes {(product, upgrade)}")
if "defaultLocale" in manifests:
    locale = manifests["defaultLocale"]
    for key in ("Publisher", "PackageName", "ShortDescription", "License", "Tags"):
        if not locale.get(key):
            errors.append(f"the locale file has no {key}")
    if "version" in manifests and manifests["version"].get("DefaultLocale") != locale.get("PackageLocale"):
        errors.append("the version file's DefaultLocale is not the locale file's PackageLocale")
if errors:
    sys.exit("\n".join(errors))
EOF
}

# checked: README.md's "Checking a release" on the signed release: scripts/check-release
# finds it to be the unsigned build of the same program with signatures added; and each
# tampered copy of it, whose SHA256SUMS are written anew to match, is found out.
case_checked() {
    local here=$work/here status=0
    package "$here" here || abort "scripts/package without a certificate failed with status $?"
    "$HQ_ROOT/scripts/check-release" "$signed_out" "$here" >"$work/check.out" 2>"$work/check.err" || status=$?
    [[ $status == 0 ]] || fail "scripts/check-release of the signed release ended with status $status"
    local said_same
    for said_same in "HalvaneQuindle.exe in the zip, once its signature is taken off" \
        "HalvaneQuindle.exe in the MSI, once its signature is taken off" \
        "custom-action DLL, once its signature is taken off" \
        "the MSI's table File" "the MSI's stream HalvaneQuindle.cab" "package code" \
        "with signatures added"; do
        grep -qF -- "$said_same" "$work/check.out" || fail "scripts/check-release does not say: $said_same"
    done

    # Each tampering: what it is, and a word of the line that must report it.
    local -a tamperings=(
        "zip-data|ad_hosts.txt in the zip"
        "msi-property|table Property"
        "unlisted|SHA256SUMS"
    )
    local entry how says copy n=0
    for entry in "${tamperings[@]}"; do
        IFS='|' read -r how says <<<"$entry"
        n=$((n + 1))
        copy=$work/tampered$n
        cp -r "$signed_out" "$copy"
        tamper "$how" "$copy"
        status=0
        "$HQ_ROOT/scripts/check-release" "$copy" "$here" >"$work/tampered$n.out" 2>&1 || status=$?
        [[ $status == 1 ]] || fail "$how: scripts/check-release ended with status $status, expected 1"
        grep -q "^DIFFERENT: .*$says" "$work/tampered$n.out" ||
            fail "$how: no DIFFERENT line names '$says': $(grep DIFFERENT "$work/tampered$n.out" | paste -sd ' ')"
    done
}

# tamper HOW RELEASE_DIR: changes the release; all but "unlisted" list the change in
# SHA256SUMS, as someone who replaced the files would.
tamper() {
    local release=$2
    case $1 in
    zip-data)
        python3 - "$release/$zip_name" <<'EOF'
import sys, zipfile
path = sys.argv[1]
with zipfile.ZipFile(path) as archive:
    entries = [(info, archive.read(info)) for info in archive.infolist()]
with zipfile.ZipFile(path, "w") as archive:
    for info, data in entries:
        if info.filename.endswith("/ad_hosts.txt"):
            data += b"0.0.0.0 one.more.example\r\n"
        archive.writestr(info, data)
EOF
        ;;
    msi-property)
        msibuild "$release/$msi_name" -q "UPDATE \`Property\` SET \`Value\` = '0' WHERE \`Property\` = 'ARPNOMODIFY'"
        ;;
    unlisted)
        printf 'x' >>"$release/$msi_name"
        return
        ;;
    esac
    (cd "$release" && sha256sum "$zip_name" "$msi_name" >SHA256SUMS)
}

case_signed_cleanup() {
    local hosts=$HQ_PREFIX/drive_c/windows/system32/drivers/etc/hosts
    local folder=$HQ_PREFIX/drive_c/hq-signed status=0
    rm -rf "$folder"
    python3 -m zipfile -e "$signed_out/$zip_name" "$folder"
    has_signature "$folder/HalvaneQuindle/HalvaneQuindle.exe" || abort "the zip's exe is not signed"
    if [[ -d $hosts ]]; then rm -rf "$hosts"; fi
    printf '%s' $'127.0.0.1 localhost\r\n### HALVANE AD BLOCK START ###\r\n0.0.0.0 ads.example.com\r\n### HALVANE AD BLOCK END ###\r\n' >"$hosts"
    "$HQ_WINE_PREFIX_TOOL" run "$HQ_PREFIX" 'C:\hq-signed\HalvaneQuindle\HalvaneQuindle.exe' --cleanup \
        >"$work/wine.out" 2>&1 || status=$?
    [[ $status == 0 ]] || fail "the signed exe's --cleanup ended with status $status"
    if grep -q 'HALVANE\|ads\.example\.com' "$hosts" || ! grep -q '^127\.0\.0\.1 localhost' "$hosts"; then
        fail "after the signed exe's --cleanup the hosts file is $(printf '%q' "$(cat "$hosts")")"
    fi
    rm -rf "$folder"
}

case $case_name in
signed) case_signed ;;
timestamped) case_timestamped ;;
unsigned) case_unsigned ;;
refusals) case_refusals ;;
winget) case_winget ;;
signed-cleanup) case_signed_cleanup ;;
checked) case_checked ;;
*) echo "unknown case: $case_name" >&2; exit 2 ;;
esac
finish
