"""The harness every test script shares: throwaway roots, kavel running in
one, its pages, and the model of the page it must draw.

A root holds the binary and its three sources, and kavel runs there under
chroot as root, in an unprivileged user namespace otherwise, so nothing of
this host's /proc or /sys is read. A kavel built for another architecture
runs under the matching qemu-user emulator, copied into the root beside
it; the sanitized build has its libraries there, and a test may add what
it aims at. Nothing here reads a build on import: the other checks
import this module before ./kavel is built.
"""
import ctypes
import errno
import fcntl
import functools
import os
import pty
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
KAVEL = os.path.join(TOP, "kavel")
FIXTURES = os.path.join(HERE, "fixtures")


@functools.lru_cache()
def archs():
    """How each architecture is built and booted, as its file in arch/ says
    (the Makefile tells what each field means), read from make -s
    arch-facts when first asked for: a list of words where a field may hold
    several, else a string; "dtb" the device tree and its nodes disabled,
    or None; and the systems, ARCH:SUITE each."""
    lists = {"qemu", "packages", "modules", "builds", "disabled", "systems"}
    facts = subprocess.run(["make", "-s", "--no-print-directory", "-C", TOP, "arch-facts"],
                           capture_output=True, text=True, check=True).stdout
    said = {}
    for line in facts.split("\n"):
        if line:
            name, *words = line.split()
            arch, field = name.split(".", 1)
            said.setdefault(arch, {})[field] = words if field in lists else " ".join(words)
    for arch, f in said.items():
        f["dtb"] = (f["dtb"], f["disabled"]) if f["dtb"] else None
        f["systems"] = ["%s:%s" % (arch, suite) for suite in f["systems"]]
    return said


@functools.lru_cache()
def makefile():
    """What the Makefile says, read when first asked for: VERSION; and from
    archs(), the architectures kavel is built for, as Debian names them
    (ARCHS), with the compiler of each (COMPILER), the name QEMU gives its
    machine (MACHINE; uname's too, but for ARM's armv6l or armv7l and
    i386's i686), those built as a static PIE (PIE), the name RPM gives
    those RPM distributions run on (RPM_ARCH), and the machine of each ELF
    machine number (MACHINES)."""
    with open(os.path.join(TOP, "Makefile")) as f:
        said = {"VERSION": re.search(r"^VERSION = (\S+)$", f.read(), re.M).group(1),
                "ARCHS": sorted(archs()), "COMPILER": {}, "MACHINE": {}, "PIE": set(),
                "RPM_ARCH": {}, "MACHINES": {}}
    for arch, f in archs().items():
        said["COMPILER"][arch], said["MACHINE"][arch] = f["compiler"], f["machine"]
        said["MACHINES"][int(f["elf"])] = f["machine"]
        if f["link"] == "static-pie":
            said["PIE"].add(arch)
        if f["rpm"]:
            said["RPM_ARCH"][arch] = f["rpm"]
    return said


@functools.lru_cache()
def native():
    """This host's architecture, as dpkg names it: uname's machine names
    neither of ARM's two, and i386 as i686."""
    return subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                          text=True, check=True).stdout.strip()


def __getattr__(name):
    # from harness import MACHINE, ...: asked when first imported.
    if name == "NATIVE":
        return native()
    if name in ("VERSION", "ARCHS", "COMPILER", "MACHINE", "PIE", "RPM_ARCH", "MACHINES"):
        return makefile()[name]
    raise AttributeError("module %r has no attribute %r" % (__name__, name))


# Tests run as root run kavel under chroot; others, in a user namespace.
ROOT = os.geteuid() == 0
# The user and group kavel becomes, started as root.
KAVEL_ID = 65520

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
# A mount line of 100 KB that kavel shows, far longer than a chunk.
LONG_MOUNT = b"/dev/md0 /" + b"d" * 100000 + b" xfs rw 0 0\n"
SIMPLE = {MDSTAT: b"Personalities : \nunused devices: <none>\n",
          SYNC: b"idle\n", MOUNTS: MD_MOUNT}


class CommandFailed(subprocess.CalledProcessError):
    def __str__(self):
        said = self.stderr or ""
        if isinstance(said, bytes):
            said = said.decode(errors="replace")
        return "%s; it said:\n%s" % (super().__str__(), said[-3000:])


