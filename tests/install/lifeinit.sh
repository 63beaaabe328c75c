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

upgrade_running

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

# The second half of the year: the administrator upgrades from the previous
# release with the settings file edited, a process of another user takes
# the name, and a worker killed outright leaves its pid file to the purge.
upgrade_from_previous
initd start || bad "start after the upgrade from $prev_version failed: $(cat "$scratch/out")"
w=$(named)
a=$(args_of "$w")
step "DAEMON_ARGS=--queue lp1; /etc/init.d/kavreld start: worker $w, arguments \"$a\""
check "the worker's arguments are \"$a\"" [ "$a" = "kavreld2 --queue lp1 " ]
grep -q 'not found' "$scratch/out" && bad "start ran a setting: $(cat "$scratch/out")"

# Only the service counts as the service: a process of another user named
# kavrel is not running it, and stop leaves that process alone.
initd stop || bad "stop failed: $(cat "$scratch/out")"
cp "$root/usr/bin/sleep" "$root/run/kavrel"
in_root setpriv --reuid=65534 --regid=65534 --clear-groups /run/kavrel 300 &
i=0
while ! o=$(in_root pgrep -x -u 65534 kavrel) && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
printf '%10d\n' "$o" >"$pidfile"
initd status
rc=$?
step "a process $o of nobody named kavrel in the pid file: status $rc, $(cat "$scratch/out")"
check "status with another user's kavrel in the pid file gave $rc, not 1" [ $rc -eq 1 ]
initd start || bad "start over another user's kavrel failed: $(cat "$scratch/out")"
worker_named "$o" || bad "start over another user's kavrel left the pid file naming \"$(named)\""
initd stop || bad "stop failed: $(cat "$scratch/out")"
[ "$(comm_of "$o")" = kavrel ] || bad "the other user's process $o was ended"
in_root kill -KILL "$o"

# Killed outright, the worker leaves its pid file; the purge removes it.
initd start || bad "start before the last removal failed: $(cat "$scratch/out")"
w=$(named)
in_root kill -KILL "$w"
sleep 0.5
check "the killed worker's pid file is gone before the removal" [ -e "$pidfile" ]
dpkg_in_root -r kavreld || bad "dpkg -r failed: $(tail -20 "$scratch/dpkg.log")"
dpkg_in_root -P kavreld || bad "dpkg -P failed: $(tail -20 "$scratch/dpkg.log")"
left=$(leftovers; cd "$root/etc" && ls rc?.d | grep kavreld)
step "kill -KILL worker $w; dpkg -r; dpkg -P: left behind: ${left:-nothing}"
check "the purge after a killed worker left: $left" [ -z "$left" ]
finish
