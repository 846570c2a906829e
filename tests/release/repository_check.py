#!/usr/bin/env python3
"""Checks the signed repositories make release SIGNING_KEY=... makes.

With a throwaway key, made here in a GNUPGHOME of the test's own,
tools/repository.sh publishes the release in dist/ on an HTTP server on
127.0.0.1 that stands in for the web host. In a fresh minimal Debian root
(mmdebstrap from the host's mirror, for each suite of SUITES), the page's
apt lines, as written, install kavel with the release's executable; a
second release at the next version, published over the first, arrives
with apt upgrade. In an empty root of each (RPM_CLIENTS), the page's dnf
lines and its zypper lines do the same for the host's RPM architecture,
run on the host as written but pointed at the root (IN_ROOT), and the
second release arrives with dnf upgrade and zypper update. Beside that
control, each client itself refuses each fault of FAULTS: a package
changed after signing, an index signed by another key, an index not
signed, and for dnf and zypper a changed package whose index was made
again and signed; and apt upgrade takes a newer package of another name only
without the preferences the page installs. Signing changes nothing but
the signatures: a signed RPM package is the release's past its signature
header, and the Debian packages are the release's. README's lines are the
page's, and its tarball lines fetch and check the host's tarball.

Needs root (mmdebstrap, chroot, rpm --root) and the host's Debian mirror.
"""
import functools
import glob
import http.server
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TOP, "tests", "check"))
from harness import (ARCHS, NATIVE, RPM_ARCH, VERSION, archs, packaged_kavel,  # noqa: E402
                     readme_blocks, run, tool)

DIST = os.path.join(TOP, "dist")
SUITES = ["bullseye", "bookworm", "trixie"]
# The release published over the first.
NEXT = re.sub(r"\d+$", lambda m: str(int(m.group()) + 1), VERSION)
# A package of another name that the repository offers, newer than the
# root's own.
OTHER = "mdadm"


def say(*args):
    print("repository-check:", *args, file=sys.stderr, flush=True)


def fields(arch_list):
    """ARCH:RPMARCH each, as tools/repository.sh takes them."""
    return ["%s:%s" % (a, RPM_ARCH.get(a, "")) for a in arch_list]


def fingerprint(gnupg):
    out = run(["gpg", "--batch", "--with-colons", "--list-secret-keys"],
              env=dict(os.environ, GNUPGHOME=gnupg))
    return re.search(r"^fpr:+([0-9A-F]+):", out, re.M).group(1)


def new_key(work, name, test):
    """A throwaway signing key in a GNUPGHOME of its own, whose agent ends
    after test."""
    gnupg = os.path.join(work, "gnupg-" + name)
    os.makedirs(gnupg, mode=0o700)
    test.addClassCleanup(subprocess.run, ["gpgconf", "--kill", "all"],
                         env=dict(os.environ, GNUPGHOME=gnupg))
    run(["gpg", "--batch", "--quiet", "--passphrase", "", "--quick-gen-key",
         "kavel %s test key <%s@kavel.invalid>" % (name, name), "rsa3072", "sign", "never"],
        env=dict(os.environ, GNUPGHOME=gnupg))
    return gnupg


def publish(dist, gnupg, url, arch_list, out):
    """The repository of the release in dist, signed by gnupg's key, as out."""
    run(["sh", os.path.join(TOP, "tools", "repository.sh"), dist, fingerprint(gnupg), url,
         *fields(arch_list)], env=dict(os.environ, GNUPGHOME=gnupg), cwd=TOP)
    shutil.copytree(os.path.join(dist, "repository"), out, dirs_exist_ok=True)


def release_copy(work, name, extra=()):
    """A directory that holds dist/'s release files, and extra."""
    d = os.path.join(work, name)
    os.makedirs(d)
    for n in os.listdir(DIST):
        if n != "repository":
            os.symlink(os.path.join(DIST, n), os.path.join(d, n))
    for path in extra:
        shutil.copy(path, d)
    return d


