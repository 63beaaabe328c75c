#!/bin/sh
# A C program builds against an installed kavrel with nothing but
# pkg-config and the 32-bit compiler, and runs.
# shellcheck source=tests/install/lib.sh
. "$(dirname "$0")/lib.sh"
# Programs built here without the sanitizers cannot load a sanitized library.
[ -z "$(cache KAVREL_SANITIZE)" ] || skip "the library is built with sanitizers"
command -v pkg-config >/dev/null || skip "pkg-config is not installed"

p=$scratch/prefix
stage "$p"
PKG_CONFIG_PATH=$p/$libdir/pkgconfig
export PKG_CONFIG_PATH

got=$(pkg-config --modversion kavrel) || die "pkg-config does not find kavrel.pc"
check "pkg-config version $got, not $version" [ "$got" = "$version" ]
check "pkg-config prefix" [ "$(pkg-config --variable=prefix kavrel)" = "$p" ]
check "pkg-config libdir" [ "$(pkg-config --variable=libdir kavrel)" = "$p/$libdir" ]

# shellcheck disable=SC2046,SC2086
$CC $CFLAGS32 $(pkg-config --cflags kavrel) -o "$scratch/consumer" \
    "$src/tests/install/consumer.c" $(pkg-config --libs kavrel) \
    -Wl,-rpath,"$(pkg-config --variable=libdir kavrel)" 2>"$scratch/cc.log" ||
    die "the program does not build with pkg-config's flags:
$(cat "$scratch/cc.log")"
run_consumer "$scratch/consumer" global:queue=lp0:daemon lp0
finish
