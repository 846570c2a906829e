"""The system test's guests: for each system, Debian's stock kernel of that
suite and architecture, with a small initramfs of busybox, mdadm and the
md, raid1, raid456, loop and ext4 modules from that system's own packages,
booted under QEMU (software emulation) with init.sh as /init and
the builds of kavel beside it.

Each system's packages come through a private apt configuration (its own
sources list, lists and cache) and are unpacked into a scratch directory,
never installed; the cache keeps only the kernel image, the initramfs made
from them and the apt lists.
"""
import gzip
import hashlib
import inspect
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TOP, "tests", "check"))
from harness import COMPILER, archs, build_probe, cache, run, tool  # noqa: E402

INIT = os.path.join(HERE, "init.sh")
CACHE = cache("system-test")

HOST_PACKAGES = ["cpio", "kmod", "xz-utils", "binutils", "dpkg-dev"]
# Loaded in this order, each after what it depends on. crc32c is only a
# soft dependency of libcrc32c, so it is named first; later kernels (7.2
# here) have it as a library, no module.
MODULES = ["loop", "crc32c_generic", "md_mod", "raid1", "raid456", "ext4"]
OPTIONAL = {"crc32c_generic"}
TIME_LIMIT = 600        # seconds for one boot
# Debian's testing suite.
TESTING = {"forky"}


def say(*args):
    print("system-check:", *args, flush=True)


class Apt:
    """apt for one suite and architecture, with its own sources list, lists
    and cache, on the host's mirror; the host's apt configuration is not changed."""

    def __init__(self, arch, suite, backports=False):
        self.dir = os.path.join(CACHE, "apt", "%s-%s%s" % (
            arch, suite, "-backports" if backports else ""))
        self.backports = suite + "-backports" if backports else None
        d = self.dir
        for sub in ("lists/partial", "cache/archives/partial", "etc/apt.conf.d",
                    "etc/sources.list.d", "etc/preferences.d"):
            os.makedirs(os.path.join(d, sub), exist_ok=True)
        # The suite as an up-to-date system has it, from the host's mirror.
        dists = [suite, suite + "-updates", suite + "-security"]
        if backports:
            dists.append(self.backports)
        # The mirror serves testing's Release files past their Valid-Until;
        # their signatures still count.
        stale = ["-o", "check-valid-until=no"] if suite in TESTING else []
        sources = tool("sources", *stale, *dists) + "\n"
        self.sources = sources
        with open(os.path.join(d, "etc", "sources.list"), "w") as f:
            f.write(sources)
        open(os.path.join(d, "status"), "a").close()
        self.config = os.path.join(d, "apt.conf")
        with open(self.config, "w") as f:
            f.write("".join('%s "%s";\n' % kv for kv in [
                ("Dir::Etc::main", self.config),
                ("Dir::Etc::Parts", d + "/etc/apt.conf.d"),
                ("Dir::Etc::SourceList", d + "/etc/sources.list"),
                ("Dir::Etc::SourceParts", d + "/etc/sources.list.d"),
                ("Dir::Etc::Preferences", d + "/etc/preferences"),
                ("Dir::Etc::PreferencesParts", d + "/etc/preferences.d"),
                ("Dir::State::Lists", d + "/lists"),
                ("Dir::State::status", d + "/status"),
                ("Dir::Cache", d + "/cache"),
                # Kept in memory: on disk they would be most of the cache.
                ("Dir::Cache::pkgcache", ""),
                ("Dir::Cache::srcpkgcache", ""),
                ("APT::Architecture", arch),
                ("Acquire::Languages", "none"),
                ("APT::Sandbox::User", "root"),
            ]) + 'APT::Architectures { "%s"; };\n' % arch)
        self.env = dict(os.environ, APT_CONFIG=self.config)

    def __call__(self, *args, **kw):
        return run(["apt-get", "-q", *args], env=self.env,
                   stdout=subprocess.DEVNULL, **kw)

    def show(self, *args):
        return run(["apt-cache", *args], env=self.env)

    def updated(self):
        """Updates the lists unless they are of these sources already."""
        stamp = os.path.join(self.dir, "lists", "sources")
        if not os.path.exists(stamp) or open(stamp).read() != self.sources:
            self("update")
            with open(stamp, "w") as f:
                f.write(self.sources)

    def kernel_packages(self, flavour):
        """The kernel linux-image-FLAVOUR names, the backported one if asked:
        its package, and where it is split (from forky on) the parts of it
        that package depends on, linux-binary-, linux-modules-, linux-base-."""
        meta = "linux-image-" + flavour + ("/" + self.backports if self.backports else "")
        found = re.search(r"Depends: (linux-image-([0-9]\S*))", self.show("depends", meta))
        if not found:
            sys.exit("system-check: apt knows no linux-image-" + flavour)
        image, release = found.groups()
        return [image] + re.findall(r"Depends: (linux-[a-z]+-%s)$" % re.escape(release),
                                    self.show("depends", image), re.M)

    def versions(self, packages):
        return self.show("show", "--no-all-versions", *packages)

    def download(self, packages, into):
        try:
            self("download", *packages, cwd=into)
        except subprocess.CalledProcessError:
            self("update")      # the lists were older than the mirror
            self("download", *packages, cwd=into)


