#!/bin/sh
# The version is written once, as project(VERSION) in CMakeLists.txt; what
# the build makes from it cannot disagree. What is written by hand beside
# it must say the same: the newest entry of debian/changelog, the top
# section of NEWS.md (a release, never "Unreleased"), the header's macros
# and the comments above the version data, and the packages the README
# installs. Run as: sh version.sh SOURCE-DIR
set -u
src=$1
failures=0
bad() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

v=$(sed -n 's/^project(kavrel VERSION \([0-9.]*\) .*/\1/p' "$src/CMakeLists.txt")
case $v in
    [0-9]*.[0-9]*.[0-9]*.[0-9]*) ;;
    *) echo "FAIL: no four-part project(VERSION) in CMakeLists.txt: \"$v\"" >&2; exit 1 ;;
esac
IFS=. read -r major minor patch build <<EOV
$v
EOV

got=$(sed -n '1s/^kavrel (\([^)]*\)).*/\1/p' "$src/debian/changelog")
[ "$got" = "$v" ] || bad "debian/changelog's newest entry is \"$got\", the build's version $v"

got=$(sed -n 's/^## //p' "$src/NEWS.md" | head -n 1)
[ "$got" = "$v" ] || bad "NEWS.md's top section is \"$got\", not the release $v"

h=$src/include/kavrel.h
for m in "MAJOR $major" "MINOR $minor" "PATCH $patch"; do
    grep -q "^#define KAVREL_VERSION_${m%% *} ${m#* }\$" "$h" ||
        bad "kavrel.h lacks #define KAVREL_VERSION_${m%% *} ${m#* }"
done
grep -qF "/* $major, $minor, $patch, $build: major, minor, revision, build. */" "$h" ||
    bad "kavrel.h's comment on nVersion does not say $major, $minor, $patch, $build"
grep -qF "/* \"FileVersion: $major,$minor,$patch,$build\" */" "$h" ||
    bad "kavrel.h's comment on strFileVer does not say $major,$minor,$patch,$build"
grep -qF "/* \"\$Revision: $patch\$\" */" "$h" ||
    bad "kavrel.h's comment on strRevision does not say $patch"

# The overview page's synopsis shows the header's macros.
p=$src/man/kavrel.3
grep -qx ".B #define KAVREL_VERSION_PATCH $patch" "$p" &&
    grep -q "^\.BR \"#define KAVREL_VERSION $((major * 10000 + minor * 100 + patch))\"" "$p" ||
    bad "kavrel(3) shows other version macros than $major.$minor.$patch"

# Every version the pages and the README name is this one, with dots or
# with commas.
commas=$(echo "$v" | tr . ,)
others=$(grep -o -h -E '[0-9]+(\.[0-9]+){3}|[0-9]+(,[0-9]+){3}' "$src"/man/* |
    grep -vxF -e "$v" -e "$commas" | sort -u)
[ -z "$others" ] || bad "the manual pages name other versions: $others"
grep -q "^holds $major, $minor, $patch, $build (major" "$src/man/kavrel.3" ||
    bad "kavrel(3) does not say nVersion holds $major, $minor, $patch, $build"

# Every version the README names is this one.
others=$(grep -o '[0-9][0-9]*\.[0-9][0-9]*\.[0-9][0-9]*\.[0-9][0-9]*' "$src/README.md" | grep -vxF "$v" | sort -u)
[ -z "$others" ] || bad "README.md names other versions: $others"

if [ "$failures" -ne 0 ]; then
    echo "version: $failures failed" >&2
    exit 1
fi
echo "PASS: version $v"
