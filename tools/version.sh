#!/bin/sh
# version.sh VERSION "CHANGE": starts a new version, so that make check
# stays green: the Makefile's VERSION, README's install commands, a heading
# in NEWS.md above the last one with CHANGE as its first line, an entry
# with CHANGE at the top of debian/changelog and of kavel.spec's changelog,
# dated now, and the man page's date.
set -eu
cd "$(dirname "$0")/.."
[ $# -eq 2 ] || { echo "usage: tools/version.sh VERSION CHANGE" >&2; exit 2; }
new=$1 change=$2
old=$(sed -n 's/^VERSION = //p' Makefile)
[ "$new" != "$old" ] || { echo "version: already at $new" >&2; exit 1; }
sh tools/need dpkg-dev
who=$(dpkg-parsechangelog -S Maintainer)
# CHANGE as sed's replacement text.
esc=$(printf '%s\n' "$change" | sed 's/[\/&]/\\&/g')

sed -i "s/^VERSION = .*/VERSION = $new/" Makefile
# The old version as a pattern: its dots are dots.
old_re=$(printf '%s\n' "$old" | sed 's/\./\\./g')
sed -i "s/\(kavel[-_]\)$old_re/\1$new/g" README.md
sed -i "s/^\.Dd .*/.Dd $(LC_ALL=C date -u '+%B %-d, %Y')/" kavel.1
sed -i "0,/^## /s//## $new ($(date -u +%Y-%m-%d))\n\n- $esc\n\n## /" NEWS.md
{
	printf 'kavel (%s-1) unstable; urgency=medium\n\n  * %s\n\n' "$new" "$change"
	printf ' -- %s  %s\n\n' "$who" "$(LC_ALL=C date -u -R)"
	cat debian/changelog
} >debian/changelog.new
mv debian/changelog.new debian/changelog
sed -i -e "s/^\(Version: *\).*/\1$new/" \
    -e "s/^%changelog\$/&\n* $(LC_ALL=C date -u '+%a %b %d %Y') $who - $new-1\n- $esc\n/" \
    kavel.spec
