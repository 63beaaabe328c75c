#!/bin/sh
# The init script, as an administrator uses it: start runs the launcher in
# hand-over mode with the example worker and returns once the worker holds
# the pid file; status and a second start see it running; stop ends the
# worker through its pid file. A pid file naming a pid that another program
# now has is not taken for the service, and a start whose worker never takes
# the file over fails in time. The settings file means what it means to
# systemd; without the launcher the script does nothing and says so only
# to status. The launcher is a build whose pid file lies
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
    for pid in $(launchers) $(running "$variant/examples/kavrel") ${other:-} ${reaper:-} \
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

# The settings file means what it means to systemd: read, never run as
# shell. Written bare or in quotes, DAEMON_ARGS is split at blanks into the
# worker's arguments and never globbed; another name reaches the worker's
# environment; a command substitution stays text.
cp "$defaults" "$scratch/defaults-plain"
mkdir -p "$scratch/glob" && : >"$scratch/glob/match-me"
for line in 'DAEMON_ARGS=--queue lp1 *' 'DAEMON_ARGS="--queue lp1 *"' \
    "DAEMON_ARGS = '--queue lp1 *'  "; do
    { cat "$scratch/defaults-plain"; echo "$line"; echo 'PRINT_QUEUE=$(touch '"$scratch"'/ran) lp1'; } >"$defaults"
    (cd "$scratch/glob" && initd start) || bad "start with [$line] failed with $?: $(out)"
    worker=$(named)
    args=$(tr '\0' ' ' <"/proc/$worker/cmdline" 2>/dev/null)
    check "with [$line] the worker's arguments are [$args]: $(out)" [ "$args" = "kavreld2 --queue lp1 * " ]
    queue=$(tr '\0' '\n' <"/proc/$worker/environ" 2>/dev/null | sed -n 's/^PRINT_QUEUE=//p')
    check "with [$line] the worker's PRINT_QUEUE is [$queue]" [ "$queue" = "\$(touch $scratch/ran) lp1" ]
    grep -q 'not found' "$scratch/out" && bad "with [$line] start said: $(out)"
    initd stop || bad "stop failed with $?: $(out)"
done
check "a value of the settings file was run as a command" [ ! -e "$scratch/ran" ]
cp "$scratch/defaults-plain" "$defaults"

# What the pid file names counts as the service only when it runs the
# launcher or the worker program as the script's user: never a process of
# another user, whatever it runs or is called, nor another program named
# kavrel, nor the worker's zombie. Each is left alone: status says the
# service is not running, stop stops nothing, start starts the worker.
mkdir -p "$scratch/impostor"
cp "$(command -v sleep)" "$scratch/impostor/kavrel"
chmod 755 "$scratch" "$scratch/impostor"
nobody="setpriv --reuid=65534 --regid=65534 --clear-groups"
while IFS='|' read -r case_ how; do
    rm -f "$scratch/zombie.pid"
    case $how in
        name) $nobody "$scratch/impostor/kavrel" 300 & other=$! ;;
        program) "$scratch/impostor/kavrel" 300 & other=$! ;;
        worker) KAVREL_SVC=global $nobody "$variant/examples/kavrel" & other=$! ;;
        zombie)
            # The worker's parent never collects it: it ends and stays.
            KAVREL_SVC=global sh -c '"$1" & echo $! >"$2"; exec sleep 300' sh \
                "$variant/examples/kavrel" "$scratch/zombie.pid" &
            reaper=$!
            i=0
            while [ ! -s "$scratch/zombie.pid" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
            other=$(cat "$scratch/zombie.pid")
            sleep 0.3
            kill -TERM "$other"
            i=0
            while ! grep -q '^State:.*Z' "/proc/$other/status" 2>/dev/null && [ $i -lt 100 ]; do
                sleep 0.05; i=$((i + 1))
            done
            grep -q '^State:.*Z' "/proc/$other/status" || bad "$case_: no zombie was made"
            ;;
    esac
    sleep 0.2
    [ "$how" = zombie ] || [ "$(cat "/proc/$other/comm")" = kavrel ] ||
        bad "$case_: the process $other is $(exe_of "$other"), named $(cat "/proc/$other/comm")"
    printf '%10d\n' "$other" >"$pidfile"
    initd status
    rc=$?
    check "$case_: status gave $rc, not 1: $(out)" [ $rc -eq 1 ]
    initd stop || bad "$case_: stop failed with $?: $(out)"
    grep -q 'not running' "$scratch/out" || bad "$case_: stop said: $(out)"
    [ -d "/proc/$other" ] || bad "$case_: stop ended it"
    initd start || bad "$case_: start failed with $?: $(out)"
    worker=$(named)
    check "$case_: after start the pid file names \"$worker\" ($(exe_of "$worker"))" \
        [ "$(exe_of "$worker")" = "$variant/examples/kavrel" ] && [ "$worker" != "$other" ]
    initd stop || bad "$case_: stop failed with $?: $(out)"
    alive "$worker" && bad "$case_: the worker $worker still runs after stop"
    [ -d "/proc/$other" ] || bad "$case_: the service's stop ended it"
    kill -KILL "$other" ${reaper:-} 2>/dev/null
    wait 2>/dev/null
    other= reaper=
done <<CASES
a process of another user named kavrel|name
another program named kavrel|program
the worker program run by another user|worker
the zombie of a worker|zombie
CASES

# With the launcher gone, as a removal leaves it: status says "not
# installed" (4), start and stop do nothing, quietly, and succeed.
echo "DAEMON=$scratch/gone/kavreld" >>"$defaults"
for action in status start stop; do
    initd $action
    rc=$?
    want=0; [ $action = status ] && want=4
    check "$action without the launcher gave $rc, not $want: $(out)" [ $rc -eq $want ]
    [ $action = status ] || check "$action without the launcher said: $(out)" [ ! -s "$scratch/out" ]
done
cp "$scratch/defaults-plain" "$defaults"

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
