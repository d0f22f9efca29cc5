#!/usr/bin/env bash
# The time that configure takes for the packages (cmake/source_date_epoch.cmake): a tree
# made by git archive, a git clone and SOURCE_DATE_EPOCH give the commit's time, and a
# tree with none of them stops configure; both in a configure and in cmake -P, as
# scripts/source-date-epoch runs it.
#
# The sources' own history may be missing (a tree made by git archive, whose
# packaging/source-date-epoch is filled in already), so the test commits the module,
# .gitattributes as they are here and packaging/source-date-epoch as git holds it into
# a repository of its own, with a known commit time.
#
# Environment:
#   HQ_ROOT   the sources
#   HQ_WORK   a folder of its own for the test
set -euo pipefail
module=$HQ_ROOT/cmake/source_date_epoch.cmake
work=$HQ_WORK
rm -rf "$work"
mkdir -p "$work"

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# time_of DIR: what cmake -P of the module prints for the sources in DIR, with
# SOURCE_DATE_EPOCH as the caller's environment has it; its messages in $work/messages.
time_of() {
    cmake -DHQ_SOURCE_DIR="$1" -P "$module" 2>"$work/messages"
}

# configured_time_of DIR: the same, read by the module in a configure.
configured_time_of() {
    local build
    build=$(mktemp -d "$work/configure.XXXXXX")
    cmake -G Ninja -S "$work/project" -B "$build" -DHQ_MODULE="$module" -DHQ_SOURCE_DIR="$1" \
        >"$work/messages" 2>&1 || return
    cat "$build/epoch"
}

# A git of its own: no configuration of this machine or user, one fixed identity.
git_here() {
    env HOME="$work" GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=test GIT_AUTHOR_EMAIL=test@example.org \
        GIT_COMMITTER_NAME=test GIT_COMMITTER_EMAIL=test@example.org git "$@"
}

commit_time=1700000000 other_time=1600000000
# packaging/source-date-epoch as it is committed: git archive fills it in.
placeholder='$Format:%ct$'

make_trees() {
    local repo=$work/repo
    mkdir -p "$repo/cmake" "$repo/packaging"
    cp "$module" "$repo/cmake/"
    echo "$placeholder" >"$repo/packaging/source-date-epoch"
    cp "$HQ_ROOT/.gitattributes" "$repo/"
    git_here -C "$repo" init -q
    git_here -C "$repo" add -A
    GIT_COMMITTER_DATE="@$commit_time +0000" git_here -C "$repo" commit -q -m sources

    git_here clone -q "$repo" "$work/clone"
    mkdir "$work/archive"
    git_here -C "$repo" archive HEAD | tar -x -C "$work/archive"
    # The archive unpacked inside another checkout, whose commit is of another time.
    mkdir "$work/outer"
    git_here -C "$work/outer" init -q
    GIT_COMMITTER_DATE="@$other_time +0000" git_here -C "$work/outer" commit -q --allow-empty -m outer
    cp -a "$work/archive" "$work/outer/archive"
    # The sources copied without their history or an archived time: inside that
    # checkout, whose commit is not theirs, and on their own.
    mkdir -p "$work/outer/copy/packaging" "$work/bare/packaging"
    echo "$placeholder" >"$work/outer/copy/packaging/source-date-epoch"
    echo "$placeholder" >"$work/bare/packaging/source-date-epoch"

    mkdir "$work/project"
    cat >"$work/project/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(probe LANGUAGES NONE)
include(${HQ_MODULE})
hq_source_date_epoch(epoch "${HQ_SOURCE_DIR}")
file(WRITE "${CMAKE_BINARY_DIR}/epoch" "${epoch}")
EOF
}

check_trees() {
    local table=(
        # tree          SOURCE_DATE_EPOCH  expected time, or "refused"
        "clone          -                  $commit_time"
        "archive        -                  $commit_time"
        "outer/archive  -                  $commit_time"
        "bare           $commit_time       $commit_time"
        "clone          $other_time        $other_time"
        "archive        $other_time        $other_time"
        "bare           -                  refused"
        "outer/copy     -                  refused"
        "clone          1700000000x        refused"
    )
    local row tree epoch expected reader got status what
    for row in "${table[@]}"; do
        read -r tree epoch expected <<<"$row"
        for reader in time_of configured_time_of; do
            status=0
            if [[ $epoch == - ]]; then
                got=$(unset SOURCE_DATE_EPOCH && "$reader" "$work/$tree") || status=$?
            else
                got=$(SOURCE_DATE_EPOCH=$epoch "$reader" "$work/$tree") || status=$?
            fi
            what="$tree with SOURCE_DATE_EPOCH $epoch ($reader)"
            if [[ $expected == refused ]]; then
                if ((status == 0)); then
                    fail "$what: got $got instead of a refusal"
                elif ! tr -s ' \n' '  ' <"$work/messages" |
                    grep -q 'set SOURCE_DATE_EPOCH to the commit.s time\|SOURCE_DATE_EPOCH is not a number'; then
                    fail "$what: the refusal does not say what to do: $(cat "$work/messages")"
                fi
            elif ((status != 0)) || [[ $got != "$expected" ]]; then
                fail "$what: got '$got' (status $status) instead of $expected: $(cat "$work/messages")"
            fi
        done
    done
}

make_trees
check_trees
((failures == 0)) || exit 1
echo "passed"
