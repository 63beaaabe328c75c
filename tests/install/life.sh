# Shared by lifesystemd.sh and lifeinit.sh, sourced after lib.sh: the
# packages an administrator installs, upgrades, removes and purges, in a
# throwaway root (see root.sh).
# shellcheck disable=SC2034

# shellcheck source=tests/install/root.sh
. "$(dirname "$0")/root.sh"
for tool in dpkg-deb setpriv; do
    command -v $tool >/dev/null || skip "$tool is not installed"
done

# The packages deb.sh built, and the same ones repacked under a higher
# version for the upgrade (the new library is another file, so a worker
# still on the old one maps a deleted file).
v1=$version
v2=$version+life1
if [ ! -f "$debs/kavreld_${v1}_i386.deb" ]; then
    sh "$src/tests/install/deb.sh" "$build" "$src" >"$scratch/deb.log" 2>&1 ||
        die "the packages could not be built: $(tail -20 "$scratch/deb.log")"
fi
pkgs="libkavrel2 libkavrel-dev kavreld"
mkdir -p "$scratch/new"
for p in $pkgs; do
    d=$scratch/new/$p
    dpkg-deb -R "$debs/${p}_${v1}_i386.deb" "$d" || die "dpkg-deb -R $p failed"
    sed -i -e "s/^Version: .*/Version: $v2/" -e "s/(= $v1)/(= $v2)/g" "$d/DEBIAN/control"
    dpkg-deb -b "$d" "$scratch/${p}_${v2}_i386.deb" >/dev/null || die "dpkg-deb -b $p failed"
done
debs_v1() { for p in $pkgs; do echo "$debs/${p}_${v1}_i386.deb"; done; }
debs_v2() { for p in $pkgs; do echo "$scratch/${p}_${v2}_i386.deb"; done; }

mount_root
# A machine built for containers may forbid every service action to the
# maintainer scripts; the administrator's machine does not.
rm -f "$root/usr/sbin/policy-rc.d"

# The pid the root's pid file names, and whether it is a live kavrel process
# of the root's namespaces running on the current library (not on a deleted
# one).
pidfile=$root/run/kavreld.pid
named() { tr -d ' \n' 2>/dev/null <"$pidfile"; }
comm_of() { in_root cat "/proc/$1/comm" 2>/dev/null; }
lib=/usr/lib/i386-linux-gnu/$libfile
on_current_library() {
    maps=$(in_root cat "/proc/$1/maps" 2>/dev/null | grep libkavrel)
    [ -n "$maps" ] || return 1
    case $maps in *"(deleted)"*) return 1 ;; esac
    ino=$(in_root stat -c %i "$lib")
    echo "$maps" | awk -v ino="$ino" '$5 != ino { bad = 1 } END { exit bad }'
}
# wait_for SECONDS COMMAND...: until COMMAND succeeds, checked every 50 ms.
# Its count has a name of its own: the commands are the tests' functions,
# which set variables of theirs.
wait_for() {
    wait_left=$(($1 * 20)); shift
    while ! "$@"; do
        wait_left=$((wait_left - 1))
        [ $wait_left -gt 0 ] || return 1
        sleep 0.05
    done
}
# The pid file names a live worker (kavrel), other than $1 when given.
worker_named() {
    w=$(named)
    [ -n "$w" ] && [ "$w" != "${1:-}" ] && [ "$(comm_of "$w")" = kavrel ]
}
no_worker() { ! in_root pgrep -x kavrel >/dev/null; }

