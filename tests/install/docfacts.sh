#!/bin/sh
# What the manual pages state and the header defines agree where a script
# can tell: every flag value a page gives is the header's, and every flag
# of the header is given on a page; every exported name is declared in the
# header, listed by one page, prototyped there as in the header, and has
# its row in that page's ATTRIBUTES table; every errno name the pages use
# exists.
# shellcheck source=tests/install/lib.sh
. "$(dirname "$0")/lib.sh"

header=$src/include/kavrel.h
pages="$src/man/kavrel.3 $(ls "$src"/man/*.3kavrel)"
CPPFLAGS32="-m32 -D_POSIX_C_SOURCE=200809L"

# The flag constants, NAME VALUE in decimal, as the compiler sees them.
prefixes='MSG|SIGX|PS|PSH|PIDF|FTA|TMPN'
# shellcheck disable=SC2086
$CC $CPPFLAGS32 -E -dM "$header" |
    awk -v re="^($prefixes)_[A-Z_]+\$" '$1 == "#define" && $2 ~ re && $3 ~ /^0x[0-9a-fA-F]+$/ {
        print $2, $3 }' |
    while read -r n v; do echo "$n $((v))"; done | sort >"$scratch/header.flags"
[ "$(wc -l <"$scratch/header.flags")" -gt 30 ] || die "no flags read from kavrel.h"

# The values the pages give: `.BR NAME " 0xV"` in a flag list, or a
# `.B NAME` line followed by one that starts with "(0xV)".
for page in $pages; do
    awk -v re="^($prefixes)_[A-Z_]+\$" -v page="${page##*/}" '
        ($1 == ".BR" || $1 == ".B") && $2 ~ re && $3 == "\"" && $4 ~ /^0x[0-9a-fA-F]+"$/ {
            v = $4; sub(/"$/, "", v); print $2, v, page; prev = ""; next }
        prev != "" && match($0, /^\(0x[0-9a-fA-F]+\)/) {
            print prev, substr($0, 2, RLENGTH - 2), page }
        { prev = ($1 == ".B" && $2 ~ re && NF == 2) ? $2 : "" }' "$page"
done | while read -r n v page; do echo "$n $((v)) $page"; done | sort >"$scratch/page.flags"
[ -s "$scratch/page.flags" ] || die "no flag values read from the pages"

while read -r n v page; do
    h=$(awk -v n="$n" '$1 == n { print $2 }' "$scratch/header.flags")
    if [ -z "$h" ]; then
        bad "$page gives $n, which kavrel.h does not define"
    elif [ "$h" != "$v" ]; then
        bad "$page gives $n as $v, kavrel.h as $h"
    fi
done <"$scratch/page.flags"
while read -r n v; do
    grep -q "^$n " "$scratch/page.flags" || bad "no page gives the value of $n"
done <"$scratch/header.flags"

# A page's text with the roff taken out: fonts, escapes, quotes of macro
# arguments; one line a source line.
plain() {
    sed -e '/^\.[A-Za-z]*$/d' -e 's/^\.[A-Z][A-Z]* //' -e 's/\\f[BIRP]//g' \
        -e 's/\\-/-/g' -e 's/\\e/\\/g' -e 's/\\&//g' -e 's/"//g' -e '/^#/d' "$1"
}
# The text of the section SECTION of PAGE.
section() { # section PAGE SECTION
    awk -v s=".SH $2" '/^\.SH / { on = ($0 == s); next } on' "$1"
}
# Declarations without comments, one a line, blanks kept only between
# words: "int pspawn(pproc*rec,int flags,...)".
squeeze() {
    tr '\n' ' ' | sed -e 's:/\*\([^*]\|\*[^/]\)*\*/::g' | tr ';' '\n' |
        sed -e 's/KAVREL_API//g' -e 's/KAVREL_[A-Z]*([^)]*)//g' \
            -e 's/KAVREL_[A-Z]*//g' -e 's/[[:space:]][[:space:]]*/ /g' \
            -e 's/ *\([][*(),]\) */\1/g' -e 's/^ *//' -e 's/ *$//' -e 's/^extern //'
}
# The header's declarations, its comments taken out by the preprocessor.
$CC -fpreprocessed -dD -E -P "$header" 2>/dev/null | sed -n '/^extern "C"/,$p' |
    grep -v '^#' | sed '1d' | squeeze >"$scratch/header.decls"

exported=$(sed -n '/global:/,/local:/p' "$src/libkavrel.map" | grep -v ':' |
           tr ';' '\n' | tr -d ' ' | grep -v -x -e '' -e main)
[ "$(echo "$exported" | wc -l)" -gt 60 ] || die "no names read from libkavrel.map"
for page in $pages; do
    names=$(sed -n '/^\.SH NAME$/,/ \\-/p' "$page" | sed '1d; s/ \\-.*//' | tr ',\n' '  ')
    section "$page" SYNOPSIS | plain /dev/stdin | squeeze >"$scratch/page.decls"
    attrs=$(section "$page" ATTRIBUTES)
    for fn in $names; do
        # The overview's first name is the library's own.
        [ "$fn" = kavrel ] && continue
        echo "$fn" >>"$scratch/listed"
        echo "$exported" | grep -qx "$fn" ||
            bad "${page##*/} lists $fn, which the library does not export"
        decl=$(grep -E "(^|[^A-Za-z0-9_])$fn(\\(|\\[|\$)" "$scratch/header.decls")
        if [ -z "$decl" ]; then
            bad "kavrel.h declares no $fn"
            continue
        fi
        grep -qxF -- "$decl" "$scratch/page.decls" ||
            bad "the SYNOPSIS of ${page##*/} does not declare $fn as kavrel.h does: $decl"
        case $attrs in
            *"\\fB$fn\\fP"*) ;;
            *) bad "${page##*/} has no ATTRIBUTES row for $fn" ;;
        esac
    done
done
for fn in $exported; do
    c=$(grep -cx "$fn" "$scratch/listed")
    [ "$c" -eq 1 ] || bad "$fn is listed by $c pages' NAME sections"
done

# Every E... a page names as an error is one of the system's.
# shellcheck disable=SC2086
echo '#include <errno.h>' | $CC $CPPFLAGS32 -E -dM -x c - |
    awk '$1 == "#define" && $2 ~ /^E[A-Z0-9]+$/ { print $2 }' | sort -u >"$scratch/errnos"
[ -s "$scratch/errnos" ] || die "no errno names read from errno.h"
for page in $pages; do
    for e in $(section "$page" ERRORS | grep -o '\bE[A-Z0-9]\{2,\}\b' | sort -u); do
        grep -qx "$e" "$scratch/errnos" || bad "${page##*/} names $e, which is no errno"
    done
done
finish
