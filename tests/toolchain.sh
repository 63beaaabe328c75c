#!/bin/sh
# A build that gives its own compile and link flags, as a sanitizer or
# packaging build does, still makes the 32-bit x86 library.
#   sh tests/toolchain.sh CMAKE SOURCE-DIR SCRATCH-DIR GENERATOR
set -u
cmake=$1 src=$2 dir=$3 gen=$4
rm -rf "$dir"
mkdir -p "$dir"
log=$dir/log
if ! "$cmake" -S "$src" -B "$dir" -G "$gen" -DKAVREL_TESTS=OFF \
        -DCMAKE_C_FLAGS=-O1 -DCMAKE_CXX_FLAGS=-O1 \
        -DCMAKE_EXE_LINKER_FLAGS= -DCMAKE_SHARED_LINKER_FLAGS= >"$log" 2>&1; then
    # Stopping is acceptable only with a message that says why.
    if grep -q "32-bit x86" "$log"; then
        echo "PASS: the configure stopped and said why"
        rm -rf "$dir"
        exit 0
    fi
    echo "FAIL: the configure stopped without naming the cause:" >&2
    tail -20 "$log" >&2
    exit 1
fi
"$cmake" --build "$dir" --target kavrel -j 4 >>"$log" 2>&1 || {
    echo "FAIL: the library did not build:" >&2; tail -20 "$log" >&2; exit 1; }
hdr=$(readelf -h "$dir/libkavrel.so")
echo "$hdr" | grep -q 'Class: *ELF32' && echo "$hdr" | grep -q 'Machine: *Intel 80386' || {
    echo "FAIL: the library is not 32-bit x86:" >&2
    echo "$hdr" | grep -E 'Class|Machine' >&2
    exit 1
}
echo "PASS: libkavrel.so is ELF32 i386 with the caller's flags"
rm -rf "$dir"
