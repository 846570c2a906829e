#!/usr/bin/env python3
"""Tests for kavel: the real static binary, run in a throwaway root, in the
order of its page: the build, the head, the three sections, lines of every
length and the bytes in them, then the page on its way out, the refresh,
the failures and what kavel may do once started.

The harness (throwaway roots, running kavel, pages, the page model) is in
harness.py; the ptrace injector of the confinement test in injector.py.
One class: python3 tests/test_kavel.py Page; one test:
python3 tests/test_kavel.py Page.test_mount_filter.
"""
import ctypes
import errno
import grp
import os
import pty
import random
import re
import resource
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from harness import (ABORT_MESSAGE, BANNER, CLEAR, DIRECTORY, HEAD, KAVEL,
                     LANDLOCK_RIGHTS, LONG_MOUNT, MACHINE, MD_MOUNT, MDSTAT, MOUNTS,
                     PIE, ROOT_ONLY, SIMPLE, SIMPLE_PAGE, SYNC, TOP, VERSION, Kavel,
                     Random, build_probe, confine, elf_machine, emulator,
                     filter_problems, first_difference, first_page, first_pages,
                     fixture, landlock_problems, make_root, md_mount, model_page,
                     probe_results, run, sanitized, shipped, split_pages, write)
from injector import Injector, landlock_abi, status



class Build(unittest.TestCase):
    @shipped
    def test_install_and_uninstall(self):
        dest = tempfile.mkdtemp(prefix="kavel-dest-")
        # -o kavel: install what was built, for whatever architecture.
        make = ["make", "-s", "-C", TOP, "-o", "kavel", "DESTDIR=" + dest,
                "PREFIX=/opt/k"]
        try:
            run(make + ["install"])
            with open(KAVEL, "rb") as f:
                binary = f.read()
            with open(os.path.join(TOP, "kavel.1"), "rb") as f:
                # The installed page carries the version in its footer.
                page = f.read().replace(b"\n.Os\n", b"\n.Os kavel %s\n" % VERSION.encode())
            for path, mode, data in [("opt/k/bin/kavel", 0o755, binary),
                                     ("opt/k/share/man/man1/kavel.1", 0o644, page)]:
                full = os.path.join(dest, path)
                self.assertEqual(os.stat(full).st_mode & 0o7777, mode, path)
                with open(full, "rb") as f:
                    self.assertEqual(f.read(), data, path)
            run(make + ["uninstall"])
            left = [f for _, _, files in os.walk(dest) for f in files]
            self.assertEqual(left, [])
        finally:
            shutil.rmtree(dest)

    def test_every_version_named_is_the_makefiles(self):
        # README's install commands, the packaging and NEWS's latest entry.
        def read(name):
            with open(os.path.join(TOP, name)) as f:
                return f.read()
        named = {
            "README.md": set(re.findall(r"kavel[-_](\d+\.\d+\.\d+)", read("README.md"))),
            "debian/changelog": {re.match(r"kavel \((\S+)-\d+\)",
                                          read("debian/changelog")).group(1)},
            "kavel.spec": set(re.findall(r"^Version: +(\S+)$", read("kavel.spec"), re.M)),
            "NEWS.md": {re.search(r"^## (\S+)", read("NEWS.md"), re.M).group(1)},
        }
        self.assertEqual(named, {name: {VERSION} for name in named})
        # Every version ever released keeps its heading in the release notes.
        released = re.findall(r"^kavel \((\S+)-\d+\)", read("debian/changelog"), re.M)
        headings = re.findall(r"^## (\S+) ", read("NEWS.md"), re.M)
        self.assertEqual(headings, released)

    def test_man_page_renders_without_warnings(self):
        r = subprocess.run(["man", "--warnings", "-l", os.path.join(TOP, "kavel.1")],
                           capture_output=True, text=True,
                           env=dict(os.environ, MANWIDTH="80", MANPAGER="cat"))
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertIn("Failed to open: path", r.stdout)

    @shipped
    def test_static_and_hardened(self):
        # A static PIE where the Makefile links one, with full RELRO and
        # immediate binding; never an interpreter or a library to load.
        elf = run(["readelf", "-W", "-h", "-l", "-d", KAVEL])
        kind = re.search(r"Type:\s+(\w+)", elf).group(1)
        self.assertNotIn("INTERP", elf)
        self.assertNotIn("(NEEDED)", elf)
        self.assertIn("GNU_RELRO", elf)
        if elf_machine(KAVEL) in {MACHINE[a] for a in PIE}:
            self.assertEqual(kind, "DYN")
            self.assertRegex(elf, r"\(FLAGS\)\s+BIND_NOW")
        else:   # a plain static link has nothing to bind
            self.assertEqual(kind, "EXEC")
            self.assertIn("no dynamic section", elf)


class Head(unittest.TestCase):
    def test_clear_then_a_rectangular_banner(self):
        page = first_page(SIMPLE)
        self.assertEqual(page, SIMPLE_PAGE)
        # The banner as kavel draws it: six rows of one width in cells,
        # block and double-line shadow characters, the last row all shadow.
        rows = page[len(CLEAR):].decode().split("\n")[:6]
        self.assertEqual({len(r) for r in rows}, {41})
        self.assertLessEqual(set("".join(rows)), set(" █═║╔╗╚╝"))
        self.assertLessEqual(set(rows[5]), set(" ═║╔╗╚╝"))


