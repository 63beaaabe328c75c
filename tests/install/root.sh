# Shared by the tests that run an administrator's commands in a throwaway
# root, sourced after lib.sh: an overlay of this machine's / with a scratch
# upper layer, whose first process lives in private namespaces (pid, mount,
# net, uts, ipc). Nothing is written outside the scratch folder: the root's
# /run and its writes are the scratch folder's, its processes see no other.
# shellcheck disable=SC2034

# The whole test runs in a mount namespace of its own, so that the overlay
# and every mount below it vanish with it.
if [ -z "${KAVREL_ROOT_NS:-}" ]; then
    [ "$(id -u)" -eq 0 ] || skip "needs root (namespaces and an overlay of /)"
    command -v unshare >/dev/null && command -v nsenter >/dev/null ||
        skip "unshare and nsenter are not installed"
    KAVREL_ROOT_NS=1 exec unshare --mount --propagation private sh "$0" "$build" "$src"
fi
[ -z "$(cache KAVREL_SANITIZE)" ] || skip "the library is built with sanitizers"
for tool in bash gcc; do
    command -v $tool >/dev/null || skip "$tool is not installed"
done
command -v i686-linux-gnu-pkg-config >/dev/null ||
    skip "i686-linux-gnu-pkg-config is not installed (pkgconf:i386; scripts/setup installs it)"

# mount_root: the overlay at $root, with a /run of its own.
root=$scratch/root
mount_root() {
    grep -qw overlay /proc/filesystems || skip "the kernel has no overlay file system"
    mkdir -p "$root" "$scratch/upper" "$scratch/work"
    mount -t overlay overlay -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" "$root" ||
        skip "an overlay of / cannot be mounted here"
    mount -t tmpfs -o mode=755 tmpfs "$root/run" || die "no tmpfs on the root's /run"
    : >"$root/run/console.log"
}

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
stop_first() {
    [ -n "$first" ] && kill -KILL "$first" 2>/dev/null
    wait 2>/dev/null
    first=
}
trap stop_first EXIT
# drop_root: the first process ended and the overlay unmounted, so that
# what is left of the scratch folder is removed as plain files, not as
# whiteouts over the whole of this machine's / in the merged view.
drop_root() {
    stop_first
    umount -R "$root" 2>/dev/null
}
at_finish=drop_root

# What an administrator runs, and what was seen: one line a step, in the
# test's log.
step() { echo "$name: $*"; }

# readme_block NAME: the commands of README.md's ```sh block after the
# marker <!-- install: NAME -->, as written there.
readme_block() {
    awk -v name="$1" '
        $0 == "<!-- install: " name " -->" { want = 1; next }
        want && /^```sh$/ { on = 1; want = 0; next }
        on && /^```$/ { exit }
        on { print }' "$src/README.md"
}
