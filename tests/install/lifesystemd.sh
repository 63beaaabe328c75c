#!/bin/sh
# The service's year under systemd, booted as the first process of private
# namespaces in a throwaway root (see life.sh): the first install starts
# nothing; enable --now starts it; an upgrade restarts it on the new
# library and leaves a stopped one stopped; switching between the two units
# always leaves the running one with its pid file; a killed worker is
# started again and a stop is final; remove stops it; purge leaves nothing.
# shellcheck source=tests/install/lib.sh
. "$(dirname "$0")/lib.sh"
[ -x /lib/systemd/systemd ] || skip "systemd is not installed"
# systemd gets a cgroup of its own below this process's, as the root of a
# cgroup namespace.
cgbase=
for d in /sys/fs/cgroup /sys/fs/cgroup/unified; do
    [ "$(stat -fc %T "$d" 2>/dev/null)" = cgroup2fs ] && { cgbase=$d; break; }
done
[ -n "$cgbase" ] || skip "no cgroup2 hierarchy is mounted"
# shellcheck source=tests/install/life.sh
. "$(dirname "$0")/life.sh"

cg=$cgbase$(sed -n 's/^0:://p' /proc/self/cgroup)
cghome=$cg
cg=$cg/kavrel-life-$$
mkdir "$cg" 2>/dev/null && echo $$ >"$cg/cgroup.procs" 2>/dev/null ||
    { rmdir "$cg" 2>/dev/null; skip "no cgroup of its own can be made under $cghome"; }
drop_cgroup() {
    stop_first
    echo $$ >"$cghome/cgroup.procs" 2>/dev/null
    find "$cg" -depth -type d -exec rmdir {} \; 2>/dev/null
}
trap drop_cgroup EXIT

# Booted to a target of its own: only what the units need. Units that would
# reach this machine's kernel settings or clock are masked (the root's /sys
# and /proc/sys are read-only and the capabilities for modules and time are
# gone as well).
etc=$root/etc/systemd/system
mkdir -p "$etc"
cat >"$etc/kavrel-life.target" <<UNIT
[Unit]
Description=kavrel life test
Requires=sysinit.target
After=sysinit.target
AllowIsolate=yes
UNIT
for u in systemd-sysctl.service systemd-modules-load.service kmod-static-nodes.service \
    systemd-timesyncd.service systemd-binfmt.service proc-sys-fs-binfmt_misc.automount \
    systemd-remount-fs.service systemd-pstore.service systemd-firstboot.service \
    systemd-machine-id-commit.service systemd-repart.service systemd-pcrphase.service \
    systemd-pcrphase-sysinit.service systemd-udevd.service systemd-udev-trigger.service \
    systemd-hwdb-update.service sys-kernel-debug.mount sys-kernel-tracing.mount \
    sys-kernel-config.mount sys-fs-fuse-connections.mount dev-hugepages.mount \
    dev-mqueue.mount systemd-journald-audit.socket; do
    ln -sf /dev/null "$etc/$u"
done

# The root's /tmp is this machine's, seen through the overlay, and holds the
# build and its packages when the tree lies there: the boot's clean-up of
# temporary files must leave it as it is.
mkdir -p "$root/etc/tmpfiles.d"
echo 'd /tmp 1777 root root -' >"$root/etc/tmpfiles.d/tmp.conf"

CGROUPNS=1
export CGROUPNS
start_first setpriv --bounding-set -sys_module,-sys_time,-sys_rawio,-sys_boot \
    env -i container=kavrel-life /lib/systemd/systemd --unit=kavrel-life.target \
    --log-target=console --log-level=notice
booted() { [ -S "$root/run/systemd/private" ] && in_root systemctl is-active --quiet kavrel-life.target; }
wait_for 30 booted ||
    skip "systemd did not boot in the namespaces: $(tail -20 "$root/run/console.log")"
step "systemd booted as process 1: $(in_root systemctl is-system-running 2>&1)"
sc() { in_root systemctl "$@"; }
active() { sc is-active --quiet "$1"; }
mainpid() { sc show -P MainPID "$1"; }

# Install: nothing enabled, nothing started.
dpkg_in_root -i $(debs_v1) || die "dpkg -i failed: $(tail -20 "$scratch/dpkg.log")"
for u in kavreld.service kavreld-supervised.service; do
    st="$(sc is-enabled $u) $(sc is-active $u)"
    step "dpkg -i $v1: $u is $st"
    check "after the first install $u is $st" [ "$st" = "disabled inactive" ]
