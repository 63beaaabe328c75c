#!/bin/sh
# The manual pages format without a warning under groff and mandoc's lint,
# each family page has the sections a reader looks for, and once installed
# every exported name opens its family's page: `man NAME` and
# `man 3kavrel NAME`.
# shellcheck source=tests/install/lib.sh
. "$(dirname "$0")/lib.sh"

pages="$src/man/kavreld.8 $src/man/kavrel.3 $(ls "$src"/man/*.3kavrel)"
checked=
if command -v groff >/dev/null; then
    for page in $pages; do
        out=$(groff -man -t -ww -z -Tutf8 "$page" 2>&1) || bad "groff failed on $page"
        [ -z "$out" ] || bad "groff warns on $page:
$out"
    done
    checked="$checked groff"
fi
if command -v mandoc >/dev/null; then
    # shellcheck disable=SC2086
    out=$(mandoc -T lint -W warning $pages 2>&1) || bad "mandoc lint:
$out"
    # shellcheck disable=SC2086
    style=$(mandoc -T lint -W style $pages 2>&1) || echo "mandoc style notes:
$style"
    checked="$checked mandoc"
fi
[ -n "$checked" ] || skip "neither groff nor mandoc is installed"

# The pages name the version of the tree they document.
version=$(sed -n 's/^project(kavrel VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
for page in $pages; do
    grep -q "^\.TH .* \"kavrel $version\"" "$page" || bad "$page does not name kavrel $version"
done

# The sections of a section 3 page come in the order of man-pages(7), and a
# family page has those a reader looks for.
order="NAME:LIBRARY:SYNOPSIS:DESCRIPTION:RETURN VALUE:ERRORS:ENVIRONMENT:FILES"
order="$order:ATTRIBUTES:VERSIONS:STANDARDS:HISTORY:NOTES:CAVEATS:BUGS:EXAMPLES:SEE ALSO"
for page in "$src"/man/kavrel.3 "$src"/man/*.3kavrel; do
    have=$(sed -n 's/^\.SH *"\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' "$page" | tr '\n' ':')
    echo "$have" | tr ':' '\n' | awk -v order="$order" -v page="${page##*/}" '
        BEGIN { n = split(order, o, ":"); for (i = 1; i <= n; i++) at[o[i]] = i }
        $0 == "" { next }
        !($0 in at) { print page ": unknown section " $0; next }
        at[$0] <= last { print page ": " $0 " out of order" }
        { last = at[$0] }' >"$scratch/order"
    [ ! -s "$scratch/order" ] || bad "$(cat "$scratch/order") (sections: $have)"
    case $page in *.3kavrel)
        want=$(echo "$have" | tr ':' '\n' |
            grep -x -e NAME -e SYNOPSIS -e DESCRIPTION -e 'RETURN VALUE' -e ERRORS \
                 -e ATTRIBUTES -e NOTES -e EXAMPLES | tr '\n' ':')
        [ "$want" = "NAME:SYNOPSIS:DESCRIPTION:RETURN VALUE:ERRORS:ATTRIBUTES:NOTES:EXAMPLES:" ] ||
            bad "${page##*/} has the sections $have" ;;
    esac
    # A page with a table asks man for tbl on its first line.
    if grep -q '^\.TS' "$page"; then
        [ "$(head -1 "$page")" = "'\\\" t" ] || bad "${page##*/} has a table but no '\\\" t line"
    fi
    grep -q '^\.SH ATTRIBUTES$' "$page" || bad "${page##*/} has no ATTRIBUTES"
done

# The names the NAME section of a page lists, blank-separated.
names_of() { # names_of PAGE
    sed -n '/^\.SH NAME$/,/ \\-/p' "$1" | sed '1d; s/ \\-.*//' | tr ',\n' '  '
}

# Installed, every exported name but the launcher's entry point is a page of
# its own that includes the family page listing it, and man finds it there.
root=$scratch/prefix
stage "$root"
man3=$root/share/man/man3
exported=$(sed -n '/global:/,/local:/p' "$src/libkavrel.map" | grep -v ':' |
           tr ';' '\n' | tr -d ' ' | grep -v -x -e '' -e main)
[ "$(echo "$exported" | wc -l)" -gt 60 ] || die "no names read from libkavrel.map"
has_man=$(command -v man || true)
for fn in $exported; do
    link=$man3/$fn.3kavrel
    if [ ! -f "$link" ]; then
        bad "$fn has no page $link"
        continue
    fi
    target=$(sed -n 's/^\.so man3\///p' "$link")
    if [ -z "$target" ] || [ ! -f "$man3/$target" ]; then
        bad "$fn.3kavrel does not include an installed page: $(head -1 "$link")"
        continue
    fi
    case " $(names_of "$man3/$target") " in
        *" $fn "*) ;;
        *) bad "$fn.3kavrel leads to $target, whose NAME does not list $fn" ;;
    esac
    if [ -n "$has_man" ]; then
        for args in "$fn" "3kavrel $fn"; do
            # shellcheck disable=SC2086
            found=$(man -M "$root/share/man" -w $args 2>&1)
            [ "$found" = "$man3/$target" ] ||
                bad "man -w $args finds $found, not $man3/$target"
        done
    fi
done
# Nothing but the overview, the family pages and the names' pages.
for f in "$man3"/*; do
    base=${f##*/}
    case $base in
        kavrel.3) continue ;;
        kavrel_*.3kavrel) [ -f "$src/man/$base" ] && continue ;;
        *.3kavrel) echo "$exported" | grep -qx "${base%.3kavrel}" && continue ;;
    esac
    bad "unexpected page $base"
done
# A page opens through man as its family's, title and all.
if [ -n "$has_man" ]; then
    title=$(MANWIDTH=80 man -M "$root/share/man" 3kavrel note 2>/dev/null | head -1)
    case $title in
        KAVREL_MSG\(3kavrel\)*) ;;
        *) bad "man 3kavrel note opens \"$title\"" ;;
    esac
fi
echo "checked with:$checked${has_man:+ man}"
finish
