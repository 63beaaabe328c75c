#!/bin/sh
# The installed systemd units pass systemd-analyze verify without a warning
# (the launcher they start and the manual page they name included), and
# name the installed launcher and the pid file built into the library.
# Their sandbox rates at most 7.2 offline, and with the stricter drop-in
# kavreld(8) shows at most 2.0, as the page says.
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

# exposure UNIT-FILE: the overall rating of systemd-analyze security.
exposure() {
    (cd "$(dirname "$1")" && SYSTEMD_LOG_COLOR=0 systemd-analyze security --offline=true \
        "./$(basename "$1")" 2>&1) | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p'
}
atmost() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a != "" && a + 0 <= b + 0) }'; }
page_dropin >"$scratch/sandbox.conf"
grep -q '^ProtectSystem=strict$' "$scratch/sandbox.conf" || bad "kavreld(8) shows no drop-in: $(cat "$scratch/sandbox.conf")"
mkdir -p "$scratch/strict"
for unit in kavreld.service kavreld-supervised.service; do
    r=$(exposure "$units/$unit")
    plain=$r
    atmost "$r" 7.2 || bad "$unit rates \"$r\", more than 7.2"
    cat "$units/$unit" "$scratch/sandbox.conf" >"$scratch/strict/$unit"
    r=$(exposure "$scratch/strict/$unit")
    atmost "$r" 2.0 || bad "$unit with the page's drop-in rates \"$r\", more than 2.0"
    echo "systemd: $unit rates $plain, with the drop-in $r"
done
finish
