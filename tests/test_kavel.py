#!/usr/bin/env python3
"""Tests for kavel: the real static binary, run in a throwaway root.

Each case builds a root directory holding only the binary and its three
sources, and runs kavel there (chroot as root, an unprivileged user
namespace otherwise), so nothing of this host's /proc or /sys is read.
A kavel built for another architecture runs under the matching qemu-user
emulator, copied into the root beside it.
"""
import ctypes
import errno
import functools
import os
import pty
import random
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import tty
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KAVEL = os.path.join(TOP, "kavel")
FIXTURES = os.path.join(TOP, "tests", "fixtures")
# The architectures kavel is built for, as Debian names them: the ELF
# e_machine of their executables, the name qemu gives the machine (and uname,
# but for armhf's armv7l), and the GNU triplet of their toolchain.
ARCHITECTURES = {
    "amd64": (62, "x86_64", "x86_64-linux-gnu"),
    "arm64": (183, "aarch64", "aarch64-linux-gnu"),
    "armhf": (40, "arm", "arm-linux-gnueabihf"),
    "ppc64el": (21, "ppc64le", "powerpc64le-linux-gnu"),
    "riscv64": (243, "riscv64", "riscv64-linux-gnu"),
    "s390x": (22, "s390x", "s390x-linux-gnu"),
}
MACHINE = {arch: machine for arch, (_, machine, _) in ARCHITECTURES.items()}
TRIPLET = {arch: triplet for arch, (_, _, triplet) in ARCHITECTURES.items()}
MACHINES = {e_machine: machine for e_machine, machine, _ in ARCHITECTURES.values()}
# Those whose C library links a static PIE.
PIE = {"x86_64", "aarch64"}

CLEAR = b"\x1b[H\x1b[2J\x1b[3J"
BANNER = (
    "██╗  ██╗ █████╗ ██╗   ██╗███████╗██╗     \n"
    "██║ ██╔╝██╔══██╗██║   ██║██╔════╝██║     \n"
    "█████╔╝ ███████║██║   ██║█████╗  ██║     \n"
    "██╔═██╗ ██╔══██║╚██╗ ██╔╝██╔══╝  ██║     \n"
    "██║  ██╗██║  ██║ ╚████╔╝ ███████╗███████╗\n"
    "╚═╝  ╚═╝╚═╝  ╚═╝  ╚═══╝  ╚══════╝╚══════╝\n"
).encode()
HEAD = CLEAR + BANNER

MDSTAT = "proc/mdstat"
MOUNTS = "proc/mounts"
SYNC = "sys/block/md127/md/sync_action"

DIRECTORY = object()    # a source that opens but cannot be read

MD_MOUNT = b"/dev/md127 / ext4 rw,relatime 0 0\n"
SIMPLE = {MDSTAT: b"Personalities : \nunused devices: <none>\n",
          SYNC: b"idle\n", MOUNTS: MD_MOUNT}



@functools.lru_cache()
def sanitized(binary=KAVEL):
    """Whether binary (./kavel) is the AddressSanitizer and UBSan build.
    Asked when a test runs, not on import: the other checks import this
    module before any ./kavel is built, and run other binaries."""
    with open(binary, "rb") as f:
        return b"libasan.so" in f.read()

# What marks a report of either sanitizer on standard error.
SANITIZER_REPORT = re.compile(rb"==\d+==(ERROR|WARNING)|runtime error:|Sanitizer")