def run(argv, text=True, **kw):
    """Runs a command to its end and returns its standard output, unless
    that is redirected; a failure raises with what it said."""
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.PIPE)
    r = subprocess.run(argv, text=text, **kw)
    if r.returncode:
        raise CommandFailed(r.returncode, argv, r.stdout, r.stderr)
    return r.stdout


def readme_blocks():
    """The text of each of README's fenced blocks opened by a bare ```."""
    return re.findall(r"^```\n(.*?)^```$", read_file(os.path.join(TOP, "README.md")),
                      re.M | re.S)


def packaged_kavel(package):
    """The bytes of ./usr/bin/kavel in package: an RPM package by its name,
    else a Debian one. With pipefail, a package its tools cannot read
    raises; cpio, not finding the file, says nothing and ends well."""
    unpack = ('rpm2cpio "$0" | cpio --quiet -i --to-stdout' if package.endswith(".rpm")
              else 'dpkg-deb --fsys-tarfile "$0" | tar -xOf -')
    binary = run(["bash", "-o", "pipefail", "-c", unpack + " ./usr/bin/kavel", package],
                 text=False)
    if not binary:
        raise AssertionError("%s holds no ./usr/bin/kavel" % package)
    return binary


def build_alike(compiler, out, sources, extra=(), as_shipped=False):
    """Builds sources into out with compiler and the flags kavel is built
    with by it, then extra. A make the tests run under hands the variables
    it was told (SANITIZE=1) on to the make asked, in MAKEFLAGS and in the
    environment; as_shipped, they are not heard, and the program is built
    as the release builds kavel."""
    env = dict(os.environ)
    if as_shipped:
        told = re.split(r"(?:^| )-- ", env.pop("MAKEFLAGS", ""), 1)[1:]
        for name in re.findall(r"(?:^|(?<!\\) )(\w+)=", "".join(told)):
            env.pop(name, None)
    flags = run(["make", "-s", "--no-print-directory", "-C", TOP, "flags",
                 "CXX=" + compiler], env=env).split()
    run([compiler, *flags, *extra, "-o", out, *sources])


def tool(name, *args):
    """What tools/NAME prints, without its last line feed."""
    return run(["sh", os.path.join(TOP, "tools", name), *args]).rstrip("\n")


def cache(name):
    """The directory the tools and tests keep name in between runs."""
    return tool("cache", name)


