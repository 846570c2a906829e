#!/usr/bin/env python3
"""Tests of kavel's page: the real static binary, run in a throwaway root,
in the order of its page: the build, the head, the three sections, lines
of every length and the bytes in them, then the page on its way out, the
refresh, the signals, the failures, the descriptors it holds and the page
on a terminal. What kavel may do once started is test_confinement.py's.

Each page is compared to the byte, with fixtures and with a model
(harness.model_page) on random sources: its head, its three sections, lines
across and beyond every chunk size, every byte and character that must be
escaped (all of Unicode against its database, Debian's unicode-data); how a
page leaves (its writes, a write cut short, a non-blocking output, a
stalled or vanished reader, an output gone for good); the refresh; the
signals that end it and those that do not; the failures and closed
standard descriptors, with standard error and exit status exactly; the
descriptors it holds, with close_range and where it is refused; the page
in tmux, where no mount line draws a row that looks like the kernel's;
and facts of the docs held to the code (README's sample page, its
architectures, kavel.1's list of the filter's calls, every version).

The harness (throwaway roots, running kavel, pages, the page model) is in
harness.py. One class: python3 tests/check/test_kavel.py Page; one test:
python3 tests/check/test_kavel.py Page.test_mount_filter.
"""
import fcntl
import os
import random
import re
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import termios
import time
import unicodedata
import unittest

from harness import (ARCHS, BANNER, CHUNKS, CLEAR, COMPILER, DIRECTORY, HEAD, KAVEL, KAVEL_ID,
                     LONG_MOUNT, MD_MOUNT, MDSTAT, MOUNTS, ROOT, RPM_ARCH, SIMPLE, SIMPLE_PAGE,
                     SYNC, TOP, VERSION, assert_first_pages, confine, elf_problems, emulator,
                     first_difference, first_page, first_pages, fixture, held_descriptors,
                     inherited_descriptors, Kavel, make_root, md_mount, model_page, private_mounts,
                     Random, read_file, real_proc, run, sanitized, scratch, shipped, strace,
                     unseen, UNSEEN_BESIDES, UNSEEN_PROPERTIES, wait_in, write)



def line_at(text, pos):
    return text[:pos].count("\n") + 1