def inside(tree, path):
    """path (absolute, as the guest sees it) inside tree, symlinks followed
    within tree; None if it is not there."""
    parts = path.strip("/").split("/")
    at = tree
    for part in parts:
        at = os.path.join(at, part)
        for _ in range(40):
            if not os.path.islink(at):
                break
            target = os.readlink(at)
            base = tree if target.startswith("/") else os.path.dirname(at)
            at = os.path.normpath(os.path.join(base, target.lstrip("/")))
            if not at.startswith(tree):
                return None
        if not os.path.lexists(at):
            return None
    return at


def merged(tree, path):
    """path inside tree, or where a merged-/usr package put it."""
    return inside(tree, path) or inside(tree, "/usr" + path)


LIB_DIRS = ["lib/{t}", "usr/lib/{t}", "lib", "usr/lib", "lib64", "usr/lib64"]


def needed(path):
    """The shared libraries an ELF file names, and its interpreter."""
    dynamic = run(["readelf", "-d", path])
    interp = re.search(r"Requesting program interpreter: (\S+)\]",
                       run(["readelf", "-l", path]))
    return (re.findall(r"\(NEEDED\)\s+Shared library: \[(\S+)\]", dynamic),
            interp.group(1) if interp else None)


def package_of(soname):
    """The Debian package that ships a library, by Debian's naming rule."""
    name, _, version = soname.partition(".so.")
    if name in ("libc", "libm", "libdl", "libpthread", "librt") or \
            name.startswith(("ld-linux", "ld64")):
        return "libc6"
    return name + version