def fixture(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


# The page

def md_mount(line):
    """Whether kavel shows this line of the mount table."""
    return b"/dev/md" in line


def split_pages(out):
    """What kavel wrote, cut where each page begins; the last may be cut
    short, and what came before the first clear sequence is dropped."""
    return [CLEAR + p for p in bytes(out).split(CLEAR)[1:]]


# Unicode's character database, as Debian's unicode-data installs it.
UNICODE = "/usr/share/unicode"


# Beyond ASCII, the page shows as \ooo the C1 controls, what these
# properties of Unicode's database list, which draw blank or nothing or
# reorder the text around them, and these characters, which draw blank
# but are listed as neither.
UNSEEN_PROPERTIES = [("PropList.txt", "White_Space"),
                     ("DerivedCoreProperties.txt", "Default_Ignorable_Code_Point")]
UNSEEN_BESIDES = [0x2800]       # BRAILLE PATTERN BLANK


@functools.lru_cache()
def unseen():
    """What the page shows as \\ooo beyond ASCII, read when first needed:
    (the database's version, the set of characters)."""
    found = set(range(0x80, 0xa0)) | set(UNSEEN_BESIDES)
    for name, prop in UNSEEN_PROPERTIES:
        with open(os.path.join(UNICODE, name)) as f:
            version = f.readline().strip().rsplit("-", 1)[1][:-len(".txt")]
            for line in f:
                fields = [field.strip() for field in line.split("#")[0].split(";")]
                if fields[1:] == [prop]:
                    first, _, last = fields[0].partition("..")
                    found.update(range(int(first, 16), int(last or first, 16) + 1))
    return version, frozenset(c for c in found if c >= 0x80)


def shown(line):
    """A source line as the page shows it: what a terminal could act on or
    draws as nothing or blank, as \\ooo; other well-formed UTF-8 as it is
    (written from the rule rather than from kavel's code)."""
    out = []
    for ch in line.decode("utf-8", "surrogateescape"):
        code = ord(ch)
        if 0xdc80 <= code <= 0xdcff:              # not well-formed UTF-8
            out.append(b"\\%03o" % (code - 0xdc00))
        # The database is read only for text beyond ASCII.
        elif (code < 0x20 and ch != "\t") or code == 0x7f or \
                (code >= 0x80 and code in unseen()[1]):
            out.append(b"".join(b"\\%03o" % b for b in ch.encode()))
        else:
            out.append(ch.encode())
    return b"".join(out) + b"\n"


def lines(data):
    """A source's lines: a last line without LF counts, an empty file has none."""
    split = data.split(b"\n")
    return split if split[-1] else split[:-1]


def model_page(files):
    """The page kavel must draw for these sources (None: absent)."""
    sync = lines(files.get(SYNC) or b"")[:1] or [b""]
    return HEAD + b"".join(shown(l) for l in lines(files[MDSTAT])) + \
        b"Sync Action: " + shown(sync[0]) + \
        b"".join(shown(l) for l in lines(files[MOUNTS]) if md_mount(l))


SIMPLE_PAGE = model_page(SIMPLE)


# The binary

@functools.lru_cache()
def sanitized(binary=KAVEL):
    """Whether binary (./kavel) is the AddressSanitizer and UBSan build.
    Asked when a test runs, not on import."""
    with open(binary, "rb") as f:
        return b"libasan.so" in f.read()


# What marks a report of either sanitizer on standard error.
SANITIZER_REPORT = re.compile(rb"==\d+==(ERROR|WARNING)|runtime error:|Sanitizer")


def emulator(binary):
    """The qemu-user emulator binary needs here, or None if it runs natively."""
    return qemu_for(elf_machine(binary))


def elf_machine(binary):
    with open(binary, "rb") as f:
        head = f.read(20)
    # EI_DATA: 2 is big-endian (s390x).
    order = "big" if head[5:6] == b"\x02" else "little"
    machines = makefile()["MACHINES"]
    machine = machines.get(int.from_bytes(head[18:20], order))
    if machine is None:
        raise RuntimeError("%s is not an ELF executable for %s" %
                           (binary, " or ".join(machines.values())))
    return machine


def elf_problems(binary):
    """What is wrong with binary as kavel ships: it is a static PIE where
    the Makefile links one, with full RELRO and immediate binding, and
    never has an interpreter or a library to load."""
    elf = run(["readelf", "-W", "-h", "-l", "-d", binary])
    kind = re.search(r"Type:\s+(\w+)", elf).group(1)
    problems = []
    if re.search(r"\bINTERP\b", elf):
        problems.append("an interpreter")
    if "(NEEDED)" in elf:
        problems.append("a library to load")
    if "GNU_RELRO" not in elf:
        problems.append("no RELRO")
    pie = elf_machine(binary) in {makefile()["MACHINE"][a] for a in makefile()["PIE"]}
    if pie and kind != "DYN":
        problems.append("not a static PIE: of type %s" % kind)
    if pie and not re.search(r"\(FLAGS\)\s+BIND_NOW", elf):
        problems.append("not bound at once: no BIND_NOW")
    # A plain static link has nothing to bind.
    if not pie and (kind != "EXEC" or "no dynamic section" not in elf):
        problems.append("not a plain static executable: of type %s" % kind)
    return ["%s: %s" % (os.path.basename(binary), p) for p in problems]


@functools.lru_cache()
def qemu_for(machine):
    if machine == os.uname().machine:
        return None
    qemu = shutil.which("qemu-%s-static" % machine)
    if not qemu:
        raise RuntimeError("kavel is built for %s: install qemu-user-static" % machine)
    return qemu


def shipped(test):
    """A test of the executable as it ships: skipped for the sanitized build."""
    @functools.wraps(test)
    def only_shipped(self):
        if sanitized():
            self.skipTest("the sanitized build is not the executable that ships")
        return test(self)
    return only_shipped


def scratch(test, prefix):
    """A directory of test's own, removed after it."""
    work = tempfile.mkdtemp(prefix=prefix)
    test.addCleanup(shutil.rmtree, work)
    return work


def strace(test, *options):
    """strace, following kavel with options, its log in a directory of its
    own removed after test: (the tracer's command, the log's path). Skips
    test where there is no strace."""
    if not shutil.which("strace"):
        test.skipTest("needs strace")
    log = os.path.join(scratch(test, "kavel-strace-"), "log")
    return ["strace", "-f", "-qq", *options, "-o", log], log


def read_file(path):
    with open(path) as f:
        return f.read()


def inherited_descriptors(test, directory, high):
    """Descriptors for kavel to inherit, closed after test: the file
    directory/inherited open for writing, and at high, a socket whose other
    end the test keeps: (the file's, high, that other end)."""
    mine, theirs = socket.socketpair()
    test.addCleanup(mine.close)
    test.addCleanup(theirs.close)
    os.dup2(theirs.fileno(), high)
    test.addCleanup(os.close, high)
    # Opened after the pair, the file is numbered above the lowest, which
    # kavel takes again for its own: a trace of its closes would mix them.
    file = os.open(os.path.join(directory, "inherited"), os.O_WRONLY | os.O_CREAT, 0o644)
    test.addCleanup(os.close, file)
    return file, high, mine


def held_descriptors(pid):
    """kavel's descriptors once it holds no source, in its pause."""
    for _ in range(50):
        fds = sorted(os.listdir("/proc/%d/fd" % pid), key=int)
        if len(fds) <= 3:
            break
        time.sleep(0.1)
    return fds


# Throwaway roots

def make_root(files):
    """A throwaway root holding kavel and the given sources (None: absent)."""
    root = tempfile.mkdtemp(prefix="kavel-test-")
    shutil.copy(KAVEL, os.path.join(root, "kavel"))
    if sanitized():
        sanitizer_runtime(root)
    return add_sources(root, files)


def add_sources(root, files, program="/kavel"):
    """Makes root, which holds a kavel at program, ready to run it: the
    given sources (None: absent), and qemu-user where it is foreign."""
    # As a real root is: kavel started as root reads as another user.
    os.chmod(root, 0o755)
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
    return re.findall(r"(/\S+) \(0x", run(["ldd", KAVEL]))


def sanitizer_runtime(root):
    """What the sanitizers need in a root: the libraries, and the process's
    own /proc entries, which confine() mounts a procfs of a new PID
    namespace for at /proc/.proc (beneath /proc, where kavel may read);
    kavel is PID 1 there. The root's /proc holds only kavel's sources and
    these links."""
    for lib in libraries():
        os.makedirs(root + os.path.dirname(lib), exist_ok=True)
        shutil.copy(lib, root + lib)
    os.makedirs(os.path.join(root, "proc", ".proc"))
    for entry in ("self", "thread-self", "1"):
        os.symlink("/proc/.proc/" + entry, os.path.join(root, "proc", entry))


def write(root, path, data):
    # Replace whole, so that kavel never reads a half-written file.
    full = os.path.join(root, path)
    with open(full + ".new", "wb") as f:
        f.write(data)
    os.chmod(full + ".new", 0o644)
    os.rename(full + ".new", full)


def confine(root, args, program="/kavel", tracer=(), user=None):
    """The command that runs program in root, under tracer if given; as
    root, as the user ID user if given."""
    command = [program, *args]
    qemu = emulator(os.path.join(root, program[1:]))
    if qemu:
        command.insert(0, "/" + os.path.basename(qemu))
    mapping = [] if os.geteuid() == 0 else ["--map-root-user"]
    if sanitized(os.path.join(root, program[1:])):
        return [*tracer, "unshare", *mapping, "--mount", "--pid", "--fork", "--kill-child",
                "--mount-proc=" + os.path.join(root, "proc", ".proc"),
                "chroot", root, *command]
    if not mapping:
        userspec = ["--userspec=%d:%d" % (user, user)] if user else []
        return [*tracer, "chroot", *userspec, root, *command]
    return [*tracer, "unshare", *mapping, "--root", root, *command]


CLONE_NEWNS, MS_BIND, MS_REC, MS_PRIVATE = 0x00020000, 0x1000, 0x4000, 0x40000


def private_mounts(*mounts):
    """For Kavel's child, as root: a mount namespace of the child's own, in
    which each (source, target, type, flags) is mounted. The child ends
    with status 126 where one cannot be."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) or libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None):
        os._exit(126)
    for source, target, kind, flags in mounts:
        if libc.mount(source.encode(), target.encode(), kind and kind.encode(), flags, None):
            os._exit(126)


def real_proc(root):
    """A real procfs for private_mounts at root's /proc/real, to which
    root's /proc/self leads: there kavel finds its own entries beside the
    sources of its test."""
    os.makedirs(os.path.join(root, "proc", "real"), exist_ok=True)
    # The sanitized build's root has its own.
    if not os.path.lexists(os.path.join(root, "proc", "self")):
        os.symlink("real/self", os.path.join(root, "proc", "self"))
    return ("proc", os.path.join(root, "proc", "real"), "proc", 0)


# kavel running

class Kavel:
    """kavel running in a throwaway root, its standard output a raw
    pseudo-terminal ("pty"), a pipe ("pipe"), one pipe shared with standard
    error ("merged") or /dev/full ("full"). nonblocking: that output's open
    file has O_NONBLOCK. child: called in the child before kavel runs.
    tracer: a command kavel runs under, such as strace; pass_fds:
    descriptors it inherits besides its standard ones; stdin: its standard
    input, a descriptor, or "terminal": the pseudo-terminal of its output,
    its standard error too, which the test reads as self.terminal (nothing
    by default). user: the user ID it is started as, where the test runs
    as root."""

    def __init__(self, files, args=(), out="pty", root=None, program="/kavel",
                 tracer=(), pass_fds=(), nonblocking=False, child=None,
                 stdin=subprocess.DEVNULL, user=None):
        self.root = make_root(files) if root is None else add_sources(root, files, program)
        self.traced = bool(tracer)
        self._pid = None
        self.sanitized = sanitized(os.path.join(self.root, program[1:]))
        self.out = out
        self.data = bytearray()
        self.seen = []          # when each page's clear sequence arrived
        self.err = b""
        if out == "pty":
            self.fd, slave = pty.openpty()
            tty.setraw(slave)
        elif out == "full":
            self.fd, slave = None, os.open("/dev/full", os.O_WRONLY)
        else:
            self.fd, slave = os.pipe()
        if nonblocking:
            fcntl.fcntl(slave, fcntl.F_SETFL, fcntl.fcntl(slave, fcntl.F_GETFL) |
                        os.O_NONBLOCK)
        self.terminal = None
        if stdin == "terminal":
            self.terminal = stdin = os.dup(slave)
        self.start = time.monotonic()
        self.proc = subprocess.Popen(
            confine(self.root, args, program, tracer, user), stdin=stdin,
            pass_fds=pass_fds, preexec_fn=child,
            stdout=slave,
            stderr=slave if out == "merged" or self.terminal else subprocess.PIPE)
        os.close(slave)

    def _read(self, timeout):
        if self.fd is None:
            time.sleep(timeout)
            return None
        r, _, _ = select.select([self.fd], [], [], timeout)
        if not r:
            return None
        try:
            chunk = os.read(self.fd, 1 << 20)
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
        return split_pages(self.data)[:n]

    def wait_first_bytes(self, timeout=20):
        if not self._read(timeout):
            raise AssertionError("no output within %ss" % timeout)

    def finish(self, timeout=20):
        """Waits for kavel to end by itself; returns (stdout, stderr, status)."""
        end = time.monotonic() + timeout
        while self.fd is not None and self._read(max(0.0, end - time.monotonic())):
            pass
        status = self.proc.wait(max(0.1, end - time.monotonic()))
        if self.proc.stderr:
            self.err += self.proc.stderr.read()
        return bytes(self.data), self.err, status

    def hang_up(self):
        """Closes the reader's end of kavel's output."""
        os.close(self.fd)
        self.fd = None

    def end(self):
        """Kills kavel, and what it runs under. A tracer killed leaves it
        running, and so does unshare (the sanitized build's): its
        parent-death signal goes with the change of user."""
        if self.proc.poll() is None:
            if self.traced or self.sanitized:
                # Not by self.pid: a kavel ended and not yet reaped is no
                # program of its own to find.
                kill_descendants(self.proc.pid)
            self.proc.kill()
        self.proc.wait()

    @property
    def pid(self):
        """kavel's process ID; traced, or in the sanitized build, a child of
        what it runs under, and both, a grandchild."""
        if self._pid is None:
            pid = self.proc.pid
            for _ in range(self.sanitized + self.traced):
                pid = started_by(pid)
            self._pid = pid
        return self._pid

    def drain(self, seconds):
        """Reads what kavel writes for that long."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self._read(max(0.0, end - time.monotonic()))

    def close(self):
        """Ends kavel and removes its root."""
        self.end()
        if self.proc.stderr:
            self.err += self.proc.stderr.read()
            self.proc.stderr.close()
        for fd in (self.fd, self.terminal):
            if fd is not None:
                os.close(fd)
        shutil.rmtree(self.root)

    def assert_no_sanitizer_report(self):
        if self.sanitized:
            report = self.err if self.out != "merged" else bytes(self.data)
            if SANITIZER_REPORT.search(report):
                raise AssertionError("sanitizer report:\n" +
                                     report.decode(errors="replace"))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        self.assert_no_sanitizer_report()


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
        for k in started:
            k.assert_no_sanitizer_report()


def children(pid):
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        return [int(c) for c in f.read().split()]


def descendants(pid):
    """The processes below process pid, as they stand."""
    try:
        below = children(pid)
    except FileNotFoundError:
        return []
    return below + [d for c in below for d in descendants(c)]


def kill_descendants(pid):
    for d in descendants(pid):
        try:
            os.kill(d, signal.SIGKILL)
        except ProcessLookupError:
            pass


def started_by(pid):
    """The child in which process pid has run another program, waited for
    up to 5 s. Its other children are passed over: strace first starts and
    ends copies of itself to learn what the kernel's ptrace can do."""
    for _ in range(100):
        # Asked each time: pid may itself be yet to run its program.
        parent = os.readlink("/proc/%d/exe" % pid)
        for child in children(pid):
            try:
                if os.readlink("/proc/%d/exe" % child) != parent:
                    return child
            except PermissionError:
                # Another user's and not dumpable: kavel, no copy of strace.
                return child
            except FileNotFoundError:
                pass                    # ended, or a zombie
        time.sleep(0.05)
    raise AssertionError("%s (%d) ran nothing in a child" % (parent, pid))


def assert_first_pages(test, cases):
    """Runs kavel for each of cases, (label, files, args, out, page wanted),
    all at once, and compares each first page with the one wanted under a
    subTest of its label."""
    pages = first_pages([(files, args, out) for _, files, args, out, _ in cases])
    for (label, *_, want), page in zip(cases, pages):
        with test.subTest(label):
            if page != want:
                test.fail("the page " + first_difference(page, want))


def waiting_in(pid):
    """The kernel function a process sleeps in."""
    with open("/proc/%d/wchan" % pid) as f:
        return f.read()


def wait_in(test, pid, function, between=lambda: time.sleep(0.05)):
    """Returns once the process pid sleeps in function; calls between until
    then, for at most 20 s."""
    end = time.monotonic() + 20
    while function not in waiting_in(pid):
        test.assertLess(time.monotonic(), end, "it never waited in " + function)
        between()


def first_difference(got, want):
    """Where two pages part, with what each holds there, for a failure."""
    at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b),
              min(len(got), len(want)))
    lo = max(0, at - 30)
    return "differs from byte %d of %d: %r, not %r" % (
        at, len(want), got[lo:at + 40], want[lo:at + 40])


