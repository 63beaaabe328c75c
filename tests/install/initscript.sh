#!/bin/sh
# The init script, as an administrator uses it: start runs the launcher in
# hand-over mode with the example worker and returns once the worker holds
# the pid file; status and a second start see it running; stop ends the
# worker through its pid file. A pid file naming a pid that another program
# now has is not taken for the service, and a start whose worker never takes
# the file over fails in time. The launcher is a build whose pid file lies
# in the build tree, set through the script's defaults file.
# shellcheck source=tests/install/lib.sh
. "$(dirname "$0")/lib.sh"
command -v start-stop-daemon >/dev/null || skip "start-stop-daemon is not installed"
need_variant

pidfile=$variant_pidfile
defaults=$scratch/default-kavreld
cat >"$defaults" <<DEFAULTS
DAEMON=$variant/kavreld
PIDFILE=$pidfile
PATH=$variant/examples:/usr/sbin:/usr/bin:/sbin:/bin
DEFAULTS
initd() { KAVRELD_DEFAULTS=$defaults sh "$src/dist/kavreld.init" "$@" >"$scratch/out" 2>&1; }
out() { cat "$scratch/out"; }
named() { tr -d ' \n' 2>/dev/null <"$pidfile"; }
exe_of() { readlink "/proc/$1/exe" 2>/dev/null; }
# Live, not a zombie waiting for its reaper.
alive() { [ -n "$1" ] && [ -d "/proc/$1" ] && ! grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null; }
running() { # running PROGRAM: the pids of the processes that run it
    for d in /proc/[0-9]*; do
        [ "$(readlink "$d/exe" 2>/dev/null)" = "$1" ] && echo "${d#/proc/}"
    done
}
launchers() { running "$variant/kavreld"; }
# Whatever a failed check left running: this build's launcher and worker,
# the sleep that took a reused pid, the worker that never took over.
cleanup() {
    for pid in $(launchers) $(running "$variant/examples/kavrel") ${other:-} \
        $(cat "$scratch/stuck.pid" 2>/dev/null); do
        kill -KILL "$pid" 2>/dev/null
    done
    rm -f "$pidfile"
}
trap cleanup EXIT
cleanup

initd start || bad "start failed with $?: $(out)"
worker=$(named)
if alive "$worker"; then
    check "the pid file names $(exe_of "$worker"), not the worker" \
        [ "$(exe_of "$worker")" = "$variant/examples/kavrel" ]
    check "the worker's argument 0 is $(tr '\0' ' ' <"/proc/$worker/cmdline")" \
        [ "$(tr '\0' '\n' <"/proc/$worker/cmdline" | head -1)" = kavreld2 ]
    sid=$(awk '{ print $6 }' "/proc/$worker/stat")
    check "the worker runs in session $sid, not its own" [ "$sid" = "$worker" ]
else
    bad "after start the pid file names \"$worker\", no live process: $(out)"
fi
check "a launcher is still running after start: $(launchers)" [ -z "$(launchers)" ]

initd status || bad "status of a running service gave $?: $(out)"
initd start || bad "a second start failed with $?: $(out)"
grep -q 'already running' "$scratch/out" || bad "a second start said: $(out)"
check "a second start changed the pid file to $(named)" [ "$(named)" = "$worker" ]

initd stop || bad "stop failed with $?: $(out)"
alive "$worker" && bad "the worker $worker still runs after stop"
check "the pid file is left after stop" [ ! -e "$pidfile" ]
initd status
rc=$?
check "status of a stopped service gave $rc, not 3: $(out)" [ $rc -eq 3 ]
initd stop || bad "stop of a stopped service failed with $?: $(out)"

# A pid file left by a process that is gone is taken over by the next start.
sh -c 'exit 0' &
dead=$!
wait "$dead"
printf '%10d\n' "$dead" >"$pidfile"
initd status
rc=$?
check "status with a stale pid file gave $rc, not 1" [ $rc -eq 1 ]
initd start || bad "start over a stale pid file failed with $?: $(out)"
worker=$(named)
check "after start over a stale pid file it names \"$worker\"" \
    [ "$(exe_of "$worker")" = "$variant/examples/kavrel" ]
initd stop || bad "stop failed with $?: $(out)"
alive "$worker" && bad "the worker $worker still runs after stop"

# A pid file naming a live process of another program: the pid was reused.
sleep 300 &
other=$!
printf '%10d\n' "$other" >"$pidfile"
initd status
rc=$?
check "status with a reused pid gave $rc, not 1: $(out)" [ $rc -eq 1 ]
initd stop || bad "stop with a reused pid failed with $?: $(out)"
grep -q 'not running' "$scratch/out" || bad "stop with a reused pid said: $(out)"
alive "$other" || bad "stop with a reused pid ended the sleep $other"
initd start || bad "start over a reused pid failed with $?: $(out)"
worker=$(named)
check "after start over a reused pid it names \"$worker\"" \
    [ "$(exe_of "$worker")" = "$variant/examples/kavrel" ]
initd stop || bad "stop failed with $?: $(out)"
alive "$worker" && bad "the worker $worker still runs after stop"
alive "$other" || bad "the sleep $other did not outlive the service"
kill "$other"
other=

# A worker that never takes the pid file over: start gives up after
# START_TIMEOUT seconds and leaves nothing running.
mkdir -p "$scratch/bin"
printf '#!/bin/sh\necho $$ >"%s"\nexec sleep 300\n' "$scratch/stuck.pid" >"$scratch/bin/kavrel"
chmod +x "$scratch/bin/kavrel"
cat >>"$defaults" <<DEFAULTS
PATH=$scratch/bin:/usr/sbin:/usr/bin:/sbin:/bin
START_TIMEOUT=2
DEFAULTS
t0=$(date +%s)
initd start
rc=$?
took=$(($(date +%s) - t0))
check "start with a worker that never takes over gave $rc: $(out)" [ $rc -ne 0 ]
check "start with a worker that never takes over took $took s" [ "$took" -le 10 ]
grep -q 'did not take' "$scratch/out" || bad "the failed start said: $(out)"
check "a launcher is still running after the failed start: $(launchers)" [ -z "$(launchers)" ]
check "the pid file is left after the failed start" [ ! -e "$pidfile" ]
stuck=$(cat "$scratch/stuck.pid" 2>/dev/null)
check "the worker never started" [ -n "$stuck" ]
alive "$stuck" && bad "the worker $stuck still runs after the failed start"
rm -f "$scratch/stuck.pid"
finish
