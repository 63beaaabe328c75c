#!/bin/sh
# The Debian packages built from debian/ as a maintainer builds them: the
# library, its development files and the launcher in packages of their own,
# each with what belongs to it; unpacked into an empty root, they are enough
# to build and run a program through pkg-config; lintian finds nothing.
# shellcheck source=tests/install/lib.sh
. "$(dirname "$0")/lib.sh"
for tool in dpkg-buildpackage dh fakeroot lintian pkg-config; do
    command -v $tool >/dev/null || skip "$tool is not installed"
done
# Programs built here without the sanitizers cannot load a sanitized library.
[ -z "$(cache KAVREL_SANITIZE)" ] || skip "the library is built with sanitizers"

# A copy of the source tree without any build folder: the package build
# writes into the tree and beside it.
tree=$scratch/kavrel
mkdir -p "$tree"
(cd "$src" && tar -cf - --exclude=./.git --exclude="./$(basename "$build")" \
    --exclude='./build*' .) | tar -xf - -C "$tree"
(cd "$tree" && DEB_BUILD_PROFILES=nocheck \
    DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" \
    dpkg-buildpackage -us -uc -b -ai386) >"$scratch/build.log" 2>&1 ||
    die "dpkg-buildpackage failed: $(tail -30 "$scratch/build.log")"

v=$version
for p in libkavrel2 libkavrel-dev kavreld libkavrel2-dbgsym kavreld-dbgsym; do
    [ -f "$scratch/${p}_${v}_i386.deb" ] || die "no ${p}_${v}_i386.deb: $(ls "$scratch")"
done
files() { dpkg-deb -c "$scratch/$1_${v}_i386.deb" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }'; }
field() { dpkg-deb -f "$scratch/$1_${v}_i386.deb" "$2"; }

# Each file in the package it belongs to.
l=./usr/lib/i386-linux-gnu
while read -r p entry; do
    files "$p" | grep -qxF "$entry" || bad "$p lacks $entry"
done <<ENTRIES
libkavrel2 $l/$libfile
libkavrel2 $l/libkavrel.so.2 -> $libfile
libkavrel-dev $l/libkavrel.so -> libkavrel.so.2
libkavrel-dev ./usr/include/kavrel.h
libkavrel-dev $l/pkgconfig/kavrel.pc
libkavrel-dev $l/cmake/kavrel/kavrelConfig.cmake
libkavrel-dev $l/cmake/kavrel/kavrelTargets.cmake
libkavrel-dev $l/cmake/kavrel/i386-linux-gnu.cmake
libkavrel-dev ./usr/share/man/man3/kavrel.3.gz
libkavrel-dev ./usr/share/doc/libkavrel-dev/examples/kavrel.c
kavreld ./usr/sbin/kavreld
kavreld ./usr/share/man/man8/kavreld.8.gz
kavreld ./lib/systemd/system/kavreld.service
kavreld ./lib/systemd/system/kavreld-supervised.service
kavreld ./etc/init.d/kavreld
kavreld ./etc/default/kavreld
ENTRIES
# Every section 3 page goes to the -dev package, none elsewhere.
for p in libkavrel2 kavreld; do
    files "$p" | grep -q '/man3/' && bad "$p holds section 3 pages"
done
files libkavrel-dev | grep '/man/man3/.' | grep -v '\.gz\( ->.*\)\?$' >"$scratch/plain" &&
    bad "pages left uncompressed: $(cat "$scratch/plain")"
check "libkavrel2 is not Multi-Arch: same" [ "$(field libkavrel2 Multi-Arch)" = same ]
case $(field libkavrel-dev Depends) in
    *"libkavrel2 (= $v)"*) ;;
    *) bad "libkavrel-dev does not depend on libkavrel2 (= $v)" ;;
esac
case $(field kavreld Depends) in
    *"libkavrel2 (>= $v)"*) ;;
    *) bad "kavreld's dependencies $(field kavreld Depends) lack libkavrel2 (>= $v)" ;;
esac