# Random sources

# Every power of two a chunk of kavel's could plausibly have, from 4 KiB to
# 512 KiB: the tests put lines across and around each.
CHUNKS = [2 ** k for k in range(12, 20)]


class Random:
    """Random sources: real mdstat and mount lines mixed with what is hard
    for a scanner that reads in chunks, each source around one of CHUNKS."""

    HARD = [b"\x1b[2J", b"\x00", b"\x07", b"\r", b"\x08", b"\x7f", b"\x85", b"\x9b",
            b"\xc2\x80", b"\xc2\x9b", b"\xc2\x9f", b"\xc2\xa0", b"\xc0\xaf",
            b"\xe0\x80\xaf", b"\xf0\x80\x80\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80",
            b"\xff", b"\xbf", b"\xe2\x82", b"\xf0\x9f\x98", b"\xc2", b"\xf0\x9f\x98\x80",
            "\u2588".encode(), "\u00e9".encode(), b"\t", b"\\033", b"/dev/md", b"/dev/m",
            b" ", b"\x1f", b"~",
            # Each edge of well-formed UTF-8, with its neighbour outside: the
            # first and last lead of each length, the first and last second
            # byte where E0, ED, F0 and F4 narrow it, and continuation bytes.
            b"\xc1\xbf", b"\xdf\xbf", b"\xe0\xa0\x80", b"\xef\xbf\xbf",
            b"\xf4\x8f\xbf\xbf", b"\xf5\x80\x80\x80",
            b"\xe0\x9f\xbf", b"\xe0\xbf\xbf", b"\xe0\xc0\x80",
            b"\xed\x7f\x80", b"\xed\x80\x80", b"\xed\x9f\xbf",
            b"\xf0\x8f\xbf\xbf", b"\xf0\x90\x80\x80", b"\xf0\xbf\xbf\xbf",
            b"\xf0\xc0\x80\x80", b"\xf4\x7f\x80\x80", b"\xf4\x80\x80\x80",
            b"\xc3\x7f", b"\xc3\x80", b"\xc3\xbf", b"\xc3\xc0", b"\xe1\x80\x80",
            b"\xe1\xbf\xbf",
            # What draws blank or nothing, or reorders, and its neighbours.
            *(c.encode() for c in "\u00a0\u200b\u2010\u202e\u2030\u2800\u2801\u3000"
                                 "\ufeff\U000e0041\U000e1000")]
    # What may stand across a chunk's edge.
    EDGE = [b"/dev/md"] * 6 + [b"\xf0\x9f\x98\x80", "\u2588".encode(), b"\xc2\x9b",
            b"\xc2\xa0", b"\xe2\x82", b"\x1b[", "\u202e".encode(),
            "\U000e0041".encode()]

    def __init__(self, rng):
        self.rng = rng
        # Every fixture: a .mdstat file's lines as mdstat's, any other's as
        # a mount table's.
        names = sorted(os.listdir(FIXTURES))
        self.mdstat = [l for name in names if name.endswith(".mdstat")
                       for l in fixture(name).split(b"\n")]
        self.mounts = [l for name in names if not name.endswith(".mdstat")
                       for l in fixture(name).split(b"\n")]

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
            return self.fill(self.chunk + r.randint(-3, 2))
        return self.fill(r.choice([1 << 20, 3 * self.chunk + r.randint(0, 99)]))

    def source(self, real, absent=0.0):
        r = self.rng
        if r.random() < absent:
            return None
        if r.random() < 0.05:
            return b""
        # Each size as likely as it is small: on average a chunk of 16 KiB.
        self.chunk = r.choices(CHUNKS, [1 / c for c in CHUNKS])[0]
        data = b"".join(self.line(real) + b"\n" for _ in range(r.randint(0, 12)))
        for _ in range(r.randint(0, 6)):
            # Something hard across a chunk's edge: one a line longer than a
            # chunk meets as it is read on, six bytes kept, or one of the
            # whole file's; in a line that may match only there.
            start = len(data)
            edge = r.choice([start + self.chunk, start + 2 * self.chunk - 6] * 2 +
                            [e for e in (self.chunk, 2 * self.chunk) if e > start + 8])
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


