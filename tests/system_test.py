#!/usr/bin/env python3
"""System test: kavel against the kernel's real md driver, in virtual machines.

Usage: system_test.py [ARCH:SUITE ...]   (default: every system of SYSTEMS)

For each system, boots Debian's stock kernel of that suite and architecture
under QEMU (software emulation) with a small initramfs: busybox, mdadm and
the md, raid1, raid456, loop and ext4 modules. The guest (system_init.sh)
drives md127 through every sync action the driver has, fails a member and
stops the array, runs the real static kavel beside each state with its
standard output a file, and once on the virtual console, and prints kavel's
pages beside what the driver published. Where the kernel runs programs of
another architecture too (i386 on amd64, armel on armhf), that build runs
beside the architecture's own. This script checks the one against
the other and names the system when they differ.

The host needs QEMU, cpio, kmod, xz, binutils and dpkg-dev; they are
installed when missing (as root), and so are the cross compilers of the
builds the guests run.
Each system's packages come through a private apt configuration (its own
sources list, lists and cache) and are unpacked into a scratch directory,
never installed; the cache keeps only the kernel image, the initramfs made
from them and the apt lists.
"""
import base64
import concurrent.futures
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
TOP = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from harness import (ABORT_MESSAGE, BANNER, CLEAR, COMPILER, HEAD,  # noqa: E402
                     build_probe, filter_problems, landlock_problems, md_mount,
                     probe_results, run, split_pages)

INIT = os.path.join(HERE, "system_init.sh")
CACHE = os.path.join(os.environ.get("XDG_CACHE_HOME") or
                     os.path.expanduser("~/.cache"), "kavel-system-test")
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"

SYSTEMS = ["amd64:bullseye", "amd64:bookworm", "amd64:trixie",
           "arm64:bookworm", "arm64:trixie",
           "armel:bookworm", "armel:bookworm-backports",
           "armhf:bookworm", "armhf:trixie", "i386:bookworm",
           "ppc64el:bookworm", "ppc64el:bookworm-backports", "riscv64:trixie",
           "s390x:bookworm", "s390x:bookworm-backports",
           "amd64:forky", "loong64:forky"]
