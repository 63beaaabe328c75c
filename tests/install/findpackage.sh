#!/bin/sh
# A CMake project finds an installed kavrel with find_package, links
# kavrel::kavrel and runs; the package turns away a wrong major version and
# a 64-bit consumer.
# shellcheck source=tests/install/lib.sh
. "$(dirname "$0")/lib.sh"
# Programs built here without the sanitizers cannot load a sanitized library.
[ -z "$(cache KAVREL_SANITIZE)" ] || skip "the library is built with sanitizers"

p=$scratch/prefix
stage "$p"

# The consumer project is made here, so that the tree holds no CMakeLists
# that is not part of the build.
proj=$scratch/project
mkdir -p "$proj"
cat >"$proj/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(kavrel_consumer C)
find_package(kavrel \${WANT} REQUIRED)
if(NOT kavrel_VERSION STREQUAL "$version")
  message(FATAL_ERROR "kavrel_VERSION is \${kavrel_VERSION}")
endif()
add_executable(consumer "$src/tests/install/consumer.c")
target_compile_options(consumer PRIVATE -Wall -Wextra -Werror -pedantic)
set_target_properties(consumer PROPERTIES C_STANDARD 99)
target_compile_definitions(consumer PRIVATE _POSIX_C_SOURCE=200809L)
target_link_libraries(consumer PRIVATE kavrel::kavrel)
CMAKE

configure() { # configure DIR [options...]
    dir=$1; shift
    cmake -S "$proj" -B "$dir" -DCMAKE_PREFIX_PATH="$p" "$@" >"$dir.log" 2>&1
}
# The toolchain file as a consumer takes it: from the installed package.
toolchain=-DCMAKE_TOOLCHAIN_FILE=$p/$libdir/cmake/kavrel/i386-linux-gnu.cmake
[ -f "$p/$libdir/cmake/kavrel/i386-linux-gnu.cmake" ] ||
    bad "the CMake package holds no toolchain file i386-linux-gnu.cmake"

if configure "$scratch/ok" "$toolchain" -DWANT=2.0; then
    if cmake --build "$scratch/ok" >"$scratch/ok-build.log" 2>&1; then
        run_consumer "$scratch/ok/consumer" global:queue=lp1 lp1
    else
        bad "the consumer does not build: $(tail -20 "$scratch/ok-build.log")"
    fi
else
    bad "find_package(kavrel 2.0) failed: $(tail -20 "$scratch/ok.log")"
fi

# Versions 3 and 1 are other majors; a build with 64-bit pointers cannot use
# a 32-bit library (with a multiarch libdir it does not even look there).
for case in "3 $toolchain" "1.9 $toolchain" "2.0"; do
    # shellcheck disable=SC2086
    set -- $case
    want=$1; shift
    bits=32; [ $# -eq 0 ] && bits=64
    out=$scratch/refuse-$want-$bits
    # shellcheck disable=SC2086
    if configure "$out" -DWANT="$want" "$@"; then
        bad "find_package(kavrel $want) accepted the package in a $bits-bit build"
    elif [ "$bits" = 64 ] && grep -q -e "version: $version (32bit)" -e 'package configuration file provided by "kavrel"' "$out.log"; then
        :
    elif [ "$bits" = 64 ] || ! grep -q 'considered but not accepted' "$out.log"; then
        bad "find_package(kavrel $want) in a $bits-bit build failed for another reason: $(tail -10 "$out.log")"
    fi
done
finish
