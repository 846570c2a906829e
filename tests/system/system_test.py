#!/usr/bin/env python3
"""System test: kavel against the kernel's real md driver, in virtual machines.

Usage: system_test.py [ARCH:SUITE ...]   (default: every system of arch/*.mk)

For each system, boots Debian's stock kernel of that suite and architecture
under QEMU (software emulation) with a small initramfs: busybox, mdadm and
the md, raid1, raid456, loop and ext4 modules. The guest (init.sh)
drives md127 through every sync action the driver has, fails a member and
stops the array, runs the real static kavel beside each state with its
standard output a file, and once on the virtual console, and prints kavel's
pages beside what the driver published. Where the kernel runs programs of
another architecture too (i386 on amd64, armel on armhf), that build runs
beside the architecture's own. This script checks the one against
the other and names the system when they differ; kavel is user and group
65520 in each.

Each build's probe (tests/check/probe.cpp, restricted by kavel's own
sandbox.cpp) runs there too, as root beside the arrays: each Landlock right
the kernel has is refused; every call the filter must refuse is (every open
but of its sources' addresses and flags among them), and on the amd64
kernels calls through the other x86 entry; an abort with SIGABRT blocked or
ignored ends by SIGABRT with its message.

The host needs QEMU, cpio, kmod, xz, binutils and dpkg-dev; they are
installed when missing (as root), and so are the cross compilers of the
builds the guests run. How the guests are made and booted is in
machines.py; this script holds the checks.
"""
import base64
import concurrent.futures
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TOP, "tests", "check"))
from harness import (ABORT_MESSAGE, BANNER, CLEAR, COMPILER, HEAD, KAVEL_ID,  # noqa: E402
                     filter_problems, landlock_problems, md_mount, probe_results,
                     run, split_pages)
from machines import CACHE, HOST_PACKAGES, System, archs, say  # noqa: E402


def all_systems():
    """Every system of every architecture, as its file in arch/ names them."""
    return [s for a in archs().values() for s in a["systems"]]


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
# started as root: its own user and group, no other group (the line's
# trailing space varies with the kernel), no_new_privs and the filter.
RESTRICTED = [b"Uid:" + b"\t%d" % KAVEL_ID * 4, b"Gid:" + b"\t%d" % KAVEL_ID * 4,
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


def test(system):
    """Boots and checks; returns (line to show, problems)."""
    started = time.monotonic()
    console, error = system.boot()
    took = time.monotonic() - started
    if error:
        return "", [error]
    found, error = captures(console)
    if error:
        return "", [error]
    release, machine = found.get("system", b"? ?").decode().split()
    problems, pages, scenarios, layers = [], 0, 0, []
    for b in system.builds:
        # What this build wrote, beside what the driver published.
        mine = {k: v for k, v in found.items() if "/" not in k}
        mine.update({k[len(b) + 1:]: v for k, v in found.items()
                     if k.startswith(b + "/")})
        said, seen, ran = check(mine, archs()[system.arch]["byteorder"])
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
            if abi else "no Landlock: only the filter keeps opens to the sources",
            seccomp.group(1).decode() if seccomp else "?"))
    return "Linux %s on %s (%s), %d whole pages in %d scenarios and the " \
        "console, %.0f s" % (release, machine, "; ".join(layers), pages,
                             scenarios, took), problems


def main():
    systems = sys.argv[1:] or all_systems()
    for name in systems:
        if name not in all_systems():
            sys.exit("system-check: no system %r; the systems are %s" % (
                name, " ".join(all_systems())))
    systems = [System(name) for name in systems]
    builds = sorted({b for s in systems for b in s.builds})
    # The QEMU of an architecture from trixie comes with trixie's root, which
    # make need-build makes for its build.
    qemu = {p for s in systems if not archs()[s.arch]["from"]
            for p in archs()[s.arch]["packages"]}
    run(["sh", os.path.join(TOP, "tools", "need"), *HOST_PACKAGES, *sorted(qemu)])
    # The compilers of the builds, as the Makefile names their packages.
    for b in builds:
        run(["make", "-s", "-C", TOP, "need-build", "CXX=" + COMPILER[b]])
    run(["make", "-s", "-C", TOP, *("kavel-" + b for b in builds)])
    os.makedirs(CACHE, exist_ok=True)
    for s in systems:
        s.prepare()
    failed = []
    # One core each: TCG runs a guest on one host thread.
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 1) as pool:
        say("booting", " ".join(s.name for s in systems), "under QEMU "
            "(software emulation)")
        for s, (line, problems) in zip(systems, pool.map(test, systems)):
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
