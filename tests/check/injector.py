"""Makes a running process run system calls of the test's choosing, for the
confinement test: the same attempts, made the same way, in kavel and in an
unconfined control."""
import ctypes
import os
import re
import signal
import socket
import struct


def landlock_abi():
    """The Landlock ABI of this host's kernel; 0 without Landlock."""
    libc = ctypes.CDLL(None, use_errno=True)
    create_ruleset = 444        # the same number on every architecture
    return max(0, libc.syscall(create_ruleset, None, 0, 1))


def status(pid, field):
    """A field of /proc/PID/status, such as Seccomp."""
    with open("/proc/%d/status" % pid) as f:
        return re.search(r"^%s:\t(.*)$" % field, f.read(), re.M).group(1)


class Fault(Exception):
    """The injected instruction raised a signal instead of making a call."""



class Injector:
    """Makes a stopped process run system calls of the test's choosing, as a
    debugger does: attached with ptrace while the process sleeps in a
    system call, whose instruction it runs again with other registers. The
    process's own registers are put back when it is let go. x86-64 only."""

    ATTACH, DETACH, GETREGS, SETREGS, PEEKDATA, POKEDATA, SINGLESTEP = \
        16, 17, 12, 13, 2, 5, 9
    NR = {"read": 0, "write": 1, "close": 3, "mmap": 9, "rt_sigaction": 13,
          "rt_sigprocmask": 14, "ioctl": 16, "clock_nanosleep": 230,
          "writev": 20, "fcntl": 72, "tgkill": 234, "ppoll": 271, "socket": 41, "connect": 42,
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
        return self._call(self.NR[name], args)

    def call32(self, nr, *args):
        """Runs a system call through the i386 entry, int 0x80, by its i386
        number: integer arguments only. None where this kernel has no such
        entry and the instruction faults."""
        word = self.ptrace_peek(self.syscall_at)
        int80 = (word & ~0xffff) | 0x80cd
        self.ptrace(self.POKEDATA, self.syscall_at, int80)
        try:
            return self._call(nr, args, ("rbx", "rcx", "rdx", "rsi", "rdi", "rbp"))
        except Fault:
            return None
        finally:
            self.ptrace(self.POKEDATA, self.syscall_at, word)

    def ptrace_peek(self, at):
        # A word read is any value, -1 too: errno tells a failure.
        peek = self.libc["ptrace"]
        peek.restype = ctypes.c_ulong
        ctypes.set_errno(0)
        word = peek(self.PEEKDATA, self.pid, ctypes.c_void_p(at), None)
        if ctypes.get_errno():
            raise OSError(ctypes.get_errno(), "ptrace peek")
        return word

    def _call(self, nr, args, registers=("rdi", "rsi", "rdx", "r10", "r8", "r9")):
        at, values = self.scratch, []
        for a in args:
            if isinstance(a, bytes):
                self.poke(at, a)
                values.append(at)
                at += (len(a) + 16) & ~15
            else:
                values.append(a & (2 ** 64 - 1))
        r = self.Regs.from_buffer_copy(self.saved)
        r.rax, r.rip, r.orig_rax = nr, self.syscall_at, 2 ** 64 - 1   # no restart
        for name, value in zip(registers, values):
            setattr(r, name, value)
        self.ptrace(self.SETREGS, None, ctypes.addressof(r))
        self.ptrace(self.SINGLESTEP)
        _, stopped = os.waitpid(self.pid, 0)
        if os.WIFSTOPPED(stopped) and os.WSTOPSIG(stopped) != signal.SIGTRAP:
            # The signal is not passed on when the process goes on.
            raise Fault(os.WSTOPSIG(stopped))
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