done
build_worker || finish

# enable --now: the worker runs and holds the pid file.
sc enable --now kavreld.service >>"$scratch/systemctl.log" 2>&1 || bad "enable --now failed"
worker_named || bad "after enable --now the pid file names \"$(named)\""
w1=$(named)
step "systemctl enable --now kavreld: $(sc is-active kavreld.service), worker $w1"
check "MainPID $(mainpid kavreld.service) is not the worker $w1" [ "$(mainpid kavreld.service)" = "$w1" ]

# Upgrade: restarted, on the new library.
upgrade_running "sc is-active kavreld.service"

# Switch back and forth: each time the running unit has its pid file. Ten
# starts of a unit in a few seconds are more than its start limit allows,
# so the count is reset each time.
lost=0
i=0
while [ $i -lt 10 ]; do
    sc reset-failed kavreld.service kavreld-supervised.service
    sc start kavreld-supervised.service || bad "start kavreld-supervised failed"
    if ! wait_for 2 sh -c "[ \"\$(tr -d ' \n' <'$pidfile' 2>/dev/null)\" = '$(mainpid kavreld-supervised.service)' ]"; then
        lost=$((lost + 1))
    fi
    active kavreld.service && bad "kavreld.service is active beside kavreld-supervised"
    sc start kavreld.service || bad "start kavreld failed"
    { worker_named && [ "$(named)" = "$(mainpid kavreld.service)" ]; } || lost=$((lost + 1))
    active kavreld-supervised.service && bad "kavreld-supervised is active beside kavreld.service"
    i=$((i + 1))
done
step "10 switches each way: the running unit lacked its pid file $lost times"
check "the running unit lacked its pid file in $lost of 20 switches" [ $lost -eq 0 ]

# A killed worker is started again, under either unit; a stop is final.
for u in kavreld.service kavreld-supervised.service; do
    sc reset-failed $u
    sc start $u || bad "start $u failed"
    wait_for 2 worker_named
    if [ $u = kavreld.service ]; then
        w=$(named)
    else
        w=$(in_root pgrep -x -P "$(mainpid $u)" kavrel)
    fi
    [ -n "$w" ] || { bad "$u has no worker"; continue; }
    in_root kill -KILL "$w"
    restarted() { active $u && n=$(in_root pgrep -x kavrel) && [ "$n" != "$w" ] && [ -n "$n" ]; }
    wait_for 5 restarted || bad "after kill -KILL of $u's worker $w: $(sc is-active $u), workers $(in_root pgrep -x kavrel)"
    step "kill -KILL worker $w of $u: $(sc is-active $u), worker $(in_root pgrep -x kavrel), restarts $(sc show -P NRestarts $u)"
done
sc stop kavreld-supervised.service
sleep 1.5
st=$(sc is-active kavreld-supervised.service)
step "systemctl stop kavreld-supervised: $st after 1.5 s"
check "a stopped unit is $st" [ "$st" = inactive ]

# An upgrade leaves a stopped service stopped.
dpkg_in_root -i $(debs_v2) || bad "the reinstallation failed"
st="$(sc is-active kavreld.service) $(sc is-active kavreld-supervised.service)"
step "dpkg -i $v2 again while stopped: $st, workers: $(in_root pgrep -x kavrel)"
check "after an upgrade of a stopped service the units are $st" [ "$st" = "inactive inactive" ]
no_worker || bad "an upgrade started a stopped service"

# Remove: stopped. Purge: nothing left.
sc reset-failed kavreld.service
sc start kavreld.service && wait_for 2 worker_named || bad "start before the removal failed"
dpkg_in_root -r kavreld || bad "dpkg -r failed: $(tail -20 "$scratch/dpkg.log")"
st=$(sc is-active kavreld.service)
step "dpkg -r kavreld: kavreld.service $st, workers: $(in_root pgrep -x kavrel)"
no_worker || bad "after the removal a worker runs: $(in_root pgrep -a kavrel)"
check "after the removal kavreld.service is $st" [ "$st" != active ]
dpkg_in_root -P kavreld || bad "dpkg -P failed: $(tail -20 "$scratch/dpkg.log")"
left=$(leftovers)
step "dpkg -P kavreld: left behind: ${left:-nothing}"
check "the purge left: $left" [ -z "$left" ]
finish