# The confinement's probe

PROBE = os.path.join(HERE, "probe.cpp")
# Each right kavel hands to Landlock, as probe.cpp tries it: the first
# ABI that has it and the errno names it is refused with. Moving a file
# across directories needs rights to make and remove as well, so whichever
# Landlock checks first may refuse it.
LANDLOCK_RIGHTS = {
    "execute": (1, {"EACCES"}),
    "write-file": (1, {"EACCES"}),
    "remove-dir": (1, {"EACCES"}),
    "remove-file": (1, {"EACCES"}),
    "make-char": (1, {"EACCES"}),
    "make-dir": (1, {"EACCES"}),
    "make-reg": (1, {"EACCES"}),
    "make-sock": (1, {"EACCES"}),
    "make-fifo": (1, {"EACCES"}),
    "make-block": (1, {"EACCES"}),
    "make-sym": (1, {"EACCES"}),
    "refer": (1, {"EACCES", "EXDEV"}),
    "truncate": (3, {"EACCES"}),
    "bind-tcp": (4, {"EACCES"}),
    "connect-tcp": (4, {"EACCES"}),
    # The device no longer opens: Landlock handles reading too.
    "ioctl-dev": (1, {"EACCES"}),
    "abstract-unix": (6, {"EPERM"}),
    "signal": (6, {"EPERM"}),
    "resolve-unix": (9, {"EACCES"}),
    "bind-udp": (10, {"EACCES"}),
    "connect-udp": (10, {"EACCES"}),
}
# Those only root can do at all, which the probe, restricted, is not.
ROOT_ONLY = {"make-char", "make-block"}


