#!/bin/sh
# The README's source install, run as written in a throwaway root (see
# root.sh): the cmake block builds and installs this tree under /usr/local
# and runs ldconfig, the worker block builds the worker against that install
# with the i386 pkg-config's own search path, the installed launcher starts
# it on /usr/local/lib/libkavrel.so.2, and a program built with the guide's
# command line runs. No PKG_CONFIG_PATH, no LD_LIBRARY_PATH, no run path:
# what finds the library is what finds it on the administrator's machine.
# The machine's own /usr/local and linker cache are left as they were.
# shellcheck source=tests/install/lib.sh
. "$(dirname "$0")/lib.sh"
# shellcheck source=tests/install/root.sh
. "$(dirname "$0")/root.sh"
for tool in cmake tar timeout; do
    command -v $tool >/dev/null || skip "$tool is not installed"
done

# What of kavrel this machine's /usr/local and linker cache hold before, to
# be compared with what they hold after.
host_state() {
    find /usr/local -name '*kavrel*' -printf '%p %i %T@\n' 2>/dev/null | sort
    ldconfig -p | grep libkavrel
}
host_state >"$scratch/host.before"

mount_root
start_first bash -c 'trap "exit 0" TERM; while :; do sleep 1; done'

# The source tree as a clone holds it: the tracked files and the new ones
# not ignored, without build folders or a package build's leftovers.
tree=/usr/src/kavrel
mkdir -p "$root$tree"
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$src" && git ls-files -z --cached --others --exclude-standard |
        tar --null --ignore-failed-read -cf - -T -)
else
    (cd "$src" && tar -cf - --exclude=./.git --exclude="./$(basename "$build")" \
        --exclude='./build*' --exclude='./obj-*' .)
fi 2>"$scratch/tar.log" | tar -xf - -C "$root$tree" ||
    die "the source tree could not be copied: $(cat "$scratch/tar.log")"
[ -f "$root$tree/CMakeLists.txt" ] || die "the copied tree has no CMakeLists.txt"

# run_block NAME DIR: README.md's block NAME, as root in DIR of the root.
run_block() {
    readme_block "$1" >"$root/run/$1.sh"
    [ -s "$root/run/$1.sh" ] || { bad "README.md has no install block $1"; return 1; }
    in_root sh -c "cd '$2' && set -e && . /run/$1.sh" >"$scratch/$1.log" 2>&1 ||
        { bad "the README's $1 commands failed in the root: $(tail -20 "$scratch/$1.log")"; return 1; }
    step "$(paste -sd ';' "$root/run/$1.sh" | sed 's/;/; /g'): done"
}
run_block cmake "$tree" || finish
lib=/usr/local/lib/libkavrel.so.2
real=$(in_root readlink -f "$lib")
check "the source install has no $lib" [ -f "$root$real" ]
cached=$(in_root ldconfig -p | grep 'libkavrel\.so\.2 ')
step "ldconfig -p: $cached"
case $cached in
    *"=> $lib") ;;
    *) bad "after the README's ldconfig the linker's cache holds \"$cached\", not $lib" ;;
esac

run_block worker "$tree" || finish
worker=/usr/local/lib/kavrel/kavrel
found=$(in_root ldd "$worker" 2>&1 | grep libkavrel)
step "ldd $worker: $found"
check "the worker's libkavrel is \"$found\", not $lib" \
    [ "$(echo "$found" | awk '{ print $3 }')" = "$lib" ]

# The installed launcher in hand-over mode, with the worker's folder first
# on PATH as the settings file has it: the worker takes the pid file over
# and runs on the installed library.
in_root env PATH=/usr/local/lib/kavrel:/usr/bin:/bin KAVREL_SVC=global:daemon \
    timeout 10 /usr/local/sbin/kavreld >"$scratch/launcher.log" 2>&1 ||
    bad "the installed launcher failed: $(cat "$scratch/launcher.log")"
w=$(tr -d ' \n' 2>/dev/null <"$root/run/kavreld.pid")
exe=$(in_root readlink "/proc/$w/exe" 2>/dev/null)
maps=$(in_root cat "/proc/$w/maps" 2>/dev/null | awk '/libkavrel/ { print $6 }' | sort -u)
step "kavreld: worker ${w:-none} runs $exe on $maps"
check "the pid file names \"$w\", running \"$exe\", not the README's worker" [ "$exe" = "$worker" ]
check "the worker maps \"$maps\", not $real" [ "$maps" = "$real" ]
[ -z "$w" ] || in_root kill -TERM "$w"

# The guide's line for a program of one's own, as written, on a program
# that uses the library.
guide=$(awk '/^### Building against kavrel$/ { on = 1; next }
             on && /^#/ { exit }
             on && /^    gcc / { sub(/^    /, ""); print; exit }' "$src/README.md")
case $guide in
    *' app.c '*) ;;
    *) bad "the README's guide shows no build line of app.c: \"$guide\""; finish ;;
esac
app=/root/app
mkdir -p "$root$app"
cp "$src/tests/install/consumer.c" "$root$app/app.c"
printf '%s\n' "$guide" >"$root/run/app.sh"
if in_root sh -c "cd $app && set -e && . /run/app.sh" >"$scratch/app.log" 2>&1; then
    step "$guide: done"
    # The program runs in the root, with the plain environment of in_root.
    cat >"$scratch/app" <<EOF
#!/bin/sh
exec nsenter -t $first -m -p -u -i -n -r -w -- env -i PATH=/usr/bin:/bin \\
    KAVREL_SVC="\$KAVREL_SVC" $app/app
EOF
    chmod +x "$scratch/app"
    run_consumer "$scratch/app" global:queue=lp3 lp3
    found=$(in_root ldd "$app/app" 2>&1 | grep libkavrel)
    check "the program's libkavrel is \"$found\", not $lib" \
        [ "$(echo "$found" | awk '{ print $3 }')" = "$lib" ]
else
    bad "the guide's build line failed in the root: $(cat "$scratch/app.log")"
fi

drop_root
host_state >"$scratch/host.after"
cmp -s "$scratch/host.before" "$scratch/host.after" ||
    bad "this machine's /usr/local or linker cache changed:
$(diff "$scratch/host.before" "$scratch/host.after")"
finish