def fixture(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


def emulator(binary):
    """The qemu-user emulator binary needs here, or None if it runs natively."""
    return qemu_for(elf_machine(binary))


def elf_machine(binary):
    with open(binary, "rb") as f:
        head = f.read(20)
    # EI_DATA: 2 is big-endian (s390x).
    order = "big" if head[5:6] == b"\x02" else "little"
    machine = MACHINES.get(int.from_bytes(head[18:20], order))
    if machine is None:
        raise RuntimeError("%s is not an ELF executable for %s" %
                           (binary, " or ".join(MACHINES.values())))
    return machine


@functools.lru_cache()
def qemu_for(machine):
    if machine == os.uname().machine:
        return None
    qemu = shutil.which("qemu-%s-static" % machine)
    if not qemu:
        raise RuntimeError("kavel is built for %s: install qemu-user-static" % machine)
    return qemu


def make_root(files, root=None, program="/kavel"):
    """A throwaway root holding kavel and the given sources (None: absent).
    Given a root that already holds a kavel at program, adds the sources."""
    if root is None:
        root = tempfile.mkdtemp(prefix="kavel-test-")
        os.chmod(root, 0o755)
        shutil.copy(KAVEL, os.path.join(root, "kavel"))
        if sanitized():
            sanitizer_runtime(root)
    qemu = emulator(os.path.join(root, program[1:]))
    if qemu:
        shutil.copy(qemu, root)
    for d in ("proc", "sys/block/md127/md"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    for path, data in files.items():
        if data is DIRECTORY:
            os.mkdir(os.path.join(root, path))
        elif data is not None:
            write(root, path, data)
    return root


@functools.lru_cache()
def libraries():
    """The shared libraries the sanitized kavel loads, and its loader."""
    ldd = subprocess.run(["ldd", KAVEL], capture_output=True, text=True,
                         check=True).stdout
    return re.findall(r"(/\S+) \(0x", ldd)


def sanitizer_runtime(root):
    """What the sanitizers need in a root: the libraries, and the process's
    own /proc entries, which confine() mounts a procfs of a new PID
    namespace for at /.proc; kavel is PID 1 there. The root's /proc holds
    only kavel's sources and these links."""
    for lib in libraries():
        os.makedirs(root + os.path.dirname(lib), exist_ok=True)
        shutil.copy(lib, root + lib)
    os.makedirs(os.path.join(root, ".proc"))
    os.makedirs(os.path.join(root, "proc"))
    for entry in ("self", "thread-self", "1"):
        os.symlink("/.proc/" + entry, os.path.join(root, "proc", entry))


def write(root, path, data):
    # Replace whole, so that kavel never reads a half-written file.
    full = os.path.join(root, path)
    with open(full + ".new", "wb") as f:
        f.write(data)
    os.chmod(full + ".new", 0o644)
    os.rename(full + ".new", full)


def confine(root, args, program="/kavel", tracer=()):
    command = [program, *args]
    qemu = emulator(os.path.join(root, program[1:]))
    if qemu:
        command.insert(0, "/" + os.path.basename(qemu))
    user = [] if os.geteuid() == 0 else ["--map-root-user"]
    if sanitized(os.path.join(root, program[1:])):
        return [*tracer, "unshare", *user, "--mount", "--pid", "--fork", "--kill-child",
                "--mount-proc=" + os.path.join(root, ".proc"),
                "chroot", root, *command]
    if not user:
        return [*tracer, "chroot", root, *command]
    return [*tracer, "unshare", *user, "--root", root, *command]


class Kavel:
    """kavel running in a throwaway root, its standard output on a raw
    pseudo-terminal ("pty"), a pipe ("pipe") or one pipe shared with
    standard error ("merged"). tracer: a command kavel runs under, such as
    strace; pass_fds: descriptors it inherits besides its standard ones."""

    def __init__(self, files, args=(), out="pty", root=None, program="/kavel",
                 tracer=(), pass_fds=()):
        self.root = make_root(files, root, program)
        self.traced = bool(tracer)
        self.sanitized = sanitized(os.path.join(self.root, program[1:]))
        self.out = out
        self.data = bytearray()
        self.seen = []          # when each page's clear sequence arrived
        self.err = b""
        if out == "pty":
            self.fd, slave = pty.openpty()
            tty.setraw(slave)
        else:
            self.fd, slave = os.pipe()
        self.start = time.monotonic()
        self.proc = subprocess.Popen(
            confine(self.root, args, program, tracer), stdin=subprocess.DEVNULL,
            pass_fds=pass_fds,
            stdout=slave,
            stderr=slave if out == "merged" else subprocess.PIPE)
        os.close(slave)

    def _read(self, timeout):
        r, _, _ = select.select([self.fd], [], [], timeout)
        if not r:
            return None
        try:
            chunk = os.read(self.fd, 65536)
        except OSError as e:    # a pty reports its closing as EIO
            if e.errno != errno.EIO:
                raise
            chunk = b""
        if chunk:
            # Look for clear sequences only where this chunk can complete one.
            at = max(0, len(self.data) - len(CLEAR) + 1)
            self.data += chunk
            now = time.monotonic()
            self.seen += [now] * self.data.count(CLEAR, at)
        return chunk

    def pages(self, n, timeout=20):
        """Waits until page n+1 begins; returns the first n pages."""
        end = time.monotonic() + timeout
        while len(self.seen) <= n:
            left = end - time.monotonic()
            if left <= 0 or self._read(left) in (None, b""):
                raise AssertionError("no page %d within %ss; got %r" %
                                     (n + 1, timeout, self.data[-300:]))
        return [CLEAR + p for p in bytes(self.data).split(CLEAR)[1:n + 1]]

    def wait_first_bytes(self, timeout=20):
        if not self._read(timeout):
            raise AssertionError("no output within %ss" % timeout)

    def finish(self, timeout=20):
        """Waits for kavel to end by itself; returns (stdout, stderr, status)."""
        end = time.monotonic() + timeout
        while self._read(max(0.0, end - time.monotonic())):
            pass
        status = self.proc.wait(max(0.1, end - time.monotonic()))
        if self.proc.stderr:
            self.err += self.proc.stderr.read()
        return bytes(self.data), self.err, status

    def kill(self):
        """Ends kavel; returns what it wrote after that, to the end."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        before = len(self.data)
        while self._read(1):
            pass
        return self.data[before:]

    @property
    def pid(self):
        """kavel's process ID; traced, or in the sanitized build, a child of
        what it runs under."""
        if not (self.sanitized or self.traced):
            return self.proc.pid
        task = "/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)
        for _ in range(100):
            with open(task) as f:
                children = f.read().split()
            if children:
                return int(children[0])
            time.sleep(0.05)
        raise AssertionError("%s started no kavel" % self.proc.args[0])

    def drain(self, seconds):
        """Reads what kavel writes for that long."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self._read(max(0.0, end - time.monotonic()))

    def close(self):
        if self.proc.poll() is None:
            if self.traced:     # killed, a tracer leaves kavel running
                os.kill(self.pid, signal.SIGKILL)
            self.proc.kill()
            self.proc.wait()
        if self.proc.stderr:
            self.err += self.proc.stderr.read()
            self.proc.stderr.close()
        os.close(self.fd)
        shutil.rmtree(self.root)
        if self.sanitized:
            report = self.err if self.out != "merged" else bytes(self.data)
            if SANITIZER_REPORT.search(report):
                raise AssertionError("sanitizer report:\n" +
                                     report.decode(errors="replace"))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def first_page(files, args=(), out="pty"):
    return first_pages([(files, args, out)])[0]


def first_pages(runs):
    """The first page of each run; the runs share their waits."""
    started = []
    try:
        for files, args, out in runs:
            started.append(Kavel(files, args, out))
        return [k.pages(1)[0] for k in started]
    finally:
        for k in started:
            k.close()


def shipped(test):
    """A test of the executable as it ships: skipped for the sanitized build."""
    @functools.wraps(test)
    def run(self):
        if sanitized():
            self.skipTest("the sanitized build is not the executable that ships")
        return test(self)
    return run


class Build(unittest.TestCase):
    @shipped
    def test_install_and_uninstall(self):
        dest = tempfile.mkdtemp(prefix="kavel-dest-")
        # -o kavel: install what was built, for whatever architecture.
        make = ["make", "-s", "-C", TOP, "-o", "kavel", "DESTDIR=" + dest,
                "PREFIX=/opt/k"]
        try:
            subprocess.run(make + ["install"], check=True)
            with open(os.path.join(TOP, "kavel"), "rb") as f:
                binary = f.read()
            with open(os.path.join(TOP, "kavel.1"), "rb") as f:
                page = f.read()
            with open(os.path.join(TOP, "Makefile"), "rb") as f:
                version = re.search(rb"^VERSION = (\S+)$", f.read(), re.M).group(1)
            # The installed page carries the version in its footer.
            page = page.replace(b"\n.Os\n", b"\n.Os kavel " + version + b"\n")
            self.assertIn(b"\n.Os kavel " + version + b"\n", page)
            for path, mode, data in [("opt/k/bin/kavel", 0o755, binary),
                                     ("opt/k/share/man/man1/kavel.1", 0o644, page)]:
                full = os.path.join(dest, path)
                self.assertEqual(os.stat(full).st_mode & 0o7777, mode, path)
                with open(full, "rb") as f:
                    self.assertEqual(f.read(), data, path)
            subprocess.run(make + ["uninstall"], check=True)
            left = [f for _, _, files in os.walk(dest) for f in files]
            self.assertEqual(left, [])
        finally:
            shutil.rmtree(dest)

    def test_man_page_renders_without_warnings(self):
        r = subprocess.run(["man", "--warnings", "-l", os.path.join(TOP, "kavel.1")],
                           capture_output=True, text=True,
                           env=dict(os.environ, MANWIDTH="80", MANPAGER="cat"))
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertIn("Failed to open: path", r.stdout)

    @shipped
    def test_static_and_hardened(self):
        # A static PIE where the toolchain links one, with full RELRO and
        # immediate binding; never an interpreter or a library to load.
        elf = subprocess.run(["readelf", "-W", "-h", "-l", "-d", KAVEL],
                             capture_output=True, text=True, check=True).stdout
        kind = re.search(r"Type:\s+(\w+)", elf).group(1)
        self.assertNotIn("INTERP", elf)
        self.assertNotIn("(NEEDED)", elf)
        self.assertIn("GNU_RELRO", elf)
        if elf_machine(KAVEL) in PIE:
            self.assertEqual(kind, "DYN")
            self.assertRegex(elf, r"\(FLAGS\)\s+BIND_NOW")
        else:   # a plain static link has nothing to bind
            self.assertEqual(kind, "EXEC")
            self.assertIn("no dynamic section", elf)

class Banner(unittest.TestCase):
    def test_head_is_clear_then_banner(self):
        page = first_page(SIMPLE)
        self.assertEqual(page[:11], bytes.fromhex("1b5b481b5b324a1b5b334a"))
        self.assertTrue(page.startswith(HEAD))
        # The status section starts on the line right below the banner.
        self.assertEqual(page[len(HEAD):len(HEAD) + 15], b"Personalities :")

    def test_banner_is_a_rectangle_of_ansi_shadow_characters(self):
        rows = BANNER.decode().split("\n")
        self.assertEqual(rows[-1], "")
        rows = rows[:-1]
        self.assertEqual(len(rows), 6)
        self.assertEqual({len(r) for r in rows}, {41})   # one cell each
        self.assertLessEqual(set("".join(rows)), set(" █═║╔╗╚╝"))
        self.assertLessEqual(set(rows[5]), set(" ═║╔╗╚╝"))


class Page(unittest.TestCase):
    """The first page, to the byte, for realistic arrays."""

    CASES = [
        # name, mdstat, sync_action, sync line
        ("raid1 resyncing", fixture("raid1-resync.mdstat"), b"resync\n",
         b"Sync Action: resync\n"),
        ("degraded raid5 recovering", fixture("raid5-recovery.mdstat"), None,
         b"Sync Action: \n"),
        ("several arrays, blank and space-only lines",
         fixture("several.mdstat"), b"idle\n", b"Sync Action: idle\n"),
    ]

    def test_realistic_arrays(self):
        mounts = fixture("mounts")
        md_lines = b"".join(l for l in mounts.splitlines(True) if b"/dev/md" in l)
        cases = [(out, *case) for out in ("pty", "pipe") for case in self.CASES]
        pages = first_pages([({MDSTAT: mdstat, SYNC: sync, MOUNTS: mounts}, (), out)
                             for out, _, mdstat, sync, _ in cases])
        for (out, name, mdstat, _, sync_line), page in zip(cases, pages):
            with self.subTest(name, out=out):
                self.assertEqual(page, HEAD + mdstat + sync_line + md_lines)

    def test_last_line_without_line_feed_gets_one(self):
        page = first_page({MDSTAT: b"Personalities : \n\nunused devices: <none>",
                           SYNC: b"idle\n", MOUNTS: MD_MOUNT})
        self.assertEqual(page, HEAD + b"Personalities : \n\nunused devices: <none>\n"
                         b"Sync Action: idle\n" + MD_MOUNT)

    def test_empty_sources(self):
        page = first_page({MDSTAT: b"", SYNC: b"", MOUNTS: b""})
        self.assertEqual(page, HEAD + b"Sync Action: \n")

    def test_sync_action(self):
        cases = [
            ("absent", None, b"Sync Action: \n"),
            ("empty", b"", b"Sync Action: \n"),
            ("one word", b"idle\n", b"Sync Action: idle\n"),
            ("no line feed", b"check", b"Sync Action: check\n"),
            ("several lines", b"recover\nfrozen\nidle\n", b"Sync Action: recover\n"),
            ("empty first line", b"\nidle\n", b"Sync Action: \n"),
        ]
        pages = first_pages([({MDSTAT: b"md\n", SYNC: sync, MOUNTS: b""}, (), "pty")
                             for _, sync, _ in cases])
        for (name, _, line), page in zip(cases, pages):
            with self.subTest(name):
                self.assertEqual(page, HEAD + b"md\n" + line)

    def test_mount_filter(self):
        shown = [
            b"/dev/md127 / ext4 rw,relatime 0 0",
            b"/dev/md0p1 /boot ext4 rw,relatime 0 0",
            b"/dev/md/data /srv/data xfs rw,relatime,noquota 0 0",
            b"tmpfs /home/eve/dev/md tmpfs rw,relatime 0 0",
            b"overlay /x overlay rw,lowerdir=/dev/md,upperdir=/u 0 0",
            b"/dev/md",
        ]
        hidden = [
            b"/dev/sda1 /boot/efi vfat rw,relatime 0 0",
            b"/DEV/MD0 /mnt ext4 rw 0 0",
            b"/dev/Md0 /mnt ext4 rw 0 0",
            b"/dev/m /dev/d /dev/m d 0 0",
            b"",
            b"proc /proc proc rw 0 0",
        ]
        table = b"".join(l + b"\n" for pair in zip(hidden, shown) for l in pair)
        page = first_page({MDSTAT: b"md\n", SYNC: b"idle\n", MOUNTS: table})
        self.assertEqual(page, HEAD + b"md\nSync Action: idle\n" +
                         b"".join(l + b"\n" for l in shown))

    def test_last_mount_line_without_line_feed(self):
        page = first_page({MDSTAT: b"md\n", SYNC: b"idle\n",
                           MOUNTS: b"proc /proc proc rw 0 0\n/dev/md0 /srv xfs rw 0 0"})
        self.assertEqual(page, HEAD + b"md\nSync Action: idle\n/dev/md0 /srv xfs rw 0 0\n")

    def test_no_md_mounted_ends_with_sync_line(self):
        page = first_page({MDSTAT: b"md\n", SYNC: b"idle\n",
                           MOUNTS: b"proc /proc proc rw 0 0\n"})
        self.assertEqual(page, HEAD + b"md\nSync Action: idle\n")

    def test_long_lines_are_not_cut(self):
        long = b"      " + b"[UUUU]" * 2000
        page = first_page({MDSTAT: long + b"\n", SYNC: b"idle\n",
                           MOUNTS: b"/dev/md0 /" + b"d" * 10000 + b" xfs rw 0 0\n"})
        self.assertEqual(page, HEAD + long + b"\nSync Action: idle\n/dev/md0 /" +
                         b"d" * 10000 + b" xfs rw 0 0\n")

    def test_arguments_change_nothing(self):
        argv = [[], ["--help"], ["-h", "-v", "md0"], [""]]
        pages = first_pages([(SIMPLE, args, "pty") for args in argv])
        for args, page in zip(argv, pages):
            with self.subTest(args=args):
                self.assertEqual(page, HEAD + SIMPLE[MDSTAT] +
                                 b"Sync Action: idle\n" + MD_MOUNT)


class Escaping(unittest.TestCase):
    """Bytes a terminal could act on are shown as \\ooo; text passes."""

    CASES = [
        # kernel text, what the page shows
        (b"plain ASCII ~!@#$%^&*()_+{}|:<>?", b"plain ASCII ~!@#$%^&*()_+{}|:<>?"),
        (b"tab\tpasses", b"tab\tpasses"),
        (b"back\\slash \\040", b"back\\slash \\040"),
        (b"\x1b]52;c;cm0gLXJmIH4=\x07", b"\\033]52;c;cm0gLXJmIH4=\\007"),
        (b"\x1b[2J\x1b[H", b"\\033[2J\\033[H"),
        (b"nul\x00byte", b"nul\\000byte"),
        (b"cr\rbs\x08vt\x0bff\x0c", b"cr\\015bs\\010vt\\013ff\\014"),
        (b"\x01\x1f", b"\\001\\037"),
        (b"del\x7f", b"del\\177"),
        (b"raw C1 \x9b2J \x80 \x9f", b"raw C1 \\2332J \\200 \\237"),
        (b"utf-8 C1 \xc2\x9b2J \xc2\x80 \xc2\x9f", b"utf-8 C1 \\302\\2332J \\302\\200 \\302\\237"),
        (b"nbsp\xc2\xa0\xc2\xbf", b"nbsp\xc2\xa0\xc2\xbf"),
        ("caf\u00e9 \u20ac \u2588\u2557 \U0001F600 \uFFFD".encode(),
         "caf\u00e9 \u20ac \u2588\u2557 \U0001F600 \uFFFD".encode()),
        (b"\xed\x9f\xbf \xee\x80\x80 \xf4\x8f\xbf\xbf", b"\xed\x9f\xbf \xee\x80\x80 \xf4\x8f\xbf\xbf"),
        (b"stray \xbf\xa0", b"stray \\277\\240"),
        (b"overlong \xc0\xaf \xc1\xbf \xe0\x80\xaf \xf0\x80\x80\xaf",
         b"overlong \\300\\257 \\301\\277 \\340\\200\\257 \\360\\200\\200\\257"),
        (b"surrogate \xed\xa0\x80 \xed\xbf\xbf", b"surrogate \\355\\240\\200 \\355\\277\\277"),
        (b"too high \xf4\x90\x80\x80 \xf5\x80 \xff\xfe",
         b"too high \\364\\220\\200\\200 \\365\\200 \\377\\376"),
        (b"cut \xe2\x82x \xf0\x9f\x98 y", b"cut \\342\\202x \\360\\237\\230 y"),
        (b"cut by C1 \xe2\xc2\x9b", b"cut by C1 \\342\\302\\233"),
        (b"cut C2 \xc2A \xc2\xc2\xa9", b"cut C2 \\302A \\302\xc2\xa9"),
        (b"cut at the end \xe2\x82", b"cut at the end \\342\\202"),
        (b"cut at the end \xc2", b"cut at the end \\302"),
    ]

    def test_each_source_line_is_escaped(self):
        mdstat = b"".join(raw + b"\n" for raw, _ in self.CASES)
        page = first_page({MDSTAT: mdstat, SYNC: b"idle\n", MOUNTS: b""})
        body = page[len(HEAD):].split(b"\n")
        for (raw, shown), got in zip(self.CASES, body):
            with self.subTest(raw=raw):
                self.assertEqual(got, shown)
        self.assertEqual(body[len(self.CASES):], [b"Sync Action: idle", b""])

    def test_sync_action_and_mount_lines_are_escaped(self):
        page = first_page({
            MDSTAT: b"md\n", SYNC: b"\x1b]0;owned\x07idle\n",
            MOUNTS: b"fuse\x1b[2J /home/eve/dev/md\x9b fuse rw 0 0\n"
                    b"/dev/\x1bmd0 /x fuse rw 0 0\n"})
        self.assertEqual(page, HEAD + b"md\nSync Action: \\033]0;owned\\007idle\n"
                         b"fuse\\033[2J /home/eve/dev/md\\233 fuse rw 0 0\n")


class LongLines(unittest.TestCase):
    """Sources are read in fixed chunks: lines that straddle a chunk, or are
    longer than one, come out whole. The sizes are around every power of two
    a chunk could plausibly have, from 4 KiB to 512 KiB."""

    SIZES = [2 ** k for k in range(12, 20)]
    BLOCK = "\u2588".encode()         # three bytes, so chunks cut through some

    def test_long_and_straddling_lines(self):
        mdstat = [b"a" * i + self.BLOCK * (n // 3) + b"\x1b." for n in self.SIZES
                  for i in range(3)]
        mounts = [b"proc /proc proc rw 0 0", b"/dev/md0 / ext4 rw 0 0"]
        for n in self.SIZES:
            mounts += [
                # "/dev/md" at the start, in a line longer than the chunk
                b"/dev/md%d " % n + self.BLOCK * (n // 3 + 5) + b" \x1b end",
                # "/dev/md" across the chunk's end; across the second
                # chunk's, which follows the six bytes that could begin it;
                # only after the start of the line is gone; never
                b"fuse " + b"a" * (n - 3 - 5) + b"/dev/md" + b"b" * 50,
                b"fuse " + b"a" * (2 * n - 6 - 3 - 5) + b"/dev/md" + b"b" * 50,
                b"fuse " + self.BLOCK * n + b"\x1b/dev/md",
                b"c" * (n + 100),
                b"/dev/md%d short" % n,
            ]
        page = first_page({MDSTAT: b"\n".join(mdstat),
                           SYNC: self.BLOCK * 300000 + b"\nidle\n",
                           MOUNTS: b"\n".join(mounts) + b"\n"})

        def shown(line):
            return line.replace(b"\x1b", b"\\033") + b"\n"
        want = HEAD + b"".join(shown(l) for l in mdstat) + \
            b"Sync Action: " + self.BLOCK * 300000 + b"\n" + \
            b"".join(shown(l) for l in mounts if b"/dev/md" in l)
        if page != want:
            at = next((i for i, (a, b) in enumerate(zip(page, want)) if a != b),
                      min(len(page), len(want)))
            self.fail("page differs from byte %d of %d: %r, not %r" % (
                at, len(want), page[at - 20:at + 40], want[at - 20:at + 40]))

    def test_last_line_without_line_feed_filling_the_chunk(self):
        # A whole chunk is read and only then the end of the file.
        runs = [({MDSTAT: b"x" * n, SYNC: b"idle\n",
                  MOUNTS: b"/dev/md0 " + b"y" * (n - 9)}, (), "pty")
                for n in self.SIZES]
        for n, page in zip(self.SIZES, first_pages(runs)):
            with self.subTest(size=n):
                self.assertEqual(page, HEAD + b"x" * n + b"\nSync Action: idle\n"
                                 b"/dev/md0 " + b"y" * (n - 9) + b"\n")


def shown(line):
    """A source line as the page shows it: what a terminal could act on as
    \\ooo, well-formed UTF-8 as it is (the model the random test holds kavel
    to, written from the rule rather than from kavel's code)."""
    out = []
    for ch in line.decode("utf-8", "surrogateescape"):
        code = ord(ch)
        if 0xdc80 <= code <= 0xdcff:              # not well-formed UTF-8
            out.append(b"\\%03o" % (code - 0xdc00))
        elif (code < 0x20 and ch != "\t") or 0x7f <= code <= 0x9f:
            out.append(b"".join(b"\\%03o" % b for b in ch.encode()))
        else:
            out.append(ch.encode())
    return b"".join(out) + b"\n"


def lines(data):
    """A source's lines: a last line without LF counts, an empty file has none."""
    split = data.split(b"\n")
    return split if split[-1] else split[:-1]


def model_page(files):
    """The page kavel must draw for these sources."""
    sync = lines(files[SYNC] or b"")[:1] or [b""]
    return HEAD + b"".join(shown(l) for l in lines(files[MDSTAT])) + \
        b"Sync Action: " + shown(sync[0]) + \
        b"".join(shown(l) for l in lines(files[MOUNTS]) if b"/dev/md" in l)


class Random:
    """Random sources: real mdstat and mount lines mixed with what is hard
    for a scanner that reads in chunks."""

    CHUNK = 1 << 14
    HARD = [b"\x1b[2J", b"\x00", b"\x07", b"\r", b"\x08", b"\x7f", b"\x85", b"\x9b",
            b"\xc2\x80", b"\xc2\x9b", b"\xc2\x9f", b"\xc2\xa0", b"\xc0\xaf",
            b"\xe0\x80\xaf", b"\xf0\x80\x80\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80",
            b"\xff", b"\xbf", b"\xe2\x82", b"\xf0\x9f\x98", b"\xc2", b"\xf0\x9f\x98\x80",
            "\u2588".encode(), "\u00e9".encode(), b"\t", b"\\033", b"/dev/md", b"/dev/m",
            b" "]
    # What may stand across a chunk's edge.
    EDGE = [b"/dev/md"] * 6 + [b"\xf0\x9f\x98\x80", "\u2588".encode(), b"\xc2\x9b",
            b"\xc2\xa0", b"\xe2\x82", b"\x1b["]

    def __init__(self, rng):
        self.rng = rng
        self.mdstat = [l for name in ("raid1-resync.mdstat", "raid5-recovery.mdstat",
                                      "several.mdstat")
                       for l in fixture(name).split(b"\n")]
        self.mounts = fixture("mounts").split(b"\n")

    def fill(self, n, hard=None):
        """n bytes of a line: runs of text with hard pieces among them."""
        r, out, size = self.rng, [], 0
        hard = hard or self.HARD
        while size < n:
            piece = r.choice(hard) if r.random() < 0.3 else \
                b"abcdefgh /dev/sd"[:r.randint(1, 16)] * r.randint(1, 8)
            out.append(piece)
            size += len(piece)
        return b"".join(out)[:n]

    def line(self, real):
        r = self.rng
        kind = r.random()
        if kind < 0.5:
            line = r.choice(real)
            at = r.randint(0, len(line))
            return line[:at] + (self.fill(r.randint(1, 12)) if kind < 0.25 else b"") + \
                line[at:]
        if kind < 0.8:
            return self.fill(r.randint(0, 200))
        if kind < 0.97:     # a chunk long, give or take a byte or two
            return self.fill(self.CHUNK + r.randint(-3, 2))
        return self.fill(r.choice([1 << 20, 3 * self.CHUNK + r.randint(0, 99)]))

    def source(self, real, absent=0.0):
        r = self.rng
        if r.random() < absent:
            return None
        if r.random() < 0.05:
            return b""
        data = b"".join(self.line(real) + b"\n" for _ in range(r.randint(0, 12)))
        for _ in range(r.randint(0, 6)):
            # Something hard across a chunk's edge: one a line longer than a
            # chunk meets as it is read on, six bytes kept, or one of the
            # whole file's; in a line that may match only there.
            start = len(data)
            edge = r.choice([start + self.CHUNK, start + 2 * self.CHUNK - 6] * 2 +
                            [e for e in (self.CHUNK, 2 * self.CHUNK) if e > start + 8])
            piece = r.choice(self.EDGE)
            at = edge - r.randint(1, len(piece) - 1)
            hard = None if r.random() < 0.3 else [h for h in self.HARD if h != b"/dev/md"]
            data += self.fill(at - start, hard) + piece + \
                self.fill(r.randint(0, 99), hard) + b"\n"
        if r.random() < 0.3:
            data = data[:-1]        # no final line feed
        return data

    def files(self):
        return {MDSTAT: self.source(self.mdstat),
                SYNC: self.source([b"idle", b"resync", b"check"], absent=0.1),
                MOUNTS: self.source(self.mounts)}


class Differential(unittest.TestCase):
    """kavel against a model of its page, on random sources. KAVEL_SEED and
    KAVEL_ROUND replay a round that failed."""

    SECONDS = 10
    PER_ROUND = 8

    def test_random_sources(self):
        seed = int(os.environ.get("KAVEL_SEED") or random.randrange(1 << 32))
        only = os.environ.get("KAVEL_ROUND")
        rng = random.Random(seed)
        gen = Random(rng)
        end = time.monotonic() + self.SECONDS
        for n in range(int(only or 0) + 1 if only else 1 << 30):
            cases = [gen.files() for _ in range(self.PER_ROUND)]
            if only and n != int(only):
                continue
            pages = first_pages([(files, (), "pty") for files in cases])
            for i, (files, page) in enumerate(zip(cases, pages)):
                want = model_page(files)
                if page != want:
                    at = next((j for j, (a, b) in enumerate(zip(page, want)) if a != b),
                              min(len(page), len(want)))
                    self.fail("seed %d, round %d, case %d: the page differs from "
                              "the model at byte %d of %d:\n  kavel: %r\n  model: %r\n"
                              "replay: KAVEL_SEED=%d KAVEL_ROUND=%d python3 "
                              "tests/test_kavel.py Differential" % (
                                  seed, n, i, at, len(want), page[at - 40:at + 40],
                                  want[at - 40:at + 40], seed, n))
            if time.monotonic() > end:
                break


class Failure(unittest.TestCase):
    MDSTAT_GONE = b"Failed to open: /proc/mdstat\n"
    MOUNTS_GONE = b"Failed to open: /proc/mounts\n"

    def test_source_missing(self):
        for out in ("pty", "pipe"):
            with self.subTest("no md driver", out=out):
                with Kavel({SYNC: b"idle\n", MOUNTS: MD_MOUNT}, out=out) as k:
                    self.assertEqual(k.finish(), (HEAD, self.MDSTAT_GONE, 1))
            with self.subTest("no mount table", out=out):
                with Kavel({MDSTAT: b"md\n", SYNC: b"idle\n"}, out=out) as k:
                    self.assertEqual(k.finish(), (HEAD + b"md\nSync Action: idle\n",
                                                  self.MOUNTS_GONE, 1))

    def test_message_stands_below_the_page(self):
        # Standard output is flushed before the message is written.
        with Kavel({MDSTAT: b"md\n"}, out="merged") as k:
            out, _, status = k.finish()
        self.assertEqual(out, HEAD + b"md\nSync Action: \n" + self.MOUNTS_GONE)
        self.assertEqual(status, 1)

    def test_source_vanishing_while_running(self):
        with Kavel(SIMPLE) as k:
            page = k.pages(1)[0]
            os.unlink(os.path.join(k.root, MOUNTS))
            out, err, status = k.finish()
        tail = out[out.rindex(CLEAR):]
        self.assertEqual(tail, page[:-len(MD_MOUNT)])
        self.assertEqual((err, status), (self.MOUNTS_GONE, 1))

    def test_unreadable_source_is_not_an_open_failure(self):
        # A directory opens but cannot be read: it reads as empty.
        cases = [(MDSTAT, b"Sync Action: idle\n"),
                 (SYNC, b"md\nSync Action: \n"),
                 (MOUNTS, b"md\nSync Action: idle\n")]
        pages = first_pages([({MDSTAT: b"md\n", SYNC: b"idle\n", MOUNTS: b"",
                               source: DIRECTORY}, (), "pty") for source, _ in cases])
        for (source, body), page in zip(cases, pages):
            with self.subTest(source):
                self.assertEqual(page, HEAD + body)


class Refresh(unittest.TestCase):
    def test_pages_repeat_no_sooner_than_half_a_second(self):
        with Kavel(SIMPLE) as k:
            pages = k.pages(3)
            self.assertEqual(pages, [pages[0]] * 3)
            self.assertEqual(pages[0], HEAD + SIMPLE[MDSTAT] +
                             b"Sync Action: idle\n" + MD_MOUNT)
            # Page n can begin only after n-1 pauses since kavel started.
            for n, seen in enumerate(k.seen[:4]):
                self.assertGreaterEqual(seen - k.start, 0.5 * n)
            self.assertIsNone(k.proc.poll())

    def test_every_page_rereads_its_sources(self):
        with Kavel(SIMPLE) as k:
            k.pages(1)
            write(k.root, MDSTAT, b"md127 : active raid1\n")
            write(k.root, SYNC, b"check\n")
            write(k.root, MOUNTS, b"/dev/md/x /srv xfs rw 0 0\n")
            want = HEAD + b"md127 : active raid1\nSync Action: check\n" \
                b"/dev/md/x /srv xfs rw 0 0\n"
            for n in range(2, 6):
                if k.pages(n)[-1] == want:
                    break
            else:
                self.fail("no page shows the changed sources")

    def test_mount_lines_reach_a_pipe_at_once(self):
        # Everything that reaches a pipe is whole pages, each delivered by the
        # flush of its mount line: whatever moment kavel is killed at, nothing
        # of a page is left behind in its buffer.
        with Kavel(SIMPLE, out="pipe") as k:
            k.wait_first_bytes()
            k.kill()
            page = HEAD + SIMPLE[MDSTAT] + b"Sync Action: idle\n" + MD_MOUNT
            self.assertGreaterEqual(len(k.data), len(page))
            self.assertEqual(k.data, page * (len(k.data) // len(page)))



def landlock_abi():
    """The Landlock ABI of this host's kernel; 0 without Landlock."""
    libc = ctypes.CDLL(None, use_errno=True)
    create_ruleset = 444        # the same number on every architecture
    return max(0, libc.syscall(create_ruleset, None, 0, 1))


def status(pid, field):
    """A field of /proc/PID/status, such as Seccomp."""
    with open("/proc/%d/status" % pid) as f:
        return re.search(r"^%s:\t(.*)$" % field, f.read(), re.M).group(1)


class Injector:
    """Makes a stopped process run system calls of the test's choosing, as a
    debugger does: attached with ptrace while the process sleeps in a
    system call, whose instruction it runs again with other registers. The
    process's own registers are put back when it is let go. x86-64 only."""

    ATTACH, DETACH, GETREGS, SETREGS, POKEDATA, SINGLESTEP = 16, 17, 12, 13, 5, 9
    NR = {"write": 1, "close": 3, "ioctl": 16, "socket": 41, "connect": 42,
          "execve": 59, "kill": 62, "openat": 257, "mkdirat": 258, "unlinkat": 263,
          "unshare": 272}

    class Regs(ctypes.Structure):
        _fields_ = [(name, ctypes.c_ulonglong) for name in (
            "r15 r14 r13 r12 rbp rbx r11 r10 r9 r8 rax rcx rdx rsi rdi orig_rax "
            "rip cs eflags rsp ss fs_base gs_base ds es fs gs").split()]

    def __init__(self, pid):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p,
                                     ctypes.c_void_p]
        self.libc.ptrace.restype = ctypes.c_long
        self.pid = pid
        self.ptrace(self.ATTACH)
        os.waitpid(pid, 0)
        self.saved = self.regs()
        # Stopped in a system call: the two bytes before rip are its syscall.
        self.syscall_at = self.saved.rip - 2
        # Scratch memory for arguments, below the stack pointer's red zone.
        self.scratch = (self.saved.rsp - 4096) & ~15

    def ptrace(self, request, addr=None, data=None):
        if self.libc.ptrace(request, self.pid, addr, data) == -1:
            e = ctypes.get_errno()
            raise OSError(e, "ptrace %d: %s" % (request, os.strerror(e)))

    def regs(self):
        r = self.Regs()
        self.ptrace(self.GETREGS, None, ctypes.addressof(r))
        return r

    def poke(self, at, data):
        data += b"\0" * (-len(data) % 8)
        for i in range(0, len(data), 8):
            self.ptrace(self.POKEDATA, at + i, struct.unpack("<Q", data[i:i + 8])[0])

    def call(self, name, *args):
        """Runs one system call in the process; its result, -errno on failure.
        bytes arguments are copied into the process first."""
        at, values = self.scratch, []
        for a in args:
            if isinstance(a, bytes):
                self.poke(at, a)
                values.append(at)
                at += (len(a) + 16) & ~15
            else:
                values.append(a & (2 ** 64 - 1))
        r = self.Regs.from_buffer_copy(self.saved)
        r.rax, r.rip, r.orig_rax = self.NR[name], self.syscall_at, 2 ** 64 - 1   # no restart
        for name, value in zip(("rdi", "rsi", "rdx", "r10", "r8", "r9"), values):
            setattr(r, name, value)
        self.ptrace(self.SETREGS, None, ctypes.addressof(r))
        self.ptrace(self.SINGLESTEP)
        os.waitpid(self.pid, 0)
        return ctypes.c_longlong(self.regs().rax).value

    def release(self):
        self.ptrace(self.SETREGS, None, ctypes.addressof(self.saved))
        self.ptrace(self.DETACH)

    def opened(self, name, *args):
        """Makes a call that opens a descriptor, and closes it unused."""
        fd = self.call(name, *args)
        if fd >= 0:
            self.call("close", fd)
        return fd

    def connect(self, port):
        fd = self.call("socket", socket.AF_INET, socket.SOCK_STREAM, 0)
        if fd < 0:
            return fd
        address = struct.pack("<H", socket.AF_INET) + struct.pack(">H", port) + \
            bytes([127, 0, 0, 1]) + bytes(8)
        done = self.call("connect", fd, address, len(address))
        self.call("close", fd)
        return done

    def run_true(self):
        path = self.scratch
        self.poke(path, b"bin/true\0")
        self.poke(path + 16, b"true\0")
        self.poke(path + 32, struct.pack("<QQ", path + 16, 0))
        return self.call("execve", path, path + 32, 0)


AT_FDCWD = -100
TIOCSTI = 0x5412
CLONE_NEWUTS = 0x04000000
NETLINK_ROUTE = 0
ROOT = os.geteuid() == 0

# What kavel must not do once started, each tried by the process itself in
# its working directory: how the system call filter refuses it, the first
# Landlock ABI that refuses it and how (None: Landlock does not), and
# whether only root could do it at all. The unconfined control, where it is
# allowed, leaves the machine as it was: sockets closed unused, signal 0,
# the namespace its own; execve comes last, for after it the control is
# /bin/true.
ATTEMPTS = [
    ("create a file", errno.EPERM, (1, errno.EACCES), False,
     lambda i, t: i.opened("openat", AT_FDCWD, b"made\0",
                               os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)),
    ("write to a file", errno.EPERM, (1, errno.EACCES), False,
     lambda i, t: i.opened("openat", AT_FDCWD, b"existing\0", os.O_WRONLY, 0)),
    ("remove a file", errno.ENOSYS, (1, errno.EACCES), False,
     lambda i, t: i.call("unlinkat", AT_FDCWD, b"victim\0", 0)),
    ("make a directory", errno.ENOSYS, (1, errno.EACCES), False,
     lambda i, t: i.call("mkdirat", AT_FDCWD, b"dir\0", 0o755)),
    ("connect to TCP", errno.ENOSYS, (4, errno.EACCES), False,
     lambda i, t: i.connect(t.port)),
    ("signal the parent", errno.ENOSYS, (6, errno.EPERM), False,
     lambda i, t: i.call("kill", t.parent, 0)),
    ("write to an inherited descriptor", errno.EPERM, None, False,
     lambda i, t: i.call("write", t.inherited, b"x", 1)),
    ("open a netlink socket", errno.ENOSYS, None, False,
     lambda i, t: i.opened("socket", socket.AF_NETLINK, socket.SOCK_RAW,
                           NETLINK_ROUTE)),
    ("open a UDP socket", errno.ENOSYS, None, False,
     lambda i, t: i.opened("socket", socket.AF_INET, socket.SOCK_DGRAM, 0)),
    ("type into the terminal", errno.EPERM, None, True,
     lambda i, t: i.call("ioctl", 1, TIOCSTI, b"\0")),
    ("open a packet socket", errno.ENOSYS, None, True,
     lambda i, t: i.opened("socket", socket.AF_PACKET, socket.SOCK_RAW, 0)),
    ("enter a new namespace", errno.ENOSYS, None, True,
     lambda i, t: i.call("unshare", CLONE_NEWUTS)),
    ("run /bin/true", errno.ENOSYS, (1, errno.EACCES), False,
     lambda i, t: i.run_true()),
]


class Target:
    """What the attempts aim at, the same for kavel and the control."""

    def __init__(self, port, parent, inherited):
        self.port, self.parent, self.inherited = port, parent, inherited


class Confinement(unittest.TestCase):
    """kavel, once started, can read files and write its page and nothing
    else: attempts made by the running kavel itself are refused by the
    system call filter (where the build has it) or Landlock (where the
    kernel has it), while the same attempts made the same way by an
    unconfined process succeed."""

    def setUp(self):
        if emulator(KAVEL):
            self.skipTest("kavel is a foreign build, under qemu-user, which "
                          "refuses a system call filter")
        if os.uname().machine != "x86_64":
            self.skipTest("the injection is written for x86-64")
        busybox = shutil.which("busybox")
        if not busybox or b"(NEEDED)" in subprocess.run(
                ["readelf", "-d", busybox], capture_output=True).stdout:
            self.skipTest("needs a static busybox for /bin/true (busybox-static)")
        self.busybox = busybox
        self.filtered = not sanitized()
        abi = landlock_abi()
        # Each attempt this host can make and kavel must be refused: the
        # errno expected.
        self.expected = {}
        for name, by_filter, by_landlock, root_only, _ in ATTEMPTS:
            if root_only and not ROOT:
                continue
            if self.filtered:
                self.expected[name] = by_filter
            elif by_landlock and abi >= by_landlock[0]:
                self.expected[name] = by_landlock[1]
        if sanitized():
            # kavel is PID 1 of a PID namespace of its own there: no
            # process outside it is there to be signalled.
            self.expected.pop("signal the parent", None)
        if not self.expected:
            self.skipTest("the sanitized build has no system call filter, and "
                          "this host's kernel has no Landlock")

    def prepare(self, root):
        os.makedirs(os.path.join(root, "bin"), exist_ok=True)
        shutil.copy(self.busybox, os.path.join(root, "bin", "true"))
        for name in ("existing", "victim"):
            write(root, name, b"kept\n")

    def attempts(self, pid, target):
        injector = Injector(pid)
        try:
            return {name: attempt(injector, target)
                    for name, _, _, _, attempt in ATTEMPTS if name in self.expected}
        finally:
            injector.release()

    def test_changes_are_refused_to_kavel_alone(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        control = tempfile.mkdtemp(prefix="kavel-control-")
        self.prepare(control)
        # A descriptor kavel inherits besides its standard output and error.
        inherited = os.open(os.path.join(control, "inherited"),
                            os.O_WRONLY | os.O_CREAT, 0o644)
        target = Target(listener.getsockname()[1], os.getpid(), inherited)
        try:
            with Kavel(SIMPLE, pass_fds=(inherited,)) as k:
                self.prepare(k.root)
                page = k.pages(1)[0]
                self.assertEqual(status(k.pid, "NoNewPrivs"), "1")
                self.assertEqual(status(k.pid, "Seccomp"), "2" if self.filtered else "0")
                target.parent = int(status(k.pid, "PPid"))
                refused = self.attempts(k.pid, target)
                n = len(k.seen)
                self.assertEqual(k.pages(n + 2)[n:], [page, page])
                left = sorted(os.listdir(k.root))
                self.assertEqual(os.path.getsize(os.path.join(control, "inherited")), 0)
            target.parent = os.getpid()
            allowed = self.control(control, target)
        finally:
            listener.close()
            os.close(inherited)
            shutil.rmtree(control)
        for name, result in refused.items():
            with self.subTest(name):
                self.assertEqual(-result, self.expected[name], "kavel could %s: %d (%s)" % (
                    name, result, os.strerror(-result) if result < 0 else "done"))
                self.assertGreaterEqual(allowed[name], 0, "the control could not")
        self.assertNotIn("made", left)
        self.assertNotIn("dir", left)
        self.assertIn("victim", left)

    def control(self, root, target):
        """The same attempts in an unconfined process sleeping in root, its
        standard output a terminal of its own."""
        terminal, slave = pty.openpty()
        child = os.fork()
        if child == 0:
            os.dup2(slave, 1)
            os.chdir(root)
            while True:
                time.sleep(100)
        os.close(slave)
        try:
            time.sleep(0.2)
            done = self.attempts(child, target)
            # What the attempts really did.
            left = {"bin", "existing", "inherited", "victim"}
            for name, change in (("create a file", {"made"}), ("make a directory", {"dir"})):
                if name in done:
                    left |= change
            if "remove a file" in done:
                left.remove("victim")
            self.assertEqual(set(os.listdir(root)), left)
            with open(os.path.join(root, "inherited"), "rb") as f:
                self.assertEqual(f.read(), b"x" if "write to an inherited descriptor"
                                 in done else b"")
            return done
        finally:
            os.kill(child, 9)
            os.waitpid(child, 0)
            os.close(terminal)


class Filter(unittest.TestCase):
    """The system call filter refuses kavel none of its own calls: traced
    through pages, a long mount line read again after a seek, a stop and
    continue during the pause and the failure path, no call after the
    filter is installed fails as the filter or Landlock refuses."""

    REFUSED = re.compile(r"= -1 (ENOSYS|EPERM|EACCES) ")

    def setUp(self):
        if sanitized():
            self.skipTest("the sanitized build has no system call filter")
        if emulator(KAVEL):
            self.skipTest("qemu-user refuses a system call filter")
        if not shutil.which("strace"):
            self.skipTest("needs strace")

    def test_kavel_is_refused_nothing(self):
        work = tempfile.mkdtemp(prefix="kavel-strace-")
        log = os.path.join(work, "log")
        files = dict(SIMPLE, **{MOUNTS: MD_MOUNT + b"/dev/md0 /" + b"d" * 40000 +
                                b" xfs rw 0 0\n"})
        try:
            with Kavel(files, tracer=["strace", "-f", "-qq", "-o", log]) as k:
                pages = k.pages(2)
                # Stopped a moment into its pause, once the page is out,
                # and continued a moment later: the sleep resumes, and the
                # next page still waits its turn.
                k.drain(0.15)
                os.kill(k.pid, signal.SIGSTOP)
                time.sleep(0.1)
                os.kill(k.pid, signal.SIGCONT)
                self.assertEqual(k.pages(3)[2], pages[1])
                self.assertGreaterEqual(k.seen[3] - k.seen[2], 0.5)
                os.unlink(os.path.join(k.root, MDSTAT))
                out, err, code = k.finish()
            self.assertEqual((out[out.rindex(CLEAR):], err, code),
                             (HEAD, Failure.MDSTAT_GONE, 1))
            with open(log) as f:
                trace = f.read()
        finally:
            shutil.rmtree(work)
        calls = trace[trace.index("PR_SET_SECCOMP"):].split("\n")[1:]
        self.assertEqual([c for c in calls if self.REFUSED.search(c)], [])
        made = {re.sub(r"^\d+ +", "", c).split("(")[0] for c in calls}
        self.assertLessEqual({"lseek", "restart_syscall", "clock_nanosleep", "write",
                              "exit_group"}, made)


class Terminal(unittest.TestCase):
    def test_page_in_tmux_replaces_screen_and_scroll_back(self):
        mdstat = fixture("raid1-resync.mdstat")
        root = make_root({MDSTAT: mdstat, SYNC: b"resync\n", MOUNTS: MD_MOUNT})
        sock = os.path.join(root, "tmux.sock")
        tmux = ["tmux", "-u", "-f", "/dev/null", "-S", sock]
        want = (BANNER + mdstat + b"Sync Action: resync\n" + MD_MOUNT).decode()
        want = want.rstrip("\n").split("\n")
        try:
            # Earlier output fills the scroll-back before kavel starts.
            subprocess.run(tmux + ["new-session", "-d", "-x", "120", "-y", "40",
                                   "seq 1 300; exec " + " ".join(confine(root, []))],
                           check=True)
            end = time.monotonic() + 20
            while True:
                screen = subprocess.run(tmux + ["capture-pane", "-p", "-N"],
                                        capture_output=True, check=True,
                                        text=True).stdout.split("\n")
                history = subprocess.run(
                    tmux + ["display-message", "-p", "#{history_size}"],
                    capture_output=True, check=True, text=True).stdout.strip()
                if (screen[:len(want)] == want and history == "0") \
                        or time.monotonic() > end:
                    break
                time.sleep(0.2)
            self.assertEqual(screen[:len(want)], want)
            self.assertEqual(history, "0")
            self.assertEqual("".join(screen[len(want):]).strip(), "")
        finally:
            subprocess.run(tmux + ["kill-server"], stderr=subprocess.DEVNULL)
            shutil.rmtree(root)


if __name__ == "__main__":
    unittest.main()
