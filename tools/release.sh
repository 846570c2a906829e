#!/bin/sh
# release.sh VERSION ARCH:RPMARCH:ROOT:COMPILER...: fills dist/ with the
# release of the commit checked out: the source tarball; for each
# architecture a Debian package, a tarball with the executable and, where
# RPM distributions run on it (RPMARCH, as RPM names it, is not empty), an
# RPM package built with COMPILER, all built from that source tarball; and
# SHA256SUMS. The Debian package is built in trixie's root where ROOT says
# so (tools/trixie), with its compiler and the libraries it names. Every
# timestamp is the commit's, so the same commit gives the same bytes.
set -eu
cd "$(dirname "$0")/.."
top=$PWD
version=$1
shift

v=$(dpkg-parsechangelog -S Version)
[ "${v%-*}" = "$version" ] ||
    { echo "release: debian/changelog is at $v, the Makefile at $version" >&2; exit 1; }
v=$(sed -n 's/^Version: *//p' kavel.spec)
[ "$v" = "$version" ] ||
    { echo "release: kavel.spec is at $v, the Makefile at $version" >&2; exit 1; }

SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH
tar="tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@$SOURCE_DATE_EPOCH"
source=dist/kavel-$version.tar.gz

[ -z "$(git status --porcelain)" ] ||
    echo "release: the release is of the commit; changes not committed are left out" >&2
rm -rf dist
mkdir dist
git archive --prefix="kavel-$version/" HEAD | gzip -9n >"$source"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

for fields; do
	IFS=: read -r a r in cxx <<EOF
$fields
EOF
	echo "release: building kavel for $a"
	src=$tmp/$a/kavel-$version bin=$tmp/$a/kavel-$version-linux-$a
	mkdir -p "$bin"
	tar -xzf "$source" -C "$tmp/$a"
	# In trixie's root, the only one ROOT names (tools/trixie).
	(cd "$src" && ${in:+sh "$top/tools/trixie" run} dpkg-buildpackage -b -us -uc \
	    --host-arch="$a") \
	    >"$tmp/$a.log" 2>&1 || { cat "$tmp/$a.log"; exit 1; }
	cp "$tmp/$a"/kavel_*_"$a".deb dist/

	# The executable and the versioned man page as the package has them.
	dpkg-deb --fsys-tarfile dist/kavel_*_"$a".deb |
	    tar -xOf - ./usr/bin/kavel >"$bin/kavel"
	dpkg-deb --fsys-tarfile dist/kavel_*_"$a".deb |
	    tar -xOf - ./usr/share/man/man1/kavel.1.gz | gzip -dc >"$bin/kavel.1"
	mkdir "$bin/docs"
	cp "$src/README.md" "$src/LICENSE" "$bin"
	cp "$src/docs/demo.svg" "$bin/docs"
	chmod 755 "$bin" "$bin/docs"
	chmod 711 "$bin/kavel"
	chmod 644 "$bin/kavel.1" "$bin/README.md" "$bin/LICENSE" "$bin/docs/demo.svg"
	$tar -C "$tmp/$a" -cf - "kavel-$version-linux-$a" |
	    gzip -9n >"dist/kavel-$version-linux-$a.tar.gz"

	[ -n "$r" ] || continue
	# Debian's rpm knows none of the build dependencies, which are
	# Debian's packages here: --nodeps. The build time and file times are
	# the commit's, and the host's name stays out.
	rpmbuild -tb --nodeps --target "$r-linux" --quiet \
	    --define "_topdir $tmp/rpm" \
	    --define "kavel_cxx $cxx" \
	    --define "use_source_date_epoch_as_buildtime 1" \
	    --define "clamp_mtime_to_source_date_epoch 1" \
	    --define "_buildhost reproducible" \
	    --define "packager $(dpkg-parsechangelog -S Maintainer)" \
	    "$source" >"$tmp/$a.rpm.log" 2>&1 || { cat "$tmp/$a.rpm.log"; exit 1; }
	cp "$tmp/rpm/RPMS/$r/kavel-$version-1.$r.rpm" dist/
done

cd dist && LC_ALL=C sha256sum -- * >SHA256SUMS