class System:
    def __init__(self, name):
        self.name = name
        self.arch, self.suite = name.split(":")
        self.dir = os.path.join(CACHE, "%s-%s" % (self.arch, self.suite))
        self.builds = archs()[self.arch]["builds"]
        # SUITE-backports: that suite with the kernel of its backports.
        self.backports = self.suite.endswith("-backports")
        self.suite = self.suite.replace("-backports", "")

    def prepare(self):
        """Fetches and builds what the boot needs, unless the cache has it."""
        apt = Apt(self.arch, self.suite, self.backports)
        apt.updated()
        packages = [*apt.kernel_packages(archs()[self.arch]["kernel"]), "mdadm",
                    "busybox-static", "libc6"]
        key = hashlib.sha256((apt.versions(packages) + guest_code(self.arch)).encode())
        key = key.hexdigest()
        stamp = os.path.join(self.dir, "key")
        if os.path.exists(stamp) and open(stamp).read() == key:
            return
        say(self.name, ": downloading", " ".join(packages[:-1]))
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        scratch = tempfile.mkdtemp(prefix="kavel-system-")
        try:
            tree = os.path.join(scratch, "tree")
            libraries = self.fetch(apt, packages, scratch, tree)
            modules = merged(tree, "/lib/modules")
            release = os.listdir(modules)[0]
            # From forky on, the image stands beside the modules.
            name = archs()[self.arch]["image"]
            image = inside(tree, "/boot/%s-%s" % (name, release)) or \
                os.path.join(modules, release, name)
            shutil.copy(image, os.path.join(self.dir, "vmlinuz"))
            if archs()[self.arch]["dtb"]:
                name, disabled = archs()[self.arch]["dtb"]
                dtb = os.path.join(self.dir, "dtb")
                shutil.copy(inside(tree, "/usr/lib/linux-image-%s/%s" % (release, name)), dtb)
                for node in disabled:
                    run(["fdtput", "-t", "s", dtb, node, "status", "disabled"])
            self.initramfs(tree, libraries, os.path.join(modules, release),
                           os.path.join(scratch, "stage"))
        finally:
            shutil.rmtree(scratch)
        with open(stamp, "w") as f:
            f.write(key)

    def fetch(self, apt, packages, scratch, tree):
        """Unpacks the packages and the libraries mdadm needs, from this suite;
        returns those libraries as libraries() does."""
        got = set()
        while True:
            debs = os.path.join(scratch, "debs")
            os.makedirs(debs)
            apt.download(packages, into=debs)
            for deb in sorted(os.listdir(debs)):
                run(["dpkg-deb", "-x", os.path.join(debs, deb), tree])
            shutil.rmtree(debs)
            got.update(packages)
            found, missing = self.libraries(tree)
            packages = sorted({package_of(lib) for lib in missing} - got)
            if not packages:
                if missing:
                    sys.exit("system-check: %s: no package of %s gave %s" % (
                        self.name, self.suite, " ".join(missing)))
                return found

    def libraries(self, tree):
        """The files mdadm needs to run, as (guest path, tree path) pairs, and
        the names of those missing from tree."""
        triplet = run(["dpkg-architecture", "-a", self.arch, "-qDEB_HOST_MULTIARCH"],
                      stderr=subprocess.DEVNULL).strip()
        found, missing, todo, seen = [], [], [merged(tree, "/sbin/mdadm")], set()
        while todo:
            libs, interp = needed(todo.pop())
            if interp and interp not in seen:
                seen.add(interp)
                path = merged(tree, interp)
                if path:
                    found.append((interp, path))
                else:
                    missing.append(os.path.basename(interp))
            for lib in libs:
                if lib in seen:
                    continue
                seen.add(lib)
                for d in LIB_DIRS:
                    guest = "/" + d.format(t=triplet) + "/" + lib
                    path = inside(tree, guest)
                    if path:
                        found.append((guest, path))
                        todo.append(path)
                        break
                else:
                    missing.append(lib)
        return found, missing

    def initramfs(self, tree, libraries, modules, stage):
        """The guest's initramfs, without /init and kavel: cached."""
        for d in ("bin", "sbin", "proc", "sys", "dev", "tmp", "mnt", "run/mdadm",
                  "etc", "modules"):
            os.makedirs(os.path.join(stage, d))
        shutil.copy(merged(tree, "/bin/busybox"), os.path.join(stage, "bin"))
        shutil.copy(merged(tree, "/sbin/mdadm"), os.path.join(stage, "sbin"))
        for guest, path in libraries:
            os.makedirs(os.path.join(stage, os.path.dirname(guest[1:])), exist_ok=True)
            shutil.copy(path, os.path.join(stage, guest[1:]))
        names = []
        for i, (name, path) in enumerate(self.module_order(modules)):
            names.append("%02d-%s.ko" % (i, name))
            out = os.path.join(stage, "modules", names[-1])
            if path.endswith(".xz"):     # busybox's insmod takes plain .ko
                with open(out, "wb") as f:
                    run(["xz", "-dc", path], stdout=f)
            else:
                shutil.copy(path, out)
        with open(os.path.join(stage, "modules", "order"), "w") as f:
            f.write("\n".join(names) + "\n")
        cpio(stage, os.path.join(self.dir, "initramfs.cpio.gz"))

    def module_order(self, base):
        """(name, path) of each module to load, dependencies first; those
        built into the kernel are left out."""
        paths = {}
        for d, _, files in os.walk(os.path.join(base, "kernel")):
            for f in files:
                name = re.sub(r"\.ko(\.xz)?$", "", f)
                if name != f:
                    paths[name.replace("-", "_")] = os.path.join(d, f)
        with open(os.path.join(base, "modules.builtin")) as f:
            builtin = {re.sub(r"\.ko$", "", os.path.basename(l.strip())).replace("-", "_")
                       for l in f}
        order = []

        def load(name):
            name = name.replace("-", "_")
            if name in builtin or any(n == name for n, _ in order) or \
                    name not in paths and name in OPTIONAL:
                return
            if name not in paths:
                sys.exit("system-check: %s: the kernel has no module %s" % (
                    self.name, name))
            depends = run(["modinfo", "-F", "depends", paths[name]]).strip()
            for dep in filter(None, depends.split(",")):
                load(dep)
            order.append((name, paths[name]))
        for name in archs()[self.arch]["modules"] + MODULES:
            load(name)
        return order

    def boot(self):
        """Boots the guest with /init and kavel added; its console output."""
        work = tempfile.mkdtemp(prefix="kavel-system-")
        try:
            stage = os.path.join(work, "stage")
            os.makedirs(stage)
            for b in self.builds:
                shutil.copy(os.path.join(TOP, "kavel-" + b), os.path.join(stage, "kavel-" + b))
                for kind in ("landlock", "filter"):
                    build_probe(COMPILER[b], os.path.join(stage, "probe-%s-%s" % (kind, b)),
                                landlock_alone=kind == "landlock")
            shutil.copy(INIT, os.path.join(stage, "init"))
            os.chmod(os.path.join(stage, "init"), 0o755)
            # The kernel unpacks concatenated archives one over the other.
            cpio(stage, os.path.join(work, "run.cpio.gz"))
            initrd = os.path.join(work, "initrd")
            with open(initrd, "wb") as out:
                for part in (os.path.join(self.dir, "initramfs.cpio.gz"),
                             os.path.join(work, "run.cpio.gz")):
                    with open(part, "rb") as f:
                        out.write(f.read())
            arch = archs()[self.arch]
            dtb = ["-dtb", os.path.join(self.dir, "dtb")] if arch["dtb"] else []
            console, finished = guest(
                arch["qemu"] + dtb + [
                    "-smp", "1", "-m", arch["memory"], "-nographic",
                    "-no-reboot", "-nic", "none",
                    "-kernel", os.path.join(self.dir, "vmlinuz"),
                    "-initrd", initrd, "-append",
                    "console=%s quiet loglevel=1 panic=-1 loop.max_loop=16 "
                    "kavel.disk=%s" % (arch["console"], arch["disk"])])
            keep = os.environ.get("KAVEL_CONSOLE")
            if keep:
                os.makedirs(keep, exist_ok=True)
                with open(os.path.join(keep, os.path.basename(self.dir) + ".console"),
                          "wb") as f:
                    f.write(console)
            if not finished:
                return None, "the guest did not finish within %d s:\n%s" % (
                    TIME_LIMIT, console[-3000:].decode(errors="replace"))
            return console.replace(b"\r\n", b"\n"), None
        finally:
            shutil.rmtree(work)


