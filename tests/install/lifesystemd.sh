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

# The second half of the year: the administrator upgrades from the previous
# release with the settings file edited, the worker fails, restarts come in
# quick succession, a launcher is killed, the service is stopped with a
# worker that has no handler, runs in the shipped sandbox and in the
# page's stricter one, and the package goes again.
upgrade_from_previous
sc daemon-reload
units="kavreld.service kavreld-supervised.service"
# use_worker DIR: both units find kavrel in DIR alone, through a runtime
# drop-in; without DIR, as installed.
use_worker() {
    for unit in $units; do
        rm -rf "$root/run/systemd/system/$unit.d"
        [ -n "${1:-}" ] || continue
        mkdir -p "$root/run/systemd/system/$unit.d"
        printf '[Service]\nEnvironmentFile=\nEnvironment=PATH=%s\n' "$1" \
            >"$root/run/systemd/system/$unit.d/worker.conf"
    done
    sc daemon-reload
}
# A signal to a process of the root, never to its process 1 or to none.
signal_worker() { # signal_worker SIGNAL PID
    case $2 in '' | 0 | 1) bad "no worker to send $1 to"; return 1 ;; esac
    in_root kill -"$1" "$2"
}
# The worker of a running unit: the pid file's after the hand-over, the
# launcher's child under supervision.
worker_of() {
    if [ "$1" = kavreld.service ]; then named; else in_root pgrep -P "$(mainpid "$1")"; fi
}

# The settings file's DAEMON_ARGS, written bare, reach the worker as two
# arguments under both units.
for u in $units; do
    sc start $u || bad "start $u failed"
    wait_for 2 sh -c "[ -n \"\$(in_root pgrep -x kavrel)\" ]" 2>/dev/null
    sleep 0.3
    a=$(args_of "$(worker_of $u)")
    step "DAEMON_ARGS=--queue lp1, $u: the worker's arguments are \"$a\""
    check "under $u the worker's arguments are \"$a\"" [ "$a" = "kavreld2 --queue lp1 " ]
done
sc stop $units

# Twenty quick restarts by the administrator, of each unit: every one starts
# it, and it runs at the end.
for u in $units; do
    sc reset-failed $u
    n=0 i=0
    while [ $i -lt 20 ]; do
        sc restart $u 2>>"$scratch/systemctl.log" && n=$((n + 1))
        i=$((i + 1))
    done
    st=$(sc is-active $u)
    step "20 times systemctl restart $u: $n started, then $st"
    check "of 20 quick restarts of $u $n started, and it is $st" [ $n -eq 20 ] && [ "$st" = active ]
    sc stop $u
done

# A worker that fails at once, missing or exiting 1, is tried again every
# pause for longer than systemd's default limit (5 starts in 10 s) would
# allow; each start's reason is in the journal under the launcher's name.
mkdir -p "$root/run/failing"
printf '#!/bin/sh\nexit 1\n' >"$root/run/failing/kavrel"
chmod +x "$root/run/failing/kavrel"
for u in $units; do
    case $u in kavreld.service) dir=/run/missing why="status 69 (kavrel not found on PATH)" ;;
        *) dir=/run/failing why="status 1" ;; esac
    use_worker $dir
    sc reset-failed $u
    since=$(in_root date '+%Y-%m-%d %H:%M:%S')
    sc start $u 2>/dev/null
    sleep 13
    st=$(sc show -P ActiveState $u) n=$(sc show -P NRestarts $u)
    lines=$(in_root journalctl -q -t kavreld --since "$since" -o cat --no-pager | grep -c "exited with $why")
    sc stop $u
    step "a worker in $dir under $u: after 13 s $st, $n restarts, $lines lines \"exited with $why\""
    check "a failing worker under $u is $st after $n restarts" [ "$st" != failed ] && [ "$n" -ge 5 ]
    check "$lines lines \"exited with $why\" for $n restarts under $u" [ "$lines" -ge "$n" ]
done

# A killed supervisor leaves its pid file, and the next start must not care
# which live process that pid names by then (here: process 1).
use_worker
sc reset-failed kavreld-supervised.service
sc start kavreld-supervised.service
wait_for 2 sh -c "[ -n \"\$(in_root pgrep -x kavrel)\" ]" 2>/dev/null
l=$(mainpid kavreld-supervised.service)
signal_worker KILL "$l"
printf '%10d\n' 1 >"$pidfile"
again() { m=$(mainpid kavreld-supervised.service); [ "$m" != 0 ] && [ "$m" != "$l" ] && [ "$(named)" = "$m" ] && active kavreld-supervised.service; }
wait_for 8 again || bad "after kill -KILL of the supervisor $l with its pid file naming 1: $(sc is-active kavreld-supervised.service), pid file \"$(named)\""
step "kill -KILL supervisor $l, its pid file then naming 1: $(sc is-active kavreld-supervised.service), launcher $(mainpid kavreld-supervised.service)"

# A stop of the supervised unit whose worker has no SIGTERM handler ends
# it inactive; the worker's own crash is a failure, which restarts it.
mkdir -p "$root/run/plain"
printf '#!/bin/sh\nexec /bin/sleep 300\n' >"$root/run/plain/kavrel"
chmod +x "$root/run/plain/kavrel"
use_worker /run/plain
sc restart kavreld-supervised.service
wait_for 2 sh -c "[ -n \"\$(in_root pgrep -x sleep)\" ]" 2>/dev/null
l=$(mainpid kavreld-supervised.service)
w=$(in_root pgrep -P "$l")
signal_worker SEGV "$w"
crashed() { m=$(mainpid kavreld-supervised.service); [ "$m" != 0 ] && [ "$m" != "$l" ] && active kavreld-supervised.service; }
wait_for 6 crashed || bad "a worker killed by SIGSEGV was not started again: $(sc is-active kavreld-supervised.service)"
sc stop kavreld-supervised.service
st=$(sc is-active kavreld-supervised.service)
step "a worker without handlers: SIGSEGV restarted it; systemctl stop leaves the unit $st"
check "a stop of a worker without a SIGTERM handler left the unit $st" [ "$st" = inactive ]

