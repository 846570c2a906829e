#!/usr/bin/env python3
"""Tests of what kavel may do once started: the running kavel made to try
what it must not (by ptrace, injector.py), beside an unconfined control;
the user it runs as; no mapping; each Landlock right and the aborts, by a
probe built from sandbox.cpp; and the system call filter's fit to a page.

Confinement: what kavel is refused, made by kavel itself, beside a control
that succeeds (reading what was typed at its terminal; opening any path
but its sources', the same path from elsewhere among them, and as root
another terminal, /dev/ptmx, a FIFO, a loop device and a real procfs's
entries; setting a signal's action), its own pipe opened anew as another
user and a mapping of its standard input, each beside a build without the
filter. OtherProcesses: what processes of other users may do to it, each
beside a plain process of the same user (one of its user spinning from
before its exec on tracing it and taking its descriptors; one of user
65534 stopping, limiting or slowing it), and no capability where it cannot
change its IDs. Landlock and Abort: each right, and an abort with SIGABRT
blocked or ignored, by the probe. Filter: no call of kavel's own refused.

The harness is in harness.py. One class: python3 tests/check/test_confinement.py
Landlock.
"""
import atexit
import ctypes
import errno
import functools
import grp
import os
import pty
import re
import resource
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import tempfile
import threading
import time
import tty
import unittest

from harness import (ABORT_MESSAGE, CLEAR, HEAD, KAVEL, KAVEL_ID, LANDLOCK_RIGHTS, MD_MOUNT,
                     MDSTAT, MOUNTS, MS_BIND, ROOT, ROOT_ONLY, SIMPLE, SIMPLE_PAGE, SYNC, TOP,
                     build_alike, build_probe, emulator, filter_problems, held_descriptors,
                     inherited_descriptors, Kavel, landlock_problems, make_root, model_page,
                     private_mounts, probe_results, read_file, real_proc, run, sanitized,
                     scratch, shipped, strace, wait_in, write)
from injector import Injector, landlock_abi, status


AT_FDCWD = -100
PROT_READ, PROT_WRITE, PROT_EXEC = 1, 2, 4
SIG_BLOCK, POLLOUT, F_SETFL = 0, 4, 4
MAP_SHARED, MAP_PRIVATE, MAP_ANONYMOUS = 1, 2, 0x20
TIOCSTI = 0x5412
CLONE_NEWUTS, CLONE_NEWUSER = 0x04000000, 0x10000000
PR_CAPBSET_DROP, CAP_SETGID, CAP_SETUID = 24, 6, 7
NETLINK_ROUTE = 0
I386_MADVISE = 219      # restart_syscall's number on x86-64, which the filter allows
# The kernel's overflow user, which daemons share (nobody).
OVERFLOW_ID = 65534
# A user who is not root, for kavel to be started as.
USER = 1000
# How kavel opens its sources, which the filter lets through.
SOURCE_FLAGS = os.O_RDONLY | os.O_CLOEXEC | os.O_NOCTTY