def build_probe(compiler, out, landlock_alone):
    """The probe, from kavel's own sandbox.cpp, built as kavel ships: with
    its system call filter, or (landlock_alone) without."""
    build_alike(compiler, out, [PROBE, os.path.join(TOP, "sandbox.cpp")],
                ["-DNO_SECCOMP"] if landlock_alone else [], as_shipped=True)


# What the probe's fortify fault (probe -a) says on standard error.
ABORT_MESSAGE = b"*** buffer overflow detected ***: terminated\n"


def probe_results(text):
    """The probe's output: the kernel's Landlock ABI, and each attempt's
    errno name ("0" where it was done); the bystander's fate stands beside
    them, "alive" or "gone"."""
    results = dict(l.split(" ", 1) for l in text.strip().split("\n"))
    return int(results.pop("landlock")), results


def landlock_problems(text):
    """What is wrong with the output of the probe built for Landlock alone:
    every right the kernel's ABI has must be refused, and every other
    attempt done; and nothing reached."""
    abi, got = probe_results(text)
    problems = reach_problems(abi, got, filtered=False)
    for name, (first, refused) in LANDLOCK_RIGHTS.items():
        if abi >= first and got.get(name) not in refused:
            problems.append("Landlock ABI %d let the probe %s: %s" % (abi, name, got.get(name)))
        elif abi < first and name not in ROOT_ONLY and got.get(name) != "0":
            problems.append("the probe could not %s though Landlock ABI %d has no such "
                            "right: %s" % (name, abi, got.get(name)))
    return problems


