#!/usr/bin/env python3
"""What a page of kavel costs, each figure beside a peer measured in the same run.

kavel runs in a throwaway root as in the tests, its standard output a file.
Its CPU is read from /proc/PID/schedstat over a window after the first page
and divided by the pages written in that window; a peer's CPU is the rusage
of its finished commands. One runs after the other: side by side, their
wake-ups would fall together and make each other cheaper.
Usage: bench.py [--short] [--against FILE]

With --against, this build and FILE (another build of kavel, such as the
last release's) run in turns, ROUNDS times, on the typical page and the
large table, beside the bare system-call loop: what a change costs.
"""
import hashlib
import os
import pty
import shutil
import subprocess
import sys
import tempfile
import time
import tty

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TESTS, "check"))
from harness import (CLEAR, KAVEL, MDSTAT, MOUNTS, SYNC,  # noqa: E402
                     build_alike, confine, fixture, kill_descendants, make_root)

SHORT = "--short" in sys.argv[1:]
AGAINST = sys.argv[sys.argv.index("--against") + 1] if "--against" in sys.argv else None
ROUNDS = 3
WINDOW = 2.0 if SHORT else 15.0        # seconds kavel is watched
LOOPS = 4 if SHORT else 30             # pages of the shell loop
GREPS = 4 if SHORT else 20             # grep passes
TYPICAL = {
    MDSTAT: fixture("raid1-resync.mdstat")[:-len(b"unused devices: <none>\n")]
    + fixture("raid5-recovery.mdstat").split(b"\n", 1)[1],
    SYNC: b"resync\n",
    MOUNTS: fixture("mounts"),
}