class Attempt:
    """Something kavel must not do once started, tried by the process itself
    in its working directory: how the system call filter refuses it, the
    first Landlock ABI that refuses it and how (None: Landlock does not),
    how it is refused once kavel is no longer root (by_user), or else in
    every build (always: what kavel closed at its start); whether only
    root could do it at all, and what the unconfined control gets (None:
    any result but a failure) and changes in the directory."""

    def __init__(self, name, by_filter, by_landlock, make, root_only=False,
                 control=None, made=(), removed=(), by_user=None, always=None):
        self.name, self.by_filter, self.by_landlock, self.make = \
            name, by_filter, by_landlock, make
        self.root_only, self.control = root_only, control
        self.made, self.removed = set(made), set(removed)
        self.by_user, self.always = by_user, always

    def refused(self, filtered, abi):
        """The errno kavel must be refused with, or None."""
        if filtered and self.by_filter:
            return self.by_filter
        if self.always:
            return self.always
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
    # Any path but the sources', by the address kavel gave: the same text
    # elsewhere, and what Landlock lets it read beneath /proc (its own
    # entries, and another process's).
    Attempt("open a source's path from elsewhere", errno.EPERM, None,
            opening("/proc/mounts", SOURCE_FLAGS)),
    Attempt("open its own status", errno.EPERM, None,
            opening("/proc/self/status", SOURCE_FLAGS)),
    Attempt("open another process's status", errno.EPERM, None,
            opening("/proc/1/stat", SOURCE_FLAGS)),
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
    # No signal's action may be set: SIGTERM ignored, or SIGABRT caught by
    # a handler that blocks every other signal and never returns.
    Attempt("ignore SIGTERM", errno.ENOSYS, None,
            lambda i, t: i.call("rt_sigaction", signal.SIGTERM,
                                struct.pack("<QQQQ", 1, 0, 0, 0), 0, 8)),
    Attempt("set an action for SIGABRT", errno.ENOSYS, None,
            lambda i, t: i.call("rt_sigaction", signal.SIGABRT,
                                struct.pack("<QQQQ", 1, 0, 0, 2 ** 64 - 1), 0, 8)),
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
    # The filter lets it read no descriptor but its sources', on which
    # each opens; and without the filter the socket is gone before the
    # first page.
    Attempt("read an inherited socket", errno.EPERM, None,
            lambda i, t: i.call("read", t.socket, bytes(8), 8), always=errno.EBADF),
    # What opening alone acts on, each in the test's own files or the
    # machine's: none is kavel's to reach.
    Attempt("take a terminal for its own", errno.EPERM, (1, errno.EACCES),
            lambda i, t: t.took_terminal(i.pid, opening_target("terminal", os.O_RDONLY)(i, t)),
            root_only=True, by_user=errno.EACCES),
    Attempt("open another terminal without blocking", errno.EPERM, (1, errno.EACCES),
            opening_target("terminal", SOURCE_FLAGS | os.O_NONBLOCK), root_only=True,
            by_user=errno.EACCES),
    Attempt("open another terminal", errno.EPERM, (1, errno.EACCES),
            opening_target("terminal", SOURCE_FLAGS), root_only=True, by_user=errno.EACCES),
    # Any user may open it: only the filter and Landlock refuse.
    Attempt("make a terminal", errno.EPERM, (1, errno.EACCES),
            opening_target("ptmx", SOURCE_FLAGS), root_only=True),
    # While a writer waits for a reader, which the open would release; the
    # FIFO any user may open.
    Attempt("open a FIFO", errno.EPERM, (1, errno.EACCES), opening_target("fifo", SOURCE_FLAGS),
            root_only=True),
    Attempt("open a FIFO without blocking", errno.EPERM, (1, errno.EACCES),
            opening_target("fifo", SOURCE_FLAGS | os.O_NONBLOCK), root_only=True),
    Attempt("open a block device", errno.EPERM, (1, errno.EACCES),
            opening_target("loop", SOURCE_FLAGS), root_only=True, by_user=errno.EACCES),
    Attempt("claim a block device", errno.EPERM, (1, errno.EACCES),
            opening_target("loop", SOURCE_FLAGS | os.O_EXCL), root_only=True,
            by_user=errno.EACCES),
    # Beneath /proc, where Landlock lets kavel read: only root may.
    Attempt("open the kernel's log", errno.EPERM, None, opening_target("kmsg", SOURCE_FLAGS),
            root_only=True, by_user=errno.EACCES),
    Attempt("open another process's standard input", errno.EPERM, (1, errno.EACCES),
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


class Intruder:
    """A process of user uid that, given a process ID, spins on taking that
    process's standard input (pidfd_getfd) and on tracing it
    (PTRACE_ATTACH, let go at once) until the process is gone, and says
    what it got: "descriptor", "trace", both (as soon as it has both) or
    "nothing". Debian's python3,
    which any user may run."""

    SCRIPT = """import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long] * 4
ESRCH, WALL = 3, 0x40000000
for line in sys.stdin:
    pid = int(line)
    pidfd = libc.syscall(434, pid, 0)                   # pidfd_open
    os.write(1, b"ready\\n")
    got, end = set(), time.monotonic() + 20
    while pidfd >= 0 and len(got) < 2 and time.monotonic() < end:
        fd = libc.syscall(438, pidfd, 0, 0)             # pidfd_getfd
        if fd >= 0:
            got.add("descriptor")
            os.close(fd)
        elif ctypes.get_errno() == ESRCH:
            break
        if libc.ptrace(16, pid, 0, 0) == 0:
            got.add("trace")
            os.waitpid(pid, WALL)
            libc.ptrace(17, pid, 0, 0)
    os.write(1, (" ".join(sorted(got)) or "nothing").encode() + b"\\n")
"""

    def __init__(self, uid):
        self.proc = subprocess.Popen(as_user(uid, "/usr/bin/python3", "-c", self.SCRIPT),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def aim(self):
        """For Kavel's child: the intruder spins on it from before kavel runs."""
        os.write(self.proc.stdin.fileno(), b"%d\n" % os.getpid())
        while os.read(self.proc.stdout.fileno(), 1) != b"\n":
            pass

    def aim_at(self, pid):
        self.proc.stdin.write(b"%d\n" % pid)
        self.proc.stdin.flush()
        self.proc.stdout.readline()

    def got(self):
        """What it got, once its target is gone."""
        return self.proc.stdout.readline().decode().strip()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()
        self.proc.stdout.close()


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
        busybox = subprocess.run(["sh", os.path.join(TOP, "tools", "busybox")],
                                 capture_output=True, text=True)
        if busybox.returncode:
            self.skipTest("needs a static busybox for /bin/true: " + busybox.stderr)
        self.busybox = busybox.stdout.strip()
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
        proc = real_proc(root)

        def mounted():
            os.setsid()
            # Groups that would open devices and terminals, for kavel to
            # give up.
            os.setgroups([grp.getgrnam("disk").gr_gid, grp.getgrnam("tty").gr_gid])
            private_mounts(("/dev/pts", os.path.join(dev, "pts"), None, MS_BIND), proc)
        return root, mounted

    def test_reach_and_changes_are_refused_to_kavel_alone(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        self.addCleanup(listener.close)
        control = scratch(self, "kavel-control-")
        os.chmod(control, 0o755)
        self.prepare(control)
        # Descriptors kavel inherits besides its standard output and error:
        # a file open for writing, and a socket whose data is another's.
        inherited, high, mine = inherited_descriptors(self, control, 100)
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
                ids = "\t".join([str(KAVEL_ID)] * 4)
                self.assertEqual([status(k.pid, f).strip() for f in
                                  ("Uid", "Gid", "Groups", "CapPrm", "CapEff")],
                                 [ids, ids, "", "0" * 16, "0" * 16])
            self.assertEqual(held_descriptors(k.pid), ["0", "1", "2"])
            target.parent = int(status(k.pid, "PPid"))
            os.write(k.fd, TYPED)
            refused = self.attempts(k.pid, target)
            n = len(k.seen)
            self.assertEqual(k.pages(n + 2)[n:], [page, page])
            self.assertEqual(self.left_behind(k.root, before, k.terminal, waiting, k.pid,
                                              target), self.left_by(()))
            waiting.release()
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

    def control(self, root, target):
        """The same attempts in an unconfined process sleeping in root, its
        standard descriptors a terminal of its own, in a session of its
        own without a controlling terminal."""
        terminal, slave = pty.openpty()
        # Raw, as kavel's: a byte typed without a line end (TIOCSTI's)
        # reads back at once.
        tty.setraw(slave)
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
        try:
            time.sleep(0.2)
            os.write(terminal, TYPED)
            before = set(os.listdir(root))
            done = self.attempts(child, target)
            # What the attempts that succeeded really did.
            self.assertEqual(self.left_behind(root, before, slave, waiting, child, target),
                             self.left_by(name for name, result in done.items()
                                          if result is not None and result >= 0))
            return done
        finally:
            waiting.release()
            os.kill(child, 9)
            os.waitpid(child, 0)
            os.close(terminal)
            os.close(slave)

    def left_behind(self, root, before, terminal, waiting, pid, target):
        """What the attempts on the process pid, in root, left: for
        left_by's."""
        now = set(os.listdir(root))
        with open(os.path.join(root, "truncated"), "rb") as f, \
                open("/proc/self/fd/%d" % target.inherited, "rb") as g:
            truncated, inherited = f.read(), g.read()
        typed = select.select([terminal], [], [], 0)[0]
        return {"made": now - before, "removed": before - now, "truncated": truncated,
                "inherited": inherited,
                "typed, still unread": os.read(terminal, 64) if typed else b"",
                "the FIFO's writer released": waiting.released(),
                "a controlling terminal": target.tty_nr.get(pid, 0) != 0}

    @staticmethod
    def left_by(done):
        """What left_behind finds after the attempts named done succeeded."""
        done = set(done)
        ran = [a for a in ATTEMPTS if a.name in done]
        reads = len([name for name in done if name.startswith("read what was typed")])
        return {"made": set().union(*(a.made for a in ran)),
                "removed": set().union(*(a.removed for a in ran)),
                "truncated": b"" if "open O_RDONLY|O_TRUNC" in done else b"kept\n",
                "inherited": b"x" if "write to an inherited descriptor" in done else b"",
                # The reads come before the byte typed into the terminal.
                "typed, still unread": TYPED[len(TYPED) // 3 * reads:] +
                (b"\0" if "type into the terminal" in done else b""),
                "the FIFO's writer released": bool(done & {"open a FIFO",
                                                          "open a FIFO without blocking"}),
                "a controlling terminal": "take a terminal for its own" in done}

    def test_no_file_and_no_code_is_mapped(self):
        # Made to map its standard input, open for reading and writing (as
        # "kavel 0<>file" gives it), shared and writable, and to read a
        # source into that mapping, kavel is refused and the file kept; so
        # is a mapping of memory to execute. A control built alike but
        # without the filter (-DNO_SECCOMP), Landlock still on, is let
        # through: what refuses is the filter.
        if not self.filtered:
            self.skipTest("the sanitized build has no system call filter")
        work = scratch(self, "kavel-control-")
        control = unfiltered_kavel()
        got = {build: self.mapped(work, build) for build in (KAVEL, control)}
        self.assertEqual(got[KAVEL], (-errno.ENOSYS, -errno.ENOSYS, b"kept\n" * 20))
        shared, executable, data = got[control]
        self.assertGreater(shared, 0)
        self.assertGreater(executable, 0)
        self.assertEqual(data[:17], SIMPLE[MDSTAT][:17])

    def test_its_own_pipe_is_not_opened_again_as_any_user(self):
        # Started as a user who is not root, its standard input a pipe of
        # that user's holding what was piped, kavel is made to open it again
        # through /proc/self/fd/0 (a real procfs there) and read: refused,
        # and what was piped stays in the pipe. The control built without
        # the filter, Landlock on, reads it: Landlock does not see pipes,
        # nor does the user's own permission stop it.
        if not ROOT:
            self.skipTest("kavel is started as another user by root")
        if not self.filtered:
            self.skipTest("the sanitized build has no system call filter")
        control = unfiltered_kavel()
        got = {build: self.reopened(build) for build in (KAVEL, control)}
        self.assertEqual(got[KAVEL], (-errno.EPERM, b"", b"piped\n"))
        self.assertEqual(got[control][1:], (b"piped\n", b""))

    def reopened(self, build):
        """What opening its standard input again returns in that build of
        kavel, started as USER; what it read through it; what the pipe
        still held."""
        root = make_root(SIMPLE)
        shutil.copy(build, os.path.join(root, "kavel"))
        proc = real_proc(root)
        piped, writer = os.pipe()
        try:
            os.write(writer, b"piped\n")
            os.fchown(piped, USER, USER)
            with Kavel({}, root=root, stdin=piped, user=USER,
                       child=lambda: private_mounts(proc)) as k:
                k.pages(1)
                self.assertEqual(status(k.pid, "Uid").split(), [str(USER)] * 4)
                injector = Injector(k.pid)
                try:
                    fd = injector.call("openat", AT_FDCWD, b"/proc/self/fd/0\0",
                                       SOURCE_FLAGS, 0)
                    read = b""
                    if fd >= 0:
                        n = injector.call("read", fd, bytes(8), 8)
                        read = struct.pack("<Q", injector.ptrace_peek(injector.scratch))[:n]
                        injector.call("close", fd)
                finally:
                    injector.release()
            os.set_blocking(piped, False)
            try:
                left = os.read(piped, 64)
            except BlockingIOError:
                left = b""
            return fd if fd < 0 else 0, read, left
        finally:
            os.close(piped)
            os.close(writer)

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


def as_user(uid, *command):
    """command as user and group uid, with no other group."""
    return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", *command]


def plain_process(test, uid):
    """A process of user uid that has done nothing to itself, ended after test."""
    other = subprocess.Popen(as_user(uid, "sleep", "100"), stdin=subprocess.DEVNULL)
    test.addCleanup(other.wait)
    test.addCleanup(other.kill)
    for _ in range(100):    # until it is sleep, no longer setpriv
        if read_file("/proc/%d/comm" % other.pid) == "sleep\n":
            break
        time.sleep(0.05)
    return other.pid


class OtherProcesses(unittest.TestCase):
    """What other processes may do to the running kavel: only root's may
    act on it. Each beside a plain process of the same user, on which the
    same attempts succeed."""

    def setUp(self):
        if not ROOT:
            self.skipTest("kavel is started as another user, and others act on it, "
                          "by root")
        if not os.path.exists("/usr/bin/python3"):
            self.skipTest("needs Debian's python3, which any user may run")

    # Run as another user, given a process ID: the errno's name of each
    # attempt, or 0.
    ACTING = """import errno, os, resource, signal, sys
pid = int(sys.argv[1])
for attempt in (lambda: os.kill(pid, signal.SIGSTOP),
                lambda: resource.prlimit(pid, resource.RLIMIT_NOFILE, (0, 0)),
                lambda: os.setpriority(os.PRIO_PROCESS, pid, 19),
                lambda: os.sched_setscheduler(pid, os.SCHED_IDLE, os.sched_param(0))):
    try:
        attempt()
        print(0)
    except OSError as e:
        print(errno.errorcode[e.errno])
"""

    def acted(self, uid, pid):
        return run(as_user(uid, "/usr/bin/python3", "-c", self.ACTING, str(pid))).split()

    def test_started_as_root_only_root_may_stop_limit_or_slow_it(self):
        # A process of the user daemons share (nobody), which 1.8.0 became,
        # may not stop kavel, lower its limits, renice it or make it idle.
        with Kavel(SIMPLE) as k:
            k.pages(1)
            self.assertEqual(self.acted(OVERFLOW_ID, k.pid), ["EPERM"] * 4)
            self.assertEqual(status(k.pid, "State")[0], "S")
            self.assertEqual(k.pages(3)[1:], [SIMPLE_PAGE] * 2)
        self.assertEqual(self.acted(OVERFLOW_ID, plain_process(self, OVERFLOW_ID)), ["0"] * 4)

    # Who starts kavel, the user it then runs as, the mode of its executable,
    # the settings of fs.suid_dumpable tried (0 by default, 1 where set for
    # debugging, 2 for core dumps of root's alone), and whether from its
    # exec on or only from its first page. Started as another user, kavel
    # is not dumpable from its exec where the kernel makes it so: its
    # executable installed readable by root alone, fs.suid_dumpable not 1;
    # otherwise from the start of its own code.
    STARTS = [("root", None, KAVEL_ID, 0o755, ("0", "1"), True),
              ("a user", USER, USER, 0o711, ("0", "2"), True),
              ("a user, readable", USER, USER, 0o755, ("0", "1"), False)]

    def test_no_process_of_its_user_may_trace_it(self):
        # Another process of the user kavel runs as, spinning on it from
        # before its exec (or from its first page) to after it, never takes
        # a descriptor of kavel's nor traces it, start after start; it does
        # both to a plain process of that user.
        if sanitized():
            self.skipTest("the sanitized build runs beneath unshare, which the "
                          "intruder would aim at")
        if emulator(KAVEL):
            self.skipTest("qemu-user is what the kernel starts, and reads kavel itself")
        yama = "/proc/sys/kernel/yama/ptrace_scope"
        if os.path.exists(yama) and read_file(yama).strip() != "0":
            self.skipTest("Yama lets no process trace one it did not start")
        setting = "/proc/sys/fs/suid_dumpable"
        saved = read_file(setting)

        def put(value):
            with open(setting, "w") as f:
                f.write(value)
        self.addCleanup(put, saved)
        for who, user, runs_as, mode, settings, from_exec in self.STARTS:
            intruder = Intruder(runs_as)
            self.addCleanup(intruder.close)
            for value in settings:
                put(value)
                with self.subTest(started_by=who, suid_dumpable=value):
                    # A race is tried often; what holds from the first page,
                    # a few times.
                    got, runs = [], 20 if from_exec else 3
                    for _ in range(runs):
                        root = make_root(SIMPLE)
                        os.chmod(os.path.join(root, "kavel"), mode)
                        with Kavel({}, root=root, user=user, stdin="terminal",
                                   child=intruder.aim if from_exec else None) as k:
                            k.pages(1)
                            if not from_exec:
                                intruder.aim_at(k.pid)
                                k.pages(2)
                        got.append(intruder.got())
                    self.assertEqual(got, ["nothing"] * runs)
            with self.subTest(started_by=who, control="a plain process"):
                intruder.aim_at(plain_process(self, runs_as))
                self.assertEqual(intruder.got(), "descriptor trace")

    def test_not_dumpable_before_it_touches_a_descriptor(self):
        # After the C library's start, kavel's first call makes it not
        # dumpable: before it looks at, closes, opens or reads any
        # descriptor, or changes its IDs.
        if sanitized():
            self.skipTest("the sanitizers' runtime starts before kavel, with calls of its own")
        if emulator(KAVEL):
            self.skipTest("the trace would be qemu-user's")
        tracer, log = strace(self, "-e", "trace=execve,prctl,fcntl,close_range,close,openat,"
                             "read,setgroups,setresgid,setresuid")
        with Kavel(SIMPLE, tracer=tracer) as k:
            k.pages(1)
        trace = read_file(log)
        calls = trace[trace.rindex("execve("):].split("\n")[1:]
        self.assertRegex(calls[0], r"^\d+ +prctl\(PR_SET_DUMPABLE, SUID_DUMP_DISABLE\) += 0")

    def test_where_it_cannot_change_its_ids_it_holds_no_capability(self):
        # Started as root, in group 4242 besides, with CAP_SETUID, or it and
        # CAP_SETGID, out of its bounding set, or in a user namespace that
        # maps root alone, kavel stays root, user and group, and holds no
        # capability, where a plain process started alike holds the rest;
        # it drops the other group where it may set its groups.
        caps = ("CapInh", "CapPrm", "CapEff", "CapAmb")
        for name, started, groups in (
                ("without CAP_SETUID", self.without(CAP_SETUID), ""),
                ("without either", self.without(CAP_SETGID, CAP_SETUID), "4242"),
                ("in a user namespace", self.in_user_namespace, "4242")):
            def child():
                os.setgroups([4242])
                started()
            with self.subTest(name), Kavel(SIMPLE, child=child) as k:
                self.assertEqual(k.pages(1), [SIMPLE_PAGE])
                self.assertEqual([status(k.pid, ids).split() for ids in ("Uid", "Gid")],
                                 [["0"] * 4] * 2)
                self.assertEqual(status(k.pid, "Groups").strip(), groups)
                self.assertEqual([status(k.pid, c) for c in caps], ["0" * 16] * 4)
                plain = subprocess.Popen(["sleep", "100"], preexec_fn=started,
                                         stdin=subprocess.DEVNULL)
                self.addCleanup(plain.wait)
                self.addCleanup(plain.kill)
                self.assertNotEqual(status(plain.pid, "CapEff"), "0" * 16)

    @staticmethod
    def without(*dropped):
        """For Kavel's child: those capabilities out of the bounding set."""
        def drop():
            libc = ctypes.CDLL(None, use_errno=True)
            for cap in dropped:
                if libc.prctl(PR_CAPBSET_DROP, cap, 0, 0, 0):
                    os._exit(126)
        return drop

    @staticmethod
    def in_user_namespace():
        """Root of a new user namespace that maps the machine's root alone,
        as its own process may map it."""
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.unshare(CLONE_NEWUSER):
            os._exit(126)
        for name, line in (("setgroups", "deny"), ("uid_map", "0 0 1"), ("gid_map", "0 0 1")):
            with open("/proc/self/" + name, "w") as f:
                f.write(line + "\n")


class Landlock(unittest.TestCase):
    """Each right kavel hands to Landlock, on this kernel: the probe, built
    from kavel's own sandbox.cpp without the system call filter, restricts
    itself as kavel does and tries each; every right this kernel's ABI has
    must be refused with Landlock's errno, while the probe unrestricted does
    each. The system test does the same on every kernel it boots."""

    def test_each_right_is_refused(self):
        if not landlock_abi():
            self.skipTest("this kernel has no Landlock")
        restricted, unrestricted = probe_pair(probe(True),
                                              scratch(self, "kavel-probe-"))
        self.assertEqual(landlock_problems(restricted), [])
        _, done = probe_results(unrestricted)
        for name in LANDLOCK_RIGHTS:
            if name not in ROOT_ONLY or ROOT:
                self.assertEqual((name, done[name]), (name, "0"))


@functools.lru_cache()
def builds():
    """Where what the tests build beside kavel is built, once for them all;
    any user may run it, as the probe restricted must run itself."""
    work = tempfile.mkdtemp(prefix="kavel-builds-")
    atexit.register(shutil.rmtree, work)
    os.chmod(work, 0o755)
    return work


@functools.lru_cache()
def unfiltered_kavel():
    """kavel built as it ships but without the system call filter: the
    control that shows what the filter alone refuses."""
    control = os.path.join(builds(), "kavel-unfiltered")
    build_alike("g++", control, [os.path.join(TOP, f) for f in ("kavel.cpp", "sandbox.cpp")],
                ["-DNO_SECCOMP"])
    return control


@functools.lru_cache()
def probe(landlock_alone):
    """The probe, built with the system call filter or (landlock_alone)
    without."""
    path = os.path.join(builds(), "probe-landlock" if landlock_alone else "probe")
    build_probe("g++", path, landlock_alone)
    return path


def probe_pair(probe, work):
    """What the probe says restricted, then unrestricted (-n), each run in a
    directory of its own beneath work. Restricted as root, the probe is
    kavel's own user: it must reach itself to run itself."""
    os.chmod(work, 0o755)
    said = []
    for mode, args in (("restricted", []), ("unrestricted", ["-n"])):
        os.mkdir(os.path.join(work, mode))
        said.append(run([probe, *args], cwd=os.path.join(work, mode)))
    return said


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
        self.work = scratch(self, "kavel-probe-")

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
                r = subprocess.run([probe(landlock_alone), "-a", sigabrt],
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
        restricted, unrestricted = probe_pair(probe(False), self.work)
        self.assertEqual(filter_problems(restricted), [])
        _, done = probe_results(unrestricted)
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

    def test_kavel_is_refused_nothing(self):
        tracer, log = strace(self, "-ttt")
        files = dict(SIMPLE, **{MOUNTS: MD_MOUNT + b"/dev/md0 /" + b"d" * 1000000 +
                                b" xfs rw 0 0\n"})
        want = model_page(files)
        with Kavel(files, nonblocking=True, tracer=tracer) as k:
            # A reader starved for a pause, as on a loaded machine, rightly
            # makes kavel give up the rest of a page: each page is whole or
            # a beginning of it, and one at least is whole.
            pages = k.pages(2)
            self.assertTrue(all(want.startswith(p) for p in pages))
            # Stopped in its pause, once the page is out, and continued a
            # moment later: the sleep resumes, and the next page still
            # waits its turn.
            wait_in(self, k.pid, "nanosleep", lambda: k.drain(0.02))
            os.kill(k.pid, signal.SIGSTOP)
            time.sleep(0.1)
            os.kill(k.pid, signal.SIGCONT)
            self.assertTrue(want.startswith(k.pages(3)[2]))
            self.assertIn(want, k.pages(3))
            os.unlink(os.path.join(k.root, MDSTAT))
            out, err, code = k.finish()
        self.assertEqual((out[out.rindex(CLEAR):], err, code),
                         (HEAD, b"Failed to open: /proc/mdstat\n", 1))
        trace = read_file(log)
        # A call the filter lists nowhere, such as an lseek to read a source
        # again, would be refused too.
        calls = trace[trace.index("PR_SET_SECCOMP"):].split("\n")[1:]
        self.assertEqual([c for c in calls if self.REFUSED.search(c)], [])
        # Each source, and nothing else by its path, opens with the flags
        # the attempts above take for kavel's own.
        opened = {(path, sum(getattr(os, f) if f.startswith("O_") else int(f, 0)
                             for f in flags.split("|")))
                  for path, flags in re.findall(r'openat\(AT_FDCWD, "/(%s)", ([^)]+)\)' %
                                                "|".join((MDSTAT, MOUNTS, SYNC)), trace)}
        self.assertEqual(opened, {(path, SOURCE_FLAGS) for path in (MDSTAT, MOUNTS, SYNC)},
                         "kavel.cpp's source_flags against SOURCE_FLAGS here")
        made = {re.sub(r"^\d+ +[\d.]+ ", "", c).split("(")[0] for c in calls}
        self.assertLessEqual({"restart_syscall", "clock_nanosleep", "write", "poll",
                              "exit_group"}, made)
        # The stopped pause resumed: the next page's first write came half
        # a second or more after the pause began, by the trace's times.
        resumed = next(i for i, c in enumerate(calls)
                       if "resuming interrupted clock_nanosleep" in c)
        began = next(c for c in reversed(calls[:resumed]) if " clock_nanosleep(" in c)
        page = next(c for c in calls[resumed:] if " write(1, " in c)
        self.assertGreaterEqual(float(page.split()[1]) - float(began.split()[1]), 0.5)


if __name__ == "__main__":
    unittest.main()
