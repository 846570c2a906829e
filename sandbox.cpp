// SPDX-License-Identifier: ISC
// What kavel takes away from itself before its first page: root, where it
// was started as root; no_new_privs, Landlock and a system call filter,
// each where the kernel has it.
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "sandbox.h"

// Landlock rights newer than the oldest kernel headers kavel is built with.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE		(1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV		(1ULL << 15)
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_TCP
#define LANDLOCK_ACCESS_NET_BIND_TCP		(1ULL << 0)
#define LANDLOCK_ACCESS_NET_CONNECT_TCP		(1ULL << 1)
#endif
#ifndef LANDLOCK_ACCESS_FS_RESOLVE_UNIX
#define LANDLOCK_ACCESS_FS_RESOLVE_UNIX		(1ULL << 16)
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_UDP
#define LANDLOCK_ACCESS_NET_BIND_UDP		(1ULL << 2)
#define LANDLOCK_ACCESS_NET_CONNECT_SEND_UDP	(1ULL << 3)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET	(1ULL << 0)
#define LANDLOCK_SCOPE_SIGNAL			(1ULL << 1)
#endif

// Where the sources lie.
static const char *const source_trees[] = {"/proc", "/sys"};

// Not dumpable from the start of kavel's own code, before main, so that no
// other process of its user may trace it or take its descriptors from
// then on. Only the kernel makes it so from exec (an executable its user
// may not read), and a tracer attached while the C library started stays.
static void
not_dumpable()
{
	prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}
__attribute__((section(".preinit_array"), used))
static void (*const at_start)() = not_dumpable;

// Root opens what no page needs: block devices, /proc/kmsg, any terminal.
// Started as root, kavel becomes a user and group of its own, which no
// other process is expected to have, so that only root's may signal it,
// limit it or change its scheduling: the first of the IDs that systemd
// leaves unused (65520-65533) and Debian reserves, below 65536, which a
// container's user namespace commonly maps. Where it cannot change both
// (a user namespace that does not map them, CAP_SETUID taken from it), it
// keeps those it was started with, and its other groups too where it may
// not set them, and holds no capability.
static void
give_up_root()
{
	const uid_t own = 65520;

	// Made directly: kavel has one thread, and the C library's calls
	// bring in what changes the IDs of every thread.
#ifdef SYS_setresuid32	// i386, armel, armhf: the plain calls take 16-bit IDs
	const long set_groups = SYS_setgroups32, set_gids = SYS_setresgid32,
	    set_uids = SYS_setresuid32;
#else
	const long set_groups = SYS_setgroups, set_gids = SYS_setresgid,
	    set_uids = SYS_setresuid;
#endif

	// Changing its effective IDs makes a process dumpable again where
	// fs.suid_dumpable is 1: the saved user ID stays 0 until kavel is not
	// dumpable again, so that no instant lets another process of that
	// user trace it or take its descriptors.
	gid_t gid, egid, sgid;
	if (geteuid() == 0 && getresgid(&gid, &egid, &sgid) == 0) {
		syscall(set_groups, 0, nullptr);
		if (syscall(set_gids, own, own, own) == 0) {
			bool changed = syscall(set_uids, own, own, 0) == 0;
			if (!changed)	// both or neither
				syscall(set_gids, gid, egid, sgid);
			prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
			if (changed)
				syscall(set_uids, -1, -1, own);
		}
	}
	// Whatever it was left by the change of IDs, or started with.
	struct __user_cap_header_struct version = {_LINUX_CAPABILITY_VERSION_3, 0};
	struct __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
	syscall(SYS_capset, &version, none);
}

