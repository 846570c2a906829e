#!/usr/bin/env python3
"""System test: kavel against the kernel's real md driver, in a virtual machine.

Boots Debian's stock kernel under QEMU (software emulation) with a small
initramfs: busybox, mdadm and the md, raid1, raid456, loop and ext4 modules.
The guest (system_init.sh) builds a RAID1 md127 and a RAID5 md0 on loop
devices, runs the real kavel in four scenarios with its standard output a
file, and prints kavel's pages beside what the driver published. This script
checks the one against the other.

The host needs qemu-system-x86, cpio and kmod; they are installed when
missing (as root). The guest's kernel, mdadm and busybox-static are
downloaded and unpacked, never installed, into a cache directory, and the
initramfs built from them is kept there, keyed by the kernel and by this
test's own files.
"""
import base64
import gzip
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from test_kavel import CLEAR, HEAD  # noqa: E402

KAVEL = os.path.join(TOP, "kavel")
INIT = os.path.join(HERE, "system_init.sh")
CACHE = os.path.join(os.environ.get("XDG_CACHE_HOME") or
                     os.path.expanduser("~/.cache"), "kavel-system-test")
HOST_TOOLS = {"qemu-system-x86_64": "qemu-system-x86", "cpio": "cpio",
              "depmod": "kmod"}
# Loaded in this order, each after what modules.dep says it needs. crc32c
# is only a soft dependency of libcrc32c, so it is named first.
MODULES = ["loop", "crc32c_generic", "md_mod", "raid1", "raid456", "ext4"]
TIME_LIMIT = 300        # seconds for the whole boot


def say(*args):
    print("system-check:", *args, flush=True)


def run(argv, **kw):
    return subprocess.run(argv, check=True, **kw)


def apt_get(*args, cwd=None):
    run(["apt-get", "-q", "-o", "APT::Sandbox::User=root", *args],
        stdout=subprocess.DEVNULL, cwd=cwd)


def ensure_host_tools():
    missing = sorted({pkg for tool, pkg in HOST_TOOLS.items()
                      if not shutil.which(tool)})
    if not missing:
        return
    if os.geteuid() != 0:
        sys.exit("system-check: needs root to install %s" % " ".join(missing))
    say("installing", " ".join(missing))
    apt_get("update")
    apt_get("install", "-y", "--no-install-recommends", *missing)


def kernel_package():
    out = subprocess.run(["apt-cache", "depends", "linux-image-amd64"],
                         capture_output=True, text=True).stdout
    found = re.search(r"Depends: (linux-image-[0-9][^\s]*)", out)
    return found.group(1) if found else None


def fetch_payload():
    """The unpacked kernel, mdadm and busybox: (tree, kernel version)."""
    kernel = kernel_package()
    if not kernel:
        apt_get("update")
        kernel = kernel_package()
    if not kernel:
        sys.exit("system-check: apt knows no linux-image-amd64")
    tree = os.path.join(CACHE, kernel)
    if not os.path.exists(os.path.join(tree, ".complete")):
        say("downloading", kernel, "mdadm busybox-static")
        shutil.rmtree(tree, ignore_errors=True)
        debs = os.path.join(CACHE, "debs")
        shutil.rmtree(debs, ignore_errors=True)
        os.makedirs(debs)
        packages = [kernel, "mdadm", "busybox-static"]
        try:
            apt_get("download", *packages, cwd=debs)
        except subprocess.CalledProcessError:
            apt_get("update")       # the lists were older than the mirror
            apt_get("download", *packages, cwd=debs)
        for deb in os.listdir(debs):
            run(["dpkg-deb", "-x", os.path.join(debs, deb), tree])
        shutil.rmtree(debs)
        # The package's install script makes modules.dep; nothing ran it.
        run(["depmod", "-b", tree, kernel_version(tree)])
        open(os.path.join(tree, ".complete"), "w").close()
    return tree, kernel_version(tree)