# The library's control data: the ldconfig trigger and a symbols file with
# exactly the names of the version script.
ctl=$scratch/control
mkdir -p "$ctl"
dpkg-deb -e "$scratch/libkavrel2_${v}_i386.deb" "$ctl"
grep -qx 'activate-noawait ldconfig' "$ctl/triggers" 2>/dev/null || bad "libkavrel2 has no ldconfig trigger"
sed -n 's/^ \([A-Za-z_0-9]*\)@KAVREL_2 .*/\1/p' "$ctl/symbols" | grep -vx KAVREL_2 | sort >"$scratch/symbols"
sed -n '/global:/,/local:/p' "$src/libkavrel.map" | sed '1d;$d' | tr -d ';' | tr ' ' '\n' |
    grep . | sort >"$scratch/map"
cmp -s "$scratch/map" "$scratch/symbols" ||
    bad "the symbols file and libkavrel.map differ: $(diff "$scratch/map" "$scratch/symbols")"
objdump -h "$tree"/debian/libkavrel2/usr/lib/i386-linux-gnu/$libfile |
    grep -q '\.debug_info' && bad "$libfile is not stripped"

# The packages unpacked into an empty root with dpkg alone; their scripts,
# which would set up the services of this machine, are not run.
root=$scratch/root
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
: >"$root/var/lib/dpkg/status"
dpkg --root="$root" --log=/dev/null --force-not-root --force-script-chrootless \
    --force-depends --force-architecture --unpack "$scratch/libkavrel2_${v}_i386.deb" \
    "$scratch/libkavrel-dev_${v}_i386.deb" "$scratch/kavreld_${v}_i386.deb" \
    >"$scratch/dpkg.log" 2>&1 || bad "dpkg --unpack failed: $(cat "$scratch/dpkg.log")"
grep -qx 'ExecStart=/usr/sbin/kavreld $DAEMON_ARGS' "$root/lib/systemd/system/kavreld.service" ||
    bad "kavreld.service does not start /usr/sbin/kavreld"
grep -qx 'PIDFile=/run/kavreld.pid' "$root/lib/systemd/system/kavreld.service" ||
    bad "kavreld.service does not name /run/kavreld.pid"
grep -qx '#define KAVREL_PIDFILE_PATH "/run/kavreld.pid"' "$root/usr/include/kavrel.h" ||
    bad "the package's kavrel.h does not name /run/kavreld.pid"
check "kavreld has a RUNPATH" [ -z "$(readelf -d "$root/usr/sbin/kavreld" | grep RUNPATH)" ]

# A program built against that root alone, through pkg-config.
pc() { PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$root/usr/lib/i386-linux-gnu/pkgconfig pkg-config "$@"; }
# shellcheck disable=SC2046,SC2086
if $CC $CFLAGS32 $(pc --cflags kavrel) -o "$scratch/consumer" "$src/tests/install/consumer.c" \
    $(pc --libs kavrel) -Wl,-rpath,"$root/usr/lib/i386-linux-gnu" 2>"$scratch/cc.log"; then
    run_consumer "$scratch/consumer" global:queue=lp2 lp2
else
    bad "the consumer does not build against $root: $(cat "$scratch/cc.log")"
fi

# What the build wrote into debian/ is ignored by git (it runs no clean
# afterwards), so a built tree shows no untracked files.
if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
    listing() { (cd "$1" && find debian -mindepth 1 -maxdepth 1 \( -type d -printf '%p/\n' -o -print \) | sort); }
    listing "$tree" >"$scratch/debian-after"
    listing "$src" >"$scratch/debian-before"
    comm -23 "$scratch/debian-after" "$scratch/debian-before" | while read -r f; do
        git -C "$src" check-ignore -q --no-index "$f" || echo "$f"
    done >"$scratch/untracked"
    [ -s "$scratch/untracked" ] && bad "the build leaves untracked files: $(cat "$scratch/untracked")"
fi

lintian --fail-on error,warning "$scratch/kavrel_${v}_i386.changes" >"$scratch/lintian.log" 2>&1 ||
    bad "lintian: $(cat "$scratch/lintian.log")"

# The packages stay for the tests that install them (life.sh).
if [ "$failures" -eq 0 ]; then
    rm -rf "$debs"
    mkdir -p "$debs"
    cp "$scratch/libkavrel2_${v}_i386.deb" "$scratch/libkavrel-dev_${v}_i386.deb" \
        "$scratch/kavreld_${v}_i386.deb" "$debs/"
fi
finish
