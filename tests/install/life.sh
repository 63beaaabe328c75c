# Shared by lifesystemd.sh and lifeinit.sh, sourced after lib.sh: the
# packages an administrator installs, upgrades, removes and purges, in a
# throwaway root that is an overlay of this machine's / with a scratch upper
# layer, whose first process lives in private namespaces (pid, mount, net,
# uts, ipc). Nothing is written outside the scratch folder: the root's /run
# and its writes are the scratch folder's, its processes see no other.
# shellcheck disable=SC2034

# The whole test runs in a mount namespace of its own, so that the overlay
# and every mount below it vanish with it.
if [ -z "${KAVREL_LIFE_NS:-}" ]; then
    [ "$(id -u)" -eq 0 ] || skip "needs root (namespaces and an overlay of /)"
    command -v unshare >/dev/null && command -v nsenter >/dev/null ||
        skip "unshare and nsenter are not installed"
    KAVREL_LIFE_NS=1 exec unshare --mount --propagation private sh "$0" "$build" "$src"
fi
[ -z "$(cache KAVREL_SANITIZE)" ] || skip "the library is built with sanitizers"
for tool in dpkg-deb setpriv bash gcc; do
    command -v $tool >/dev/null || skip "$tool is not installed"
done
command -v i686-linux-gnu-pkg-config >/dev/null ||
    skip "i686-linux-gnu-pkg-config is not installed (pkgconf:i386; scripts/setup installs it)"

# The packages deb.sh built, and the same ones repacked under a higher
# version for the upgrade (the new library is another file, so a worker
# still on the old one maps a deleted file).
v1=2.0.33.4
v2=2.0.33.4+life1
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

grep -qw overlay /proc/filesystems || skip "the kernel has no overlay file system"
root=$scratch/root
mkdir -p "$root" "$scratch/upper" "$scratch/work"
mount -t overlay overlay -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" "$root" ||
    skip "an overlay of / cannot be mounted here"
mount -t tmpfs -o mode=755 tmpfs "$root/run" || die "no tmpfs on the root's /run"
# A machine built for containers may forbid every service action to the
# maintainer scripts; the administrator's machine does not.
rm -f "$root/usr/sbin/policy-rc.d"

# The first process of the namespaces, seen from here, and commands run
# beside it: in its namespaces, with its root and a plain environment.
first=
in_root() {
    nsenter -t "$first" -m -p -u -i -n -r -w -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        LANG=C HOME=/root TERM=dumb ${RUNLEVEL:+RUNLEVEL=$RUNLEVEL} "$@"
}
# start_first COMMAND...: starts COMMAND as process 1 of new namespaces,
# inside the root, after giving it /proc, /dev and a read-only /sys.
start_first() {
    unshare --pid --fork --mount --propagation private --uts --ipc --net ${CGROUPNS:+--cgroup} \
        sh -c '
        r=$1; shift
        mount -t proc proc "$r/proc" &&
        mount --bind "$r/proc/sys" "$r/proc/sys" && mount -o remount,bind,ro "$r/proc/sys" &&
        mount -t sysfs -o ro sysfs "$r/sys" &&
        if [ -n "${CGROUPNS:-}" ]; then mount -t cgroup2 cgroup2 "$r/sys/fs/cgroup"; fi &&
        mount -t tmpfs -o mode=755 tmpfs "$r/dev" &&
        for n in null zero full random urandom tty; do
            : >"$r/dev/$n" && mount --bind "/dev/$n" "$r/dev/$n" || exit 1
        done &&
        mkdir "$r/dev/pts" "$r/dev/shm" &&
        mount -t devpts -o newinstance,ptmxmode=0666 devpts "$r/dev/pts" &&
        ln -s pts/ptmx "$r/dev/ptmx" &&
        : >"$r/dev/console" && mount --bind "$r/run/console.log" "$r/dev/console" &&
        exec chroot "$r" "$@"' sh "$root" "$@" >"$scratch/first.log" 2>&1 &
    ns=$!
    i=0
    while [ $i -lt 100 ]; do
        first=$(cat "/proc/$ns/task/$ns/children" 2>/dev/null | tr -d ' ')
        [ -n "$first" ] && [ "$(readlink "/proc/$first/root")" = "$root" ] && return 0
        sleep 0.05
        i=$((i + 1))
    done
    die "the namespaces' first process did not start: $(cat "$scratch/first.log")"
}
: >"$root/run/console.log"
stop_first() {
    [ -n "$first" ] && kill -KILL "$first" 2>/dev/null
    wait 2>/dev/null
    first=
}
trap stop_first EXIT

# What an administrator runs, and what was seen: one line a step, in the
# test's log.
step() { echo "life: $*"; }

# The pid the root's pid file names, and whether it is a live kavrel process
# of the root's namespaces running on the current library (not on a deleted
# one).
pidfile=$root/run/kavreld.pid
named() { tr -d ' \n' 2>/dev/null <"$pidfile"; }
comm_of() { in_root cat "/proc/$1/comm" 2>/dev/null; }
lib=/usr/lib/i386-linux-gnu/libkavrel.so.2.0.33
on_current_library() {
    maps=$(in_root cat "/proc/$1/maps" 2>/dev/null | grep libkavrel)
    [ -n "$maps" ] || return 1
    case $maps in *"(deleted)"*) return 1 ;; esac
    ino=$(in_root stat -c %i "$lib")
    echo "$maps" | awk -v ino="$ino" '$5 != ino { bad = 1 } END { exit bad }'
}
# wait_for SECONDS COMMAND...: until COMMAND succeeds, checked every 50 ms.
wait_for() {
    n=$(($1 * 20)); shift
    while ! "$@"; do
        n=$((n - 1))
        [ $n -gt 0 ] || return 1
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
# The host's own paths are in the root too; the worker is built from this
# tree with the README's commands, as written.
readme_block() {
    awk -v name="$1" '
        $0 == "<!-- install: " name " -->" { want = 1; next }
        want && /^```sh$/ { on = 1; want = 0; next }
        on && /^```$/ { exit }
        on { print }' "$src/README.md"
}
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