# How each architecture boots: QEMU's machine and its packages, the kernel's
# flavour and its image (boot/IMAGE-VERSION), the console, modules beyond
# MODULES, the byte order of the console's UTF-32 cells, and the builds of
# kavel that run there (the architecture's own first): amd64 kernels run
# i386 programs, and armhf kernels armel ones, through the same interface.
# Where the machine needs them: its device tree (from the kernel's
# package, with the nodes named disabled), its memory (MiB; 1024 where
# not given) and the size of each of the guest's ten disks (64M).
ARCHS = {
    "amd64": {
        "qemu": ["qemu-system-x86_64", "-accel", "tcg"],
        "packages": ["qemu-system-x86"],
        "kernel": "amd64", "image": "vmlinuz",
        "console": "ttyS0",
        "modules": [],
        "byteorder": "le",
        "builds": ["amd64", "i386"],
    },
    "i386": {
        "qemu": ["qemu-system-i386", "-accel", "tcg"],
        "packages": ["qemu-system-x86"],
        "kernel": "686-pae", "image": "vmlinuz",
        "console": "ttyS0",
        "modules": [],
        "byteorder": "le",
        "builds": ["i386"],
    },
    "arm64": {
        "qemu": ["qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a72"],
        "packages": ["qemu-system-arm"],
        "kernel": "arm64", "image": "vmlinuz",
        "console": "ttyAMA0",
        # raid456's xor on ARM
        "modules": ["xor-neon"],
        "byteorder": "le",
        "builds": ["arm64"],
    },
    "armel": {
        # A Raspberry Pi Zero, which Debian's rpi kernel runs. QEMU has no
        # power, watchdog or graphics blocks there, which the kernel would
        # probe and fault on.
        "qemu": ["qemu-system-arm", "-M", "raspi0"],
        "packages": ["qemu-system-arm", "device-tree-compiler"],
        "kernel": "rpi", "image": "vmlinuz",
        "dtb": ("bcm2835-rpi-zero.dtb", ["/soc/power", "/soc/watchdog@7e100000",
                                         "/soc/v3d@7ec00000", "/soc/hdmi@7e902000"]),
        "memory": 512, "disk": "16M",
        "console": "ttyAMA0",
        "modules": [],
        "byteorder": "le",
        "builds": ["armel"],
    },
    "armhf": {
        # The kernel is not LPAE: the PCIe window must stay low.
        "qemu": ["qemu-system-arm", "-M", "virt,highmem=off", "-cpu", "cortex-a15"],
        "packages": ["qemu-system-arm"],
        "kernel": "armmp", "image": "vmlinuz",
        "console": "ttyAMA0",
        "modules": ["xor-neon"],
        "byteorder": "le",
        "builds": ["armhf", "armel"],
    },
    "ppc64el": {
        # A minimal firmware instead of SLOF, and no TCG warnings.
        "qemu": ["qemu-system-ppc64", "-M", "pseries,x-vof=on,cap-cfpc=broken,"
                 "cap-sbbc=broken,cap-ibs=broken,cap-ccf-assist=off"],
        # seabios: the VGA BIOS of the default display
        "packages": ["qemu-system-ppc", "seabios"],
        "kernel": "powerpc64le", "image": "vmlinux",
        "console": "hvc0",
        "modules": [],
        "byteorder": "le",
        "builds": ["ppc64el"],
    },
    "riscv64": {
        "qemu": ["qemu-system-riscv64", "-M", "virt", "-bios", "default"],
        "packages": ["qemu-system-misc"],
        "kernel": "riscv64", "image": "vmlinux",
        "console": "ttyS0",
        "modules": [],
        "byteorder": "le",
        "builds": ["riscv64"],
    },
    "loong64": {
        # Through the EFI firmware, as the machine boots: QEMU unpacks no
        # zstd kernel image itself.
        "qemu": ["qemu-system-loongarch64", "-M", "virt",
                 "-bios", "/usr/share/qemu-efi-loongarch64/QEMU_EFI.fd"],
        # qemu-system-loongarch64 and its firmware, from trixie's root
        "packages": [],
        "kernel": "loong64", "image": "vmlinuz",
        "console": "ttyS0",
        "modules": [],
        "byteorder": "le",
        "builds": ["loong64"],
    },
    "s390x": {
        "qemu": ["qemu-system-s390x"],
        "packages": ["qemu-system-misc"],
        "kernel": "s390x", "image": "vmlinuz",
        "console": "ttysclp0",
        "modules": [],
        "byteorder": "be",
        "builds": ["s390x"],
    },
}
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


def debian_mirrors():
    """The Debian archive this host's apt reads its own release from, and
    the one of its security updates."""
    release = {}
    with open("/etc/os-release") as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            release[key] = value.strip('"')
    codename = release.get("VERSION_CODENAME")
    main = mirror_of(codename)
    security = mirror_of(codename + "-security") or \
        re.sub(r"/debian/?$", "/debian-security", main)
    return main, security


def mirror_of(suite):
    """The URI of the host's apt source for suite, or None."""
    etc = "/etc/apt"
    parts = os.path.join(etc, "sources.list.d")
    files = [os.path.join(etc, "sources.list")] + sorted(
        os.path.join(parts, f) for f in (os.listdir(parts) if os.path.isdir(parts) else []))
    for path in files:
        if not os.path.isfile(path):
            continue
        with open(path) as f:
            text = f.read()
        if path.endswith(".sources"):
            for stanza in re.split(r"\n\s*\n", text):
                fields = dict(re.findall(r"^(\S+):[ \t]*(.*)$", stanza, re.M))
                if (suite in fields.get("Suites", "").split()
                        and "deb" in fields.get("Types", "").split()):
                    return fields["URIs"].split()[0]
        elif path.endswith(".list"):
            for uri, listed in re.findall(
                    r"^\s*deb\s+(?:\[[^]]*\]\s+)?(\S+)\s+(\S+)", text, re.M):
                if listed == suite:
                    return uri
    if "-" not in suite:
        sys.exit("system-check: found no Debian archive for %s in this host's apt "
                 "sources" % suite)
    return None