dpkg_in_root() { # dpkg_in_root ARGS...: dpkg in the root, its output in dpkg.log
    in_root dpkg --force-architecture "$@" >>"$scratch/dpkg.log" 2>&1
}
# upgrade_running [COMMAND]: the upgrade of a service whose worker $w1
# runs, which must start a new worker on the new library and let the old
# one end. The step line shows COMMAND's output first when one is given.
upgrade_running() {
    dpkg_in_root -i $(debs_v2) || bad "the upgrade failed: $(tail -20 "$scratch/dpkg.log")"
    w2=$(named)
    shown=
    [ -z "${1:-}" ] || shown="$($1), "
    step "dpkg -i $v2: ${shown}worker $w2 (was $w1)"
    worker_named "$w1" || bad "after the upgrade the pid file names \"$w2\", not a new worker (was $w1)"
    on_current_library "$w2" || bad "after the upgrade the worker $w2 maps: $maps"
    check "the old worker $w1 runs on" [ "$(comm_of "$w1")" != kavrel ]
}
# The host's own paths are in the root too; the worker is built from this
# tree with the README's commands, as written.
build_worker() {
    readme_block worker >"$root/run/worker.sh"
    [ -s "$root/run/worker.sh" ] || { bad "README.md has no install block worker"; return 1; }
    in_root sh -c "cd '$src' && set -e && . /run/worker.sh" >"$scratch/worker.log" 2>&1 ||
        { bad "the README's worker commands failed in the root: $(cat "$scratch/worker.log")"; return 1; }
}

# What a purge must leave: nothing of kavreld in the root's writable layer
# but the administrator's worker, the logs and dpkg's own records of what
# it did.
leftovers() {
    (cd "$scratch/upper" && find . -name '*kavreld*' \
        -not -path './var/log/*' -not -path './var/lib/dpkg/*-old' \
        -not -path './var/cache/*' -not -path "./${scratch#/}/*")
    ls "$root"/run/kavreld.pid 2>/dev/null
}

# The previous release's packages, built from its commit in this tree's
# history (kept beside the others), for an upgrade as administrators make
# it. Empty when the tree has no history to build them from.
prev_release=2717dcd
prev_version=2.0.33.4
debs_prev=$tests/debs-$prev_version
prev_debs() {
    [ -f "$debs_prev/kavreld_${prev_version}_i386.deb" ] && return 0
    git -C "$src" cat-file -e "$prev_release^{commit}" 2>/dev/null || return 1
    t=$tests/prev-build
    rm -rf "$t" && mkdir -p "$t/kavrel"
    git -C "$src" archive "$prev_release" | tar -x -C "$t/kavrel" || return 1
    (cd "$t/kavrel" && DEB_BUILD_PROFILES=nocheck DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" \
        dpkg-buildpackage -us -uc -b -ai386) >"$scratch/prev-build.log" 2>&1 || return 1
    mkdir -p "$debs_prev"
    for p in $pkgs; do cp "$t/${p}_${prev_version}_i386.deb" "$debs_prev/" || return 1; done
    rm -rf "$t"
}
debs_v0() { for p in $pkgs; do echo "$debs_prev/${p}_${prev_version}_i386.deb"; done; }

# The administrator's own edit of the settings file: NAME=VALUE in place of
# the shipped NAME= line.
set_setting() { sed -i "s|^$1=.*|$1=$2|" "$root/etc/default/kavreld"; }
# A process's arguments, separated by blanks.
args_of() { in_root cat "/proc/$1/cmdline" 2>/dev/null | tr '\0' ' '; }

# An upgrade from the previous release with the settings file edited:
# unattended (no terminal, nothing on standard input), dpkg must not stop at
# a question about the file, and the edit stays.
upgrade_from_previous() {
    if ! prev_debs; then
        step "no packages of $prev_version: the upgrade from them is not tried"
        return 0
    fi
    dpkg_in_root -P kavreld libkavrel-dev libkavrel2
    dpkg_in_root -i $(debs_v0) || { bad "dpkg -i $prev_version failed: $(tail -20 "$scratch/dpkg.log")"; return 1; }
    set_setting DAEMON_ARGS "--queue lp1"
    in_root dpkg --force-architecture -i $(debs_v1) </dev/null >>"$scratch/dpkg.log" 2>&1 ||
        bad "the upgrade from $prev_version with an edited settings file failed: $(tail -20 "$scratch/dpkg.log")"
    step "dpkg -i $v1 over $prev_version with DAEMON_ARGS set: $(in_root dpkg-query -W -f '${Version} ${db:Status-Abbrev}' kavreld)"
    grep -qx 'DAEMON_ARGS=--queue lp1' "$root/etc/default/kavreld" ||
        bad "the upgrade lost the administrator's setting: $(cat "$root/etc/default/kavreld")"
    left=$(ls "$root"/etc/default/kavreld.* 2>/dev/null)
    check "the upgrade left $left beside the settings file" [ -z "$left" ]
}