def guest(command):
    """Runs a guest to its end; its console output, and whether it got to
    its end within TIME_LIMIT. A machine that cannot power off (QEMU's
    Raspberry Pi) halts: it is ended a few seconds after it said it is
    done."""
    proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    out, done = bytearray(), None
    end = time.monotonic() + TIME_LIMIT
    try:
        while True:
            now = time.monotonic()
            if now > end or (done and now > done + 10):
                return bytes(out), bool(done)
            if not select.select([proc.stdout], [], [], 1)[0]:
                continue
            chunk = os.read(proc.stdout.fileno(), 1 << 16)
            if not chunk:
                return bytes(out), True
            out += chunk
            if done is None and b"=== DONE" in out:
                done = now
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()


def guest_code(arch):
    """The code that makes the cached kernel and initramfs from the packages,
    with its settings for arch: with their versions, the cache's key."""
    makers = [System.prepare, System.fetch, System.libraries, System.initramfs,
              System.module_order, cpio, inside, merged, needed, package_of]
    settings = {k: archs()[arch][k] for k in ("kernel", "image", "modules", "dtb")}
    return "".join(inspect.getsource(f) for f in makers) + \
        repr((settings, MODULES, OPTIONAL, LIB_DIRS))


def cpio(root, out):
    files = subprocess.run("find . | LC_ALL=C sort", shell=True, cwd=root,
                           capture_output=True, check=True).stdout
    archive = subprocess.run(["cpio", "--quiet", "-o", "-H", "newc", "-R", "0:0"],
                             input=files, cwd=root, capture_output=True,
                             check=True).stdout
    with gzip.open(out, "wb") as f:
        f.write(archive)