def next_release(work):
    """The release of NEXT, for this host alone: a clone of HEAD moved on
    with tools/version.sh, its dist/."""
    clone = os.path.join(work, "next")
    run(["git", "clone", "-q", TOP, clone])
    run(["sh", "tools/version.sh", NEXT, "Published over the first in a test."], cwd=clone)
    run(["git", "-c", "user.name=test", "-c", "user.email=test@kavel.invalid", "commit",
         "-qam", NEXT], cwd=clone)
    a = archs()[NATIVE]
    run(["sh", "tools/release.sh", NEXT,
         "%s:%s:%s:%s" % (NATIVE, a["rpm"], a["from"], a["compiler"])], cwd=clone)
    return os.path.join(clone, "dist")


def other_package(work):
    """A newer OTHER, with nothing in it."""
    d = os.path.join(work, OTHER)
    os.makedirs(os.path.join(d, "DEBIAN"))
    with open(os.path.join(d, "DEBIAN", "control"), "w") as f:
        f.write("Package: %s\nVersion: 99:1.0-1\nArchitecture: all\n"
                "Maintainer: test <test@kavel.invalid>\nDescription: not %s\n" % (OTHER, OTHER))
    deb = os.path.join(work, "%s_1.0-1_all.deb" % OTHER)
    run(["dpkg-deb", "--root-owner-group", "-b", d, deb])
    return deb


class Server:
    """An HTTP server of www on 127.0.0.1 alone, on a port of its own."""

    def __init__(self, www):
        handler = functools.partial(Quiet, directory=www)
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.url = "http://127.0.0.1:%d" % self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def debian_root(suite, where):
    """A fresh minimal root of suite from the host's mirror, with OTHER."""
    os.makedirs(where, exist_ok=True)
    root = os.path.join(where, suite)
    sources = tool("sources", suite, suite + "-updates", suite + "-security")
    run(["mmdebstrap", "--quiet", "--variant=apt", "--include=" + OTHER,
         "--aptopt=Acquire::Languages \"none\"", suite, root, "-"], input=sources)
    shutil.copy("/etc/resolv.conf", os.path.join(root, "etc/resolv.conf"))
    return root


def in_root(root, script):
    """script run by sh in root, with its own /proc; (status, its output)."""
    r = subprocess.run(
        ["unshare", "--mount", "--fork", "sh", "-c",
         'mount -t proc proc "$0/proc" && '
         'mount -t devpts -o newinstance devpts "$0/dev/pts" && exec chroot "$0" sh -c "$1"', root, script],
        capture_output=True, text=True,
        env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C",
             "DEBIAN_FRONTEND": "noninteractive"})
    return r.returncode, r.stdout + r.stderr


def page_block(www, heading):
    """The lines the page gives under heading (apt, dnf), as written."""
    with open(os.path.join(www, "index.txt")) as f:
        text = f.read()
    return re.search(r"^%s .*?as root:\n\n(.*?)\n\n" % heading, text, re.M | re.S).group(1)


def page_lines(www, client):
    """The lines the page gives for client, as written: for dnf and zypper,
    those of both and those from the one marked # client to the next
    marked for another."""
    if client == "apt":
        return page_block(www, "apt")
    block = page_block(www, "dnf")
    lines, whose = [], None
    for line in block.splitlines():
        marked = re.search(r"# (\w+)$", line)
        whose = marked.group(1) if marked else whose
        if whose in (None, client):
            lines.append(line)
    return "\n".join(lines)


# A command: at the start of a line, or after &&.
COMMAND = r"(?:^|(?<=&& ))"
# What the page's dnf and zypper lines name, and what they become pointed
# at an empty root ({root}) that stands in for the machine's own, so that
# the host's own rpm database and repositories are never read or written
# (dnf reads the host's repositories unless told where its root's are).
IN_ROOT = [
    (COMMAND + "rpm ", "rpm --root {root} "),
    (r"(?<= )/etc/", "{root}/etc/"),
    # dnf reads a file:// key from the host's own /, whatever --installroot
    # says: the .repo's, where the page put it in the root.
    (COMMAND + "dnf ", "dnf --installroot={root} --releasever=1 "
     "--setopt=reposdir={root}/etc/yum.repos.d "
     "--setopt=kavel.gpgkey=file://{root}/etc/pki/rpm-gpg/RPM-GPG-KEY-kavel "),
    (COMMAND + "zypper ", "zypper --non-interactive --root {root} "),
]
# Where the host's architecture has an RPM package.
RPM_CLIENTS = ["dnf", "zypper"] if RPM_ARCH.get(NATIVE) else []


