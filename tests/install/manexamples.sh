#!/bin/sh
# Each section 3 page ends with a whole program: taken from the page as a
# reader sees it, it builds against the installed library as strict C99
# with every warning an error, runs, and prints what the page says it
# prints. The example worker of examples/ builds the same way.
# shellcheck source=tests/install/lib.sh
. "$(dirname "$0")/lib.sh"
# Programs built here without the sanitizers cannot load a sanitized library.
[ -z "$(cache KAVREL_SANITIZE)" ] || skip "the library is built with sanitizers"

p=$scratch/prefix
stage "$p"
# The flags the pages give a reader, and no more: no -pedantic, which the
# format attribute turns against %m.
FLAGS="-m32 -std=c99 -D_POSIX_C_SOURCE=200809L -Wall -Wextra -Werror"
build_c() { # build_c SOURCE OUTPUT
    # shellcheck disable=SC2086
    $CC $FLAGS -I"$p/include" -o "$2" "$1" -L"$p/$libdir" -lkavrel \
        -Wl,-rpath,"$p/$libdir" 2>"$2.log" ||
        { bad "$(basename "$1") does not build:
$(cat "$2.log")"; return 1; }
}

# The .EX blocks of the EXAMPLES section, each written to DIR/N (1, 2, ...)
# with the roff escapes a code block uses turned back into characters.
ex_blocks() { # ex_blocks PAGE DIR
    awk -v dir="$2" '
        /^\.SH / { inex = ($0 == ".SH EXAMPLES") }
        inex && /^\.EX$/ { n++; out = dir "/" n; printf "" > out; on = 1; next }
        on && /^\.EE$/ { on = 0; close(out); next }
        on {
            line = $0
            sub(/^\\&/, "", line)
            gsub(/\\-/, "-", line)
            gsub(/\\\(aq/, "\047", line)
            gsub(/\\\(dq/, "\"", line)
            gsub(/\\e/, "\\", line)
            print line > out
        }' "$1"
}

run=$scratch/run
for page in "$src"/man/kavrel.3 "$src"/man/*.3kavrel; do
    n=$(basename "$page"); n=${n%%.*}
    d=$scratch/$n
    mkdir -p "$d"
    ex_blocks "$page" "$d"
    # The program is the block that holds main; the block after it, when
    # there is one, is what the program prints.
    prog=
    for b in $(ls "$d" | sort -n); do
        if grep -q '^int main(' "$d/$b"; then prog=$b; break; fi
    done
    if [ -z "$prog" ]; then
        bad "${page##*/} has no whole program in its EXAMPLES"
        continue
    fi
    last=$(ls "$d" | sort -n | tail -1)
    [ "$prog" = "$last" ] || [ "$((prog + 1))" = "$last" ] ||
        bad "${page##*/} has EXAMPLES blocks after its program and its output"
    mv "$d/$prog" "$d/prog.c"
    # Built with the page's own line, as written there, against the staged
    # installation; only the warnings and the run path are added.
    line=$(sed -n '/^A complete program; build it with$/{n;p;}' "$page" |
        sed -e 's/^\.B "\(.*\)"$/\1/' -e 's/\\-/-/g')
    case $line in
        *i686-linux-gnu-pkg-config*) ;;
        *) bad "${page##*/} gives no build line for the i386 pkg-config: \"$line\""; continue ;;
    esac
    if ! (cd "$d" && PKG_CONFIG_PATH=$p/$libdir/pkgconfig &&
        export PKG_CONFIG_PATH && eval "$line -Wall -Wextra -Werror -Wl,-rpath,$p/$libdir") \
        >"$d/build.log" 2>&1; then
        bad "${page##*/}'s program does not build with \"$line\": $(cat "$d/build.log")"
        continue
    fi
    mv "$d/prog" "$d/$n"
    rm -rf "$run" && mkdir -p "$run/tmp"
    (cd "$run" && TMPDIR=$run/tmp timeout 20 "$d/$n" >"$d/out" 2>"$d/err")
    rc=$?
    [ $rc -eq 0 ] || bad "the program of ${page##*/} exited with $rc:
$(cat "$d/out" "$d/err")"
    if [ -f "$d/$((prog + 1))" ]; then
        cmp -s "$d/$((prog + 1))" "$d/out" ||
            bad "the program of ${page##*/} printed:
$(cat "$d/out")
where the page says:
$(cat "$d/$((prog + 1))")"
    fi
    check "the program of ${page##*/} left files in TMPDIR: $(ls "$run/tmp")" \
        [ -z "$(ls "$run/tmp")" ]
done

# The example worker as a reader builds it, with the same flags.
build_c "$src/examples/kavrel.c" "$scratch/worker" || true
finish