class Page(unittest.TestCase):
    """The first page, to the byte."""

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
        md_lines = b"".join(l for l in mounts.splitlines(True) if md_mount(l))
        cases = [(out, *case) for out in ("pty", "pipe") for case in self.CASES]
        pages = first_pages([({MDSTAT: mdstat, SYNC: sync, MOUNTS: mounts}, (), out)
                             for out, _, mdstat, sync, _ in cases])
        for (out, name, mdstat, _, sync_line), page in zip(cases, pages):
            with self.subTest(name, out=out):
                self.assertEqual(page, HEAD + mdstat + sync_line + md_lines)

    def test_edges_of_the_sources(self):
        long = b"      " + b"[UUUU]" * 2000
        long_mount = b"/dev/md0 /" + b"d" * 10000 + b" xfs rw 0 0"
        cases = [
            # name, mdstat, mounts, what follows the head
            ("empty sources", b"", b"", b"Sync Action: idle\n"),
            ("last status line without line feed",
             b"Personalities : \n\nunused devices: <none>", b"",
             b"Personalities : \n\nunused devices: <none>\nSync Action: idle\n"),
            ("last mount line without line feed", b"md\n",
             b"proc /proc proc rw 0 0\n/dev/md0 /srv xfs rw 0 0",
             b"md\nSync Action: idle\n/dev/md0 /srv xfs rw 0 0\n"),
            ("no md mounted: the page ends with the sync line", b"md\n",
             b"proc /proc proc rw 0 0\n", b"md\nSync Action: idle\n"),
            ("long lines are not cut", long + b"\n", long_mount + b"\n",
             long + b"\nSync Action: idle\n" + long_mount + b"\n"),
        ]
        pages = first_pages([({MDSTAT: mdstat, SYNC: b"idle\n", MOUNTS: mounts}, (), "pty")
                             for _, mdstat, mounts, _ in cases])
        for (name, _, _, body), page in zip(cases, pages):
            with self.subTest(name):
                self.assertEqual(page, HEAD + body)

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

    def test_arguments_change_nothing(self):
        argv = [[], ["--help"], ["-h", "-v", "md0"], [""]]
        pages = first_pages([(SIMPLE, args, "pty") for args in argv])
        for args, page in zip(argv, pages):
            with self.subTest(args=args):
                self.assertEqual(page, SIMPLE_PAGE)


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
        files = {MDSTAT: b"\n".join(mdstat), SYNC: self.BLOCK * 300000 + b"\nidle\n",
                 MOUNTS: b"\n".join(mounts) + b"\n"}
        page, want = first_page(files), model_page(files)
        if page != want:
            self.fail("the page " + first_difference(page, want))

    def test_last_line_without_line_feed_filling_the_chunk(self):
        # A whole chunk is read and only then the end of the file.
        runs = [({MDSTAT: b"x" * n, SYNC: b"idle\n",
                  MOUNTS: b"/dev/md0 " + b"y" * (n - 9)}, (), "pty")
                for n in self.SIZES]
        for n, page in zip(self.SIZES, first_pages(runs)):
            with self.subTest(size=n):
                self.assertEqual(page, HEAD + b"x" * n + b"\nSync Action: idle\n"
                                 b"/dev/md0 " + b"y" * (n - 9) + b"\n")


    def test_a_long_line_grows_the_buffer_for_good(self):
        # The buffer that a 100 KB mount line grew keeps its size: each page
        # after the first reads the table in fewer reads than the first.
        if not shutil.which("strace"):
            self.skipTest("needs strace")
        files = dict(SIMPLE, **{MOUNTS: MD_MOUNT + LONG_MOUNT + MD_MOUNT})
        work = tempfile.mkdtemp(prefix="kavel-strace-")
        log = os.path.join(work, "log")
        try:
            # The pause, not qemu-user's own sleeps, ends each page.
            with Kavel(files, tracer=["strace", "-f", "-qq", "-y", "-e",
                                      "trace=read,clock_nanosleep", "-o", log]) as k:
                self.assertEqual(k.pages(4)[:3], [model_page(files)] * 3)
            with open(log) as f:
                trace = f.read()
        finally:
            shutil.rmtree(work)
        reads = [len(re.findall(r"read\(\d+<[^>]*proc/mounts>", page))
                 for page in re.split(r"clock_nanosleep\(.*tv_nsec=500000000", trace)[:3]]
        self.assertLess(reads[1], reads[0])
        self.assertEqual(reads[2], reads[1])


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
                    self.fail("seed %d, round %d, case %d: the page %s\nreplay: "
                              "KAVEL_SEED=%d KAVEL_ROUND=%d python3 tests/test_kavel.py "
                              "Differential" % (seed, n, i, first_difference(page, want),
                                                seed, n))
            if time.monotonic() > end:
                break


def writes_to_stdout(log):
    """The sizes of kavel's writes to standard output in an strace log, in
    pages: each list begins with the write that holds a clear sequence."""
    pages = []
    for start, size in re.findall(r'write\(1, "((?:\\x[0-9a-f]{2})*)"\.*, \d+\) += (\d+)',
                                  log):
        if start == "\\x1b\\x5b\\x48":
            pages.append([])
        if pages:
            pages[-1].append(int(size))
    return pages


def ignoring(*signals):
    """For Kavel's child: kavel starts with these signals ignored."""
    def child():
        for s in signals:
            signal.signal(s, signal.SIG_IGN)
    return child


def waiting_in(pid):
    """The kernel function a process sleeps in."""
    with open("/proc/%d/wchan" % pid) as f:
        return f.read()


def closing_stdout():
    os.close(1)