def pointed(script, root):
    """script's rpm, dnf and zypper commands, pointed at root; none is left
    to run on the host's own."""
    for written, there in IN_ROOT:
        script = re.sub(written, there.format(root=root), script, flags=re.M)
    left = re.findall(r"\b(?:rpm|dnf|zypper) (?!--root |--installroot=|--non-interactive )",
                      re.sub(r"#.*", "", script))
    assert not left, "not pointed at the root: %s in %r" % (left, script)
    return script


def on_host(root, script, cwd):
    """script, pointed at root, run by sh on the host in cwd with a gpg
    home of its own; (status, its output). zypper, even with --root, logs
    to the host's /var/log unless told otherwise."""
    home = tempfile.mkdtemp(dir=cwd, prefix="home-")
    r = subprocess.run(["sh", "-c", pointed(script, root)], cwd=cwd, capture_output=True,
                       text=True, env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C",
                                       "GNUPGHOME": home,
                                       "ZYPP_LOGFILE": os.path.join(home, "zypper.log")})
    shutil.rmtree(home)
    return r.returncode, r.stdout + r.stderr


def rpm_name(version):
    """The host's RPM package of version, as dist/ and rpm/ARCH name it."""
    return "kavel-%s-1.%s.rpm" % (version, RPM_ARCH[NATIVE])


def past_signature(path):
    """An RPM package but for its lead and signature header: its header and
    payload, which signing leaves as they are."""
    with open(path, "rb") as f:
        data = f.read()
    # The signature header follows the 96-byte lead: 8 bytes of magic, its
    # count of entries and its size, then 16 bytes an entry, its data, and
    # padding to 8 bytes.
    entries, size = struct.unpack(">II", data[96 + 8:96 + 16])
    end = 96 + 16 + 16 * entries + size
    return data[end + -end % 8:]