# The shipped sandbox takes nothing a print worker needs: it writes its
# spool, opens a character device, runs a 64-bit program and reaches a
# loopback socket, then becomes the worker.
mkdir -p "$root/run/probe"
cat >"$root/run/probe/kavrel" <<'PROBE'
#!/bin/sh
PATH=/usr/bin:/bin
out=/var/spool/kavrel-probe
mkdir -p "$out" && : >"$out/result" || exit 1
{
    sh -c ': 3<>/dev/ptmx' 2>/dev/null && echo device
    /usr/bin/true && echo program
    e=$(bash -c ': 3<>/dev/tcp/127.0.0.1/9' 2>&1)
    case $e in *refused*) echo loopback ;; *) echo "loopback: $e" ;; esac
} >"$out/result"
exec /usr/local/lib/kavrel/kavrel "$@"
PROBE
chmod +x "$root/run/probe/kavrel"
bits=$(od -An -tx1 -j4 -N1 "$root/usr/bin/true" | tr -d ' ')
check "the machine's /usr/bin/true is not 64-bit" [ "$bits" = 02 ]
use_worker /run/probe
for u in $units; do
    rm -f "$root/var/spool/kavrel-probe/result"
    sc start $u || bad "start $u with the probing worker failed"
    wait_for 3 sh -c "[ -n \"\$(in_root pgrep -x kavrel)\" ]" 2>/dev/null
    sleep 0.3
    got=$(tr '\n' ' ' <"$root/var/spool/kavrel-probe/result" 2>/dev/null)
    step "the worker under $u's sandbox: $(sc is-active $u), could: $got"
    check "under $u's sandbox the worker could only: $got" [ "$got" = "device program loopback " ]
    active $u || bad "$u with the probing worker is $(sc is-active $u)"
    sc stop $u
done
rm -rf "$root/var/spool/kavrel-probe"
use_worker

# The stricter drop-in of kavreld(8): the service starts, hands over or
# supervises, restarts a killed worker and stops, under both units.
for u in $units; do
    mkdir -p "$etc/$u.d"
    page_dropin >"$etc/$u.d/sandbox.conf"
done
sc daemon-reload
for u in $units; do
    sc reset-failed $u 2>/dev/null
    sc start $u || bad "start $u under the drop-in failed: $(sc status $u 2>&1 | tail -5)
$(grep -F "$u" "$root/run/console.log" | tail -10)"
    wait_for 3 sh -c "[ -n \"\$(in_root pgrep -x kavrel)\" ]" 2>/dev/null
    sleep 0.3
    w=$(worker_of $u)
    [ -n "$w" ] || bad "under the drop-in $u has no worker: $(sc status $u 2>&1 | tail -5)"
    [ $u = kavreld.service ] && { worker_named || bad "under the drop-in the pid file names \"$(named)\""; }
    signal_worker KILL "$w"
    back() { nw=$(worker_of $u) && [ -n "$nw" ] && [ "$nw" != "$w" ] && active $u; }
    wait_for 6 back || bad "under the drop-in a killed worker of $u was not started again: $(sc is-active $u)"
    sc stop $u
    st=$(sc is-active $u)
    step "$u under the page's drop-in: worker $w killed, then worker $(in_root pgrep -x kavrel || echo -); stopped: $st"
    check "under the drop-in a stopped $u is $st" [ "$st" = inactive ]
done
for u in $units; do rm -rf "$etc/$u.d"; done
sc daemon-reload

# Removed, the package leaves its init script, and systemd would make a unit
# of it: that unit never counts as running.
sc start kavreld.service && wait_for 2 worker_named || bad "start before the second removal failed"
dpkg_in_root -r kavreld || bad "dpkg -r failed: $(tail -20 "$scratch/dpkg.log")"
sc start kavreld.service >/dev/null 2>&1
rc=$?
st=$(sc is-active kavreld.service)
in_root /etc/init.d/kavreld status >/dev/null 2>&1
lsb=$?
step "dpkg -r kavreld; systemctl start kavreld: $rc, is-active: $st; /etc/init.d/kavreld status: $lsb"
check "after the removal systemctl start made kavreld.service $st" [ "$st" != active ]
check "after the removal the init script's status gave $lsb, not 4" [ $lsb -eq 4 ]
no_worker || bad "after the second removal a worker runs: $(in_root pgrep -a kavrel)"
# Installed again, the package lifts the mask: its unit starts the service.
dpkg_in_root -i $(debs_v1) || bad "the reinstallation after the removal failed: $(tail -20 "$scratch/dpkg.log")"
sc start kavreld.service && wait_for 2 worker_named ||
    bad "after the reinstallation kavreld.service is $(sc is-active kavreld.service): $(sc status kavreld.service 2>&1 | head -3)"
step "dpkg -i $v1 after the removal; systemctl start kavreld: $(sc is-active kavreld.service), worker $(named)"
dpkg_in_root -r kavreld || bad "dpkg -r failed: $(tail -20 "$scratch/dpkg.log")"
dpkg_in_root -P kavreld || bad "dpkg -P failed: $(tail -20 "$scratch/dpkg.log")"
left=$(leftovers)
step "dpkg -P kavreld again: left behind: ${left:-nothing}"
check "the second purge left: $left" [ -z "$left" ]
finish