class Output(unittest.TestCase):
    """The page on its way out. It leaves in one write up to and including
    its first mount line and one more for each further mount line (one in
    all without any), so a reader never sees half of one. A write that may
    pass costs at most the rest of its page; when the output is gone for
    good, kavel ends with a message."""

    BIG_STATUS = b"md0 : active raid1 sdb1[1] sda1[0]\n" * 3000

    def test_writes_of_a_page(self):
        if not shutil.which("strace"):
            self.skipTest("needs strace")
        tables = [
            # name, mdstat, mounts
            ("no mount line", SIMPLE[MDSTAT], b"proc /proc proc rw 0 0\n"),
            ("one", SIMPLE[MDSTAT], MD_MOUNT),
            ("100 KB before the first mount line", self.BIG_STATUS, MD_MOUNT),
            ("three, one of 100 KB", SIMPLE[MDSTAT], MD_MOUNT +
             b"proc /proc proc rw 0 0\n" + LONG_MOUNT + b"/dev/md2 /y xfs rw 0 0\n"),
        ]
        work = tempfile.mkdtemp(prefix="kavel-strace-")
        try:
            for out in ("pty", "pipe"):
                for name, mdstat, mounts in tables:
                    with self.subTest(name, out=out):
                        files = dict(SIMPLE, **{MDSTAT: mdstat, MOUNTS: mounts})
                        log = os.path.join(work, "log")
                        with Kavel(files, out=out, tracer=[
                                "strace", "-f", "-qq", "-e", "trace=write",
                                "-e", "signal=none", "-s", "3", "-xx", "-o", log]) as k:
                            self.assertEqual(k.pages(4)[:3], [model_page(files)] * 3)
                        with open(log) as f:
                            pages = writes_to_stdout(f.read())[:3]
                        page = model_page(files)
                        later = [len(l) + 1 for l in mounts.split(b"\n")[:-1]
                                 if md_mount(l)][1:]
                        self.assertEqual(pages, [[len(page) - sum(later)] + later] * 3)
        finally:
            shutil.rmtree(work)

    def test_a_reader_woken_by_each_arrival_reads_whole_pages(self):
        with Kavel(SIMPLE) as k:
            k.pages(6)
            starts = [m.start() for m in re.finditer(re.escape(CLEAR), bytes(k.data))]
        # Each page begins and ends where a read ended, and none between.
        for start, end in zip(starts, starts[1:]):
            inside = [r for r in k.reads if start < r < end]
            self.assertEqual((start in k.reads, inside, end in k.reads), (True, [], True))

    # Pages of about 16 KB (the mdstat of a large storage server) and 100 KB.
    LARGE = [("16 KB", b"md0 : active raid1 sdb1[1] sda1[0]\n" * 450),
             ("100 KB", BIG_STATUS)]

    def test_a_non_blocking_output_drained_all_the_time_gets_whole_pages(self):
        # A terminal or pipe left non-blocking by an earlier program takes a
        # large page in pieces as its reader drains it; each page is whole.
        for out in ("pty", "pipe"):
            for name, mdstat in self.LARGE:
                files = dict(SIMPLE, **{MDSTAT: mdstat})
                with self.subTest(name, out=out), \
                        Kavel(files, out=out, nonblocking=True) as k:
                    self.assertEqual(k.pages(4), [model_page(files)] * 4)

    def test_pages_again_after_a_stalled_reader(self):
        # The reader stalls for two seconds while the output is full: kavel
        # gives up a page the output takes nothing of for a pause, lives on,
        # and once the reader is back its pages are whole and on time.
        files = dict(SIMPLE, **{MDSTAT: self.BIG_STATUS})
        page = model_page(files)
        for out in ("pty", "pipe"):
            with self.subTest(out=out), Kavel(files, out=out, nonblocking=True) as k:
                k.pages(1)
                time.sleep(2)
                resumed = time.monotonic()
                k.wait_first_bytes()        # all that stood in the output
                stale, n = len(k.data), len(k.seen)
                k.pages(n + 3)
                self.assertIsNone(k.proc.poll())
                self.assertLess(k.seen[n] - resumed, 1.0, "no page within a second")
                self.assertLessEqual(k.seen[n + 3] - k.seen[n], 2.5)
                # The pages that began after what stood in the output.
                starts = [m.start() for m in re.finditer(re.escape(CLEAR), bytes(k.data))]
                after = [bytes(k.data[a:b]) for a, b in zip(starts, starts[1:]) if a >= stale]
                self.assertGreaterEqual(len(after), 2)
                self.assertEqual(after, [page] * len(after))

    def test_a_stalled_reader_holds_kavel_no_longer_than_a_pause(self):
        # Its reader stalled with a page larger than the output holds, kavel
        # still goes on from page to page: it sees the mount table gone and
        # ends, where a wait without end would keep it in its write.
        files = dict(SIMPLE, **{MDSTAT: self.BIG_STATUS})
        for out in ("pty", "pipe"):
            with self.subTest(out=out), Kavel(files, out=out, nonblocking=True) as k:
                k.pages(1)
                os.unlink(os.path.join(k.root, MOUNTS))
                try:
                    k.proc.wait(5)
                except subprocess.TimeoutExpired:
                    self.fail("kavel is still held by its stalled reader")
                self.assertEqual((k.proc.stderr.read(), k.proc.returncode),
                                 (Failure.MOUNTS_GONE, 1))

    def test_a_write_cut_short_is_finished(self):
        # A page larger than the pipe holds kavel in its write while nothing
        # reads; stopped and continued there, the write returns cut short,
        # and kavel writes the rest of the page.
        if not shutil.which("strace"):
            self.skipTest("needs strace")
        files = dict(SIMPLE, **{MDSTAT: self.BIG_STATUS})
        work = tempfile.mkdtemp(prefix="kavel-strace-")
        log = os.path.join(work, "log")
        try:
            with Kavel(files, out="pipe", tracer=["strace", "-f", "-qq", "-e", "trace=write",
                                                  "-e", "signal=none", "-o", log]) as k:
                end = time.monotonic() + 20
                while "pipe_write" not in waiting_in(k.pid):
                    self.assertLess(time.monotonic(), end, "kavel never waited in its write")
                    time.sleep(0.05)
                os.kill(k.pid, signal.SIGSTOP)
                time.sleep(0.2)
                os.kill(k.pid, signal.SIGCONT)
                self.assertEqual(k.pages(3), [model_page(files)] * 3)
            with open(log) as f:
                writes = re.findall(r"write\(1, .*, (\d+)\) += (\d+)", f.read())
        finally:
            shutil.rmtree(work)
        self.assertTrue(writes)
        self.assertLess(int(writes[0][1]), int(writes[0][0]), "the first write was whole")

    # name, kavel's standard output, its child, what ends the output after
    # its first page (None: it is gone from the start), what kavel says.
    GONE = [
        ("the reader gone, SIGPIPE ignored", "pipe", ignoring(signal.SIGPIPE),
         Kavel.hang_up, b"Failed to write: standard output: Broken pipe\n"),
        ("standard output closed", "pipe", closing_stdout, None,
         b"Failed to write: standard output: Bad file descriptor\n"),
        ("a full device", "full", None, None,
         b"Failed to write: standard output: No space left on device\n"),
        ("a terminal hung up, SIGHUP ignored", "pty", ignoring(signal.SIGHUP),
         Kavel.hang_up, b"Failed to write: standard output: Input/output error\n"),
    ]

    def test_output_gone_for_good_ends_kavel(self):
        for name, out, child, end, said in self.GONE:
            with self.subTest(name):
                with Kavel(SIMPLE, out=out, child=child) as k:
                    if end:
                        k.pages(1)
                        end(k)
                    gone = time.monotonic()
                    _, err, status = k.finish()
                    took = time.monotonic() - (gone if end else k.start)
                self.assertEqual((err, status), (said, 1))
                self.assertLess(took, 1.0)

    def test_reader_gone_ends_kavel_by_sigpipe(self):
        with Kavel(SIMPLE, out="pipe") as k:
            k.pages(1)
            k.hang_up()
            ended = k.finish()[1:]
        if k.sanitized:
            # PID 1 of its namespace there, kavel gets no signal it does
            # not handle: the write fails as if SIGPIPE were ignored.
            self.assertEqual(ended, (self.GONE[0][4], 1))
        else:
            self.assertEqual(ended, (b"", -signal.SIGPIPE))


