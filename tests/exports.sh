#!/bin/sh
# The shared object depends on the C library alone and exports exactly the
# names of its version script, none of them mangled.
set -eu
so=$1 map=$2
fail=0

needed=$(readelf -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
# An object built with sanitizers calls into their run-time libraries; only
# such a build may need them.
if nm -D --undefined-only "$so" | grep -q -e ' __asan_' -e ' __ubsan_'; then
    echo "sanitizer build: libasan and libubsan allowed beside libc.so.6"
    needed=$(printf '%s\n' "$needed" | grep -v -e '^libasan\.so' -e '^libubsan\.so' || true)
fi
if [ "$needed" != "libc.so.6" ]; then
    echo "NEEDED entries: $needed (want libc.so.6 alone)"; fail=1
fi

want=$(sed -e 's,/\*.*\*/,,' -e '/global:/,/local:/!d' "$map" |
       grep -v -e 'global:' -e 'local:' | tr ';' '\n' | tr -d ' \t' |
       grep -v '^$' | sort)
have=$(nm -D --defined-only "$so" | awk '{print $NF}' | sed 's/@.*//' |
       grep -v '^KAVREL_' | sort)
if [ "$want" != "$have" ]; then
    echo "exported names differ from the version script (< script, > object):"
    printf '%s\n' "$want" > "${TMPDIR:-/tmp}/kavrel-want.$$"
    printf '%s\n' "$have" | diff "${TMPDIR:-/tmp}/kavrel-want.$$" - || true
    rm -f "${TMPDIR:-/tmp}/kavrel-want.$$"
    fail=1
fi
if printf '%s\n' "$have" | grep -q '^_Z'; then
    echo "mangled names exported"; fail=1
fi
# The library's own calls bind to its own functions: no dynamic relocation
# (a PLT slot or a GOT entry) names a function the object defines, so a
# program's function of the same name cannot take the place of one.
funcs=$(nm -D --defined-only "$so" | awk '$2 == "T" {print $NF}' | sed 's/@.*//' | sort -u)
relocated=$(readelf -rW "$so" | awk '$5 != "" {print $5}' | sed 's/@.*//' | sort -u)
# Each list holds a name once, so a name in both shows up twice.
bound=$(printf '%s\n%s\n' "$funcs" "$relocated" | sort | uniq -d | tr '\n' ' ')
if [ -n "$bound" ]; then
    echo "dynamic relocations against the object's own functions:" $bound; fail=1
fi
# No run-time search path that the build writes holds an empty entry: the
# dynamic linker reads one as the working folder, so a program started
# there would load the libraries it finds there. Every object of the build
# tree the library lies in, other build trees inside it left to their own
# run of this test.
top=$(dirname "$so")
prune=$(find "$top" -mindepth 2 -name CMakeCache.txt -exec dirname {} \; |
        sed 's/.*/-path & -prune -o/' | tr '\n' ' ')
objects=0
for f in $(find "$top" $prune -type f \( -perm -u+x -o -name '*.so*' \) -print); do
    [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = "177ELF" ] || continue
    objects=$((objects + 1))
    readelf -d "$f" 2>/dev/null | sed -n 's/.*(R[UN]*PATH).*\[\(.*\)\]/\1/p' |
    while IFS= read -r p; do
        case ":$p:" in
        *::*) echo "empty entry in the run-time search path of $f: \"$p\""; exit 1 ;;
        esac
    done || fail=1
done
[ $objects -gt 1 ] || { echo "no built objects found beside $so"; fail=1; }
soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libkavrel.so.2" ] || { echo "soname $soname"; fail=1; }
[ $fail -eq 0 ] && echo "exports: $(printf '%s\n' "$have" | wc -l) names, NEEDED libc.so.6"
exit $fail
