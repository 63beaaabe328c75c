#!/bin/sh
# The installed systemd units pass systemd-analyze verify without a warning
# (the launcher they start and the manual page they name included), and
# name the installed launcher and the pid file built into the library.
# shellcheck source=tests/install/lib.sh
. "$(dirname "$0")/lib.sh"
command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed"

p=$scratch/prefix
stage "$p"
units=$p/lib/systemd/system
# verify looks the Documentation= pages up with man(1); without man it
# cannot, and says so.
man_opt=--man=no
command -v man >/dev/null && man_opt=--man=yes
out=$(cd "$units" && MANPATH=$p/share/man SYSTEMD_LOG_COLOR=0 \
      systemd-analyze verify "$man_opt" ./kavreld.service ./kavreld-supervised.service 2>&1) ||
    bad "systemd-analyze verify failed:
$out"
[ -z "$out" ] || bad "systemd-analyze verify warns:
$out"

for unit in kavreld.service kavreld-supervised.service; do
    grep -qxF "ExecStart=$p/sbin/kavreld \$DAEMON_ARGS" "$units/$unit" &&
        grep -qxF "EnvironmentFile=-$p/etc/default/kavreld" "$units/$unit" ||
        bad "$unit does not start the installed launcher with the installed settings"
done
if [ -n "$pidfile_built" ]; then
    grep -qx "PIDFile=$pidfile_built" "$units/kavreld.service" ||
        bad "kavreld.service does not follow the pid file $pidfile_built"
fi
finish
