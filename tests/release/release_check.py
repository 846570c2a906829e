#!/usr/bin/env python3
"""Checks the release in dist/ that make release built.

The sums hold; lintian passes the .deb files and rpmlint the .rpm files;
each package's and tarball's binary is byte for byte what make builds from
this tree (the program the tests passed) and is static; the .deb files
name the libraries linked in as Built-Using; the source tarball holds the
tracked tree; the host's .deb and every .rpm installed into a throwaway
root draw the right first page there (a foreign one under qemu-user) and
are removed without a trace; each foreign tarball's binary draws it under
qemu-user; every file README's commands name is in dist/, and README's
tarball commands, run beside dist/'s files with arm64 swapped for the
host's architecture and /usr/local/ moved into a throwaway root, install a
kavel readable by root alone, whose page man then finds and that README's
status command reads (its apt, dnf, zypper and rpm -i lines for the files
are not run); and a second build of the same commit, in another directory
and under another umask, gives the same SHA256SUMS.
"""
import glob
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TOP, "tests", "check"))
from harness import (COMPILER, KAVEL_ID, MACHINE, NATIVE, RPM_ARCH, SIMPLE, SIMPLE_PAGE,  # noqa: E402
                     VERSION, Kavel, elf_machine, elf_problems, packaged_kavel, readme_blocks,
                     run)

DIST = os.path.join(TOP, "dist")

def deb(arch):
    found = glob.glob(os.path.join(DIST, "kavel_%s-*_%s.deb" % (VERSION, arch)))
    if len(found) != 1:
        raise AssertionError("dist/ holds %d packages for %s" % (len(found), arch))
    return found[0]


DRACUT_MODULE = "/usr/lib/dracut/modules.d/90kavel/module-setup.sh"


def installed_with(arch):
    """The prefix that runs a command where arch's compiler is installed:
    trixie's root, whose tools are links to tools/trixie's copy, or here."""
    compiler = os.path.realpath(shutil.which(COMPILER[arch]))
    return ["sh", compiler, "run"] if os.path.basename(compiler) == "trixie" else []


def rpm_file(arch):
    return os.path.join(DIST, "kavel-%s-1.%s.rpm" % (VERSION, RPM_ARCH[arch]))


def first_page(root, program, copy=False):
    """kavel's first page, run at program in root, or in a copy of root,
    which is then left as it was."""
    if copy:
        where = tempfile.mkdtemp(prefix="kavel-installed-")
        shutil.rmtree(where)
        shutil.copytree(root, where, symlinks=True)
        root = where
    with Kavel(SIMPLE, root=root, program=program) as k:
        return k.pages(1)[0]


