#!/bin/sh
# cmake --install lays out exactly the product's files, with --prefix and
# with DESTDIR, and the installed launcher runs on the installed library.
# shellcheck source=tests/install/lib.sh
. "$(dirname "$0")/lib.sh"

# The files below the prefix, one a line; the per-configuration targets
# file is named after the build type.
layout() {
    (cd "$1" && find . \( -type f -o -type l \) | sed 's,^\./,,' |
        sed 's,kavrelTargets-[a-z]*\.cmake$,kavrelTargets-CONFIG.cmake,' | sort)
}
expected() { # expected ETC: the files for a prefix whose init.d lies under ETC
    sort <<LIST
$1/default/kavreld
$1/init.d/kavreld
include/kavrel.h
$libdir/cmake/kavrel/kavrelConfig.cmake
$libdir/cmake/kavrel/kavrelConfigVersion.cmake
$libdir/cmake/kavrel/kavrelTargets-CONFIG.cmake
$libdir/cmake/kavrel/kavrelTargets.cmake
$libdir/cmake/kavrel/i386-linux-gnu.cmake
$libdir/libkavrel.so
$libdir/libkavrel.so.2
$libdir/$libfile
$libdir/pkgconfig/kavrel.pc
lib/systemd/system/kavreld-supervised.service
lib/systemd/system/kavreld.service
sbin/kavreld
share/doc/kavrel/examples/kavrel.c
$(for f in "$src"/docs/guide/*.c; do echo "share/doc/kavrel/examples/${f##*/}"; done)
share/man/man3/kavrel.3
$(for f in "$src"/man/*.3kavrel; do echo "share/man/man3/${f##*/}"; done)
$(sed -n '/global:/,/local:/p' "$src/libkavrel.map" | grep -v ':' | tr ';' '\n' |
  tr -d ' ' | grep -v -x -e '' -e main | sed 's,.*,share/man/man3/&.3kavrel,')
share/man/man8/kavreld.8
LIST
}

# --prefix: nothing more and nothing less (no test library, helper or test
# program), the development and soname links, the launcher's RUNPATH.
p=$scratch/prefix
stage "$p"
layout "$p" >"$scratch/have"
expected etc >"$scratch/want"
diff -u "$scratch/want" "$scratch/have" >"$scratch/diff" ||
    bad "installed files differ from the product's:
$(cat "$scratch/diff")"
check "libkavrel.so -> libkavrel.so.2" [ "$(readlink "$p/$libdir/libkavrel.so")" = libkavrel.so.2 ]
check "libkavrel.so.2 -> $libfile" [ "$(readlink "$p/$libdir/libkavrel.so.2")" = "$libfile" ]
soname=$(readelf -d "$p/$libdir/$libfile" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
check "soname libkavrel.so.2, not $soname" [ "$soname" = libkavrel.so.2 ]
runpath=$(readelf -d "$p/sbin/kavreld" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
check "kavreld's RUNPATH is \$ORIGIN/../$libdir, not $runpath" [ "$runpath" = "\$ORIGIN/../$libdir" ]

# The installed launcher loads the installed library, with nothing in the
# environment to help it, and runs.
resolved=$(env -u LD_LIBRARY_PATH LD_TRACE_LOADED_OBJECTS=1 "$p/sbin/kavreld" |
           sed -n 's/^[[:space:]]*libkavrel\.so\.2 => \([^ ]*\) .*/\1/p')
check "kavreld loads $resolved, not the installed library" \
    [ "$(readlink -f "$resolved")" = "$(readlink -f "$p/$libdir/$libfile")" ]
# The installed header names the pid file the library was built with.
grep -qxF "#define KAVREL_PIDFILE_PATH \"$pidfile_built\"" "$p/include/kavrel.h" ||
    bad "the installed kavrel.h does not name the pid file $pidfile_built: $(grep KAVREL_PIDFILE_PATH "$p/include/kavrel.h")"
banner=$(env -u LD_LIBRARY_PATH "$p/sbin/kavreld" -v) || bad "installed kavreld -v failed"
case $banner in
    *"$version"*) ;;
    *) bad "installed kavreld -v printed \"$banner\"" ;;
esac

# DESTDIR: the same files below DESTDIR/prefix and nowhere else; the files
# that name paths name the final prefix, not the staging tree.
d=$scratch/destdir
DESTDIR=$d cmake --install "$build" --prefix /opt/kavrel >"$scratch/destdir.log" 2>&1 ||
    die "DESTDIR install failed: $(tail -5 "$scratch/destdir.log")"
check "DESTDIR install wrote outside DESTDIR/opt/kavrel: $(ls "$d")" [ "$(ls "$d")" = opt ]
layout "$d/opt/kavrel" >"$scratch/have"
diff -u "$scratch/want" "$scratch/have" >"$scratch/diff" ||
    bad "DESTDIR files differ:
$(cat "$scratch/diff")"
grep -qx 'prefix=/opt/kavrel' "$d/opt/kavrel/$libdir/pkgconfig/kavrel.pc" ||
    bad "kavrel.pc does not name the prefix /opt/kavrel"
grep -qx 'ExecStart=/opt/kavrel/sbin/kavreld $DAEMON_ARGS' "$d/opt/kavrel/lib/systemd/system/kavreld.service" ||
    bad "kavreld.service does not start /opt/kavrel/sbin/kavreld"
grep -qx 'DAEMON=/opt/kavrel/sbin/kavreld' "$d/opt/kavrel/etc/init.d/kavreld" ||
    bad "the init script does not start /opt/kavrel/sbin/kavreld"
if [ -n "$pidfile_built" ]; then
    grep -qx "PIDFile=$pidfile_built" "$d/opt/kavrel/lib/systemd/system/kavreld.service" ||
        bad "kavreld.service does not name the built-in pid file $pidfile_built"
    grep -qx "PIDFILE=$pidfile_built" "$d/opt/kavrel/etc/init.d/kavreld" ||
        bad "the init script does not name the built-in pid file $pidfile_built"
fi
check "the init script is not executable" [ -x "$d/opt/kavrel/etc/init.d/kavreld" ]
finish