def read_in(test, name, pattern, flags=0):
    """pattern's first match in the tree's file name, and the line where
    its first group starts; where the file no longer reads so, test fails
    naming it."""
    text = read_file(os.path.join(TOP, name))
    found = re.search(pattern, text, flags)
    if not found:
        test.fail("%s no longer reads as this test expects: %r" % (name, pattern))
    return found, line_at(text, found.start(1 if found.re.groups else 0))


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
            for path, mode, data in [("opt/k/bin/kavel", 0o711, binary),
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

    def test_a_change_of_an_architectures_build_rebuilds(self):
        # Its flags and its link in arch/ are part of how kavel is built:
        # a change of either makes make build kavel again, in a copy of
        # what building needs.
        if emulator(KAVEL) or sanitized():
            self.skipTest("built with the host's compiler and kavel's own flags, whatever "
                          "kavel is tested")
        work = scratch(self, "kavel-rebuild-")
        for path in ("Makefile", "kavel.cpp", "sandbox.cpp", "sandbox.h", "tools/cache"):
            os.makedirs(os.path.dirname(os.path.join(work, path)), exist_ok=True)
            shutil.copy(os.path.join(TOP, path), os.path.join(work, path))
        shutil.copytree(os.path.join(TOP, "arch"), os.path.join(work, "arch"))
        host = os.path.join(work, "arch", run(["dpkg", "--print-architecture"]).strip() + ".mk")
        # Not the flags of a make that runs this test (make -s check).
        make = ["env", "-u", "MAKEFLAGS", "-u", "MFLAGS", "-u", "MAKELEVEL",
                "make", "-C", work, "kavel"]
        built = " -o kavel "    # in the command that builds it
        run(make)
        self.assertNotIn(built, run(make))
        other_link = {"static": "static-pie", "static-pie": "static"}
        changes = [("flags", r"^(\w+\.flags =.*)$", lambda m: m.group(1) + " -DREBUILT"),
                   ("link", r"^(\w+\.link = )(.*)$",
                    lambda m: m.group(1) + other_link[m.group(2)])]
        for field, line, changed in changes:
            with self.subTest(field):
                with open(host) as f:
                    facts = f.read()
                with open(host, "w") as f:
                    f.write(re.sub(line, changed, facts, count=1, flags=re.M))
                self.assertIn(built, run(make), "a change of arch/'s %s built nothing: "
                              "the Makefile's .flags leaves it out" % field)
                self.assertNotIn(built, run(make))

    def test_every_version_is_the_makefiles_every_date_the_changelogs(self):
        # What tools/version.sh moves: each version named is the Makefile's,
        # each date the day of the changelog's entry for it.
        entry, _ = read_in(self, "debian/changelog", r"^ -- .*  \w+, (\d+ \w+ \d+) ", re.M)
        day = time.strptime(entry.group(1), "%d %b %Y")
        facts = [
            # file, a pattern (the first match, or with every: each), what
            # its groups must be
            ("README.md", r"kavel[-_](\d+\.\d+\.\d+)", True, (VERSION,)),
            ("debian/changelog", r"^kavel \((\S+)-\d+\)", False, (VERSION,)),
            ("kavel.spec", r"^Version: +(\S+)$", True, (VERSION,)),
            ("kavel.spec", r"^%changelog\n\* (\w+ \w+ \d+ \d+) .* - (\S+)-\d+$", False,
             (time.strftime("%a %b %d %Y", day), VERSION)),
            ("NEWS.md", r"^## (\S+) \((\S+)\)$", False, (VERSION, time.strftime("%Y-%m-%d", day))),
            ("kavel.1", r"^\.Dd (.*)$", False, (time.strftime("%B %-d, %Y", day),)),
        ]
        for name, pattern, every, want in facts:
            text = read_file(os.path.join(TOP, name))
            found = list(re.finditer(pattern, text, re.M))
            self.assertTrue(found, "%s no longer matches %r" % (name, pattern))
            for m in found if every else found[:1]:
                self.assertEqual(m.groups(), want,
                                 "%s, line %d" % (name, line_at(text, m.start())))
        # Every version ever released keeps its heading in the release notes.
        released = re.findall(r"^kavel \((\S+)-\d+\)", entry.string, re.M)
        headings = re.findall(r"^## (\S+) ", read_file(os.path.join(TOP, "NEWS.md")), re.M)
        self.assertEqual(headings, released, "NEWS.md's headings, against debian/changelog's "
                         "entries")

    def test_readme_names_the_architectures_of_arch(self):
        # README's architectures, those it names RPM packages for and their
        # RPM names, and the rows of its table of kernels, are arch/'s.
        rpm = {a: r for a, r in RPM_ARCH.items() if r}
        for what, where, words, want in [
                ("architectures", r"for each of (.*?), a\s+Debian package", r"\w+", sorted(ARCHS)),
                ("RPM packages", r"an RPM package for\s+(.*?)\s+\(as RPM", r"\w+", sorted(rpm)),
                ("RPM names", r"as RPM names them: (.*?);", r"\w+", [rpm[a] for a in sorted(rpm)]),
                ("kernels' rows", r"\|---\|---\|\n(.*?)\n\n", r"(?m)^\| (\w+) ", sorted(ARCHS))]:
            with self.subTest(what):
                found, line = read_in(self, "README.md", where, re.S)
                self.assertEqual([w for w in re.findall(words, found.group(1)) if w != "and"],
                                 want, "README.md's %s, at line %d, are not arch/'s" %
                                 (what, line))

    def test_repeated_texts_agree(self):
        # The packages' long descriptions are one text; README lists what
        # make check installs as the Makefile has it installed.
        control, at = read_in(self, "debian/control", r"^Description: .*\n((?: .*\n)+)", re.M)
        rpm, line = read_in(self, "kavel.spec", r"^%description\n(.*?)\n\n%", re.M | re.S)
        self.assertEqual(re.sub(r"(?m)^ \.?", "", control.group(1)).strip(),
                         rpm.group(1).strip(), "debian/control, line %d, against the RPM "
                         "package's %%description, line %d" % (at, line))
        need, _ = read_in(self, "Makefile", r"^need-check:.*\n\tsh tools/need (.*)$", re.M)
        readme, line = read_in(self, "README.md", r"`make check` also\s+(.*?);", re.S)
        self.assertEqual(re.findall(r"`([\w-]+)`", readme.group(1)), need.group(1).split(),
                         "README.md, line %d, against the Makefile's need-check" % line)

    def test_man_page_names_the_calls_the_filter_allows(self):
        # kavel.1's list of the calls the system call filter lets through
        # is sandbox.cpp's, every architecture's names among them.
        allowed = set(re.findall(r"\bALLOW\w*\(__NR_(\w+)",
                                 read_file(os.path.join(TOP, "sandbox.cpp"))))
        listed, line = read_in(self, "kavel.1", r"Only the system calls of a page are "
                               r"allowed:(.*?)Any other call fails with", re.S)
        named = set(re.findall(r"^\.(?:Xr|Fn) (\w+)", listed.group(1), re.M))
        self.assertEqual(named, allowed, "kavel.1's list from line %d is not sandbox.cpp's "
                         "filter" % line)

    def test_man_page_says_what_each_architecture_calls(self):
        # Where kavel.1 names ppoll and clock_nanosleep_time64, the
        # architectures it names are those whose headers have them so, for
        # each architecture whose compiler is here.
        calls = [("ppoll", r"without a signal mask on (.*?), which have no", "!defined(__NR_poll)"),
                 ("clock_nanosleep_time64", r"clock_nanosleep_time64\non (.*?)\n",
                  "defined(__NR_clock_nanosleep_time64)")]
        named = {}
        for call, where, _ in calls:
            listed, line = read_in(self, "kavel.1", where, re.S)
            named[call] = ({w for w in re.findall(r"\w+", listed.group(1)) if w != "and"}, line)
            self.assertLessEqual(named[call][0], set(ARCHS), "kavel.1, line %d" % line)
        # One run of each compiler: a line for each call the headers have.
        probe = "#include <sys/syscall.h>\n" + "".join(
            "#if %s\n%s\n#endif\n" % (has, call) for call, _, has in calls)
        for arch in ARCHS:
            with self.subTest(arch=arch):
                if not shutil.which(COMPILER[arch]):
                    self.skipTest("needs " + COMPILER[arch])
                has = run([COMPILER[arch], "-E", "-P", "-x", "c++", "-"], input=probe).split()
                for call, (archs, line) in named.items():
                    self.assertEqual(arch in archs, call in has,
                                     "kavel.1, line %d, on %s's %s" % (line, arch, call))

    def test_man_page_says_from_which_landlock_abi_each_right_is_handled(self):
        # Each of sandbox.cpp's masks for a kernel older than an ABI, by a
        # piece of its line, and the words kavel.1 says from that ABI on.
        # ABI 1 refuses every link or rename across directories, so the
        # right for them needs no ABI of its own.
        said_of = [("REFER", ()), ("TRUNCATE", ("truncate",)), ("net = 0", ("TCP",)),
                   ("IOCTL_DEV", ("ioctl",)), ("scoped = 0", ("abstract Unix", "signal")),
                   ("RESOLVE_UNIX", ("by its path",)), ("~udp", ("UDP",))]
        # Below ABI 1 there is no Landlock to mask.
        masks = [(abi, mask) for abi, mask in
                 re.findall(r"if \(abi < (\d+)\)\s+([^;]*);",
                            read_file(os.path.join(TOP, "sandbox.cpp"))) if abi != "1"]
        listed, line = read_in(self, "kavel.1", r"across directories; (from .*?)\.\n", re.S)
        said = dict(re.findall(r"from (?:ABI )?(\d+) (?:\([\d.]+\) )?(.*?)(?:;|$)",
                               listed.group(1).replace("\n", " ")))
        for abi, mask in masks:
            with self.subTest(abi=abi, mask=mask):
                words = [w for piece, w in said_of if piece in mask]
                self.assertEqual(len(words), 1, "not one entry of said_of for this mask")
                for word in words[0]:
                    self.assertIn(word, said.get(abi, ""),
                                  "kavel.1, from line %d, on ABI %s" % (line, abi))
        self.assertLessEqual(set(said), {abi for abi, _ in masks},
                             "kavel.1, from line %d" % line)

    def test_docs_name_kavels_own_id(self):
        # The ID the tests see kavel take, and no other near it, in each
        # doc that names it: but for the end of systemd's unused IDs,
        # nobody's and the usual size of a container's user namespace.
        for name in ("README.md", "kavel.1", "HACKING.md"):
            with self.subTest(name):
                text = read_file(os.path.join(TOP, name))
                read_in(self, name, r"user and group\s+%d\b" % KAVEL_ID)
                for n in re.finditer(r"\b65[0-9]{3}\b", text):
                    self.assertIn(int(n.group()), (KAVEL_ID, 65533, 65534, 65536),
                                  "%s, line %d" % (name, line_at(text, n.start())))

    def test_man_page_renders_without_warnings(self):
        r = subprocess.run(["man", "--warnings", "-l", os.path.join(TOP, "kavel.1")],
                           capture_output=True, text=True,
                           env=dict(os.environ, MANWIDTH="80", MANPAGER="cat"))
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertIn("Failed to open: path", r.stdout)

    @shipped
    def test_static_and_hardened(self):
        self.assertEqual(elf_problems(KAVEL), [])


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
        assert_first_pages(self, [
            ("%s, %s" % (name, out), {MDSTAT: mdstat, SYNC: sync, MOUNTS: mounts}, (), out,
             HEAD + mdstat + sync_line + md_lines)
            for out in ("pty", "pipe") for name, mdstat, sync, sync_line in self.CASES])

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
        assert_first_pages(self, [
            (name, {MDSTAT: mdstat, SYNC: b"idle\n", MOUNTS: mounts}, (), "pty", HEAD + body)
            for name, mdstat, mounts, body in cases])

    def test_sync_action(self):
        cases = [
            ("absent", None, b"Sync Action: \n"),
            ("empty", b"", b"Sync Action: \n"),
            ("one word", b"idle\n", b"Sync Action: idle\n"),
            ("no line feed", b"check", b"Sync Action: check\n"),
            ("several lines", b"recover\nfrozen\nidle\n", b"Sync Action: recover\n"),
            ("empty first line", b"\nidle\n", b"Sync Action: \n"),
        ]
        assert_first_pages(self, [
            (name, {MDSTAT: b"md\n", SYNC: sync, MOUNTS: b""}, (), "pty", HEAD + b"md\n" + line)
            for name, sync, line in cases])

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

    def test_readmes_sample_is_the_page(self):
        # README's sample page is what kavel draws, but the clear sequence,
        # for the fixtures it shows.
        sample, line = read_in(self, "README.md", r"^## Reading the page\n\n```\n(.*?)^```$",
                               re.M | re.S)
        files = {MDSTAT: fixture("raid1-resync.mdstat"), SYNC: b"resync\n",
                 MOUNTS: fixture("mounts")}
        self.assertEqual(sample.group(1).encode(), first_page(files)[len(CLEAR):],
                         "README.md's sample page, from line %d, is not kavel's page for "
                         "raid1-resync.mdstat and mounts" % line)

    def test_arguments_change_nothing(self):
        argv = [[], ["--help"], ["-h", "-v", "md0"], [""]]
        assert_first_pages(self, [(repr(args), SIMPLE, args, "pty", SIMPLE_PAGE)
                                  for args in argv])


class Escaping(unittest.TestCase):
    """Bytes a terminal could act on, and characters it draws as blank or
    not at all or that reorder text, are shown as \\ooo; text passes."""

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
        # Blank, unseen or reordering: each character whole.
        (b'no-break\xc2\xa0space\xc2\xa0\xc2\xbf',
         b'no-break\\302\\240space\\302\\240\xc2\xbf'),
        (b'figure\xe2\x80\x87thin\xe2\x80\x89ideographic\xe3\x80\x80',
         b'figure\\342\\200\\207thin\\342\\200\\211ideographic\\343\\200\\200'),
        (b'zero\xe2\x80\x8bwidth\xe2\x81\xa0joiner\xef\xbb\xbf',
         b'zero\\342\\200\\213width\\342\\201\\240joiner\\357\\273\\277'),
        (b'bidi \xe2\x80\xaeevil\xe2\x80\xac \xe2\x81\xa7x\xe2\x81\xa9 \xe2\x80\x8f',
         b'bidi \\342\\200\\256evil\\342\\200\\254 \\342\\201\\247x\\342\\201\\251 '
         b'\\342\\200\\217'),
        (b'soft\xc2\xadhyphen hangul\xe3\x85\xa4\xe1\x85\x9f',
         b'soft\\302\\255hyphen hangul\\343\\205\\244\\341\\205\\237'),
        (b'line\xe2\x80\xa8paragraph\xe2\x80\xa9',
         b'line\\342\\200\\250paragraph\\342\\200\\251'),
        (b'tag\xf3\xa0\x81\x81 selector\xef\xb8\x8f',
         b'tag\\363\\240\\201\\201 selector\\357\\270\\217'),
        (b'braille\xe2\xa0\x80blank \xe2\xa0\x81dot',
         b'braille\\342\\240\\200blank \xe2\xa0\x81dot'),
        # Text, among it the neighbours of those.
        (b'/mnt/donn\xc3\xa9es \xe6\x95\xb0\xe6\x8d\xae \xc2\xa1\xc2\xac\xc2\xae '
         b'\xe2\x80\x90\xe2\x80\x91\xe2\x80\xa7\xe2\x80\xb0 \xe2\x81\x9e\xe2\x81\xb0 \xe3\x80\x81',
         b'/mnt/donn\xc3\xa9es \xe6\x95\xb0\xe6\x8d\xae \xc2\xa1\xc2\xac\xc2\xae '
         b'\xe2\x80\x90\xe2\x80\x91\xe2\x80\xa7\xe2\x80\xb0 \xe2\x81\x9e\xe2\x81\xb0 \xe3\x80\x81'),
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
        # Each case as a line of mdstat and in a line of the mount table.
        mdstat = b"".join(raw + b"\n" for raw, _ in self.CASES)
        mounts = b"".join(b"/dev/md0 " + raw + b"\n" for raw, _ in self.CASES)
        page = first_page({MDSTAT: mdstat, SYNC: b"idle\n", MOUNTS: mounts})
        body = page[len(HEAD):].split(b"\n")
        n = len(self.CASES)
        for i, (raw, shown) in enumerate(self.CASES):
            with self.subTest(raw=raw):
                self.assertEqual((body[i], body[n + 1 + i]), (shown, b"/dev/md0 " + shown))
        self.assertEqual((body[n], body[2 * n + 1:]), (b"Sync Action: idle", [b""]))

    def test_exactly_the_characters_unicode_lists_are_escaped(self):
        # Every code point beyond ASCII, a line each: kavel escapes the C1
        # controls, what Unicode's database lists as White_Space or
        # Default_Ignorable_Code_Point and the blank Braille pattern, and
        # nothing else. A failure gives
        # kavel.cpp's table as the database would have it.
        points = [c for c in range(0x80, 0x110000) if not 0xd800 <= c <= 0xdfff]
        files = {MDSTAT: "".join(chr(c) + "\n" for c in points).encode(), SYNC: b"",
                 MOUNTS: b""}
        page = first_page(files, out="pipe")
        body = page[len(HEAD):].split(b"\n")
        escaped = [c for c, line in zip(points, body) if line != chr(c).encode()]
        version, want = unseen()
        self.assertEqual(version, "15.0.0", "kavel.cpp's table and kavel.1 name Unicode 15.0")
        if escaped != sorted(want):
            rows = []
            for c in sorted(want):
                if rows and rows[-1][1] == c - 1:
                    rows[-1][1] = c
                else:
                    rows.append([c, c])
            self.fail("kavel escapes %d characters beyond ASCII, Unicode %s lists %d; its "
                      "table unseen in kavel.cpp would read\n%s" % (
                          len(escaped), version, len(want),
                          "\n".join("\t{0x%04X, 0x%04X}," % (a, b) for a, b in rows)))
        if page != model_page(files):
            self.fail("the page " + first_difference(page, model_page(files)))

    def test_the_docs_say_what_is_escaped(self):
        # kavel.1 names what the tests take as the rule (unseen), and the
        # examples there and in README are what kavel shows.
        section, line = read_in(self, "kavel.1", r"^\.Ss Control characters\n(.*?)^\.Sh",
                                re.M | re.S)
        rule = " ".join(section.group(1).split())
        version, _ = unseen()
        for name in (["C1 control", "Unicode " + version.rsplit(".", 1)[0]] +
                     [prop for _, prop in UNSEEN_PROPERTIES] +
                     ["U+%04X %s" % (c, unicodedata.name(chr(c))) for c in UNSEEN_BESIDES]):
            if name not in rule:
                self.fail("kavel.1's Control characters, line %d, does not name %s" %
                          (line, name))
        examples = []
        for name, where in [
                ("README.md", r"ESC becomes `(.*?)`, a no-break space `(.*?)`; other "
                 r"text, such as `(.*?)`, is shown as it is"),
                ("kavel.1", r"An escape character thus appears as "
                 r"\.Ql (\S+) , a no-break space as \.Ql (\S+) \.")]:
            found, at = read_in(self, name, where.replace(" ", r"\s+"))
            line = "%s, line %d" % (name, at)
            # roff writes a backslash as \e.
            said = [g.replace("\\e", "\\") for g in found.groups()]
            raws = [b"\x1b", "\u00a0".encode()] + [g.encode() for g in said[2:]]
            examples += [(line, raw, shown.encode()) for raw, shown in zip(raws, said)]
        page = first_page({MDSTAT: b"".join(raw + b"\n" for _, raw, _ in examples),
                           SYNC: b"", MOUNTS: b""})
        body = page[len(HEAD):].split(b"\n")
        for (line, raw, said), shown in zip(examples, body):
            self.assertEqual(shown, said, "%s: kavel shows %r as %r" % (line, raw, shown))

    def test_sync_action_and_mount_lines_are_escaped(self):
        page = first_page({
            MDSTAT: b"md\n", SYNC: b"\x1b]0;owned\x07idle\n",
            MOUNTS: b"fuse\x1b[2J /home/eve/dev/md\x9b fuse rw 0 0\n"
                    b"/dev/\x1bmd0 /x fuse rw 0 0\n"})
        self.assertEqual(page, HEAD + b"md\nSync Action: \\033]0;owned\\007idle\n"
                         b"fuse\\033[2J /home/eve/dev/md\\233 fuse rw 0 0\n")


class LongLines(unittest.TestCase):
    """Sources are read in fixed chunks: lines that straddle a chunk, or are
    longer than one, come out whole, around each of CHUNKS."""

    SIZES = CHUNKS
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
        assert_first_pages(self, [
            ("size %d" % n, {MDSTAT: b"x" * n, SYNC: b"idle\n",
                             MOUNTS: b"/dev/md0 " + b"y" * (n - 9)}, (), "pty",
             HEAD + b"x" * n + b"\nSync Action: idle\n/dev/md0 " + b"y" * (n - 9) + b"\n")
            for n in self.SIZES])

    def test_a_long_line_grows_the_buffer_for_good(self):
        # The buffer that a 100 KB mount line grew keeps its size: each page
        # after the first reads the table in fewer reads than the first.
        # The pause, not qemu-user's own sleeps, ends each page.
        tracer, log = strace(self, "-y", "-e", "trace=read,clock_nanosleep")
        files = dict(SIMPLE, **{MOUNTS: MD_MOUNT + LONG_MOUNT + MD_MOUNT})
        with Kavel(files, tracer=tracer) as k:
            self.assertEqual(k.pages(4)[:3], [model_page(files)] * 3)
        trace = read_file(log)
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
                              "KAVEL_SEED=%d KAVEL_ROUND=%d python3 tests/check/test_kavel.py "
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


def defaulting(*signals):
    """For Kavel's child: kavel starts with these signals at their default
    action, whatever the tests were started with."""
    def child():
        for s in signals:
            signal.signal(s, signal.SIG_DFL)
    return child


def blocking(*signals):
    """For Kavel's child: kavel starts with these signals blocked."""
    def child():
        signal.pthread_sigmask(signal.SIG_BLOCK, signals)
    return child


def controlling(then=lambda: None):
    """For Kavel's child: kavel leads a session of its own, its terminal the
    session's controlling terminal, with SIGHUP at its default unless the
    child then changes that."""
    def child():
        os.setsid()
        fcntl.ioctl(1, termios.TIOCSCTTY, 0)   # kavel's output
        defaulting(signal.SIGHUP)()
        then()
    return child


def closing_stdout():
    os.close(1)


TERMINAL_GONE = b"Failed to write: standard output: Input/output error\n"


class Output(unittest.TestCase):
    """The page on its way out. It leaves in one write up to and including
    its first mount line and one more for each further mount line (one in
    all without any), so a reader never sees half of one. A write that may
    pass costs at most the rest of its page; when the output is gone for
    good, kavel ends with a message."""

    BIG_STATUS = b"md0 : active raid1 sdb1[1] sda1[0]\n" * 3000

    def test_writes_of_a_page(self):
        # Each page leaves in these writes and no others, whatever the
        # output.
        tracer, log = strace(self, "-e", "trace=write", "-e", "signal=none", "-s", "3", "-xx")
        tables = [
            # name, mdstat, mounts
            ("no mount line", SIMPLE[MDSTAT], b"proc /proc proc rw 0 0\n"),
            ("one", SIMPLE[MDSTAT], MD_MOUNT),
            ("100 KB before the first mount line", self.BIG_STATUS, MD_MOUNT),
            ("three, one of 100 KB", SIMPLE[MDSTAT], MD_MOUNT +
             b"proc /proc proc rw 0 0\n" + LONG_MOUNT + b"/dev/md2 /y xfs rw 0 0\n"),
        ]
        for out in ("pty", "pipe"):
            for name, mdstat, mounts in tables:
                with self.subTest(name, out=out):
                    files = dict(SIMPLE, **{MDSTAT: mdstat, MOUNTS: mounts})
                    with Kavel(files, out=out, tracer=tracer) as k:
                        self.assertEqual(k.pages(4)[:3], [model_page(files)] * 3)
                    pages = writes_to_stdout(read_file(log))[:3]
                    page = model_page(files)
                    later = [len(l) + 1 for l in mounts.split(b"\n")[:-1]
                             if md_mount(l)][1:]
                    self.assertEqual(pages, [[len(page) - sum(later)] + later] * 3)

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
                # A pause, with a second to spare for a loaded machine.
                self.assertLess(k.seen[n] - resumed, 1.5, "no page within a pause and a second")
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
        tracer, log = strace(self, "-e", "trace=write", "-e", "signal=none")
        files = dict(SIMPLE, **{MDSTAT: self.BIG_STATUS})
        with Kavel(files, out="pipe", tracer=tracer) as k:
            wait_in(self, k.pid, "pipe_write")
            os.kill(k.pid, signal.SIGSTOP)
            time.sleep(0.2)
            os.kill(k.pid, signal.SIGCONT)
            self.assertEqual(k.pages(3), [model_page(files)] * 3)
        writes = re.findall(r"write\(1, .*, (\d+)\) += (\d+)", read_file(log))
        self.assertTrue(writes)
        self.assertLess(int(writes[0][1]), int(writes[0][0]), "the first write was whole")

    # name, kavel's standard output, its child, what ends the output after
    # its first page (None: it is gone from the start), what kavel says.
    PIPE_GONE = b"Failed to write: standard output: Broken pipe\n"
    # How the output goes, and how kavel then ends: with a message and
    # status 1, or by a signal.
    GONE = [
        ("the reader gone, SIGPIPE ignored", "pipe", ignoring(signal.SIGPIPE),
         Kavel.hang_up, PIPE_GONE),
        ("the reader gone, SIGPIPE blocked", "pipe", blocking(signal.SIGPIPE),
         Kavel.hang_up, PIPE_GONE),
        ("standard output closed", "pipe", closing_stdout, None,
         b"Failed to write: standard output: Bad file descriptor\n"),
        ("a full device", "full", None, None,
         b"Failed to write: standard output: No space left on device\n"),
        ("its controlling terminal hung up, SIGHUP ignored", "pty",
         controlling(ignoring(signal.SIGHUP)), Kavel.hang_up, TERMINAL_GONE),
        ("its controlling terminal hung up, SIGHUP blocked", "pty",
         controlling(blocking(signal.SIGHUP)), Kavel.hang_up, TERMINAL_GONE),
        # In a session of its own without one: no SIGHUP comes.
        ("another terminal hung up", "pty", os.setsid, Kavel.hang_up, TERMINAL_GONE),
        # With SIGPIPE and SIGHUP at their default.
        ("the reader gone", "pipe", defaulting(signal.SIGPIPE), Kavel.hang_up,
         signal.SIGPIPE),
        ("its controlling terminal hung up", "pty", controlling(), Kavel.hang_up,
         signal.SIGHUP),
    ]

    def test_output_gone_for_good_ends_kavel(self):
        for name, out, child, end, ends in self.GONE:
            with self.subTest(name):
                if isinstance(ends, signal.Signals) and sanitized():
                    # PID 1 of its namespace there, kavel gets no signal it
                    # does not handle: the write fails as if it were
                    # ignored; and unshare, not kavel, leads the
                    # terminal's session.
                    if ends == signal.SIGHUP:
                        self.skipTest("the sanitized build does not lead the session")
                    ends = self.PIPE_GONE
                with Kavel(SIMPLE, out=out, child=child) as k:
                    if end:
                        k.pages(1)
                        end(k)
                    gone = time.monotonic()
                    _, err, status = k.finish()
                    took = time.monotonic() - (gone if end else k.start)
                self.assertEqual((err, status), (b"", -ends) if isinstance(
                    ends, signal.Signals) else (ends, 1))
                # At the next write: within a pause, with a second to spare.
                self.assertLess(took, 1.5)


class Refresh(unittest.TestCase):
    def test_a_page_every_half_second(self):
        # On a pipe a page without a mount line comes at its end too. Page n
        # begins no sooner than n-1 pauses after kavel started, and the
        # fourth no later than 2.5 s after the first: three pauses, 1.5 s,
        # with a second to spare for a loaded machine.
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


class Signals(unittest.TestCase):
    # kavel handles no signal. The signal, and whether its default action
    # ends a process (and so kavel, silently) or is to ignore it (and so
    # kavel draws on).
    SIGNALS = [
        (signal.SIGINT, True),
        (signal.SIGTERM, True),
        (signal.SIGWINCH, False),
        (signal.SIGCHLD, False),
        (signal.SIGURG, False),
    ]

    def test_only_a_signal_whose_default_ends_a_process_stops_kavel(self):
        for sig, ends in self.SIGNALS:
            with self.subTest(sig.name):
                if ends and sanitized():
                    # PID 1 of its namespace there, kavel gets no signal it
                    # does not handle.
                    self.skipTest("the sanitized build is its namespace's init")
                with Kavel(SIMPLE, child=defaulting(sig)) as k:
                    k.pages(1)
                    os.kill(k.pid, sig)
                    if ends:
                        self.assertEqual(k.finish()[1:], (b"", -sig))
                    else:
                        # Past any page it began before the signal, the
                        # next, whole.
                        n = len(k.seen) + 2
                        self.assertEqual(k.pages(n), [SIMPLE_PAGE] * n)
                        self.assertIsNone(k.proc.poll())


class Failure(unittest.TestCase):
    MDSTAT_GONE = b"Failed to open: /proc/mdstat\n"
    MOUNTS_GONE = b"Failed to open: /proc/mounts\n"

    def test_source_missing(self):
        # The sources there, the page before the message, the message: on an
        # output shared with standard error, below the page, flushed first.
        cases = [("no md driver", {SYNC: b"idle\n", MOUNTS: MD_MOUNT}, HEAD,
                  self.MDSTAT_GONE),
                 ("no mount table", {MDSTAT: b"md\n", SYNC: b"idle\n"},
                  HEAD + b"md\nSync Action: idle\n", self.MOUNTS_GONE)]
        for out in ("pty", "pipe", "merged"):
            for name, files, page, said in cases:
                with self.subTest(name, out=out), Kavel(files, out=out) as k:
                    self.assertEqual(k.finish(), (page + said, b"", 1) if out == "merged"
                                     else (page, said, 1))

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
        assert_first_pages(self, [
            (source, {MDSTAT: b"md\n", SYNC: b"idle\n", MOUNTS: b"", source: DIRECTORY},
             (), "pty", HEAD + body) for source, body in cases])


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
        if sanitized():
            self.skipTest("LeakSanitizer does not work under ptrace")
        tracer, log = strace(self, "-y", "-e", "trace=openat")
        # The descriptor closed, and what kavel says as it ends at once
        # (None: it draws its pages).
        cases = [(0, None), (2, None),
                 (1, b"Failed to write: standard output: Bad file descriptor\n")]
        # A root without /dev, as a test root is; and, where this can make
        # a device, one with /dev/null.
        for fd, said in cases:
            for null in ([False, True] if ROOT else [False]):
                with self.subTest(closed=fd, null=null):
                    self.closed(fd, said, null, tracer, log)

    def test_inherited_descriptors_are_closed(self):
        # A socket at a high descriptor and a file at a low one: neither
        # is left once kavel draws, whether the kernel has close_range or
        # refuses it (as before 5.9). Then kavel closes each that a procfs
        # at /proc lists, even above a hard limit on open files lowered
        # since; without one (a directory that is not procfs lists
        # nothing), each below that limit, which misses what lies above it.
        if sanitized():
            self.skipTest("LeakSanitizer does not work under ptrace")
        work = scratch(self, "kavel-inherited-")
        low, high, _ = inherited_descriptors(self, work, 1000)
        # close_range refused, what /proc/self/fd is (None: nothing; "dir":
        # an empty directory, no list), the hard limit: those closed one by
        # one, those left.
        cases = [(False, None, None, set(), set()),
                 (True, None, None, {low, high}, set()),
                 (True, "dir", None, {low, high}, set()),
                 (True, None, 64, {low}, {high})]
        if ROOT:
            cases.append((True, "procfs", 64, {low, high}, set()))
        for refused, proc, limit, closed, left in cases:
            inject = ["-e", "inject=close_range:error=ENOSYS"] if refused else []
            tracer, log = strace(self, "-e", "trace=close_range,close", *inject)
            root = make_root(SIMPLE)
            mount = proc == "procfs" and real_proc(root)
            if proc == "dir":
                os.makedirs(os.path.join(root, "proc", "self", "fd"))

            def child():
                if limit:
                    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
                if mount:
                    private_mounts(mount)
            with self.subTest(close_range_refused=refused, proc_self_fd=proc,
                              hard_limit=limit), \
                    Kavel({}, root=root, pass_fds=(low, high), tracer=tracer,
                          child=child) as k:
                self.assertEqual(k.pages(2), [SIMPLE_PAGE] * 2)
                self.assertEqual(held_descriptors(k.pid),
                                 ["0", "1", "2"] + [str(fd) for fd in left])
                trace = read_file(log)
                ended = re.findall(r"close_range\(3, 4294967295, 0\)\s+= (.*)", trace)
                self.assertEqual(ended, ["-1 ENOSYS (Function not implemented) (INJECTED)"
                                         if refused else "0"])
                self.assertEqual({fd for fd in (low, high)
                                  if re.search(r"close\(%d\)\s+= 0" % fd, trace)}, closed)

    def closed(self, fd, said, null, tracer, log):
        # Closed after strace opened its log, as kavel is run.
        closing = [sys.executable, "-c", "import os, sys; os.close(%d); "
                   "os.execvp(sys.argv[1], sys.argv[1:])" % fd]
        root = make_root(SIMPLE)
        if null:
            os.mkdir(os.path.join(root, "dev"))
            os.mknod(os.path.join(root, "dev", "null"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        with Kavel({}, root=root, tracer=tracer + closing) as k:
            if said is None:
                self.assertEqual(k.pages(2), [SIMPLE_PAGE] * 2)
            else:
                self.assertEqual(k.finish(), (b"", said, 1))
        trace = read_file(log)
        held = [tuple(filter(None, m)) for m in self.HELD.findall(trace)]
        self.assertEqual(held, [("/dev/null" if null else "/", str(fd))])
        opened = self.SOURCES.findall(trace)
        self.assertEqual(bool(opened), said is None)
        self.assertEqual([o for o in opened if int(o[1]) <= 2], [])



class Pane:
    """A tmux pane of width x height columns and rows running command, in a
    server of its own whose socket lies in a directory of test's own, so
    that no server still ending is in its way; ended on exit."""

    def __init__(self, test, width, height, command):
        socket = os.path.join(scratch(test, "kavel-tmux-"), "socket")
        self.tmux = ["tmux", "-u", "-f", "/dev/null", "-S", socket]
        subprocess.run(self.tmux + ["new-session", "-d", "-x", str(width), "-y", str(height),
                                    command], check=True)

    def ask(self, *args):
        return subprocess.run(self.tmux + list(args), capture_output=True,
                              check=True).stdout.decode("utf-8", "replace")

    def rows(self, history=False):
        """The screen's rows, each with its trailing spaces; with history,
        those scrolled away above them first."""
        return self.ask("capture-pane", "-p", "-N", *(["-S", "-"] if history else [])) \
            .split("\n")

    def wait(self, shown, history=False, timeout=20):
        """The rows once shown(rows) is true, or those after timeout seconds."""
        end = time.monotonic() + timeout
        while True:
            rows = self.rows(history)
            if shown(rows) or time.monotonic() > end:
                return rows
            time.sleep(0.2)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        subprocess.run(self.tmux + ["kill-server"], stderr=subprocess.DEVNULL)


class Terminal(unittest.TestCase):
    def test_page_in_tmux_replaces_screen_and_scroll_back(self):
        mdstat = fixture("raid1-resync.mdstat")
        root = make_root({MDSTAT: mdstat, SYNC: b"resync\n", MOUNTS: MD_MOUNT})
        self.addCleanup(shutil.rmtree, root)
        want = (BANNER + mdstat + b"Sync Action: resync\n" + MD_MOUNT).decode()
        want = want.rstrip("\n").split("\n")
        # Earlier output fills the scroll-back before kavel starts.
        with Pane(self, 120, 40, "seq 1 300; exec " + " ".join(confine(root, []))) as pane:
            screen = pane.wait(lambda rows: rows[:len(want)] == want and
                               self.history(pane) == "0")
            history = self.history(pane)
        self.assertEqual(screen[:len(want)], want)
        self.assertEqual(history, "0")
        self.assertEqual("".join(screen[len(want):]).strip(), "")

    @staticmethod
    def history(pane):
        return pane.ask("display-message", "-p", "#{history_size}").strip()

    BANNER_ROW = BANNER.decode().split("\n")[0]
    # Rows that begin as the kernel's rows of mdstat and the sync action
    # line do, as they look: a character drawn blank is a space.
    KERNEL_ROW = re.compile(r"(Personalities :|md\d+ :| {6}\S|unused devices:|Sync Action:)")
    DEGRADED = b"Personalities : [raid1] \nmd127 : active raid1 sda1[0]\n" \
        b"      976630464 blocks super 1.2 [2/1] [U_]\n      \nunused devices: <none>\n"
    # A FUSE mount any user may make, whose mount point holds /dev/md and,
    # padded with no-break spaces to the rows of an 80-column pane, the rows
    # of a healthy array.
    FORGED = ["md127 : active raid1 sdb1[1] sda1[0]",
              "      976630464 blocks super 1.2 [2/2] [UU]", "unused devices: <none>",
              "Sync Action: idle"]
    FORGING = "".join(row.replace(" ", "\u00a0").ljust(80, "\u00a0")
                      for row in ["eve /home/eve/dev/md"] + FORGED).encode() + \
        b" fuse.eve rw,nosuid,nodev,relatime,user_id=1000,group_id=1000 0 0\n"

    def test_a_mount_line_draws_no_row_of_the_kernels(self):
        # In an 80x24 pane, the rows that look like rows of mdstat or the
        # sync action line, on the screen and scrolled away above it, are
        # those the kernel wrote, in its order. The same page with the mount
        # line raw, written by cat, is the control: it draws the forged rows.
        files = {MDSTAT: self.DEGRADED, SYNC: b"recover\n", MOUNTS: self.FORGING}
        root = make_root(files)
        self.addCleanup(shutil.rmtree, root)
        kernel = [r.rstrip() for r in (self.DEGRADED + b"Sync Action: recover\n").decode().split("\n")
                  if self.KERNEL_ROW.match(r)]
        raw = os.path.join(root, "raw")
        with open(raw, "wb") as f:
            f.write(HEAD + self.DEGRADED + b"Sync Action: recover\n" + self.FORGING)
        claimed = {}
        for name, command in (("kavel", "exec " + " ".join(confine(root, []))),
                              ("cat", "cat %s; exec sleep 100" % raw)):
            with Pane(self, 80, 24, command) as pane:
                drawn = pane.wait(lambda rows: any("group_id=1000 0 0" in r for r in rows) and
                                  any(r.startswith(self.BANNER_ROW) for r in rows),
                                  history=True)
            rows = ["".join(" " if ch.isspace() else ch for ch in row if ch.isprintable()
                            or ch.isspace()) for row in drawn]
            self.assertTrue(any("group_id=1000 0 0" in r for r in rows), (name, rows))
            claimed[name] = [r.rstrip() for r in rows if self.KERNEL_ROW.match(r)]
        self.assertEqual(claimed["kavel"], kernel)
        self.assertEqual(claimed["cat"][:len(kernel)], kernel)
        self.assertEqual(claimed["cat"][len(kernel):], self.FORGED)


if __name__ == "__main__":
    unittest.main()
