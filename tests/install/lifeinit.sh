#!/bin/sh
# The service's year under the init script alone, in a throwaway root whose
# first process is a plain reaper in a pid namespace without systemd (see
# life.sh), at runlevel 2: the first install starts nothing; once enabled
# and started, an upgrade restarts it on the new library and leaves a
# stopped one stopped; remove stops it and leaves a script that exits 0
# quietly; purge leaves nothing.
# shellcheck source=tests/install/lib.sh
. "$(dirname "$0")/lib.sh"
command -v start-stop-daemon >/dev/null || skip "start-stop-daemon is not installed"
# shellcheck source=tests/install/life.sh
. "$(dirname "$0")/life.sh"

# bash as process 1 reaps the workers it inherits; the runlevel is what
# sysvinit would give the maintainer scripts.
start_first bash -c 'trap "exit 0" TERM; while :; do sleep 1; done'
RUNLEVEL=2
[ ! -d "$root/run/systemd/system" ] || die "the root's /run says systemd runs"
initd() { in_root /etc/init.d/kavreld "$@" >"$scratch/out" 2>&1; }

dpkg_in_root -i $(debs_v1) || die "dpkg -i failed: $(tail -20 "$scratch/dpkg.log")"
links=$(cd "$root/etc" && ls rc2.d | grep kavreld)
step "dpkg -i $v1: rc2.d holds $links, workers: $(in_root pgrep -x kavrel)"
check "after the first install rc2.d holds $links" [ "$links" = K01kavreld ]
no_worker || bad "the first install started a worker"
build_worker || finish

in_root update-rc.d kavreld enable >>"$scratch/dpkg.log" 2>&1 || bad "update-rc.d enable failed"
initd start || bad "start failed: $(cat "$scratch/out")"
w1=$(named)
step "update-rc.d kavreld enable; /etc/init.d/kavreld start: $(cat "$scratch/out"), worker $w1"
worker_named || bad "after start the pid file names \"$w1\""

dpkg_in_root -i $(debs_v2) || bad "the upgrade failed: $(tail -20 "$scratch/dpkg.log")"
w2=$(named)
step "dpkg -i $v2: worker $w2 (was $w1)"
worker_named "$w1" || bad "after the upgrade the pid file names \"$w2\", not a new worker (was $w1)"
on_current_library "$w2" || bad "after the upgrade the worker $w2 maps: $maps"
check "the old worker $w1 runs on" [ "$(comm_of "$w1")" != kavrel ]

initd stop || bad "stop failed: $(cat "$scratch/out")"
dpkg_in_root -i $(debs_v2) || bad "the reinstallation failed"
step "/etc/init.d/kavreld stop; dpkg -i $v2 again: workers: $(in_root pgrep -x kavrel)"
no_worker || bad "an upgrade started a stopped service"

initd start || bad "start before the removal failed: $(cat "$scratch/out")"
dpkg_in_root -r kavreld || bad "dpkg -r failed: $(tail -20 "$scratch/dpkg.log")"
step "dpkg -r kavreld: workers: $(in_root pgrep -x kavrel)"
no_worker || bad "after the removal a worker runs: $(in_root pgrep -a kavrel)"
check "the removal made the init script non-executable" [ -x "$root/etc/init.d/kavreld" ]
# Debian's convention for a script whose program is gone: start and stop
# succeed quietly; status says "not installed" (LSB's 4), never "running".
for action in stop status start; do
    initd $action
    rc=$?
    step "/etc/init.d/kavreld $action after the removal: status $rc, said \"$(cat "$scratch/out")\""
    if [ $action = status ]; then
        check "status after the removal gave $rc, not 4: $(cat "$scratch/out")" [ $rc -eq 4 ]
    else
        check "$action after the removal gave $rc: $(cat "$scratch/out")" [ $rc -eq 0 ] && [ ! -s "$scratch/out" ]
    fi
done
dpkg_in_root -P kavreld || bad "dpkg -P failed: $(tail -20 "$scratch/dpkg.log")"
left=$(leftovers; cd "$root/etc" && ls rc?.d | grep kavreld)
step "dpkg -P kavreld: left behind: ${left:-nothing}"
check "the purge left: $left" [ -z "$left" ]
finish