def kernel_version(tree):
    return os.listdir(os.path.join(tree, "lib", "modules"))[0]


def module_order(tree, version):
    base = os.path.join(tree, "lib", "modules", version)
    deps = {}
    with open(os.path.join(base, "modules.dep")) as f:
        for line in f:
            path, _, needs = line.partition(":")
            deps[path] = needs.split()
    by_name = {os.path.basename(p)[:-3].replace("-", "_"): p for p in deps}
    order = []

    def load(path):
        if path not in order:
            for dep in deps[path]:
                load(dep)
            order.append(path)
    for name in MODULES:
        load(by_name[name])
    return base, order


def cpio(root, out):
    files = subprocess.run("find . | LC_ALL=C sort", shell=True, cwd=root,
                           capture_output=True, check=True).stdout
    archive = subprocess.run(["cpio", "--quiet", "-o", "-H", "newc", "-R", "0:0"],
                             input=files, cwd=root, capture_output=True,
                             check=True).stdout
    with gzip.open(out, "wb") as f:
        f.write(archive)


def initramfs(tree, version):
    """The guest's initramfs, without kavel: built once, then cached."""
    key = hashlib.sha256(version.encode())
    for path in (__file__, INIT):
        with open(path, "rb") as f:
            key.update(f.read())
    out = os.path.join(CACHE, "initramfs-%s.cpio.gz" % key.hexdigest()[:16])
    if os.path.exists(out):
        return out
    for old in os.listdir(CACHE):
        if old.startswith("initramfs-"):
            os.unlink(os.path.join(CACHE, old))
    say("building the initramfs for", version)
    stage = tempfile.mkdtemp(prefix="kavel-initramfs-")
    try:
        for d in ("bin", "sbin", "proc", "sys", "dev", "tmp", "mnt", "run/mdadm",
                  "etc", "modules"):
            os.makedirs(os.path.join(stage, d))
        shutil.copy(INIT, os.path.join(stage, "init"))
        os.chmod(os.path.join(stage, "init"), 0o755)
        shutil.copy(os.path.join(tree, "bin", "busybox"), os.path.join(stage, "bin"))
        mdadm = os.path.join(tree, "sbin", "mdadm")
        shutil.copy(mdadm, os.path.join(stage, "sbin"))
        libs = subprocess.run(["ldd", mdadm], capture_output=True, text=True,
                              check=True).stdout
        if "not found" in libs:
            sys.exit("system-check: this host lacks a library of mdadm:\n" + libs)
        for lib in re.findall(r"(/\S+) \(0x", libs):
            os.makedirs(os.path.join(stage, os.path.dirname(lib[1:])), exist_ok=True)
            shutil.copy(lib, os.path.join(stage, lib[1:]))
        base, order = module_order(tree, version)
        names = []
        for i, path in enumerate(order):
            names.append("%02d-%s" % (i, os.path.basename(path)))
            shutil.copy(os.path.join(base, path), os.path.join(stage, "modules", names[-1]))
        with open(os.path.join(stage, "modules", "order"), "w") as f:
            f.write("\n".join(names) + "\n")
        cpio(stage, out + ".new")
        os.rename(out + ".new", out)
    finally:
        shutil.rmtree(stage)
    return out