// Leaves kavel able to read beneath /proc and /sys only, and to write to
// what it already holds, where the kernel has Landlock.
static void
restrict_files()
{
	long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0,
	    LANDLOCK_CREATE_RULESET_VERSION);
	if (abi < 1)
		return;

	// Every right is handled; the rules grant reading back beneath the
	// sources' trees, and nothing else anywhere.
	uint64_t reading = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
	uint64_t fs = reading | LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
	    LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
	    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR |
	    LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK |
	    LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
	    LANDLOCK_ACCESS_FS_MAKE_SYM | LANDLOCK_ACCESS_FS_REFER |
	    LANDLOCK_ACCESS_FS_TRUNCATE | LANDLOCK_ACCESS_FS_IOCTL_DEV |
	    LANDLOCK_ACCESS_FS_RESOLVE_UNIX;
	uint64_t udp = LANDLOCK_ACCESS_NET_BIND_UDP | LANDLOCK_ACCESS_NET_CONNECT_SEND_UDP;
	uint64_t net = LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP | udp;
	uint64_t scoped = LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL;
	// A kernel refuses rights it does not know.
	if (abi < 2)
		fs &= ~LANDLOCK_ACCESS_FS_REFER;
	if (abi < 3)
		fs &= ~LANDLOCK_ACCESS_FS_TRUNCATE;
	if (abi < 4)
		net = 0;
	if (abi < 5)
		fs &= ~LANDLOCK_ACCESS_FS_IOCTL_DEV;
	if (abi < 6)
		scoped = 0;
	if (abi < 9)
		fs &= ~LANDLOCK_ACCESS_FS_RESOLVE_UNIX;
	if (abi < 10)
		net &= ~udp;

	// struct landlock_ruleset_attr, of which older headers have only the
	// first field; a kernel takes the zeros it does not know.
	uint64_t attr[] = {fs, net, scoped};
	long ruleset = syscall(SYS_landlock_create_ruleset, attr, sizeof attr, 0);
	if (ruleset < 0)
		return;
	// A tree that is missing gets no rule: nothing beneath it opens.
	for (const char *tree : source_trees) {
		struct landlock_path_beneath_attr beneath = {reading, -1};
		beneath.parent_fd = open(tree, O_PATH | O_CLOEXEC);
		if (beneath.parent_fd < 0)
			continue;
		syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH,
		    &beneath, 0);
		close(beneath.parent_fd);
	}
	syscall(SYS_landlock_restrict_self, ruleset, 0);
	close(ruleset);
}

#ifndef NO_SECCOMP
#if defined(__x86_64__)
#define AUDIT_ARCH_SELF AUDIT_ARCH_X86_64
#elif defined(__i386__)
#define AUDIT_ARCH_SELF AUDIT_ARCH_I386
#elif defined(__aarch64__)
#define AUDIT_ARCH_SELF AUDIT_ARCH_AARCH64
#elif defined(__arm__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define AUDIT_ARCH_SELF AUDIT_ARCH_ARM
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define AUDIT_ARCH_SELF AUDIT_ARCH_PPC64LE
#elif defined(__riscv) && __riscv_xlen == 64
#define AUDIT_ARCH_SELF AUDIT_ARCH_RISCV64
#elif defined(__s390x__)
#define AUDIT_ARCH_SELF AUDIT_ARCH_S390X
#elif defined(__loongarch__) && __loongarch_grlen == 64
#define AUDIT_ARCH_SELF AUDIT_ARCH_LOONGARCH64
#else
#error "no system call filter for this architecture: add its AUDIT_ARCH_"
#endif

// The low and the high 32 bits of argument n, wherever the byte order puts
// them.
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__	// s390x
#define ARG(n)		(offsetof(struct seccomp_data, args) + 8 * (n) + 4)
#define ARG_HIGH(n)	(offsetof(struct seccomp_data, args) + 8 * (n))
#else
#define ARG(n)		(offsetof(struct seccomp_data, args) + 8 * (n))
#define ARG_HIGH(n)	(offsetof(struct seccomp_data, args) + 8 * (n) + 4)
#endif

#define LOAD(at)	BPF_STMT(BPF_LD | BPF_W | BPF_ABS, at)
#define RETURN(what)	BPF_STMT(BPF_RET | BPF_K, what)
#define FAIL(e)		RETURN(SECCOMP_RET_ERRNO | (e))
// Jumps over t instructions if the loaded word passes op against v,
// otherwise over f.
#define JUMP(op, v, t, f)	BPF_JUMP(BPF_JMP | (op) | BPF_K, v, t, f)
// Any call through another architecture's entry fails with ENOSYS; the
// rules then look at the call's number.
#define ONLY_ARCH(a) \
	LOAD(offsetof(struct seccomp_data, arch)), JUMP(BPF_JEQ, a, 1, 0), \
	FAIL(ENOSYS), LOAD(offsetof(struct seccomp_data, nr))
