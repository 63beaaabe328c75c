#!/bin/sh
# The guide's programs (docs/guide/*.c) build against an installed kavrel
# with every warning an error, run and print what the guide says; its
# worker takes the pid file over from a real launcher; and each code block
# of the guide in README.md is exactly the marked part of its program.
# shellcheck source=tests/install/lib.sh
. "$(dirname "$0")/lib.sh"
# Programs built here without the sanitizers cannot load a sanitized library.
[ -z "$(cache KAVREL_SANITIZE)" ] || skip "the library is built with sanitizers"
command -v pkg-config >/dev/null || skip "pkg-config is not installed"

guide=$src/docs/guide
p=$scratch/prefix
stage "$p"
PKG_CONFIG_PATH=$p/$libdir/pkgconfig
export PKG_CONFIG_PATH
cc_guide() { # cc_guide SOURCE OUTPUT [flags...]
    source=$1 output=$2; shift 2
    # shellcheck disable=SC2046,SC2086
    $CC $CFLAGS32 "$@" $(pkg-config --cflags kavrel) -o "$output" "$source" \
        $(pkg-config --libs kavrel) -Wl,-rpath,"$p/$libdir" 2>"$output.log" ||
        { bad "$(basename "$source") does not build:
$(cat "$output.log")"; return 1; }
}

# What each program prints, where that does not depend on the machine.
expect() {
    case $1 in
        tokens) printf 'queue lp0\nno daemon token\nqueue lp7\n' ;;
        messages) printf 'to standard output\n' ;;
        safemsg) printf 'signal 14 handled\nthe child exited with 71\n' ;;
        signals) printf 'pending: term 1, io 0\nhandled 15\n' ;;
        cleanup) printf 'cleanup 3\nreturning\ncleanup 2\ncleanup 1\n' ;;
        spawn) printf 'sorted: apple\nsorted: fig\nsorted: pear\ntest -d / exited with 0\nno-such-program exited with 69\n' ;;
        shift) printf 'back on the old standard output\n' ;;
        pidfile) printf 'the file names us: 1\na second creation finds a live owner\nafter the child: removed\n' ;;
        fta) printf 'lp0 on\nlp1 on\n' ;;
        scan) printf 'line: first\nline: second\nline: third\nreply: OK\n' ;;
        timedio) printf 'read 5: hello\nnothing there, and no waiting\nafter the writer closed: 0\n' ;;
        *) return 1 ;;
    esac
}

run=$scratch/run
mkdir -p "$run/tmp"
for source in "$guide"/*.c; do
    n=$(basename "$source" .c)
    [ "$n" = worker ] && continue
    cc_guide "$source" "$scratch/$n" || continue
    (cd "$run" && TMPDIR=$run/tmp "$scratch/$n" >"$scratch/$n.out" 2>"$scratch/$n.err")
    rc=$?
    [ $rc -eq 0 ] || bad "$n exited with $rc: $(cat "$scratch/$n.out" "$scratch/$n.err")"
    if expect "$n" >"$scratch/$n.want"; then
        cmp -s "$scratch/$n.want" "$scratch/$n.out" ||
            bad "$n printed:
$(cat "$scratch/$n.out")
instead of:
$(cat "$scratch/$n.want")"
    fi
done
grep -qx 'this line goes to shift.log' "$run/shift.log" 2>/dev/null || bad "shift did not write shift.log"
check "files left in TMPDIR: $(ls "$run/tmp")" [ -z "$(ls "$run/tmp")" ]
check "pid file left behind" [ ! -e "$run/guide.pid" ]

# The guide's worker and the example worker, each built as kavrel with the
# launcher's pid file, under a launcher in hand-over mode: whichever of the
# signals the launcher passes on reaches the worker, a request to stop or a
# failure, the worker's cleanup removes the pid file.
if command -v timeout >/dev/null && mkdir -p "$scratch/bin"; then
    need_variant
    for source in "$guide/worker.c" "$src/examples/kavrel.c"; do
        cc_guide "$source" "$scratch/bin/kavrel" -DKAVREL_PIDFILE_PATH="\"$variant_pidfile\"" || continue
        for sig in TERM HUP INT QUIT PIPE SEGV; do
            rm -f "$variant_pidfile"
            PATH=$scratch/bin:$PATH KAVREL_SVC=global:daemon timeout 10 "$variant/kavreld"
            rc=$?
            check "the launcher exited with $rc after the hand-over" [ $rc -eq 0 ]
            worker=$(tr -d ' \n' 2>/dev/null <"$variant_pidfile")
            if [ -n "$worker" ] && [ "$(readlink "/proc/$worker/exe")" = "$scratch/bin/kavrel" ]; then
                kill -"$sig" "$worker"
                i=0
                while [ -e "$variant_pidfile" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
                check "${source##*/} left its pid file behind at SIG$sig" [ ! -e "$variant_pidfile" ]
                kill -KILL "$worker" 2>/dev/null
            else
                bad "after the hand-over the pid file names \"$worker\", not ${source##*/}"
            fi
        done
        rm -f "$variant_pidfile"
    done