def boot(tree, version, base):
    """Boots the guest with kavel added; returns its console output."""
    work = tempfile.mkdtemp(prefix="kavel-system-")
    try:
        os.makedirs(os.path.join(work, "stage"))
        shutil.copy(KAVEL, os.path.join(work, "stage", "kavel"))
        # The kernel unpacks concatenated archives one over the other.
        cpio(os.path.join(work, "stage"), os.path.join(work, "kavel.cpio.gz"))
        initrd = os.path.join(work, "initrd")
        with open(initrd, "wb") as out:
            for part in (base, os.path.join(work, "kavel.cpio.gz")):
                with open(part, "rb") as f:
                    out.write(f.read())
        say("booting", version, "under QEMU (software emulation)")
        started = time.monotonic()
        try:
            console = subprocess.run(
                ["qemu-system-x86_64", "-accel", "tcg", "-smp", "1", "-m", "1024",
                 "-nographic", "-no-reboot", "-nic", "none",
                 "-kernel", os.path.join(tree, "boot", "vmlinuz-" + version),
                 "-initrd", initrd,
                 "-append", "console=ttyS0 quiet loglevel=1 panic=-1"],
                stdin=subprocess.DEVNULL, capture_output=True,
                timeout=TIME_LIMIT).stdout
        except subprocess.TimeoutExpired as e:
            sys.exit("system-check: the guest did not finish within %d s:\n%s" % (
                TIME_LIMIT, (e.stdout or b"")[-3000:].decode(errors="replace")))
        say("guest ran %.0f s" % (time.monotonic() - started))
        return console.replace(b"\r\n", b"\n")
    finally:
        shutil.rmtree(work)


def captures(console):
    found, name, lines = {}, None, []
    for line in console.split(b"\n"):
        if line.startswith(b"=== BEGIN "):
            name, lines = line[10:].decode(), []
        elif line.startswith(b"=== END ") and name:
            found[name] = base64.b64decode(b"".join(lines))
            name = None
        elif name and re.fullmatch(rb"[A-Za-z0-9+/=]+", line):
            lines.append(line)      # anything else is the kernel's
        elif line.startswith(b"=== FAILED "):
            sys.exit("system-check: the guest failed: " + line[11:].decode())
    if b"=== DONE" not in console:
        sys.exit("system-check: the guest stopped early:\n" +
                 console[-3000:].decode(errors="replace"))
    return found


PROGRESS = re.compile(rb"(resync|recovery|check|reshape) =")


def shape(status):
    """The status lines with the figures that move during a sync masked."""
    out = []
    for line in status:
        if PROGRESS.search(line):
            line = re.sub(rb"\d+", b"N", re.sub(rb"\[[=>.]+\]", b"[bar]", line))
        out.append(line)
    return out


class Scenario:
    def __init__(self, name, found, problems):
        self.name, self.problems = name, problems
        self.out = found[name + ".pages"]
        self.err = found[name + ".err"]
        self.before = {k: found["%s.before.%s" % (name, k)]
                       for k in ("mdstat", "mounts", "sync")}
        self.after = {k: found["%s.after.%s" % (name, k)]
                      for k in ("mdstat", "mounts", "sync")}
        # A page ends where the next begins: the last may be cut short.
        self.pages = [CLEAR + p for p in self.out.split(CLEAR)[1:-1]]

    def problem(self, text, *args):
        self.problems.append("%s: %s" % (self.name, text % args))

    def check(self, sync, md_mounted):
        if self.err:
            self.problem("kavel wrote to standard error: %r", self.err)
        if len(self.pages) < 2:
            self.problem("only %d whole pages", len(self.pages))
        if self.out and not self.out.startswith(CLEAR):
            self.problem("the output does not begin with the clear sequence: %r",
                         self.out[:80])
        shapes = [shape(s["mdstat"].split(b"\n")[:-1]) for s in (self.before, self.after)]
        for when, snap in (("before", self.before), ("after", self.after)):
            got = snap["sync"].split(b"\n")[0]
            if got != sync:
                self.problem("%s kavel ran, the driver's sync_action read %r, not %r",
                             when, got, sync)
        mounts = [l for l in self.before["mounts"].split(b"\n") if b"/dev/md" in l]
        if bool(mounts) != md_mounted:
            self.problem("the driver's mount table has md lines %r", mounts)
        for n, page in enumerate(self.pages, 1):
            self.check_page(n, page, shapes, sync, mounts)
        if md_mounted and not self.out.endswith(b"\n".join(mounts) + b"\n"):
            self.problem("the output does not end with a whole page: a mount "
                         "line was not flushed (it ends %r)", self.out[-80:])
        return self

    def check_page(self, n, page, shapes, sync, mounts):
        if not page.startswith(HEAD):
            self.problem("page %d does not begin with the clear sequence and the "
                         "banner: %r", n, page[:80])
            return
        if not page.endswith(b"\n"):
            self.problem("page %d does not end with a line feed", n)
        status, got_sync, got_mounts = self.sections(page)
        if got_sync is None:
            self.problem("page %d has no sync action line", n)
            return
        if shape(status) not in shapes:
            self.problem("page %d: the status section differs from /proc/mdstat:\n"
                         "  kavel:  %r\n  driver: %r", n, status, self.before["mdstat"])
        if got_sync != b"Sync Action: " + sync:
            self.problem("page %d: %r, but the driver's sync_action is %r",
                         n, got_sync, sync)
        if got_mounts != mounts:
            self.problem("page %d: mount lines %r, but the driver's md mounts are %r",
                         n, got_mounts, mounts)

    @staticmethod
    def sections(page):
        """Status lines, sync action line (None if missing), mount lines."""
        lines = page[len(HEAD):].split(b"\n")
        at = next((i for i, l in enumerate(lines) if l.startswith(b"Sync Action: ")),
                  None)
        if at is None:
            return lines, None, []
        return lines[:at], lines[at], lines[at + 1:-1]

    def status(self, page):
        return self.sections(page)[0]