// Each rule below is one call's. Unless the call is nr, IF skips the n
// instructions of the rule's check: each macro counts them once, here.
#define IF(nr, n)	JUMP(BPF_JEQ, nr, 0, n)
#define ALLOW(nr)	IF(nr, 1), RETURN(SECCOMP_RET_ALLOW)
// The checks of arguments: an int to the kernel is the low 32 bits of its
// argument. Any other argument fails the call with EPERM.
// Argument n is v.
#define ALLOW_ONLY(nr, n, v) \
	IF(nr, 4), LOAD(ARG(n)), JUMP(BPF_JEQ, v, 1, 0), \
	FAIL(EPERM), RETURN(SECCOMP_RET_ALLOW)
// Argument n is a or b.
#define ALLOW_EITHER(nr, n, a, b) \
	IF(nr, 5), LOAD(ARG(n)), JUMP(BPF_JEQ, a, 2, 0), JUMP(BPF_JEQ, b, 1, 0), \
	FAIL(EPERM), RETURN(SECCOMP_RET_ALLOW)
// Arguments 0, 1 and 2 are a, b and c.
#define ALLOW_ONLY3(nr, a, b, c) \
	IF(nr, 8), LOAD(ARG(0)), JUMP(BPF_JEQ, a, 0, 4), \
	LOAD(ARG(1)), JUMP(BPF_JEQ, b, 0, 2), LOAD(ARG(2)), JUMP(BPF_JEQ, c, 1, 0), \
	FAIL(EPERM), RETURN(SECCOMP_RET_ALLOW)
// Argument n, a pointer, is null: both its halves are 0.
#define ALLOW_NULL(nr, n) \
	IF(nr, 6), LOAD(ARG(n)), JUMP(BPF_JEQ, 0, 0, 2), \
	LOAD(ARG_HIGH(n)), JUMP(BPF_JEQ, 0, 1, 0), \
	FAIL(EPERM), RETURN(SECCOMP_RET_ALLOW)
// Argument 1 is the address p. The halves of a 64-bit address are each
// compared, where ARG and ARG_HIGH find them in s390x's byte order as in
// the others'; a 32-bit architecture's kernel takes the low half alone as
// the address, whatever the high half holds, so that half decides there.
#if __SIZEOF_POINTER__ == 8
#define ADDRESS_LEN	4
#define IS_ADDRESS(p, then) \
	LOAD(ARG(1)), JUMP(BPF_JEQ, uint32_t(uintptr_t(p)), 0, 2), \
	LOAD(ARG_HIGH(1)), JUMP(BPF_JEQ, uint32_t(uint64_t(uintptr_t(p)) >> 32), then, 0)
#else
#define ADDRESS_LEN	2
#define IS_ADDRESS(p, then) \
	LOAD(ARG(1)), JUMP(BPF_JEQ, uint32_t(uintptr_t(p)), then, 0)
#endif
// An open of the path at a, b or c (argument 1), with no directory but
// AT_FDCWD (argument 0) and flags (argument 2) that have no bit outside
// allowed, and the bit required_bit.
#define ALLOW_OPEN(nr, allowed, required_bit, a, b, c) \
	IF(nr, 7 + 3 * ADDRESS_LEN), \
	LOAD(ARG(0)), JUMP(BPF_JEQ, uint32_t(AT_FDCWD), 0, 3 + 3 * ADDRESS_LEN), \
	LOAD(ARG(2)), JUMP(BPF_JSET, ~(allowed), 1 + 3 * ADDRESS_LEN, 0), \
	JUMP(BPF_JSET, required_bit, 0, 3 * ADDRESS_LEN), \
	IS_ADDRESS(a, 1 + 2 * ADDRESS_LEN), IS_ADDRESS(b, 1 + ADDRESS_LEN), \
	IS_ADDRESS(c, 1), \
	FAIL(EPERM), RETURN(SECCOMP_RET_ALLOW)

