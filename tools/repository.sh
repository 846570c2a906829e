#!/bin/sh
# repository.sh DIST KEY URL ARCH:RPMARCH...: makes DIST/repository from the
# release in DIST, for publishing as it is at URL on any static web host:
# an apt repository for each ARCH and an RPM repository for each RPMARCH
# that is not empty, the tarballs and SHA256SUMS, all signed with the
# OpenPGP key KEY (its fingerprint) from gpg's own keyring; the key at the
# top, with the files an operator's apt, dnf and zypper read, and a page
# (index.html, index.txt) with the lines that install kavel from it.
#
# Signing adds signatures and nothing else: the packages are the release's,
# the RPM packages' headers and payloads too. The indexes' dates are the
# commit's; each signature holds the time it was made.
set -eu
dist=$1 key=$2 url=${3%/}
shift 3
out=$dist/repository
suite=stable
keyring=kavel-archive-keyring
# apt rejects SHA-1; gpg picks the key's signing subkey, if it has one.
sign="gpg --batch --yes --quiet --local-user $key --digest-algo SHA512"

fpr=$(gpg --batch --with-colons --list-secret-keys -- "$key" 2>/dev/null |
    awk -F: '$1 == "fpr" { print $10; exit }')
[ -n "$fpr" ] && [ "$fpr" = "$(echo "$key" | tr a-f A-F)" ] ||
    { echo "repository: SIGNING_KEY must be the fingerprint of a secret key in gpg's keyring" >&2; exit 1; }
case $url in
*[!A-Za-z0-9._~:/@%+=,-]*) echo "repository: REPOSITORY holds a character the page's commands would not take as it is" >&2; exit 1 ;;
http://*|https://*) ;;
*) echo "repository: REPOSITORY must be the http(s) URL it is published at" >&2; exit 1 ;;
esac
: "${SOURCE_DATE_EPOCH:=$(git log -1 --format=%ct)}"
export SOURCE_DATE_EPOCH

rm -rf "$out"
mkdir -p "$out/pool/main/k/kavel"
# The guide to third-party apt repositories: a binary export at the top,
# named after the repository, and an armored copy.
gpg --batch --export --export-options export-minimal "$fpr" >"$out/$keyring.pgp"
gpg --batch --armor --export --export-options export-minimal "$fpr" >"$out/$keyring.asc"

# The tarballs and their sums, which now say who made them; the page names
# an architecture's tarball by the release's version.
tarball=$(cd "$dist" && ls kavel-*.tar.gz | sed -n 's/^kavel-\([0-9.]*\)\.tar\.gz$/kavel-\1-linux-ARCH.tar.gz/p')
[ -n "$tarball" ] || { echo "repository: $dist holds no source tarball" >&2; exit 1; }
cp "$dist"/kavel-*.tar.gz "$dist/SHA256SUMS" "$out/"
$sign --armor --detach-sign -o "$out/SHA256SUMS.asc" "$out/SHA256SUMS"

