#!/bin/sh
# The manual pages format without a single warning, under groff and, where
# it is installed, under mandoc's lint.
# shellcheck source=tests/install/lib.sh
. "$(dirname "$0")/lib.sh"

pages="$src/man/kavreld.8 $src/man/kavrel.3"
checked=
if command -v groff >/dev/null; then
    for page in $pages; do
        out=$(groff -man -ww -z -Tutf8 "$page" 2>&1) || bad "groff failed on $page"
        [ -z "$out" ] || bad "groff warns on $page:
$out"
    done
    checked="$checked groff"
fi
if command -v mandoc >/dev/null; then
    # shellcheck disable=SC2086
    out=$(mandoc -T lint -W warning $pages 2>&1) || bad "mandoc lint:
$out"
    checked="$checked mandoc"
fi
[ -n "$checked" ] || skip "neither groff nor mandoc is installed"

# The pages name the version of the tree they document.
version=$(sed -n 's/^project(kavrel VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
for page in $pages; do
    grep -q "^\.TH .* \"kavrel $version\"" "$page" || bad "$page does not name kavrel $version"
done
echo "checked with:$checked"
finish
