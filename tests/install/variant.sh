#!/bin/sh
# Builds the launcher and the example worker with the launcher's pid file in
# the build tree (BUILD-DIR/install-tests/variant-build/run/kavreld.pid), for
# the tests that start the launcher as an administrator would. Reuses an
# earlier build of the same tree; the first one takes about half a minute.
# shellcheck source=tests/install/lib.sh
. "$(dirname "$0")/lib.sh"

gen=$(cache CMAKE_GENERATOR)
type=$(cache CMAKE_BUILD_TYPE)
mkdir -p "$variant/run"
if [ ! -f "$variant/CMakeCache.txt" ]; then
    cmake -S "$src" -B "$variant" -G "$gen" -DCMAKE_BUILD_TYPE="$type" \
        -DKAVREL_TESTS=OFF -DKAVREL_PIDFILE="$variant_pidfile" \
        >"$scratch/configure.log" 2>&1 ||
        die "configure failed: $(tail -20 "$scratch/configure.log")"
fi
cmake --build "$variant" --target kavreld kavrel_worker -j "$(nproc)" \
    >"$scratch/build.log" 2>&1 || die "build failed: $(tail -30 "$scratch/build.log")"
[ "$(sed -n 's/^KAVREL_PIDFILE:STRING=//p' "$variant/CMakeCache.txt")" = "$variant_pidfile" ] ||
    die "$variant is configured with another pid file"
finish