def tamper(tree, deb=True):
    """A byte of the host's packages changed, their size kept: the RPM
    package, and the Debian package unless not deb."""
    for package in ((os.path.join("pool/main/k/kavel", "kavel_%s-1_%s.deb" % (VERSION, NATIVE)),)
                    * deb + (os.path.join("rpm", RPM_ARCH[NATIVE], rpm_name(VERSION)),)):
        path = os.path.join(tree, package)
        with open(path, "r+b") as f:
            f.seek(os.path.getsize(path) // 2)
            b = f.read(1)
            f.seek(-1, 1)
            f.write(bytes([b[0] ^ 0xff]))


def reindex(tree, gnupg):
    """The host's RPM repository's index made again for the packages it
    now holds, as tools/repository.sh makes it, signed by gnupg's key."""
    d = os.path.join(tree, "rpm", RPM_ARCH[NATIVE])
    shutil.rmtree(os.path.join(d, "repodata"))
    run(["createrepo_c", "--quiet", "--no-database", "--general-compress-type=gz", d])
    repomd = os.path.join(d, "repodata", "repomd.xml")
    run(["gpg", "--batch", "--quiet", "--local-user", fingerprint(gnupg), "--digest-algo",
         "SHA512", "--armor", "--detach-sign", "-o", repomd + ".asc", repomd],
        env=dict(os.environ, GNUPGHOME=gnupg))
    shutil.copy(os.path.join(tree, "kavel-archive-keyring.asc"), repomd + ".key")


def forge_origin(tree, gnupg):
    """The apt repository's Release made to say it is Debian's, signed
    again by gnupg's key, as a repository or its key gone bad could."""
    d = os.path.join(tree, "dists", "stable")
    release = os.path.join(d, "Release")
    with open(release) as f:
        text = re.sub(r"^(Origin|Label): kavel$", r"\1: Debian", f.read(), flags=re.M)
    with open(release, "w") as f:
        f.write(text)
    sign = ["gpg", "--batch", "--yes", "--quiet", "--local-user", fingerprint(gnupg),
            "--digest-algo", "SHA512"]
    env = dict(os.environ, GNUPGHOME=gnupg)
    run(sign + ["--clearsign", "-o", os.path.join(d, "InRelease"), release], env=env)
    run(sign + ["--armor", "--detach-sign", "-o", release + ".gpg", release], env=env)


def unsign(tree):
    for n in ("dists/stable/InRelease", "dists/stable/Release.gpg",
              os.path.join("rpm", RPM_ARCH[NATIVE], "repodata/repomd.xml.asc")):
        os.remove(os.path.join(tree, n))


# What each client is asked, to install kavel and to upgrade it.
INSTALL = {"apt": "apt-get update && apt-get install -y kavel",
           "dnf": "dnf install -y kavel", "zypper": "zypper install -y kavel"}
# dnf uses the metadata it has for up to 48 hours, zypper for 10 minutes,
# before it looks again: each is told to look now, as apt-get update
# tells apt.
UPGRADE = {"apt": "apt-get update && apt-get upgrade -y",
           "dnf": "dnf upgrade --refresh -y", "zypper": "zypper refresh && zypper update -y"}
# Each fault of a published repository (the index: apt's InRelease, the
# RPM repository's repomd.xml), and what each client says as it refuses
# INSTALL ({other}: the other key's long ID, which gpgv names, and sqv
# within the fingerprint; zypper, not interactive, rejects the key it is
# offered and says no to the unsigned file). The control, the repository
# as published, takes the same command.
FAULTS = [
    ("a package changed after signing", "tampered",
     {"apt": "Hash Sum mismatch", "dnf": "checksum doesn't match",
      "zypper": "seems to be corrupted during transfer"}),
    ("an index signed by another key", "other-key",
     {"apt": "{other}", "dnf": "repomd.xml GPG signature verification error: Bad GPG signature",
      "zypper": "Signature verification failed for repomd.xml"}),
    ("an index not signed", "unsigned",
     {"apt": "is not signed",
      "dnf": "GPG verification is enabled, but GPG signature is not available",
      "zypper": "File 'repomd.xml' from repository 'kavel' is unsigned"}),
    # Then only the package's own signature, or its digests, tell: apt,
    # whose packages have none, is not asked; zypper leaves it to rpm,
    # which it runs to install.
    ("a package changed after signing, its index made again and signed", "reindexed",
     {"dnf": "GPG check FAILED", "zypper": "does not verify: Payload SHA256"}),
]


def client_of(target):
    """The client of target: a suite of SUITES, or one of RPM_CLIENTS."""
    return target if target in RPM_CLIENTS else "apt"


class Repository(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        started = time.monotonic()
        cls.work = tempfile.mkdtemp(prefix="kavel-repository-")
        cls.addClassCleanup(shutil.rmtree, cls.work)
        cls.www = os.path.join(cls.work, "www")
        os.makedirs(cls.www)
        server = Server(cls.www)
        cls.addClassCleanup(server.stop)
        cls.url = server.url
        cls.key, other_key = new_key(cls.work, "maintainer", cls), new_key(cls.work, "other", cls)
        cls.fpr = fingerprint(cls.key)
        cls.other = fingerprint(other_key)[-16:]
        # The repository as published, and each fault of it, at a path of
        # its own; the other key signs a copy of the same release.
        publish(release_copy(cls.work, "first"), cls.key, cls.url + "/published", ARCHS,
                os.path.join(cls.www, "published"))
        for _, tree, _ in FAULTS:
            if tree == "other-key":
                publish(release_copy(cls.work, tree), other_key, cls.url + "/" + tree,
                        ARCHS, os.path.join(cls.www, tree))
            else:
                shutil.copytree(os.path.join(cls.www, "published"),
                                os.path.join(cls.www, tree))
        tamper(os.path.join(cls.www, "tampered"))
        tamper(os.path.join(cls.www, "reindexed"), deb=False)
        reindex(os.path.join(cls.www, "reindexed"), cls.key)
        unsign(os.path.join(cls.www, "unsigned"))
        publish(release_copy(cls.work, "with-" + OTHER, [other_package(cls.work)]), cls.key,
                cls.url + "/other", ARCHS, os.path.join(cls.www, "other"))
        forge_origin(os.path.join(cls.www, "other"), cls.key)
        say("repositories published in %.0f s" % (time.monotonic() - started))
        started = time.monotonic()
        cls.next = next_release(cls.work)
        say("release %s built in %.0f s" % (NEXT, time.monotonic() - started))
        cls.roots = {}
        for suite in SUITES:
            started = time.monotonic()
            cls.roots[suite] = debian_root(suite, os.path.join(cls.work, "roots"))
            say("%s's root made in %.0f s" % (suite, time.monotonic() - started))

    def fresh(self, target):
        """A root for target, removed after the test: a copy of a suite's
        fresh root, or for dnf and zypper an empty one (dnf's with the
        directory of its repositories, which every dnf system has)."""
        root = os.path.join(self.work, "root")
        shutil.rmtree(root, ignore_errors=True)
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        if target == "dnf":
            os.makedirs(os.path.join(root, "etc/yum.repos.d"))
        elif target == "zypper":
            os.makedirs(root)
        else:
            run(["cp", "-a", self.roots[target], root])
        return root

    def client(self, target, root, script, ok=True):
        """All script said, run in root (apt's) or on the host pointed at
        root (dnf's, zypper's); it must succeed or, not ok, fail."""
        if target in RPM_CLIENTS:
            status, said = on_host(root, script, self.work)
        else:
            status, said = in_root(root, script)
        self.assertEqual(status == 0, ok, said)
        return said

    def executable(self, target, dist, version):
        if target in RPM_CLIENTS:
            return packaged_kavel(os.path.join(dist, rpm_name(version)))
        return packaged_kavel(os.path.join(dist, "kavel_%s-1_%s.deb" % (version, NATIVE)))

    def assert_installed(self, target, root, dist, version):
        query = {"apt": "dpkg-query -W -f '${Version}' kavel",
                 "rpm": "rpm -q --qf '%{VERSION}-%{RELEASE}' kavel"}
        rpm = "rpm" if target in RPM_CLIENTS else "apt"
        self.assertEqual(self.client(target, root, query[rpm]), version + "-1")
        with open(os.path.join(root, "usr/bin/kavel"), "rb") as f:
            self.assertEqual(f.read(), self.executable(target, dist, version))

    def assert_changed(self, target, root):
        """The changes of the installed kavel name the next release's."""
        changes = {"apt": "zcat /usr/share/doc/kavel/changelog.Debian.gz",
                   "dnf": "rpm -q --changelog kavel", "zypper": "rpm -q --changelog kavel"}
        self.assertIn("Published over the first in a test.",
                      self.client(target, root, changes[client_of(target)]))

    def test_page_installs_then_upgrade_arrives(self):
        # Its own path, over which the next release is published.
        www = os.path.join(self.www, "upgraded")
        for target in SUITES + RPM_CLIENTS:
            with self.subTest(target):
                started = time.monotonic()
                shutil.rmtree(www, ignore_errors=True)
                publish(release_copy(self.work, "again-" + target), self.key,
                        self.url + "/upgraded", ARCHS, www)
                root = self.fresh(target)
                self.client(target, root, "set -e\n" + page_lines(www, client_of(target)))
                self.assert_installed(target, root, DIST, VERSION)
                publish(self.next, self.key, self.url + "/upgraded", [NATIVE], www)
                self.client(target, root, UPGRADE[client_of(target)])
                self.assert_installed(target, root, self.next, NEXT)
                self.assert_changed(target, root)
                say("%s: the page's lines and the upgrade in %.0f s"
                    % (target, time.monotonic() - started))

    def test_signing_changes_no_package_but_its_signature(self):
        # Each RPM package of the repository is signed by the key (rpm -K,
        # which knows the key alone, says so), and past its signature
        # header it is the release's, byte for byte; each Debian package is
        # the release's as it is.
        published = os.path.join(self.www, "published")
        keys = os.path.join(self.work, "rpmdb")
        os.makedirs(keys, exist_ok=True)
        rpm = ["rpm", "--dbpath", keys]
        run(rpm + ["--initdb"])
        run(rpm + ["--import", os.path.join(published, "kavel-archive-keyring.asc")])
        for rpm_arch in sorted(set(RPM_ARCH.values()) - {""}):
            with self.subTest(rpm_arch):
                name = "kavel-%s-1.%s.rpm" % (VERSION, rpm_arch)
                signed = os.path.join(published, "rpm", rpm_arch, name)
                self.assertNotEqual(past_signature(signed), b"")
                self.assertEqual(past_signature(signed),
                                 past_signature(os.path.join(DIST, name)))
                self.assertIn("digests signatures OK", run(rpm + ["-K", signed]))
                self.assertEqual(run(rpm + ["-K", os.path.join(DIST, name)]).split(": ")[1],
                                 "digests OK\n")
        for deb in glob.glob(os.path.join(published, "pool/main/k/kavel/*.deb")):
            with self.subTest(os.path.basename(deb)):
                with open(deb, "rb") as f, open(os.path.join(DIST, os.path.basename(deb)),
                                                 "rb") as g:
                    self.assertEqual(f.read(), g.read())

    def test_readme_gives_the_page_lines(self):
        # README's lines are the page's, but for its URL and key.
        with open(os.path.join(TOP, "README.md")) as f:
            text = f.read()
        blocks = readme_blocks()
        published = os.path.join(self.www, "published")
        # Both name the Debian releases of the roots apt was tested in here.
        majors = []
        for suite in SUITES:
            with open(os.path.join(self.roots[suite], "etc/debian_version")) as f:
                majors.append(f.read().split(".")[0])
        tested = "tested on Debian %s and %s" % (", ".join(majors[:-1]), majors[-1])
        with open(os.path.join(published, "index.txt")) as f:
            page = f.read()
        for name, said in (("README.md", text), ("the page", page)):
            self.assertTrue(tested in " ".join(said.split()), "%s does not say it was %s" %
                            (name, tested))
        # Where README says the repository keeps the packages, it does.
        for said, kept in (("beneath `pool/main/k/kavel/`", "pool/main/k/kavel"),
                           ("beneath `rpm/` and RPM's name of the architecture",
                            "rpm/" + RPM_ARCH[NATIVE])):
            self.assertTrue(said in " ".join(text.split()), "README.md no longer says " + said)
            self.assertTrue(os.path.isdir(os.path.join(published, kept)), kept)
        for client, file in (("apt", "kavel.sources"), ("dnf", "kavel.repo")):
            with self.subTest(client):
                readme = next(b for b in blocks if file in b)
                page = page_block(published, client).replace(
                    self.url + "/published", "URL").replace(self.fpr, "FINGERPRINT")
                self.assertEqual(re.sub(r" +#", " #", readme.strip()),
                                 re.sub(r" +#", " #", page))

    def test_readme_fetches_a_tarball_with_its_signed_sums(self):
        # README's lines that fetch a tarball, for this host's architecture,
        # and its line that checks the sums: they check the sums' signature
        # and the tarball against them. From the tree another key signed,
        # the keyring's fingerprint stops them before any check; with a sum
        # added after signing, gpgv does, past the fingerprint's line.
        blocks = readme_blocks()
        fetch = next(b for b in blocks if "gpgv" in b)
        check = next(line for b in blocks for line in b.split("\n") if "sha256sum" in line)
        tarball = "kavel-%s-linux-%s.tar.gz" % (VERSION, NATIVE)
        added = os.path.join(self.www, "sums-added")
        shutil.copytree(os.path.join(self.www, "published"), added)
        with open(os.path.join(added, "SHA256SUMS"), "a") as f:
            f.write("%s  kavel-%s-linux-other.tar.gz\n" % ("0" * 64, VERSION))
        key_line = "fpr:::::::::%s:\n" % self.fpr
        for tree, status, said in (("published", 0, [key_line, tarball + ": OK\n"]),
                                   ("other-key", 1, []), ("sums-added", 1, [key_line])):
            with self.subTest(tree):
                work = tempfile.mkdtemp(dir=self.work)
                commands = re.sub(r"-linux-\w+\.tar\.gz", "-linux-%s.tar.gz" % NATIVE,
                                  fetch + check).replace("URL", self.url + "/" + tree).replace(
                    "FINGERPRINT", self.fpr)
                r = subprocess.run(["sh", "-ec", commands], cwd=work, capture_output=True,
                                   text=True, env=dict(os.environ, GNUPGHOME=work))
                self.assertEqual((r.returncode, r.stdout.splitlines(True)), (status, said),
                                 r.stderr)

    def configured(self, target, tree, preferences=True):
        """A fresh root whose client reads tree as the page sets it up, with
        the published key."""
        root = self.fresh(target)
        published = os.path.join(self.www, "published")
        if target in RPM_CLIENTS:
            # The copy of the published tree's .repo names its URL for the
            # packages: the tree's own; its key stays the published one,
            # where the page puts it.
            with open(os.path.join(published, "kavel.repo")) as f:
                repo = f.read().replace(self.url + "/published/rpm/",
                                        "%s/%s/rpm/" % (self.url, tree))
            path = os.path.join(self.work, "kavel.repo")
            with open(path, "w") as f:
                f.write(repo)
            add = {"dnf": "cp %s /etc/yum.repos.d/", "zypper": "zypper addrepo %s"}[target]
            key = os.path.join(root, "etc/pki/rpm-gpg/RPM-GPG-KEY-kavel")
            os.makedirs(os.path.dirname(key))
            shutil.copy(os.path.join(published, "kavel-archive-keyring.asc"), key)
            self.client(target, root, "set -e\nrpm --import %s\n%s" % (key, add % path))
            return root
        keyrings = os.path.join(root, "etc/apt/keyrings")
        os.makedirs(keyrings, exist_ok=True)
        shutil.copy(os.path.join(published, "kavel-archive-keyring.pgp"), keyrings)
        # The copies of the published tree name its URL: the tree's own.
        with open(os.path.join(published, "kavel.sources")) as f:
            sources = f.read().replace(self.url + "/published/", "%s/%s/" % (self.url, tree))
        with open(os.path.join(root, "etc/apt/sources.list.d/kavel.sources"), "w") as f:
            f.write(sources)
        if preferences:
            shutil.copy(os.path.join(published, "kavel.pref"),
                        os.path.join(root, "etc/apt/preferences.d"))
        return root

    def test_clients_refuse(self):
        for target in SUITES + RPM_CLIENTS:
            install = INSTALL[client_of(target)]
            with self.subTest(target, tree="published"):
                root = self.configured(target, "published")
                self.client(target, root, install)
                self.assert_installed(target, root, DIST, VERSION)
            for fault, tree, refusals in FAULTS:
                if client_of(target) not in refusals:
                    continue
                with self.subTest(target, fault=fault):
                    root = self.configured(target, tree)
                    said = self.client(target, root, install, ok=False)
                    self.assertIn(refusals[client_of(target)].format(other=self.other), said)
                    self.assertFalse(os.path.exists(os.path.join(root, "usr/bin/kavel")))

    def test_apt_upgrade_takes_no_package_of_another_name(self):
        # Not even from a Release that says it is Debian's.
        for suite in SUITES:
            for preferences in (False, True):
                with self.subTest(suite, preferences=preferences):
                    root = self.configured(suite, "other", preferences)
                    self.client(suite, root, UPGRADE["apt"])
                    version = run(["dpkg-query", "--admindir", root + "/var/lib/dpkg",
                                   "-W", "-f", "${Version}", OTHER])
                    # Without them, the control: apt takes the newer one.
                    self.assertEqual(version == "99:1.0-1", not preferences, version)


if __name__ == "__main__":
    unittest.main()
