#!/bin/sh
# The supervisor's end, as a service manager sees it: a stop it asked for
# (the launcher sent SIGTERM or SIGHUP, which it passes on) ends the
# launcher by that same signal when the worker ends by it, which systemd and
# other managers count as a clean stop; a worker's own end keeps the
# outcomes 0 and 1, and so does a launcher in hand-over mode that has not
# left yet. The pid file goes in every case. Runs the build whose pid file
# lies in the build tree.
# shellcheck source=tests/install/lib.sh
. "$(dirname "$0")/lib.sh"
command -v perl >/dev/null || skip "perl is not installed"
need_variant

pidfile=$variant_pidfile
named() { tr -d ' \n' 2>/dev/null <"$pidfile"; }
mkdir -p "$scratch/bin"
# A worker without handlers (sleep's default actions), and the example
# worker, which leaves with 0 on SIGTERM.
printf '#!/bin/sh\nexec sleep 300\n' >"$scratch/bin/plain"
chmod +x "$scratch/bin/plain"
ln -sf "$variant/examples/kavrel" "$scratch/bin/example"

# How the launcher ended: "exit N" or "signal N", from its wait status.
# Signals are left at their default actions for it, as a manager leaves them.
run_supervised() { # run_supervised KAVREL_SVC WORKER TARGET SIGNAL
    svc=$1
    shift
    rm -f "$pidfile" "$scratch/how"
    ln -sf "$scratch/bin/$1" "$scratch/bin/kavrel"
    PATH=$scratch/bin:/usr/bin:/bin KAVREL_SVC=$svc perl -e '
        $SIG{$_} = "DEFAULT" for qw(INT QUIT HUP TERM);
        my $pid = fork() // die;
        if ($pid == 0) { exec { $ARGV[0] } "kavreld" or exit 127 }
        open(my $f, ">", $ARGV[1]) or die; print $f "$pid\n"; close $f;
        waitpid($pid, 0);
        open($f, ">>", $ARGV[1]) or die;
        print $f ($? & 127 ? "signal " . ($? & 127) : "exit " . ($? >> 8)), "\n";
        ' "$variant/kavreld" "$scratch/how" &
    i=0
    while [ $i -lt 100 ] && ! { [ -s "$scratch/how" ] && worker=$(pgrep -P "$(head -1 "$scratch/how")"); }; do
        sleep 0.05; i=$((i + 1))
    done
    [ -n "${worker:-}" ] || { bad "$1: no worker started"; return; }
    sleep 0.3
    case $2 in
        launcher) kill -"$3" "$(head -1 "$scratch/how")" ;;
        worker) kill -"$3" "$worker" ;;
    esac
    wait
    how=$(sed -n 2p "$scratch/how")
    [ -e "$pidfile" ] && bad "$1, $3 to the $2: the pid file is left"
    kill -0 "$worker" 2>/dev/null && { bad "$1, $3 to the $2: the worker $worker runs on"; kill -KILL "$worker"; }
    worker=
}

while read -r svc what target sig want; do
    run_supervised "$svc" "$what" "$target" "$sig"
    check "$svc, $what worker, $sig sent to the $target: the launcher ended by \"$how\", not \"$want\"" \
        [ "$how" = "$want" ]
done <<CASES
global plain launcher TERM signal 15
global plain launcher HUP signal 1
global plain launcher QUIT exit 1
global plain worker TERM exit 1
global plain worker KILL exit 1
global example launcher TERM exit 0
global:daemon plain launcher TERM exit 1
CASES
finish