class Release(unittest.TestCase):
    def test_dist_holds_the_artifacts_and_their_sums(self):
        # Beside the signed repositories, where make release made them.
        names = sorted(set(os.listdir(DIST)) - {"repository"})
        want = sorted(["SHA256SUMS", "kavel-%s.tar.gz" % VERSION] +
                      ["kavel-%s-linux-%s.tar.gz" % (VERSION, a) for a in MACHINE] +
                      [os.path.basename(deb(a)) for a in MACHINE] +
                      [os.path.basename(rpm_file(a)) for a in RPM_ARCH])
        self.assertEqual(names, want)
        with open(os.path.join(DIST, "SHA256SUMS")) as f:
            summed = sorted(line.split()[1] for line in f)
        self.assertEqual(summed, [n for n in want if n != "SHA256SUMS"])
        run(["sha256sum", "--strict", "-c", "SHA256SUMS"], cwd=DIST)

    def test_lintian(self):
        # The lintian of the release beside the compiler: Debian 12's
        # knows no loong64.
        for where in {tuple(installed_with(a)) for a in MACHINE}:
            debs = [deb(a) for a in MACHINE if tuple(installed_with(a)) == where]
            r = subprocess.run([*where, "lintian", "--fail-on", "error,warning", *debs],
                               capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_rpmlint(self):
        r = subprocess.run(["rpmlint", "-c", os.path.join(HERE, "rpmlint.toml"),
                            *(rpm_file(a) for a in RPM_ARCH)],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn(" 0 errors, 0 warnings,", r.stdout)

    def test_rpm_needs_nothing_but_rpm_itself(self):
        for arch in RPM_ARCH:
            with self.subTest(arch):
                requires = run(["rpm", "-qp", "--requires", rpm_file(arch)]).split("\n")
                self.assertEqual([r for r in requires if r and not r.startswith("rpmlib(")],
                                 [])

    def test_debs_name_what_is_linked_in(self):
        # The source packages of the C library and of gcc, whose libstdc++
        # is linked in: the host's, and the cross toolchains' for the others,
        # as installed where the compiler is (trixie's root for its own).
        for arch in MACHINE:
            where = installed_with(arch)
            gcc = run(where + [COMPILER[arch], "-dumpversion"]).strip().split(".")[0]
            cross = "" if arch == NATIVE else "-%s-cross" % arch
            want = sorted(run(where + [
                "dpkg-query", "-W", "-f", "${source:Package} (= ${source:Version})",
                p + cross]) for p in ("libc6-dev", "libstdc++-%s-dev" % gcc))
            with self.subTest(arch):
                self.assertEqual(run(["dpkg-deb", "-f", deb(arch), "Built-Using"]).strip(),
                                 ", ".join(want))

    def test_source_tarball_is_the_tracked_tree(self):
        tracked = run(["git", "ls-files"], cwd=TOP).split()
        with tarfile.open(os.path.join(DIST, "kavel-%s.tar.gz" % VERSION)) as t:
            files = [m.name for m in t.getmembers() if not m.isdir()]
        prefix = "kavel-%s/" % VERSION
        self.assertTrue(all(f.startswith(prefix) for f in files))
        self.assertEqual(sorted(f[len(prefix):] for f in files), sorted(tracked))

    def test_binaries_are_what_make_builds(self):
        for arch, machine in MACHINE.items():
            with self.subTest(arch):
                run(["make", "-s", "-C", TOP, "kavel-" + arch])
                with open(os.path.join(TOP, "kavel-" + arch), "rb") as f:
                    built = f.read()
                name = "kavel-%s-linux-%s" % (VERSION, arch)
                with tarfile.open(os.path.join(DIST, name + ".tar.gz")) as t:
                    self.assertEqual(sorted(m.name for m in t.getmembers()), [
                        name, name + "/LICENSE", name + "/README.md", name + "/docs",
                        name + "/docs/demo.svg", name + "/kavel", name + "/kavel.1"])
                    member = t.getmember(name + "/kavel")
                    self.assertEqual(member.mode, 0o711)
                    held = {"the package's": packaged_kavel(deb(arch)), "the tarball's":
                            t.extractfile(member).read()}
                if arch in RPM_ARCH:
                    held["the .rpm's"] = packaged_kavel(rpm_file(arch))
                for what, binary in held.items():
                    self.assertEqual(binary, built, what + " binary is not the one make builds")
                binary = os.path.join(TOP, "kavel-" + arch)
                print("release-check: kavel for %s: %s bytes" % (arch, "{:,}".format(
                    len(built))), file=sys.stderr)
                self.assertEqual(elf_machine(binary), machine)
                self.assertEqual(elf_problems(binary), [])

    def test_package_installs_runs_and_purges(self):
        root = tempfile.mkdtemp(prefix="kavel-dpkg-")
        try:
            admin = os.path.join(root, "var/lib/dpkg")
            for d in ("info", "updates", "triggers"):
                os.makedirs(os.path.join(admin, d))
            open(os.path.join(admin, "status"), "w").close()
            dpkg = ["dpkg", "--root=" + root, "--force-script-chrootless"]
            before = files_in(root)
            run(dpkg + ["-i", deb(NATIVE)])
            self.assertEqual(sorted(files_in(root) - before), [
                "usr/bin/kavel", DRACUT_MODULE[1:], "usr/share/doc/kavel/README.md.gz",
                "usr/share/doc/kavel/changelog.Debian.gz",
                "usr/share/doc/kavel/changelog.gz", "usr/share/doc/kavel/copyright",
                "usr/share/doc/kavel/docs/demo.svg",
                "usr/share/initramfs-tools/hooks/kavel",
                "usr/share/lintian/overrides/kavel", "usr/share/man/man1/kavel.1.gz"])
            # Readable by root alone, as the packages install it.
            self.assertEqual(os.stat(os.path.join(root, "usr/bin/kavel")).st_mode & 0o7777, 0o711)
            shown = run(["dpkg-query", "--root=" + root, "-W", "-f",
                         "${Version} ${Status}", "kavel"])
            self.assertRegex(shown, r"^%s-\d+ install ok installed$" % re.escape(VERSION))
            # Run where it was installed, and nowhere else.
            self.assertEqual(first_page(root, "/usr/bin/kavel", copy=True), SIMPLE_PAGE)
            run(dpkg + ["--purge", "kavel"])
            self.assertEqual(files_in(root), before)
            self.assertEqual(glob.glob(os.path.join(admin, "info", "kavel*")), [])
        finally:
            shutil.rmtree(root)

    def test_rpms_install_run_and_erase(self):
        for arch, rpm_arch in RPM_ARCH.items():
            with self.subTest(arch):
                self.rpm_installs_runs_and_erases(arch, rpm_arch)

    def rpm_installs_runs_and_erases(self, arch, rpm_arch):
        root = tempfile.mkdtemp(prefix="kavel-rpm-")
        # Debian's rpm keeps its database in ~/.rpmdb; the distributions'
        # place is /var/lib/rpm. Debian's rpm also warns that it should not
        # install packages on Debian: --force-debian says this is on
        # purpose (a throwaway root). --ignorearch installs a foreign
        # package on this host, to run it under qemu-user.
        rpm = ["rpm", "--root", root, "--dbpath", "/var/lib/rpm"]
        try:
            run(rpm + ["--initdb"])
            before = files_in(root)
            run(rpm + ["-i", "--force-debian", "--ignorearch", rpm_file(arch)])
            self.assertEqual(run(rpm + ["-q", "kavel"]).strip(),
                             "kavel-%s-1.%s" % (VERSION, rpm_arch))
            self.assertEqual(run(rpm + ["-ql", "kavel"]).split(), [
                "/usr/bin/kavel", os.path.dirname(DRACUT_MODULE), DRACUT_MODULE,
                "/usr/share/doc/kavel", "/usr/share/doc/kavel/README.md",
                "/usr/share/doc/kavel/docs", "/usr/share/doc/kavel/docs/demo.svg",
                "/usr/share/licenses/kavel", "/usr/share/licenses/kavel/LICENSE",
                "/usr/share/man/man1/kavel.1.gz"])
            self.assertEqual(sorted(files_in(root) - before), [
                "usr/bin/kavel", DRACUT_MODULE[1:], "usr/share/doc/kavel/README.md",
                "usr/share/doc/kavel/docs/demo.svg", "usr/share/licenses/kavel/LICENSE", "usr/share/man/man1/kavel.1.gz"])
            self.assertEqual(run(rpm + ["-V", "kavel"]), "")
            self.assertEqual(os.stat(os.path.join(root, "usr/bin/kavel")).st_mode & 0o7777, 0o711)
            self.assertEqual(elf_machine(root + "/usr/bin/kavel"), MACHINE[arch])
            self.assertEqual(first_page(root, "/usr/bin/kavel", copy=True), SIMPLE_PAGE)
            run(rpm + ["-e", "kavel"])
            self.assertEqual(files_in(root), before)
            self.assertFalse(os.path.exists(os.path.join(root, "usr/share/doc/kavel")))
        finally:
            shutil.rmtree(root)

    def test_foreign_tarballs_run_under_qemu(self):
        for arch in MACHINE:
            if arch == NATIVE:
                continue
            with self.subTest(arch):
                root = tempfile.mkdtemp(prefix="kavel-%s-" % arch)
                name = "kavel-%s-linux-%s" % (VERSION, arch)
                with tarfile.open(os.path.join(DIST, name + ".tar.gz")) as t:
                    t.extractall(root)
                os.chmod(root, 0o755)
                program = "/%s/kavel" % name
                self.assertEqual(elf_machine(root + program), MACHINE[arch])
                self.assertEqual(first_page(root, program), SIMPLE_PAGE)

    def test_readme_commands(self):
        # Every file README's commands name is in dist/; the tarball's
        # commands, for this host's architecture, run as written (but in a
        # throwaway root), README's status command then reads what it says
        # of the kavel running there, and man finds the page where they put
        # it.
        blocks = readme_blocks()
        named = {n for b in blocks for n in re.findall(r"kavel[-_]\S+\.(?:deb|rpm|tar\.gz)", b)}
        self.assertTrue(named)
        self.assertLessEqual(named, set(os.listdir(DIST)))
        tarball = next(b for b in blocks if "tar -xzf" in b)
        status = next(b for b in blocks if "/status" in b).strip()
        work = tempfile.mkdtemp(prefix="kavel-readme-")
        root = os.path.join(work, "root")
        try:
            os.makedirs(os.path.join(root, "usr/local/bin"))
            for name in os.listdir(DIST):
                os.symlink(os.path.join(DIST, name), os.path.join(work, name))
            commands = tarball.replace("-linux-arm64", "-linux-" + NATIVE).replace(
                " /usr/local/", " %s/usr/local/" % root)
            run(["sh", "-ec", commands], cwd=work)
            self.assertEqual(os.stat(root + "/usr/local/bin/kavel").st_mode & 0o7777, 0o711)
            self.assertIn("/usr/local/share/man", run(["manpath", "-g"]).strip().split(":"))
            page = run(["man", "-M", root + "/usr/local/share/man", "-w", "kavel"]).strip()
            self.assertEqual(page, root + "/usr/local/share/man/man1/kavel.1")
            os.chmod(root, 0o755)
            with Kavel(SIMPLE, root=root, program="/usr/local/bin/kavel") as k:
                self.assertEqual(k.pages(1)[0], SIMPLE_PAGE)
                # Started as root, kavel is its own user.
                uid = "\t".join([str(KAVEL_ID) if os.geteuid() == 0 else str(os.geteuid())] * 4)
                self.assertEqual(run(["sh", "-c", status]),
                                 "Uid:\t%s\nNoNewPrivs:\t1\nSeccomp:\t2\n" % uid)
        finally:
            shutil.rmtree(work)

    def test_second_build_elsewhere_agrees(self):
        # Another directory, another umask, later: the same bytes.
        where = tempfile.mkdtemp(prefix="kavel-rebuild-")
        try:
            clone = os.path.join(where, "another", "kavel")
            run(["git", "clone", "-q", TOP, clone])
            run(["git", "checkout", "-q", run(["git", "rev-parse", "HEAD"], cwd=TOP).strip()],
                cwd=clone)
            old = os.umask(0o077)
            try:
                run(["make", "-s", "-C", clone, "release"])
            finally:
                os.umask(old)
            with open(os.path.join(DIST, "SHA256SUMS")) as a, \
                    open(os.path.join(clone, "dist", "SHA256SUMS")) as b:
                self.assertEqual(b.read(), a.read())
        finally:
            shutil.rmtree(where)


def files_in(root):
    """Every file and link under root, but dpkg's and rpm's own databases."""
    found = set()
    for d, _, names in os.walk(root):
        for n in names:
            path = os.path.relpath(os.path.join(d, n), root)
            if not path.startswith(("var/lib/dpkg/", "var/lib/rpm/")):
                found.add(path)
    return found


if __name__ == "__main__":
    unittest.main()