def large_mounts(lines=100000, every=100):
    """A container host's table: overlay mounts, one md line in every 100."""
    out = []
    for i in range(lines):
        if i % every == every // 2:
            out.append(b"/dev/md%d /srv/vol%d xfs rw,relatime,attr2,inode64,"
                       b"logbufs=8,logbsize=32k,noquota 0 0\n" % (i // every, i))
            continue
        h = hashlib.sha256(b"%d" % i).hexdigest().encode()
        out.append(b"overlay /var/lib/docker/overlay2/%s/merged overlay rw,relatime,"
                   b"lowerdir=/var/lib/docker/overlay2/l/%s:/var/lib/docker/overlay2/"
                   b"l/%s 0 0\n" % (h, h[:26].upper(), h[26:52].upper()))
    return b"".join(out)


def cpu_ns(pid):
    with open("/proc/%d/schedstat" % pid) as f:
        return int(f.read().split()[0])


def peak_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM")


def pages_in(path):
    with open(path, "rb") as f:
        return f.read().count(CLEAR)


def rusage_ns(argv, **kw):
    """CPU (ns) that a command and its children took, to their end."""
    proc = subprocess.Popen(argv, **kw)
    _, status, ru = os.wait4(proc.pid, 0)
    if os.waitstatus_to_exitcode(status) not in (0, 1):
        raise RuntimeError("%s failed" % argv[0])
    return (ru.ru_utime + ru.ru_stime) * 1e9


def watch(files, binary=None):
    """CPU per page (ns) and peak resident memory (KiB) of kavel, or of
    binary in its place, running on files."""
    root = make_root(files)
    if binary:
        shutil.copy(binary, os.path.join(root, "kavel"))
    out = os.path.join(root, "out")
    try:
        with open(out, "wb") as f:
            proc = subprocess.Popen(confine(root, []), stdout=f)
        try:
            end = time.monotonic() + 60
            while pages_in(out) < 2:
                if time.monotonic() > end or proc.poll() is not None:
                    raise RuntimeError("kavel wrote no page")
                time.sleep(0.05)
            cpu0, pages0 = cpu_ns(proc.pid), pages_in(out)
            time.sleep(WINDOW)
            cpu1, pages1 = cpu_ns(proc.pid), pages_in(out)
            return (cpu1 - cpu0) / (pages1 - pages0), peak_kib(proc.pid)
        finally:
            proc.kill()
            proc.wait()
    finally:
        shutil.rmtree(root)


def shell_loop(files):
    """CPU per page of the loop an operator would write instead."""
    root = make_root(files)
    loop = ('i=0; while [ $i -lt %d ]; do clear; cat "$1/proc/mdstat"; '
            'printf "Sync Action: %%s\\n" "$(head -n1 "$1/sys/block/md127/md/sync_action")"; '
            'grep /dev/md "$1/proc/mounts"; sleep 0.5; i=$((i+1)); done' % LOOPS)
    try:
        with open(os.path.join(root, "loop.out"), "wb") as out:
            return rusage_ns(["sh", "-c", loop, "sh", root], stdout=out,
                             env=dict(os.environ, TERM="xterm")) / LOOPS
    finally:
        shutil.rmtree(root)


def grep_pass(files):
    """Mean CPU (ns) of one grep -F pass over the mount table."""
    root = make_root(files)
    total = 0
    try:
        for _ in range(GREPS):
            with open(os.path.join(root, "grep.out"), "wb") as out:
                total += rusage_ns(["grep", "-F", "/dev/md", os.path.join(root, MOUNTS)],
                                   stdout=out, env=dict(os.environ, LC_ALL="C"))
        return total / GREPS
    finally:
        shutil.rmtree(root)


# A page's system calls and nothing else: what a page costs this machine
# before any of kavel's own work.
BARE = r"""
#include <fcntl.h>
#include <unistd.h>
int main()
{
	static char buf[16384], page[1024] = "\033[H\033[2J\033[3J";
	for (;;) {
		int fd = open("/proc/mdstat", O_RDONLY);
		while (read(fd, buf, sizeof buf) > 0)
			;
		close(fd);
		fd = open("/sys/block/md127/md/sync_action", O_RDONLY);
		read(fd, buf, sizeof buf);
		close(fd);
		fd = open("/proc/mounts", O_RDONLY);
		while (read(fd, buf, sizeof buf) > 0)
			;
		close(fd);
		write(1, page, sizeof page);
		usleep(500000);
	}
}
"""


def build_bare(work):
    """The bare loop, built with kavel's own flags: its size and memory are
    the floor of a static program making these calls."""
    src, exe = os.path.join(work, "bare.cpp"), os.path.join(work, "bare")
    with open(src, "w") as f:
        f.write(BARE)
    build_alike("g++", exe, [src], ["-w"])
    return exe


def syscalls_per_page(files, terminal=False):
    """System calls of one whole cycle, standard output a file or a terminal."""
    root = make_root(files)
    trace = os.path.join(root, "trace")
    master = None

    def calls():
        if not os.path.exists(trace):
            return []
        with open(trace) as f:
            return [l.split("(", 1)[0] for l in f if "(" in l]
    try:
        if terminal:
            master, out = pty.openpty()
            tty.setraw(out)
            os.set_blocking(master, False)
        else:
            out = os.open(os.path.join(root, "out"), os.O_WRONLY | os.O_CREAT, 0o644)
        proc = subprocess.Popen(["strace", "-qq", "-o", trace] + confine(root, []),
                                stdout=out)
        os.close(out)
        try:
            end = time.monotonic() + 30
            while calls().count("clock_nanosleep") < 3:
                if time.monotonic() > end:
                    raise RuntimeError("strace saw fewer than three pages")
                time.sleep(0.1)
                if master is not None:
                    try:
                        os.read(master, 65536)
                    except BlockingIOError:
                        pass
        finally:
            # The tracee would outlive strace: end it, and strace with it.
            while proc.poll() is None:
                kill_descendants(proc.pid)
                time.sleep(0.05)
        seen = calls()
        sleeps = [i for i, c in enumerate(seen) if c == "clock_nanosleep"]
        cycle = seen[sleeps[1] + 1:sleeps[2] + 1]
        counts = {}
        for c in cycle:
            counts[c] = counts.get(c, 0) + 1
        return len(cycle), counts
    finally:
        if master is not None:
            os.close(master)
        shutil.rmtree(root)


def against(other, large):
    """Each build's typical page (ns), large table (ns) and peak memory
    (KiB), a list of ROUNDS each, and the bare loop's page."""
    builds = {"this build": None, other: other}
    got = {name: ([], [], []) for name in builds}
    bare = []
    work = tempfile.mkdtemp(prefix="kavel-bench-")
    try:
        exe = build_bare(work)
        for _ in range(ROUNDS):
            for name, binary in builds.items():
                typical_ns, kib = watch(TYPICAL, binary)
                large_ns, _ = watch(large, binary)
                for column, value in zip(got[name], (typical_ns, large_ns, kib)):
                    column.append(value)
            bare.append(watch(TYPICAL, exe)[0])
    finally:
        shutil.rmtree(work)
    return got, bare


def show_against(other, large):
    got, bare = against(other, large)
    print("kavel: this build and %s in turns, %d rounds (%s run, %d cores, %s)" % (
        other, ROUNDS, "short" if SHORT else "full", os.cpu_count(),
        time.strftime("%Y-%m-%d")))

    def spread(values, scale, digits, unit):
        return "%.*f-%.*f %s" % (digits, min(values) / scale, digits,
                                 max(values) / scale, unit)
    rows = [("build", "typical page", "large table", "peak memory", "executable")]
    for name, (typical, big, kib) in got.items():
        size = os.path.getsize(KAVEL if name == "this build" else name)
        rows.append((name, spread(typical, 1e3, 0, "us"), spread(big, 1e6, 2, "ms"),
                     spread(kib, 1, 0, "KiB"), "{:,} bytes".format(size)))
    rows.append(("system calls bare", spread(bare, 1e3, 0, "us"), "", "", ""))
    print_table(rows)


def print_table(rows):
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    for r in rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())


def main():
    large = dict(TYPICAL, **{MOUNTS: large_mounts()})
    if AGAINST:
        return show_against(AGAINST, large)
    one_md = dict(TYPICAL, **{MOUNTS: b"proc /proc proc rw 0 0\n"
                              b"/dev/md127 / ext4 rw,relatime 0 0\n"})

    typical_ns, typical_kib = watch(TYPICAL)
    loop_ns = shell_loop(TYPICAL)
    work = tempfile.mkdtemp(prefix="kavel-bench-")
    try:
        bare = build_bare(work)
        bare_ns, bare_kib = watch(TYPICAL, bare)
        size, bare_size = os.path.getsize(KAVEL), os.path.getsize(bare)
    finally:
        shutil.rmtree(work)
    large_ns, large_kib = watch(large)
    grep_ns = grep_pass(large)
    calls, counts = syscalls_per_page(one_md)
    tty_calls, tty_counts = syscalls_per_page(one_md, terminal=True)

    print("kavel: cost of a page (%s run, %d cores, %s)" % (
        "short" if SHORT else "full", os.cpu_count(), time.strftime("%Y-%m-%d")))
    rows = [
        ("measure", "kavel", "peer", "ratio"),
        ("typical page, CPU per page vs the shell loop",
         "%.0f us" % (typical_ns / 1e3), "%.0f us" % (loop_ns / 1e3),
         "%.0fx less" % (loop_ns / typical_ns)),
        ("typical page, CPU per page vs its system calls bare",
         "%.0f us" % (typical_ns / 1e3), "%.0f us" % (bare_ns / 1e3),
         "%.2fx" % (typical_ns / bare_ns)),
        ("100,000-line mount table, CPU per page vs grep -F",
         "%.2f ms" % (large_ns / 1e6), "%.2f ms" % (grep_ns / 1e6),
         "%.2fx" % (large_ns / grep_ns)),
        ("peak resident memory, typical page vs the bare loop",
         "%d KiB" % typical_kib, "%d KiB" % bare_kib,
         "%.2fx" % (typical_kib / bare_kib)),
        ("peak resident memory, large table vs typical page",
         "%d KiB" % large_kib, "%d KiB" % typical_kib,
         "%+d KiB" % (large_kib - typical_kib)),
        ("executable vs the bare loop built alike",
         "{:,} B".format(size), "{:,} B".format(bare_size), "%.2fx" % (size / bare_size)),
        ("system calls per page, stdout a file, 1 md line",
         "%d" % calls, "", " ".join("%s %d" % kv for kv in sorted(counts.items()))),
        ("system calls per page, stdout a terminal, 1 md line",
         "%d" % tty_calls, "", " ".join("%s %d" % kv for kv in sorted(tty_counts.items()))),
    ]
    print_table(rows)


if __name__ == "__main__":
    main()