class Apt:
    """apt for one suite and architecture, with its own sources list, lists
    and cache; the host's own apt configuration is neither read nor changed."""

    def __init__(self, arch, suite, mirrors, backports=False):
        self.dir = os.path.join(CACHE, "apt", "%s-%s%s" % (
            arch, suite, "-backports" if backports else ""))
        self.backports = suite + "-backports" if backports else None
        d = self.dir
        for sub in ("lists/partial", "cache/archives/partial", "etc/apt.conf.d",
                    "etc/sources.list.d", "etc/preferences.d"):
            os.makedirs(os.path.join(d, sub), exist_ok=True)
        # The suite as an up-to-date system has it.
        main, security = mirrors
        dists = [(main, suite), (main, suite + "-updates"), (security, suite + "-security")]
        if backports:
            dists.append((main, self.backports))
        # The mirror serves testing's Release files past their Valid-Until;
        # their signatures still count.
        stale = " check-valid-until=no" if suite in TESTING else ""
        sources = "".join("deb [signed-by=%s%s] %s %s main\n" % (KEYRING, stale, uri, dist)
                          for uri, dist in dists)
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
        self.builds = ARCHS[self.arch]["builds"]
        # SUITE-backports: that suite with the kernel of its backports.
        self.backports = self.suite.endswith("-backports")
        self.suite = self.suite.replace("-backports", "")

    def prepare(self, mirrors):
        """Fetches and builds what the boot needs, unless the cache has it."""
        apt = Apt(self.arch, self.suite, mirrors, self.backports)
        apt.updated()
        packages = [*apt.kernel_packages(ARCHS[self.arch]["kernel"]), "mdadm",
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
            name = ARCHS[self.arch]["image"]
            image = inside(tree, "/boot/%s-%s" % (name, release)) or \
                os.path.join(modules, release, name)
            shutil.copy(image, os.path.join(self.dir, "vmlinuz"))
            if ARCHS[self.arch].get("dtb"):
                name, disabled = ARCHS[self.arch]["dtb"]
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
        for name in ARCHS[self.arch]["modules"] + MODULES:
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
            arch = ARCHS[self.arch]
            dtb = ["-dtb", os.path.join(self.dir, "dtb")] if arch.get("dtb") else []
            console, finished = guest(
                arch["qemu"] + dtb + [
                    "-smp", "1", "-m", str(arch.get("memory", 1024)), "-nographic",
                    "-no-reboot", "-nic", "none",
                    "-kernel", os.path.join(self.dir, "vmlinuz"),
                    "-initrd", initrd, "-append",
                    "console=%s quiet loglevel=1 panic=-1 loop.max_loop=16 "
                    "kavel.disk=%s" % (arch["console"], arch.get("disk", "64M"))])
            if not finished:
                return None, "the guest did not finish within %d s:\n%s" % (
                    TIME_LIMIT, console[-3000:].decode(errors="replace"))
            return console.replace(b"\r\n", b"\n"), None
        finally:
            shutil.rmtree(work)

    def test(self):
        """Boots and checks; returns (line to show, problems)."""
        started = time.monotonic()
        console, error = self.boot()
        took = time.monotonic() - started
        if error:
            return "", [error]
        found, error = captures(console)
        if error:
            return "", [error]
        release, machine = found.get("system", b"? ?").decode().split()
        problems, pages, scenarios, layers = [], 0, 0, []
        for b in self.builds:
            # What this build wrote, beside what the driver published.
            mine = {k: v for k, v in found.items() if "/" not in k}
            mine.update({k[len(b) + 1:]: v for k, v in found.items()
                         if k.startswith(b + "/")})
            said, seen, ran = check(mine, ARCHS[self.arch]["byteorder"])
            landlock, filtered = (mine["probe." + k].decode() for k in ("landlock", "filter"))
            # On an x86-64 kernel each x86 build's call through the other
            # entry must be refused.
            refused = landlock_problems(landlock) + \
                filter_problems(filtered, other_entry=machine == "x86_64")
            for how in ("blocked", "ignored"):
                ended = mine["probe.abort-" + how]
                if ended != ABORT_MESSAGE + b"status 134\n":
                    refused.append("an abort under the filter with SIGABRT %s ended %r, "
                                   "not with the C library's message and SIGABRT" % (how, ended))
            said += ["probe: " + p for p in refused]
            problems += ["%s: %s" % (b, p) for p in said]
            pages, scenarios = pages + seen, scenarios + ran
            abi, _ = probe_results(landlock)
            seccomp = re.search(rb"Seccomp:\t(\d)", mine["resync.status"])
            layers.append("%s: %s, Seccomp %s" % (
                b, "Landlock ABI %d%s" % (abi, "" if refused else ", each right refused")
                if abi else "no Landlock: what any user may open opens, /dev/ptmx too",
                seccomp.group(1).decode() if seccomp else "?"))
        return "Linux %s on %s (%s), %d whole pages in %d scenarios and the " \
            "console, %.0f s" % (release, machine, "; ".join(layers), pages,
                                 scenarios, took), problems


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
    settings = {k: ARCHS[arch].get(k) for k in ("kernel", "image", "modules", "dtb")}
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


def captures(console):
    """The files the guest printed, by name; or None and why."""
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
            return None, "the guest failed: " + line[11:].decode(errors="replace")
    # The firmware's own control sequences may stand before it on its line.
    system = re.search(rb"=== SYSTEM (\S+ \S+)", console)
    if system:
        found["system"] = system.group(1)
    if b"=== DONE" not in console:
        return None, "the guest stopped early:\n" + \
            console[-3000:].decode(errors="replace")
    return found, None


PROGRESS = re.compile(rb"(resync|recovery|check|reshape) =")


def shape(status):
    """The status lines with the figures that move during a sync masked."""
    out = []
    for line in status:
        if PROGRESS.search(line):
            line = re.sub(rb"\d+", b"N", re.sub(rb"\[[=>.]+\]", b"[bar]", line))
            # md pads a percentage to its width: "=  8.0%", "= 10.2%"
            line = re.sub(rb" +", b" ", line)
        out.append(line)
    return out


def md_mounts(table):
    """The lines of a mount table kavel must show."""
    return [l for l in table.split(b"\n") if md_mount(l)]


def sections(page):
    """Status lines, sync action line (None if missing), mount lines."""
    lines = page[len(HEAD):].split(b"\n")
    at = next((i for i, l in enumerate(lines) if l.startswith(b"Sync Action: ")),
              None)
    if at is None:
        return lines, None, []
    return lines[:at], lines[at], lines[at + 1:-1]


class Scenario:
    """kavel's pages during one state of md127, set against what the driver
    published just before and just after them."""

    def __init__(self, name, found, problems):
        self.name, self.problems = name, problems
        self.out = found[name + ".pages"]
        self.err = found[name + ".err"]
        self.status_lines = found[name + ".status"]
        self.time = [float(t) for t in found[name + ".time"].split()]
        self.before = {k: found["%s.before.%s" % (name, k)]
                       for k in ("mdstat", "mounts", "sync")}
        self.after = {k: found["%s.after.%s" % (name, k)]
                      for k in ("mdstat", "mounts", "sync")}
        # Every page leaves whole at its end, or its mount line's, so even
        # the last, however kavel was stopped, is whole.
        self.pages = split_pages(self.out)

    def problem(self, text, *args):
        self.problems.append("%s: %s" % (self.name, text % args))

    def status(self, n):
        return sections(self.pages[n])[0] if self.pages else []

    def check(self, sync, md_mounted, syncing):
        if self.err:
            self.problem("kavel wrote to standard error: %r", self.err)
        if [l.rstrip() for l in self.status_lines.split(b"\n")] != RESTRICTED:
            self.problem("kavel is not restricted: its status reads %r",
                         self.status_lines)
        # Page n begins no sooner than n pauses after kavel started.
        ran = self.time[1] - self.time[0]
        if self.out.count(CLEAR) > int(ran / 0.5) + 1:
            self.problem("%d pages began in %.2f s, more than one each half second",
                         self.out.count(CLEAR), ran)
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
        mounts = md_mounts(self.before["mounts"])
        if bool(mounts) != md_mounted:
            self.problem("the driver's mount table has md lines %r", mounts)
        for n, page in enumerate(self.pages, 1):
            self.check_page(n, page, shapes, sync, mounts)
        # The sync thread may not have started by the first page.
        if syncing and not any(PROGRESS.search(l) for l in self.status(-1)):
            self.problem("the last page shows no %s in progress: %r",
                         sync.decode(), self.status(-1))
        return self

    def check_page(self, n, page, shapes, sync, mounts):
        if not page.startswith(HEAD):
            self.problem("page %d does not begin with the clear sequence and the "
                         "banner: %r", n, page[:80])
            return
        if not page.endswith(b"\n"):
            self.problem("page %d does not end with a line feed", n)
        status, got_sync, got_mounts = sections(page)
        if got_sync is None:
            self.problem("page %d has no sync action line", n)
            return
        if shape(status) not in shapes:
            self.problem("page %d: the status section differs from /proc/mdstat:\n"
                         "  kavel:  %r\n  driver: %r", n, status, self.before["mdstat"])
        if got_sync != b"Sync Action: " + sync and \
                got_sync[len(b"Sync Action: "):] not in PASSING.get(self.name, ()):
            self.problem("page %d: %r, but the driver's sync_action is %r",
                         n, got_sync, sync)
        if got_mounts != mounts:
            self.problem("page %d: mount lines %r, but the driver's md mounts are %r",
                         n, got_mounts, mounts)


# Each state of md127 the guest runs kavel beside, in its order: the sync
# action the driver must show, whether md127 is mounted, whether a sync runs.
SCENARIOS = [
    ("resync", b"resync", True, True),
    ("frozen", b"frozen", True, False),
    ("idle", b"idle", True, False),
    ("check", b"check", True, True),
    ("repair", b"repair", True, True),
    ("fail", b"idle", True, False),
    ("recover", b"recover", True, True),
    ("stopped", b"", False, False),
    ("reshape", b"reshape", True, True),
]
# What the running kavel's /proc/PID/status must read on every kernel,
# started as root: the overflow user and group, no other group (the line's
# trailing space varies with the kernel), no_new_privs and the filter.
RESTRICTED = [b"Uid:\t65534\t65534\t65534\t65534", b"Gid:\t65534\t65534\t65534\t65534",
              b"Groups:", b"NoNewPrivs:\t1", b"Seccomp:\t2", b""]
# Sync actions the driver shows for a moment. A failed member makes md look
# for a spare to recover onto, and until it has found none sync_action
# reads recover (seen on 5.10).
PASSING = {"fail": {b"recover"}}


def check(found, byteorder):
    """What differs between kavel's pages and the driver; the pages seen and
    the scenarios run."""
    problems = []
    seen = {name: Scenario(name, found, problems).check(*expect)
            for name, *expect in SCENARIOS}

    checking = seen["check"]
    if checking.pages and checking.status(0) == checking.status(-1):
        problems.append("check: the progress figures did not change from the "
                        "first page to the last: %r" % checking.status(0))
    fail = seen["fail"]
    if fail.pages:
        first, last = b"\n".join(fail.status(0)), b"\n".join(fail.status(-1))
        if b"[2/2] [UU]" not in first:
            problems.append("fail: the first page does not show md127 whole: %r" % first)
        if b"[2/1] [U_]" not in last or b"loop1[1](F)" not in last:
            problems.append("fail: the last page does not show md127 degraded with "
                            "loop1 failed: %r" % last)
    if any(b"md127" in l for p in seen["stopped"].pages for l in sections(p)[0]):
        problems.append("stopped: a page still shows md127")
    reshape = seen["reshape"]
    if reshape.pages and b"[4/4] [UUUU]" not in b"\n".join(reshape.status(-1)):
        problems.append("reshape: the last page does not show md127 grown to four "
                        "members: %r" % reshape.status(-1))
    problems += check_console(found, byteorder)
    return problems, sum(len(s.pages) for s in seen.values()), len(seen)


def check_console(found, byteorder):
    """kavel on the virtual console: the screen, read back cell by cell while
    kavel ran, must show the page from the top-left corner, long lines
    wrapped onto the next row."""
    problems = []
    rows, cols = found["console.size"][0], found["console.size"][1]
    page = BANNER + found["console.mdstat"] + b"Sync Action: " + \
        found["console.sync"].split(b"\n")[0] + b"\n" + \
        b"".join(l + b"\n" for l in md_mounts(found["console.mounts"]))
    lines = page.decode().split("\n")[:-1]
    want = []
    for line in lines:
        want += [line[i:i + cols] for i in range(0, max(len(line), 1), cols)]
    want = [r.ljust(cols) for r in want + [""] * (rows - len(want))]
    if not any(len(l) > cols for l in lines):
        problems.append("console: no line of the page is wider than the console's "
                        "%d columns, so wrapping was not tried" % cols)
    if found["console.err"]:
        problems.append("console: kavel wrote to standard error: %r" % found["console.err"])
    screens = []
    for n in (1, 2):
        # One code point a cell, in the guest's byte order.
        text = found["console.screen%d" % n].decode("utf-32-" + byteorder)
        screens.append([text[i:i + cols] for i in range(0, rows * cols, cols)])
    # Either reading may catch kavel halfway through redrawing.
    if want not in screens:
        got = screens[-1]
        at = next(i for i in range(rows) if got[i] != want[i])
        problems.append("console: the %dx%d screen differs from row %d on:\n"
                        "  screen: %r\n  page:   %r" % (
                            cols, rows, at + 1, got[at:at + 3], want[at:at + 3]))
    return problems


def main():
    systems = sys.argv[1:] or SYSTEMS
    for name in systems:
        if name not in SYSTEMS:
            sys.exit("system-check: no system %r; the systems are %s" % (
                name, " ".join(SYSTEMS)))
    systems = [System(name) for name in systems]
    archs = sorted({s.arch for s in systems})
    builds = sorted({b for s in systems for b in s.builds})
    run(["sh", os.path.join(TOP, "tools", "need"), *HOST_PACKAGES,
         *sorted({p for a in archs for p in ARCHS[a]["packages"]})])
    # The compilers of the builds, as the Makefile names their packages.
    for b in builds:
        run(["make", "-s", "-C", TOP, "need-build", "CXX=" + COMPILER[b]])
    run(["make", "-s", "-C", TOP, *("kavel-" + b for b in builds)])
    os.makedirs(CACHE, exist_ok=True)
    mirrors = debian_mirrors()
    for s in systems:
        s.prepare(mirrors)
    failed = []
    # One core each: TCG runs a guest on one host thread.
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 1) as pool:
        say("booting", " ".join(s.name for s in systems), "under QEMU "
            "(software emulation)")
        for s, (line, problems) in zip(systems, pool.map(System.test, systems)):
            if not problems:
                say(s.name, "ok:", line)
                continue
            failed.append(s.name)
            say(s.name, "FAIL:", line)
            shown = {}
            for p in problems:
                # The same fault shows on every page: name it a few times.
                scenario = p.split(":")[0]
                shown[scenario] = shown.get(scenario, 0) + 1
                if shown[scenario] <= 3:
                    print("system-check: FAIL %s: %s" % (s.name, p), file=sys.stderr)
            for scenario, n in shown.items():
                if n > 3:
                    print("system-check: FAIL %s: %s: %d more like these" % (
                        s.name, scenario, n - 3), file=sys.stderr)
    if failed:
        sys.exit("system-check: failed on %s" % " ".join(failed))
    say("kavel matches what the md driver published on", " ".join(
        s.name for s in systems))


if __name__ == "__main__":
    main()