fi

# Every code block that follows a marker <!-- guide: docs/guide/NAME.c --> is
# the part of NAME.c between its guide-begin and guide-end lines, with the
# indentation of the marker taken off.
region() {
    awk '/guide-begin/ { n = match($0, /[^ ]/) - 1; on = 1; next }
         /guide-end/ { on = 0 }
         on { print substr($0, n + 1) }' "$1"
}
blocks() { # blocks MARKDOWN DIR: writes each marked block to DIR/NAME.c
    awk -v dir="$2" '
        /^<!-- guide: docs\/guide\/[a-z_]+\.c -->$/ {
            name = $3; sub(/.*\//, "", name); want = 1; next }
        want && /^```c$/ { out = dir "/" name; printf "" > out; want = 0; on = 1; next }
        on && /^```$/ { on = 0; close(out); next }
        on { print > out }
        { want = 0 }' "$1"
}
for md in "$src/README.md"; do
    [ -f "$md" ] || continue
    grep -q '^<!-- guide: ' "$md" || continue
    d=$scratch/blocks-$(basename "$md" .md)
    mkdir -p "$d"
    blocks "$md" "$d"
    for source in "$guide"/*.c; do
        n=$(basename "$source")
        if [ ! -f "$d/$n" ]; then
            bad "$(basename "$md") shows no block of docs/guide/$n"
        elif ! region "$source" | cmp -s - "$d/$n"; then
            bad "the block of docs/guide/$n in $(basename "$md") differs from the program:
$(region "$source" | diff - "$d/$n")"
        fi
    done
done
# The install blocks: <!-- install: NAME --> before a ```sh block.
install_block() {
    awk -v name="$1" '
        $0 == "<!-- install: " name " -->" { want = 1; next }
        want && /^```sh$/ { on = 1; want = 0; next }
        on && /^```$/ { exit }
        on { print }' "$src/README.md"
}
local_=$scratch/local
tree=$scratch/tree
mkdir -p "$tree"
(cd "$src" && tar -cf - --exclude=./.git --exclude="./$(basename "$build")" \
    --exclude='./build*' .) | tar -xf - -C "$tree"
for b in cmake worker; do
    install_block $b | sed "s|/usr/local|$local_|g" >"$scratch/$b.sh"
    [ -s "$scratch/$b.sh" ] || { bad "README.md has no install block $b"; continue; }
    # ldconfig, run as root on the real /usr/local, links the new soname
    # into the cache; here it makes the links in the scratch library alone.
    (cd "$tree" || exit 1
     ldconfig() { command ldconfig -n "$local_/$libdir"; }
     PKG_CONFIG_PATH=$local_/$libdir/pkgconfig
     export PKG_CONFIG_PATH
     set -e
     . "$scratch/$b.sh") >"$scratch/$b.log" 2>&1 ||
        bad "the README's $b commands failed: $(tail -20 "$scratch/$b.log")"
done
check "the README's install left no libkavrel.so.2 in $local_/$libdir" [ -e "$local_/$libdir/libkavrel.so.2" ]
worker=$local_/lib/kavrel/kavrel
if [ -x "$worker" ]; then
    check "the README's worker is not a 32-bit program" \
        [ "$(od -An -j4 -N1 -tu1 "$worker" | tr -d ' ')" = 1 ]
else
    bad "the README's worker commands made no $worker"
fi
# The settings file, the init script and the README agree on the folder.
first=$(sed -n 's/^PATH=\([^:]*\).*/\1/p' "$src/dist/kavreld.default")
check "the settings file's PATH begins with $first" [ "$first" = /usr/local/lib/kavrel ]
grep -q "^PATH=$first:" "$src/dist/kavreld.init" || bad "the init script's PATH lacks $first"
for unit in kavreld.service kavreld-supervised.service; do
    grep -qx 'EnvironmentFile=-/etc/default/kavreld' "$src/dist/$unit" ||
        bad "$unit does not read /etc/default/kavreld"
done
finish