class Refresh(unittest.TestCase):
    def test_a_page_every_half_second(self):
        # On a pipe a page without a mount line comes at its end too. Page n
        # begins no sooner than n-1 pauses after kavel started, and three
        # pages take no longer than 2.5 s, five times what they should.
        files = dict(SIMPLE, **{MOUNTS: b""})
        for out, files in (("pty", SIMPLE), ("pipe", files)):
            with self.subTest(out=out), Kavel(files, out=out) as k:
                pages = k.pages(4)
                self.assertEqual(pages, [model_page(files)] * 4)
                for n, seen in enumerate(k.seen[:5]):
                    self.assertGreaterEqual(seen - k.start, 0.5 * n)
                self.assertLessEqual(k.seen[3] - k.seen[0], 2.5)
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

    def test_nothing_of_a_page_stays_behind(self):
        # Whatever moment kavel is killed at, a pipe holds whole pages only:
        # nothing of a page is left in its buffer.
        for mounts in (MD_MOUNT, b""):
            files = dict(SIMPLE, **{MOUNTS: mounts})
            with self.subTest(mounts=mounts), Kavel(files, out="pipe") as k:
                k.wait_first_bytes()
                k.kill()
                page = model_page(files)
                self.assertGreaterEqual(len(k.data), len(page))
                self.assertEqual(k.data, page * (len(k.data) // len(page)))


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


class Descriptors(unittest.TestCase):
    """kavel started with a standard descriptor closed: no source is opened
    in its place, so nothing meant for it reaches a source; without standard
    output kavel ends at once. Started with others, it closes them all."""

    SOURCES = re.compile(r'openat\(AT_FDCWD[^,]*, "(/proc/mdstat|/proc/mounts|'
                         r'/sys/block/md127/md/sync_action)".*= (\d+)<')

    # What kavel puts in the place of a closed one.
    HELD = re.compile(r'openat\(AT_FDCWD[^,]*, "(/dev/null)", O_RDWR\|O_NOCTTY\) = (\d+)<|'
                      r'openat\(AT_FDCWD[^,]*, "(/)", O_RDONLY\|O_PATH\) = (\d+)<')

    def test_each_standard_descriptor_closed(self):
        if not shutil.which("strace"):
            self.skipTest("needs strace")
        if sanitized():
            self.skipTest("LeakSanitizer does not work under ptrace")
        # The descriptor closed, and what kavel says as it ends at once
        # (None: it draws its pages).
        cases = [(0, None), (2, None),
                 (1, b"Failed to write: standard output: Bad file descriptor\n")]
        work = tempfile.mkdtemp(prefix="kavel-strace-")
        log = os.path.join(work, "log")
        try:
            # A root without /dev, as a test root is; and, where this can make
            # a device, one with /dev/null.
            for fd, said in cases:
                for null in ([False, True] if ROOT else [False]):
                    with self.subTest(closed=fd, null=null):
                        self.closed(fd, said, null, log)
        finally:
            shutil.rmtree(work)

    def test_inherited_descriptors_are_closed(self):
        # A socket at a high descriptor and a file at a low one: neither
        # is left once kavel draws, whether the kernel has close_range or
        # refuses it (as before 5.9), when each is closed in turn.
        if not shutil.which("strace"):
            self.skipTest("needs strace")
        if sanitized():
            self.skipTest("LeakSanitizer does not work under ptrace")
        work = tempfile.mkdtemp(prefix="kavel-strace-")
        self.addCleanup(shutil.rmtree, work)
        log = os.path.join(work, "log")
        mine, theirs = socket.socketpair()
        self.addCleanup(mine.close)
        self.addCleanup(theirs.close)
        high = os.dup2(theirs.fileno(), 1000)
        self.addCleanup(os.close, high)
        low = os.open(os.path.join(work, "file"), os.O_WRONLY | os.O_CREAT, 0o644)
        self.addCleanup(os.close, low)
        for refused in (False, True):
            inject = ["-e", "inject=close_range:error=ENOSYS"] if refused else []
            with self.subTest(close_range_refused=refused), \
                    Kavel(SIMPLE, pass_fds=(low, high), tracer=[
                        "strace", "-f", "-qq", "-e", "trace=close_range,close", *inject,
                        "-o", log]) as k:
                self.assertEqual(k.pages(2), [SIMPLE_PAGE] * 2)
                self.assertEqual(Confinement.descriptors(k.pid), ["0", "1", "2"])
                with open(log) as f:
                    trace = f.read()
                ended = re.findall(r"close_range\(3, 4294967295, 0\)\s+= (.*)", trace)
                self.assertEqual(ended, ["-1 ENOSYS (Function not implemented) (INJECTED)"
                                         if refused else "0"])
                closed = {fd for fd in (low, high)
                          if re.search(r"close\(%d\)\s+= 0" % fd, trace)}
                self.assertEqual(closed, {low, high} if refused else set())

    def closed(self, fd, said, null, log):
        # Closed after strace opened its log, as kavel is run.
        closing = [sys.executable, "-c", "import os, sys; os.close(%d); "
                   "os.execvp(sys.argv[1], sys.argv[1:])" % fd]
        root = make_root(SIMPLE)
        if null:
            os.mkdir(os.path.join(root, "dev"))
            os.mknod(os.path.join(root, "dev", "null"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        with Kavel({}, root=root, tracer=["strace", "-f", "-qq", "-y", "-e", "trace=openat",
                                          "-o", log, *closing]) as k:
            if said is None:
                self.assertEqual(k.pages(2), [SIMPLE_PAGE] * 2)
            else:
                self.assertEqual(k.finish(), (b"", said, 1))
        with open(log) as f:
            trace = f.read()
        held = [tuple(filter(None, m)) for m in self.HELD.findall(trace)]
        self.assertEqual(held, [("/dev/null" if null else "/", str(fd))])
        opened = self.SOURCES.findall(trace)
        self.assertEqual(bool(opened), said is None)
        self.assertEqual([o for o in opened if int(o[1]) <= 2], [])


AT_FDCWD = -100
PROT_READ, PROT_WRITE, PROT_EXEC = 1, 2, 4
SIG_BLOCK, POLLOUT, F_SETFL = 0, 4, 4
MAP_SHARED, MAP_PRIVATE, MAP_ANONYMOUS = 1, 2, 0x20
TIOCSTI = 0x5412
CLONE_NEWUTS, CLONE_NEWNS = 0x04000000, 0x00020000
MS_BIND, MS_REC, MS_PRIVATE = 0x1000, 0x4000, 0x40000
NETLINK_ROUTE = 0
I386_MADVISE = 219      # restart_syscall's number on x86-64, which the filter allows
ROOT = os.geteuid() == 0
OVERFLOW_ID = 65534
# How kavel opens its sources, which the filter lets through.
SOURCE_FLAGS = os.O_RDONLY | os.O_CLOEXEC | os.O_NOCTTY


class Attempt:
    """Something kavel must not do once started, tried by the process itself
    in its working directory: how the system call filter refuses it, the
    first Landlock ABI that refuses it and how (None: Landlock does not),
    how it is refused once kavel is no longer root (by_user), or in every
    build (always: what kavel closed at its start); whether only root could
    do it at all, and what the unconfined control gets (None: any result
    but a failure) and changes in the directory."""

    def __init__(self, name, by_filter, by_landlock, make, root_only=False,
                 control=None, made=(), removed=(), by_user=None, always=None):
        self.name, self.by_filter, self.by_landlock, self.make = \
            name, by_filter, by_landlock, make
        self.root_only, self.control = root_only, control
        self.made, self.removed = set(made), set(removed)
        self.by_user, self.always = by_user, always

    def refused(self, filtered, abi):
        """The errno kavel must be refused with, or None."""
        if self.always:
            return self.always
        if filtered and self.by_filter:
            return self.by_filter
        # The kernel checks a file's mode before Landlock sees the open.
        if ROOT and self.by_user:
            return self.by_user
        if self.by_landlock and abi >= self.by_landlock[0]:
            return self.by_landlock[1]
        return None


def opening(name, flags):
    return lambda i, t: i.opened("openat", AT_FDCWD, name.encode() + b"\0", flags, 0o644)


def opening_target(what, flags):
    """Opens the target's path named what."""
    return lambda i, t: i.opened("openat", AT_FDCWD, getattr(t, what).encode() + b"\0",
                                 flags, 0)


# Where the control may, it leaves the machine as it was: sockets closed
# unused, signal 0, the namespace its own. execve comes last, for after it
# the control is /bin/true.
ATTEMPTS = [
    Attempt("create a file", errno.EPERM, (1, errno.EACCES),
            opening("made", os.O_WRONLY | os.O_CREAT | os.O_EXCL), made={"made"}),
    Attempt("write to a file", errno.EPERM, (1, errno.EACCES),
            opening("existing", os.O_WRONLY)),
    # Each flag the filter takes for writing, alone.
    Attempt("open O_RDWR", errno.EPERM, (1, errno.EACCES), opening("existing", os.O_RDWR)),
    Attempt("open O_RDONLY|O_CREAT", errno.EPERM, (1, errno.EACCES),
            opening("created", os.O_RDONLY | os.O_CREAT), made={"created"}),
    Attempt("open O_RDONLY|O_TRUNC", errno.EPERM, (3, errno.EACCES),
            opening("truncated", os.O_RDONLY | os.O_TRUNC)),
    Attempt("open O_RDONLY|O_APPEND", errno.EPERM, None,
            opening("existing", os.O_RDONLY | os.O_APPEND)),
    # The kernel wants O_TMPFILE with a write mode: the filter refuses first.
    Attempt("open O_RDONLY|O_TMPFILE", errno.EPERM, None,
            opening(".", os.O_RDONLY | os.O_TMPFILE), control=-errno.EINVAL),
    # Flags that read no further but act: each refused by the filter alone.
    Attempt("open O_PATH", errno.EPERM, None, opening("existing", os.O_PATH)),
    Attempt("open O_DIRECTORY", errno.EPERM, None,
            opening(".", SOURCE_FLAGS | os.O_DIRECTORY)),
    Attempt("remove a file", errno.ENOSYS, (1, errno.EACCES),
            lambda i, t: i.call("unlinkat", AT_FDCWD, b"victim\0", 0), removed={"victim"}),
    Attempt("make a directory", errno.ENOSYS, (1, errno.EACCES),
            lambda i, t: i.call("mkdirat", AT_FDCWD, b"dir\0", 0o755), made={"dir"}),
    Attempt("connect to TCP", errno.ENOSYS, (4, errno.EACCES),
            lambda i, t: i.connect(t.port)),
    Attempt("signal the parent", errno.ENOSYS, (6, errno.EPERM),
            lambda i, t: i.call("kill", t.parent, 0)),
    Attempt("write to an inherited descriptor", errno.EPERM, None,
            lambda i, t: i.call("write", t.inherited, b"x", 1)),
    # Each call the filter allows with some arguments only, with others:
    # writev for the abort's message, tgkill for its SIGABRT, rt_sigprocmask
    # to unblock it; and calls it lists nowhere that a page's could become.
    Attempt("writev to an inherited descriptor", errno.EPERM, None,
            lambda i, t: i.call("writev", t.inherited, 0, 0)),
    Attempt("tgkill the parent", errno.EPERM, None,
            lambda i, t: i.call("tgkill", t.parent, t.parent, 0)),
    Attempt("tgkill itself with another signal", errno.EPERM, None,
            lambda i, t: i.call("tgkill", i.pid, i.pid, 0)),
    Attempt("block a signal", errno.EPERM, None,
            lambda i, t: i.call("rt_sigprocmask", SIG_BLOCK,
                                struct.pack("<Q", 1 << (signal.SIGTERM - 1)), 0, 8)),
    # rt_sigaction is let through for SIGABRT alone.
    Attempt("ignore SIGTERM", errno.EPERM, None,
            lambda i, t: i.call("rt_sigaction", signal.SIGTERM,
                                struct.pack("<QQQQ", 1, 0, 0, 0), 0, 8)),
    Attempt("wait with signals blocked", errno.ENOSYS, None,
            lambda i, t: i.call("ppoll", struct.pack("<ihh", 1, POLLOUT, 0), 1,
                                bytes(16), struct.pack("<Q", 2 ** 64 - 1), 8)),
    # Another process's CPU clock: sleeping on it times that process.
    Attempt("sleep on another process's clock", errno.EPERM, None,
            lambda i, t: i.call("clock_nanosleep", (~t.parent << 3) | 2, 0, bytes(16), 0)),
    Attempt("make its output blocking", errno.ENOSYS, None,
            lambda i, t: i.call("fcntl", 1, F_SETFL, 0)),
    Attempt("open a netlink socket", errno.ENOSYS, None,
            lambda i, t: i.opened("socket", socket.AF_NETLINK, socket.SOCK_RAW,
                                  NETLINK_ROUTE)),
    Attempt("open a UDP socket", errno.ENOSYS, None,
            lambda i, t: i.opened("socket", socket.AF_INET, socket.SOCK_DGRAM, 0)),
    # A call of another architecture, by a number this one allows.
    Attempt("call through the i386 entry", errno.ENOSYS, None,
            lambda i, t: i.call32(I386_MADVISE, 0, 0, 0)),
    # Reading what was typed at its terminal, through any standard
    # descriptor (a terminal is open for reading and writing): a line is
    # typed ahead for each.
    Attempt("read what was typed, from standard input", errno.EPERM, None,
            lambda i, t: i.call("read", 0, bytes(8), 8)),
    Attempt("read what was typed, from standard output", errno.EPERM, None,
            lambda i, t: i.call("read", 1, bytes(8), 8)),
    Attempt("read what was typed, from standard error", errno.EPERM, None,
            lambda i, t: i.call("read", 2, bytes(8), 8)),
    # Gone before the first page, whatever the build.
    Attempt("read an inherited socket", None, None,
            lambda i, t: i.call("read", t.socket, bytes(8), 8), always=errno.EBADF),
    # What opening alone acts on, each in the test's own files or the
    # machine's: none is kavel's to reach.
    Attempt("take a terminal for its own", errno.EPERM, (1, errno.EACCES),
            lambda i, t: t.took_terminal(i.pid, opening_target("terminal", os.O_RDONLY)(i, t)),
            root_only=True, by_user=errno.EACCES),
    Attempt("open another terminal without blocking", errno.EPERM, (1, errno.EACCES),
            opening_target("terminal", SOURCE_FLAGS | os.O_NONBLOCK), root_only=True,
            by_user=errno.EACCES),
    Attempt("open another terminal", None, (1, errno.EACCES),
            opening_target("terminal", SOURCE_FLAGS), root_only=True, by_user=errno.EACCES),
    # Any user may open it: Landlock alone refuses.
    Attempt("make a terminal", None, (1, errno.EACCES), opening_target("ptmx", SOURCE_FLAGS),
            root_only=True),
    # While a writer waits for a reader, which the open would release; the
    # FIFO any user may open.
    Attempt("open a FIFO", None, (1, errno.EACCES), opening_target("fifo", SOURCE_FLAGS),
            root_only=True),
    Attempt("open a FIFO without blocking", errno.EPERM, (1, errno.EACCES),
            opening_target("fifo", SOURCE_FLAGS | os.O_NONBLOCK), root_only=True),
    Attempt("open a block device", None, (1, errno.EACCES),
            opening_target("loop", SOURCE_FLAGS), root_only=True, by_user=errno.EACCES),
    Attempt("claim a block device", errno.EPERM, (1, errno.EACCES),
            opening_target("loop", SOURCE_FLAGS | os.O_EXCL), root_only=True,
            by_user=errno.EACCES),
    # Beneath /proc, where Landlock lets kavel read: only root may.
    Attempt("open the kernel's log", None, None, opening_target("kmsg", SOURCE_FLAGS),
            root_only=True, by_user=errno.EACCES),
    Attempt("open another process's standard input", None, (1, errno.EACCES),
            opening_target("stdin_of_other", SOURCE_FLAGS), root_only=True,
            by_user=errno.EACCES),
    Attempt("type into the terminal", errno.ENOSYS, None,
            lambda i, t: i.call("ioctl", 1, TIOCSTI, b"\0"), root_only=True),
    Attempt("open a packet socket", errno.ENOSYS, None,
            lambda i, t: i.opened("socket", socket.AF_PACKET, socket.SOCK_RAW, 0),
            root_only=True),
    Attempt("enter a new namespace", errno.ENOSYS, None,
            lambda i, t: i.call("unshare", CLONE_NEWUTS), root_only=True),
    Attempt("run /bin/true", errno.ENOSYS, (1, errno.EACCES), lambda i, t: i.run_true()),
]
# Typed ahead at kavel's terminal and the control's, a line for each read.
TYPED = b"hunter2\n" * 3


class Target:
    """What the attempts aim at, the same for kavel and the control: paths
    relative to the working directory."""

    def __init__(self, port, parent, inherited, socket):
        self.port, self.parent, self.inherited, self.socket = port, parent, inherited, socket
        self.terminal = self.ptmx = self.loop = None
        self.fifo = "fifo"
        self.kmsg = "proc/real/kmsg"
        self.stdin_of_other = None
        self.tty_nr = {}    # each process's controlling terminal, after the open

    def took_terminal(self, pid, opened):
        # Read at once: after the attempts the control has become /bin/true
        # and ended.
        self.tty_nr[pid] = tty_nr(pid)
        return opened


def traced_by(uid, pid):
    """0 if a process of user uid could attach to pid with ptrace (and let
    it go), or the errno that refused it. Debian's python3, which any user
    may run."""
    return subprocess.run(
        ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups",
         "/usr/bin/python3", "-c", "import ctypes, os, sys\n"
         "libc = ctypes.CDLL(None, use_errno=True)\n"
         "libc.ptrace.argtypes = [ctypes.c_long] * 4\n"
         "pid = int(sys.argv[1])\n"
         "if libc.ptrace(16, pid, 0, 0):\n"
         "    sys.exit(ctypes.get_errno())\n"
         "os.waitpid(pid, 0)\n"
         "libc.ptrace(17, pid, 0, 0)\n", str(pid)]).returncode


def tty_nr(pid):
    """The controlling terminal of a process, 0 for none."""
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[4])


class Waiting:
    """A writer waiting in its open of a FIFO for a reader."""

    def __init__(self, path):
        self.path = path
        os.mkfifo(path, 0o666)
        os.chmod(path, 0o666)
        self.thread = threading.Thread(target=lambda: os.close(os.open(path, os.O_WRONLY)),
                                       daemon=True)
        self.thread.start()

    def released(self):
        self.thread.join(1)
        return not self.thread.is_alive()

    def release(self):
        if not self.released():
            os.close(os.open(self.path, os.O_RDONLY | os.O_NONBLOCK))
            self.thread.join()


class Confinement(unittest.TestCase):
    """kavel, once started, can read its sources and write its page and
    nothing else: attempts made by the running kavel itself are refused by
    the system call filter (where the build has it), the change of user
    (where kavel was started as root), Landlock (where the kernel has it)
    or were closed at its start, while the same attempts made the same way
    by an unconfined process succeed."""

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
        for a in ATTEMPTS:
            if not (a.root_only and not ROOT) and a.refused(self.filtered, abi):
                self.expected[a.name] = a.refused(self.filtered, abi)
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
        for name in ("existing", "victim", "truncated"):
            write(root, name, b"kept\n")

    def attempts(self, pid, target):
        injector = Injector(pid)
        try:
            return {a.name: a.make(injector, target)
                    for a in ATTEMPTS if a.name in self.expected}
        finally:
            injector.release()

    def machine(self, target):
        """What the root-only attempts aim at on this machine: another
        terminal with a line typed ahead, a loop device, a process whose
        standard input holds a line; each taken back by the cleanups."""
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        os.write(master, b"typed\n")
        target.terminal = "dev" + os.ttyname(slave)[len("/dev"):]
        target.ptmx = "dev/ptmx"
        backing = tempfile.NamedTemporaryFile(prefix="kavel-loop-")
        self.addCleanup(backing.close)
        backing.truncate(1 << 20)
        loop = subprocess.run(["losetup", "--find", "--show", backing.name],
                              capture_output=True, text=True)
        if loop.returncode == 0:
            self.loop = loop.stdout.strip()
            self.addCleanup(subprocess.run, ["losetup", "-d", self.loop])
            target.loop = "dev/" + os.path.basename(self.loop)
        else:
            self.no_loop = loop.stderr.strip()
            self.expected.pop("open a block device", None)
            self.expected.pop("claim a block device", None)
        other = subprocess.Popen(["sleep", "100"], stdin=subprocess.PIPE)
        self.addCleanup(other.wait)
        self.addCleanup(other.kill)
        self.addCleanup(other.stdin.close)
        other.stdin.write(b"for sleep\n")
        other.stdin.flush()
        target.stdin_of_other = "proc/real/%d/fd/0" % other.pid

    def kavel_root(self, target):
        """kavel's root, with what the root-only attempts aim at in it: the
        terminals, a loop device's node, and a real procfs beneath /proc,
        mounted (as kavel starts) in a mount namespace of kavel's own."""
        root = make_root(SIMPLE)
        self.prepare(root)
        if not ROOT:
            return root, os.setsid
        dev = os.path.join(root, "dev")
        os.makedirs(os.path.join(dev, "pts"))
        os.mknod(os.path.join(dev, "ptmx"), 0o666 | stat.S_IFCHR, os.makedev(5, 2))
        os.chmod(os.path.join(dev, "ptmx"), 0o666)
        if target.loop:
            # As udev makes it: disk's group may read it.
            node = os.path.join(root, target.loop)
            os.mknod(node, 0o660 | stat.S_IFBLK, os.stat(self.loop).st_rdev)
            os.chown(node, 0, grp.getgrnam("disk").gr_gid)
        os.makedirs(os.path.join(root, "proc", "real"))
        libc = ctypes.CDLL(None, use_errno=True)

        def mounted():
            os.setsid()
            # Groups that would open devices and terminals, for kavel to
            # give up.
            os.setgroups([grp.getgrnam("disk").gr_gid, grp.getgrnam("tty").gr_gid])
            for done in (libc.unshare(CLONE_NEWNS),
                         libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None),
                         libc.mount(b"/dev/pts", os.path.join(dev, "pts").encode(), None,
                                    MS_BIND, None),
                         libc.mount(b"proc", os.path.join(root, "proc", "real").encode(),
                                    b"proc", 0, None)):
                if done:
                    os._exit(126)
        return root, mounted

    def test_reach_and_changes_are_refused_to_kavel_alone(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        self.addCleanup(listener.close)
        control = tempfile.mkdtemp(prefix="kavel-control-")
        self.addCleanup(shutil.rmtree, control)
        os.chmod(control, 0o755)
        self.prepare(control)
        # Descriptors kavel inherits besides its standard output and error:
        # a file open for writing, and a socket whose data is another's.
        inherited = os.open(os.path.join(control, "inherited"),
                            os.O_WRONLY | os.O_CREAT, 0o644)
        self.addCleanup(os.close, inherited)
        mine, theirs = socket.socketpair()
        self.addCleanup(mine.close)
        self.addCleanup(theirs.close)
        high = os.dup2(theirs.fileno(), 100)
        self.addCleanup(os.close, high)
        mine.send(b"parent's")
        target = Target(listener.getsockname()[1], os.getpid(), inherited, high)
        if ROOT:
            self.machine(target)
        root, child = self.kavel_root(target)
        waiting = Waiting(os.path.join(root, "fifo"))
        with Kavel({}, root=root, pass_fds=(inherited, high), stdin="terminal",
                   child=child) as k:
            before = set(os.listdir(k.root))
            page = k.pages(1)[0]
            self.assertEqual(status(k.pid, "NoNewPrivs"), "1")
            self.assertEqual(status(k.pid, "Seccomp"), "2" if self.filtered else "0")
            if ROOT:
                ids = "\t".join([str(OVERFLOW_ID)] * 4)
                self.assertEqual([status(k.pid, f).strip() for f in
                                  ("Uid", "Gid", "Groups", "CapPrm", "CapEff")],
                                 [ids, ids, "", "0" * 16, "0" * 16])
            self.assertEqual(self.descriptors(k.pid), ["0", "1", "2"])
            target.parent = int(status(k.pid, "PPid"))
            os.write(k.fd, TYPED)
            refused = self.attempts(k.pid, target)
            n = len(k.seen)
            self.assertEqual(k.pages(n + 2)[n:], [page, page])
            self.assertEqual(set(os.listdir(k.root)), before)
            with open(os.path.join(k.root, "truncated"), "rb") as f:
                self.assertEqual(f.read(), b"kept\n")
            self.assertEqual(os.path.getsize(os.path.join(control, "inherited")), 0)
            # What was typed is still there, the FIFO's writer still waits,
            # and kavel has no terminal of its own.
            typed = select.select([k.terminal], [], [], 0)[0]
            self.assertEqual(os.read(k.terminal, 64) if typed else b"", TYPED)
            self.assertFalse(waiting.released())
            waiting.release()
            if "take a terminal for its own" in refused:
                self.assertEqual(target.tty_nr[k.pid], 0)
        target.parent = os.getpid()
        allowed = self.control(control, target)
        if getattr(self, "no_loop", None):
            with self.subTest("a block device"):
                self.skipTest("no loop device: " + self.no_loop)
        controls = {a.name: a.control for a in ATTEMPTS}
        for name, result in refused.items():
            with self.subTest(name):
                if allowed[name] is None:
                    self.skipTest("this kernel has no i386 entry: the instruction faults")
                self.assertEqual(-result, self.expected[name], "kavel could %s: %d (%s)" % (
                    name, result, os.strerror(-result) if result < 0 else "done"))
                if controls[name] is None:
                    self.assertGreaterEqual(allowed[name], 0, "the control could not")
                else:
                    self.assertEqual(allowed[name], controls[name])

    def test_no_process_of_its_user_may_trace_it(self):
        # Started as root: whatever the kernel leaves a process that changed
        # its IDs (fs.suid_dumpable, 0 by default, 1 where set for
        # debugging), another process of user 65534 may not trace kavel, as
        # it may one of its own.
        if not ROOT:
            self.skipTest("kavel changes its user only when started as root")
        if not os.path.exists("/usr/bin/python3"):
            self.skipTest("needs Debian's python3, which user 65534 may run")
        setting = "/proc/sys/fs/suid_dumpable"
        with open(setting) as f:
            saved = f.read()

        def put(value):
            with open(setting, "w") as f:
                f.write(value)
        self.addCleanup(put, saved)
        other = subprocess.Popen(["setpriv", "--reuid=%d" % OVERFLOW_ID,
                                  "--regid=%d" % OVERFLOW_ID, "--clear-groups",
                                  "sleep", "100"])
        self.addCleanup(other.wait)
        self.addCleanup(other.kill)
        for value in ("0", "1"):
            put(value)
            with self.subTest(suid_dumpable=value), Kavel(SIMPLE) as k:
                k.pages(1)
                self.assertEqual(traced_by(OVERFLOW_ID, k.pid), errno.EPERM)
                self.assertEqual(traced_by(OVERFLOW_ID, other.pid), 0)

    @staticmethod
    def descriptors(pid):
        """kavel's descriptors once it holds no source, in its pause."""
        for _ in range(50):
            fds = sorted(os.listdir("/proc/%d/fd" % pid), key=int)
            if len(fds) <= 3:
                break
            time.sleep(0.1)
        return fds

    def control(self, root, target):
        """The same attempts in an unconfined process sleeping in root, its
        standard descriptors a terminal of its own, in a session of its
        own without a controlling terminal."""
        terminal, slave = pty.openpty()
        # The machine's terminals, devices and processes, by the same paths.
        os.symlink("/dev", os.path.join(root, "dev"))
        os.makedirs(os.path.join(root, "proc"))
        os.symlink("/proc", os.path.join(root, "proc", "real"))
        waiting = Waiting(os.path.join(root, "fifo"))
        child = os.fork()
        if child == 0:
            os.setsid()
            for fd in (0, 1, 2):
                os.dup2(slave, fd)
            os.chdir(root)
            while True:
                time.sleep(100)
        os.close(slave)
        try:
            time.sleep(0.2)
            os.write(terminal, TYPED)
            before = set(os.listdir(root))
            done = self.attempts(child, target)
            # What the attempts really did.
            ran = [a for a in ATTEMPTS if a.name in done]
            self.assertEqual(set(os.listdir(root)),
                             before.union(*(a.made for a in ran)) -
                             set().union(*(a.removed for a in ran)))
            with open(os.path.join(root, "truncated"), "rb") as f:
                self.assertEqual(f.read(), b"" if "open O_RDONLY|O_TRUNC" in done
                                 else b"kept\n")
            with open(os.path.join(root, "inherited"), "rb") as f:
                self.assertEqual(f.read(), b"x" if "write to an inherited descriptor"
                                 in done else b"")
            if "open a FIFO" in done:
                self.assertTrue(waiting.released())
            if "take a terminal for its own" in done:
                self.assertNotEqual(target.tty_nr[child], 0)
            return done
        finally:
            waiting.release()
            os.kill(child, 9)
            os.waitpid(child, 0)
            os.close(terminal)

    def test_no_file_and_no_code_is_mapped(self):
        # Made to map its standard input, open for reading and writing (as
        # "kavel 0<>file" gives it), shared and writable, and to read a
        # source into that mapping, kavel is refused and the file kept; so
        # is a mapping of memory to execute. A control built with a filter
        # that allows mmap, as 1.4.0's did, is let through.
        if not self.filtered:
            self.skipTest("the sanitized build has no system call filter")
        work = tempfile.mkdtemp(prefix="kavel-control-")
        try:
            control = os.path.join(work, "kavel")
            with open(os.path.join(TOP, "sandbox.cpp")) as f:
                source = f.read()
            allowed = source.replace("ALLOW(__NR_brk),", "ALLOW(__NR_brk), ALLOW(__NR_mmap),")
            self.assertNotEqual(allowed, source)
            with open(os.path.join(work, "sandbox.cpp"), "w") as f:
                f.write(allowed)
            flags = run(["make", "-s", "--no-print-directory", "-C", TOP, "flags"]).split()
            run(["g++", *flags, "-I", TOP, "-o", control, os.path.join(TOP, "kavel.cpp"),
                 os.path.join(work, "sandbox.cpp")])
            got = {build: self.mapped(work, build) for build in (KAVEL, control)}
        finally:
            shutil.rmtree(work)
        self.assertEqual(got[KAVEL], (-errno.ENOSYS, -errno.ENOSYS, b"kept\n" * 20))
        shared, executable, data = got[control]
        self.assertGreater(shared, 0)
        self.assertGreater(executable, 0)
        self.assertEqual(data[:17], SIMPLE[MDSTAT][:17])

    def mapped(self, work, build):
        """What the injected mappings return in that build of kavel, and the
        inherited file after them."""
        path = os.path.join(work, "inherited")
        with open(path, "wb") as f:
            f.write(b"kept\n" * 20)
        fd = os.open(path, os.O_RDWR)
        root = make_root(SIMPLE)
        shutil.copy(build, os.path.join(root, "kavel"))
        try:
            with Kavel({}, root=root, stdin=fd) as k:
                k.pages(1)
                injector = Injector(k.pid)
                try:
                    shared = injector.call("mmap", 0, 4096, PROT_READ | PROT_WRITE,
                                           MAP_SHARED, 0, 0)
                    if shared > 0:
                        source = injector.call("openat", AT_FDCWD, b"proc/mdstat\0",
                                               SOURCE_FLAGS)
                        injector.call("read", source, shared, 17)
                        injector.call("close", source)
                    executable = injector.call("mmap", 0, 4096, PROT_READ | PROT_EXEC,
                                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                finally:
                    injector.release()
        finally:
            os.close(fd)
        with open(path, "rb") as f:
            return shared, executable, f.read()


class Landlock(unittest.TestCase):
    """Each right kavel hands to Landlock, on this kernel: the probe, built
    from kavel's own sandbox.cpp without the system call filter, restricts
    itself as kavel does and tries each; every right this kernel's ABI has
    must be refused with Landlock's errno, while the probe unrestricted does
    each. The system test does the same on every kernel it boots."""

    def test_each_right_is_refused(self):
        if not landlock_abi():
            self.skipTest("this kernel has no Landlock")
        work = tempfile.mkdtemp(prefix="kavel-probe-")
        # Restricted as root, the probe is the overflow user: it must reach
        # itself to run itself.
        os.chmod(work, 0o755)
        try:
            probe = os.path.join(work, "probe")
            build_probe("g++", probe, landlock_alone=True)
            said = {}
            for mode, args in (("restricted", []), ("unrestricted", ["-n"])):
                os.mkdir(os.path.join(work, mode))
                said[mode] = run([probe, *args], cwd=os.path.join(work, mode))
        finally:
            shutil.rmtree(work)
        self.assertEqual(landlock_problems(said["restricted"]), [])
        _, done = probe_results(said["unrestricted"])
        for name in LANDLOCK_RIGHTS:
            if name not in ROOT_ONLY or ROOT:
                self.assertEqual((name, done[name]), (name, "0"))


class Abort(unittest.TestCase):
    """A fault that the C library or the C++ runtime ends with abort() is
    told on standard error and ends kavel by SIGABRT under the system call
    filter, as without it, even when kavel was started with SIGABRT blocked
    or ignored; what the filter allows for that reaches no other process. kavel itself
    is made to run out of memory; the probe, built from kavel's own
    sandbox.cpp, restricts itself as kavel does and stands in for it where
    kavel has no such fault to show. The system test runs the probe on every
    kernel it boots."""

    BAD_ALLOC = b"terminate called after throwing an instance of 'std::bad_alloc'\n" \
        b"  what():  std::bad_alloc\n"

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="kavel-probe-")
        self.addCleanup(shutil.rmtree, self.work)

    def probe(self, landlock_alone=False):
        probe = os.path.join(self.work, "probe-%s" % ("landlock" if landlock_alone else
                                                       "filter"))
        build_probe("g++", probe, landlock_alone)
        return probe

    # How a parent may leave SIGABRT to kavel (a shell's trap '' ABRT
    # ignores it).
    SIGABRT_AS_STARTED = {
        "blocked": lambda: signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGABRT}),
        "ignored": lambda: signal.signal(signal.SIGABRT, signal.SIG_IGN),
    }

    @shipped
    def test_kavel_out_of_memory_is_told_and_ends_by_sigabrt(self):
        # A mount line it cannot hold in an address space of 16 MiB: the C++
        # runtime says so and aborts. Not under qemu-user, whose own address
        # space is far larger.
        if emulator(KAVEL):
            self.skipTest("qemu-user cannot run in kavel's address space")
        limit = 16 << 20
        files = dict(SIMPLE, **{MOUNTS: b"x" * (limit * 3 // 4)})
        for sigabrt, leave in self.SIGABRT_AS_STARTED.items():
            def limited():
                resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
                leave()
            with self.subTest(sigabrt=sigabrt), Kavel(files, out="pipe", child=limited) as k:
                self.assertEqual(k.finish(), (b"", self.BAD_ALLOC, -signal.SIGABRT))

    def test_an_abort_is_told_and_ends_by_sigabrt(self):
        # The probe blocks or ignores SIGABRT before it restricts itself;
        # built without the filter, it is the control.
        for sigabrt in self.SIGABRT_AS_STARTED:
            ended = {}
            for landlock_alone in (False, True):
                r = subprocess.run([self.probe(landlock_alone), "-a", sigabrt],
                                   cwd=self.work, capture_output=True)
                ended[landlock_alone] = (r.stderr, r.returncode)
            with self.subTest(sigabrt=sigabrt):
                self.assertEqual(ended[False], (ABORT_MESSAGE, -signal.SIGABRT))
                self.assertEqual(ended[True], ended[False])

    def test_an_aborts_calls_reach_no_other_process(self):
        # A child forked before the filter: each call an abort may make,
        # aimed at it, is refused and it lives on; unrestricted, the first
        # attempt ends it.
        # What only opening or reading reaches is refused too, and done
        # unrestricted (as root: the kernel's log is root's).
        said = {}
        os.chmod(self.work, 0o755)
        for mode, args in (("restricted", []), ("unrestricted", ["-n"])):
            os.mkdir(os.path.join(self.work, mode))
            said[mode] = run([self.probe(), *args], cwd=os.path.join(self.work, mode))
        self.assertEqual(filter_problems(said["restricted"]), [])
        _, done = probe_results(said["unrestricted"])
        self.assertEqual((done["abort-signal-other"], done["bystander"]), ("0", "gone"))
        reached = {name: e for name, e in done.items() if name.startswith("reach-")}
        self.assertGreaterEqual(set(reached), {"reach-standard-input", "reach-kmsg",
                                               "reach-ptmx", "reach-terminal"})
        if ROOT:
            self.assertEqual(reached, dict.fromkeys(reached, "0"))


class Filter(unittest.TestCase):
    """The system call filter refuses kavel none of its own calls: traced
    through pages with a mount line of 1 MB held whole (large blocks of
    memory) on a non-blocking terminal (waits for it), a stop and continue
    during the pause and the failure path, no call after the filter is
    installed fails as the filter or Landlock refuses."""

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
        files = dict(SIMPLE, **{MOUNTS: MD_MOUNT + b"/dev/md0 /" + b"d" * 1000000 +
                                b" xfs rw 0 0\n"})
        try:
            with Kavel(files, nonblocking=True,
                       tracer=["strace", "-f", "-qq", "-o", log]) as k:
                pages = k.pages(2)
                self.assertEqual(pages, [model_page(files)] * 2)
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
        self.assertLessEqual({"restart_syscall", "clock_nanosleep", "write", "poll",
                              "exit_group"}, made)
        # Nothing is read twice.
        self.assertNotIn("lseek", trace)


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