// The system calls of a page, of the failure paths and of an abort, and
// nothing else, by this architecture's numbers. Others fail with ENOSYS, so
// that the C library's fallbacks still work; listed ones with other
// arguments, EPERM. self is kavel's process ID, which is also the ID of
// its one thread; sources and source_flags, what kavel opens and how.
static void
restrict_calls(uint32_t self, const char *const (&sources)[3], uint32_t source_flags)
{
	const struct sock_filter filter[] = {
		// Calls through another entry (i386's on x86-64) fail as
		// unlisted calls do; x32's numbers match no rule here.
		ONLY_ARCH(AUDIT_ARCH_SELF),
		// The sources, each of which opens as descriptor 3, the lowest
		// that main leaves free: nothing else is read, neither its
		// standard descriptors, which may be a terminal that takes what
		// is typed there, nor one that it could not close.
		ALLOW_ONLY(__NR_read, 0, STDERR_FILENO + 1),
		ALLOW(__NR_close),
		// The pause, on the clock usleep sleeps on: another clock may be
		// another process's, to be timed. Where time_t had 32 bits (i386,
		// armel, armhf), the C library makes the 64-bit-time call first
		// and the old one where the kernel lacks it (before 5.1).
#ifdef __NR_clock_nanosleep_time64
		ALLOW_ONLY(__NR_clock_nanosleep_time64, 0, CLOCK_REALTIME),
#endif
		ALLOW_ONLY(__NR_clock_nanosleep, 0, CLOCK_REALTIME),
		// A sleep, or poll's wait, stopped and continued resumes
		// through it.
		ALLOW(__NR_restart_syscall),
		// The allocator's: the buffers grow to the longest line and page.
		// Only the heap moves: without mmap, which could map a file kavel
		// inherited for writing, or memory to execute, malloc takes even
		// large blocks from it.
		ALLOW(__NR_brk),
		// A non-blocking output is waited for while it takes nothing.
#ifdef __NR_poll
		ALLOW(__NR_poll),
#else
		// arm64, loong64 and riscv64 have no poll: ppoll, without a
		// signal mask to wait under, for nothing may block a signal.
		ALLOW_NULL(__NR_ppoll, 3),
#endif
		// The failure paths' exit.
		ALLOW(__NR_exit_group),
		// An abort asks who it is before it signals itself; neither
		// call reaches anything.
		ALLOW(__NR_getpid),
		ALLOW(__NR_gettid),

		// The page and the failure messages.
		ALLOW_EITHER(__NR_write, 0, STDOUT_FILENO, STDERR_FILENO),
		// The C library's message before an abort, to standard error.
		ALLOW_ONLY(__NR_writev, 0, STDERR_FILENO),
		// An abort unblocks SIGABRT; nothing may block a signal, so that
		// kavel stays as easy to stop as ever.
		ALLOW_ONLY(__NR_rt_sigprocmask, 0, SIG_UNBLOCK),
		// An abort's SIGABRT, to kavel itself and no other process.
		ALLOW_ONLY3(__NR_tgkill, self, self, SIGABRT),

		// The sources and nothing else: each path by the address kavel
		// gave, in read-only memory (nothing here may write or map
		// memory), so that no other text, nor the same text elsewhere,
		// opens, whatever Landlock and kavel's user allow; only as kavel
		// opens them: no flag that writes, claims a device (O_EXCL) or
		// that kavel has no use for (O_NONBLOCK, O_PATH, O_DIRECTORY ...),
		// and O_NOCTTY, so that no terminal becomes kavel's. O_LARGEFILE
		// is what the C library adds where it adds one (0 where the
		// kernel forces it). The C library opens with openat on every
		// architecture here.
		ALLOW_OPEN(__NR_openat, source_flags | O_LARGEFILE, O_NOCTTY,
		    sources[0], sources[1], sources[2]),

		FAIL(ENOSYS),
	};
	struct sock_fprog prog = {sizeof filter / sizeof filter[0],
	    const_cast<struct sock_filter *>(filter)};

	// On any kernel since 3.5, whatever kavel's privileges.
	prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog);
}
#else	// make SANITIZE=1, and the probe's build for Landlock alone
static void
restrict_calls(uint32_t, const char *const (&)[3], uint32_t)
{
}
#endif

void
sandbox(const char *const (&sources)[3], int source_flags)
{
	// Best effort: where the kernel offers none of them, kavel draws the
	// same pages unrestricted.
	give_up_root();
	prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
	restrict_files();
	// The filter lets no signal's action be set: an abort must end kavel
	// at its first SIGABRT, whatever kavel was started with.
	signal(SIGABRT, SIG_DFL);
	sigset_t abort_signal;
	sigemptyset(&abort_signal);
	sigaddset(&abort_signal, SIGABRT);
	sigprocmask(SIG_UNBLOCK, &abort_signal, nullptr);
	// The filter refuses mmap: malloc takes large blocks from the heap too.
	mallopt(M_MMAP_MAX, 0);
	restrict_calls(getpid(), sources, source_flags);
}