# apt: one suite for every Debian and Ubuntu release, as the executable is
# static.
cp "$dist"/*.deb "$out/pool/main/k/kavel/"
archs=
for fields; do
	a=${fields%%:*}
	archs="$archs $a"
	d=$out/dists/$suite/main/binary-$a
	mkdir -p "$d"
	(cd "$out" && apt-ftparchive --arch "$a" packages pool) >"$d/Packages"
	gzip -9nk "$d/Packages"
done
date=$(LC_ALL=C date -u -R -d "@$SOURCE_DATE_EPOCH")
(cd "$out/dists/$suite" && apt-ftparchive \
    -o APT::FTPArchive::Release::Origin=kavel \
    -o APT::FTPArchive::Release::Label=kavel \
    -o APT::FTPArchive::Release::Suite=$suite \
    -o APT::FTPArchive::Release::Codename=$suite \
    -o APT::FTPArchive::Release::Date="$date" \
    -o APT::FTPArchive::Release::Architectures="${archs# }" \
    -o APT::FTPArchive::Release::Components=main \
    -o APT::FTPArchive::Release::Description="kavel, a status monitor for Linux software RAID" \
    release .) >"$out/Release"
mv "$out/Release" "$out/dists/$suite/Release"
$sign --clearsign -o "$out/dists/$suite/InRelease" "$out/dists/$suite/Release"
$sign --armor --detach-sign -o "$out/dists/$suite/Release.gpg" "$out/dists/$suite/Release"

# RPM: each package signed, a repository of each architecture with its
# repomd.xml signed and the key beside it, where zypper looks for it.
for fields; do
	r=${fields#*:}
	[ -n "$r" ] || continue
	d=$out/rpm/$r
	mkdir -p "$d"
	cp "$dist"/kavel-*."$r".rpm "$d/"
	# Debian's rpm would run gpg2, which Debian 12 does not have.
	rpmsign --addsign --define "__gpg $(command -v gpg)" --define "_gpg_name $fpr" \
	    --define "_gpg_path ${GNUPGHOME:-$HOME/.gnupg}" \
	    --define "_gpg_digest_algo sha512" "$d"/*.rpm >/dev/null
	# createrepo_c records each file's time.
	touch -d "@$SOURCE_DATE_EPOCH" "$d"/*.rpm
	createrepo_c --quiet --no-database --general-compress-type=gz \
	    --revision "$SOURCE_DATE_EPOCH" --set-timestamp-to-revision "$d"
	$sign --armor --detach-sign -o "$d/repodata/repomd.xml.asc" "$d/repodata/repomd.xml"
	cp "$out/$keyring.asc" "$d/repodata/repomd.xml.key"
done

# What the operator's machine reads: apt's source and preferences (this
# repository gives kavel and nothing else), and the .repo file of dnf and
# zypper.
cat >"$out/kavel.sources" <<EOF
Types: deb
URIs: $url/
Suites: $suite
Components: main
Signed-By: /etc/apt/keyrings/$keyring.pgp
EOF
# Pinned by the host it is fetched from, which the repository cannot
# change, rather than by the Origin its Release names, which it can.
host=$(echo "$url" | sed 's|^[a-z]*://||; s|[/:].*||')
cat >"$out/kavel.pref" <<EOF
Package: kavel
Pin: origin "$host"
Pin-Priority: 500

Package: *
Pin: origin "$host"
Pin-Priority: -1
EOF
cat >"$out/kavel.repo" <<EOF
[kavel]
name=kavel
baseurl=$url/rpm/\$basearch
enabled=1
autorefresh=1
gpgcheck=1
repo_gpgcheck=1
gpgkey=file:///etc/pki/rpm-gpg/RPM-GPG-KEY-kavel
EOF

# The page, as text and as HTML: the lines an operator pastes, as root.
cat >"$out/index.txt" <<EOF
kavel: a full-screen status monitor for Linux software RAID

Signed by the OpenPGP key
$fpr

apt (tested on Debian 11, 12 and 13), as root:

apt-get update && apt-get install -y curl gpg
mkdir -p /etc/apt/keyrings
curl -fsSLo /etc/apt/keyrings/$keyring.pgp $url/$keyring.pgp
gpg --show-keys --with-colons /etc/apt/keyrings/$keyring.pgp | grep -x 'fpr:::::::::$fpr:'
curl -fsSLo /etc/apt/sources.list.d/kavel.sources $url/kavel.sources
curl -fsSLo /etc/apt/preferences.d/kavel.pref $url/kavel.pref
apt-get update && apt-get install -y kavel

The fourth line must print the key's line; if it prints nothing, stop and
remove the keyring. apt upgrade then brings each new version; the
preferences let this repository give the machine kavel and nothing else.

dnf or zypper (tested as Debian 12 ships them), as root:

mkdir -p /etc/pki/rpm-gpg
curl -fsSLo /etc/pki/rpm-gpg/RPM-GPG-KEY-kavel $url/$keyring.asc
gpg --show-keys --with-colons /etc/pki/rpm-gpg/RPM-GPG-KEY-kavel | grep -x 'fpr:::::::::$fpr:'
rpm --import /etc/pki/rpm-gpg/RPM-GPG-KEY-kavel
curl -fsSLo /etc/yum.repos.d/kavel.repo $url/kavel.repo   # dnf
dnf install -y kavel
zypper addrepo $url/kavel.repo                               # zypper
zypper install -y kavel

The tarballs, for any Linux of their architecture (ARCH, as Debian names
it), and their sums:

curl -fsSLO $url/$keyring.pgp -O $url/SHA256SUMS -O $url/SHA256SUMS.asc -O $url/$tarball
gpg --show-keys --with-colons $keyring.pgp | grep -x 'fpr:::::::::$fpr:'
gpgv --keyring ./$keyring.pgp SHA256SUMS.asc SHA256SUMS
sha256sum --ignore-missing -c SHA256SUMS
EOF
# The same text, escaped for HTML.
{
	printf '<!DOCTYPE html>\n<html lang="en">\n<meta charset="utf-8">\n'
	printf '<title>kavel packages</title>\n<pre>\n'
	sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g' "$out/index.txt"
	printf '</pre>\n</html>\n'
} >"$out/index.html"
echo "repository: $out, for $url, signed by $fpr"
