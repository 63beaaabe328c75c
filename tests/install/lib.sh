# Shared by the install tests. Each test is run as
#   sh tests/install/NAME.sh BUILD-DIR SOURCE-DIR
# and exits 0 when it passes, 77 when it cannot run here, 1 when it fails.
# Everything a test writes lies in its own scratch folder under
# BUILD-DIR/install-tests, which it empties first and removes when it passes.
# The variables set here are for the tests that source this file.
# shellcheck disable=SC2034
set -u

[ $# -ge 2 ] || { echo "usage: $0 BUILD-DIR SOURCE-DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
tests=$build/install-tests
name=$(basename "$0" .sh)
scratch=$tests/$name
rm -rf "$scratch"
mkdir -p "$scratch"

failures=0
skip() { echo "SKIP: $*"; exit 77; }
# A failed check is reported and counted; the test goes on with the next.
bad() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
die() { echo "FAIL: $*" >&2; exit 1; }
check() { # check DESCRIPTION COMMAND...
    what=$1; shift
    "$@" || bad "$what"
}
# A test that mounts something in its scratch folder names in at_finish
# what takes it down, before the folder is removed.
at_finish=true
finish() {
    $at_finish
    if [ "$failures" -eq 0 ]; then
        rm -rf "$scratch"
        echo "PASS: $name"
        exit 0
    fi
    echo "$name: $failures failed; the files are kept in $scratch" >&2
    exit 1
}

# Runs the consumer program (tests/install/consumer.c) with the tokens
# KAVREL_SVC=TOKENS, outside the build tree's library path, and checks what
# it prints for the queue named in TOKENS. run_consumer PROGRAM TOKENS QUEUE
run_consumer() {
    out=$(env -u LD_LIBRARY_PATH KAVREL_SVC="$2" "$1") ||
        bad "the program failed: $out"
    want="FileVersion: $(echo "$version" | tr . ,)
queue $3
child said spawned"
    check "the program printed:
$out" [ "$out" = "$want" ]
}

# The value of a variable of the main build's cache.
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
libdir=$(cache CMAKE_INSTALL_LIBDIR)
# The build's version, and the library's file, named by its first three parts.
version=$(cache CMAKE_PROJECT_VERSION)
libfile=libkavrel.so.${version%.*}
pidfile_built=$(cache KAVREL_PIDFILE)

# stage DIR [cmake --install options...]: a fresh installation of the main
# build at the prefix DIR; its log goes to DIR.log.
stage() {
    dir=$1; shift
    rm -rf "$dir"
    cmake --install "$build" --prefix "$dir" "$@" >"$dir.log" 2>&1 ||
        die "cmake --install --prefix $dir failed: $(tail -5 "$dir.log")"
}

# The build of the launcher and the example worker whose pid file lies in the
# build tree (made by variant.sh; the tests that use it build it when it is
# missing, so that they also run alone).
variant=$tests/variant-build
variant_pidfile=$variant/run/kavreld.pid
need_variant() {
    if [ ! -x "$variant/kavreld" ] || [ ! -x "$variant/examples/kavrel" ]; then
        sh "$src/tests/install/variant.sh" "$build" "$src" >/dev/null ||
            die "the build with a pid file in the build tree failed"
    fi
}

# The Debian packages deb.sh built and checked, kept for the tests that
# install them.
debs=$tests/debs

# The C compiler and flags of the product: 32-bit x86.
CC=${CC:-gcc}
CFLAGS32="-m32 -std=c99 -Wall -Wextra -Werror -pedantic -D_POSIX_C_SOURCE=200809L"

# The stricter sandbox kavreld(8) shows, as a drop-in file's text: the lines
# between its markers, with the page's escapes undone.
page_dropin() {
    sed -n '/^\.\\" drop-in begin$/,/^\.\\" drop-in end$/p' "$src/man/kavreld.8" |
        sed -e '1d' -e '$d' -e 's/\\-/-/g'
}