def check(found):
    """What differs between kavel's pages and the driver; and the pages seen."""
    problems = []
    check = Scenario("check", found, problems).check(b"check", True)
    if check.pages and check.status(check.pages[0]) == check.status(check.pages[-1]):
        problems.append("check: the progress figures did not change from the "
                        "first page to the last: %r" % check.status(check.pages[0]))
    if not any(PROGRESS.search(l) for p in check.pages[:1] for l in check.status(p)):
        problems.append("check: no page shows a sync in progress")

    idle = Scenario("idle", found, problems).check(b"idle", True)

    fail = Scenario("fail", found, problems).check(b"idle", True)
    if fail.pages:
        first = b"\n".join(fail.status(fail.pages[0]))
        last = b"\n".join(fail.status(fail.pages[-1]))
        if b"[2/2] [UU]" not in first:
            problems.append("fail: the first page does not show md127 whole: %r" % first)
        if b"[2/1] [U_]" not in last or b"loop1[1](F)" not in last:
            problems.append("fail: the last page does not show md127 degraded with "
                            "loop1 failed: %r" % last)

    stopped = Scenario("stopped", found, problems).check(b"", False)
    if any(b"md127" in l for p in stopped.pages for l in stopped.status(p)):
        problems.append("stopped: a page still shows md127")
    return problems, sum(len(s.pages) for s in (check, idle, fail, stopped))


def main():
    if not os.access(KAVEL, os.X_OK):
        sys.exit("system-check: build kavel first (make)")
    ensure_host_tools()
    os.makedirs(CACHE, exist_ok=True)
    tree, version = fetch_payload()
    base = initramfs(tree, version)
    found = captures(boot(tree, version, base))
    problems, pages = check(found)
    shown = {}
    for p in problems:
        # The same fault shows on every page: name it a few times.
        scenario = p.split(":")[0]
        shown[scenario] = shown.get(scenario, 0) + 1
        if shown[scenario] <= 3:
            print("system-check: FAIL", p, file=sys.stderr)
    for scenario, n in shown.items():
        if n > 3:
            print("system-check: FAIL %s: %d more like these" % (scenario, n - 3),
                  file=sys.stderr)
    if problems:
        sys.exit(1)
    say("%d whole pages in 4 scenarios match what the md driver of %s published"
        % (pages, version))


if __name__ == "__main__":
    main()
