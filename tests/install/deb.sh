#!/bin/sh
# cpack makes kavrel_2.0.33.4_i386.deb with the product's files under /usr,
# the init script as a conffile, and a C library dependency that covers
# every symbol version the objects need.
# shellcheck source=tests/install/lib.sh
. "$(dirname "$0")/lib.sh"
command -v dpkg-deb >/dev/null || skip "dpkg-deb is not installed"
command -v cpack >/dev/null || skip "cpack is not installed"

(cd "$build" && cpack -G DEB -B "$scratch/out") >"$scratch/cpack.log" 2>&1 ||
    die "cpack failed: $(tail -20 "$scratch/cpack.log")"
deb=$scratch/out/kavrel_2.0.33.4_i386.deb
[ -f "$deb" ] || die "no $deb; cpack made: $(ls "$scratch/out")"

check_field() {
    have=$(dpkg-deb -f "$deb" "$1")
    check "$1 is $have, not $2" [ "$have" = "$2" ]
}
check_field Package kavrel
check_field Version 2.0.33.4
check_field Architecture i386

dpkg-deb -c "$deb" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }' \
    >"$scratch/contents"
l=./usr/$libdir
for entry in \
    "$l/libkavrel.so.2.0.33" \
    "$l/libkavrel.so.2 -> libkavrel.so.2.0.33" \
    "$l/libkavrel.so -> libkavrel.so.2" \
    ./usr/include/kavrel.h \
    ./usr/sbin/kavreld \
    "$l/pkgconfig/kavrel.pc" \
    "$l/cmake/kavrel/kavrelConfig.cmake" \
    "$l/cmake/kavrel/kavrelConfigVersion.cmake" \
    "$l/cmake/kavrel/kavrelTargets.cmake" \
    ./usr/share/man/man8/kavreld.8 \
    ./usr/share/man/man3/kavrel.3 \
    ./usr/lib/systemd/system/kavreld.service \
    ./usr/lib/systemd/system/kavreld-supervised.service \
    ./etc/init.d/kavreld; do
    grep -qxF "$entry" "$scratch/contents" || bad "the package lacks $entry"
done
if grep -E 'testlib|testpid|helpers|_test$|/examples/kavrel$' "$scratch/contents" >"$scratch/extra"; then
    bad "the package holds test files: $(cat "$scratch/extra")"
fi

dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles >"$scratch/conffiles" 2>/dev/null ||
    bad "the package has no conffiles"
grep -qx /etc/init.d/kavreld "$scratch/conffiles" || bad "/etc/init.d/kavreld is not a conffile"

# The installed files name /usr, not the staging tree cpack used.
x=$scratch/root
dpkg-deb -x "$deb" "$x"
grep -qx 'prefix=/usr' "$x/usr/$libdir/pkgconfig/kavrel.pc" || bad "kavrel.pc does not name /usr"
grep -qx 'ExecStart=/usr/sbin/kavreld' "$x/usr/lib/systemd/system/kavreld.service" ||
    bad "kavreld.service does not start /usr/sbin/kavreld"
grep -qx 'DAEMON=/usr/sbin/kavreld' "$x/etc/init.d/kavreld" || bad "the init script does not start /usr/sbin/kavreld"
runpath=$(readelf -d "$x/usr/sbin/kavreld" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
check "kavreld's RUNPATH is $runpath" [ "$runpath" = "\$ORIGIN/../$libdir" ]

# Depends: libc6 (>= V) with V the newest GLIBC_ version any object needs.
depends=$(dpkg-deb -f "$deb" Depends)
have=$(printf '%s\n' "$depends" | sed -n 's/.*libc6 (>= \([0-9.]*\)).*/\1/p')
need=$(for f in "$x/usr/$libdir/libkavrel.so.2.0.33" "$x/usr/sbin/kavreld"; do
           objdump -T "$f" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//'
       done | sort -uV | tail -1)
if [ -z "$have" ]; then
    bad "Depends \"$depends\" has no versioned libc6"
elif [ "$(printf '%s\n%s\n' "$need" "$have" | sort -V | tail -1)" != "$have" ]; then
    bad "the objects need GLIBC_$need but the package depends on libc6 (>= $have)"
fi
finish