def reach_problems(abi, got, filtered):
    """What the probe reached that kavel must not (its attempts reach-...,
    taken from got). Under the filter each is refused as every open but the
    source's is; by Landlock alone (or the change of user) each but
    /dev/ptmx, which any user may open, and so does where the kernel has
    no Landlock."""
    reach = {name: got.pop(name) for name in list(got) if name.startswith("reach-")}
    problems = []
    for name, e in reach.items():
        if filtered:
            if e != "EPERM":
                problems.append("the filter let the probe %s: %s" % (name, e))
        elif name == "reach-ptmx" and not abi:
            if e != "0":
                problems.append("without Landlock the probe could not open /dev/ptmx: " + e)
        elif e not in ("EPERM", "EACCES"):
            problems.append("the probe could %s: %s" % (name, e))
    return problems


def filter_problems(text, other_entry=False):
    """What is wrong with the output of the probe built with the system call
    filter: every attempt refused as the filter refuses, among them what an
    abort may do aimed at another process, which must leave the bystander
    alive, but for those kavel makes (allowed-...), which must be done. other_entry: the kernel has the other x86 entry (an x86-64 one),
    and the probe's call through it must be refused as a call the filter
    does not list; elsewhere that attempt faults (ENOEXEC) or is not made."""
    abi, got = probe_results(text)
    problems = reach_problems(abi, got, filtered=True)
    bystander = got.pop("bystander", None)
    entry = got.pop("other-entry", None)
    allowed = {name: got.pop(name) for name in list(got) if name.startswith("allowed-")}
    problems += ["the filter let the probe %s: %s" % (name, e) for name, e in got.items()
                 if e not in ("ENOSYS", "EPERM")]
    problems += ["the filter refused the probe %s, which kavel makes: %s" % (name[8:], e)
                 for name, e in allowed.items() if e != "0"]
    if bystander != "alive":
        problems.append("the process forked before the filter is %s" % bystander)
    if entry != "ENOSYS" and (other_entry or entry not in (None, "ENOEXEC")):
        problems.append("a call through the other x86 entry got %s, not ENOSYS" % entry)
    return problems
