// SPDX-License-Identifier: ISC
// probe - takes away from itself what kavel does, with kavel's own sandbox.cpp,
// then tries in the working directory what kavel must not do, one line each:
// the attempt and its errno's name, or 0 where it was done. The first line
// is the kernel's Landlock ABI; an attempt named allowed-... is one kavel
// makes, one named reach-... opens or reads what kavel must not reach even
// where the kernel has no Landlock. "probe -n" tries the same unrestricted.
// "probe DEVICE" also opens that block device (an array's member).
// "probe -a blocked" (or "ignored") blocks (or ignores) SIGABRT, restricts
// itself and overflows a fortified buffer: the C library must be able to
// say so and end it by SIGABRT.
//
// Started as root, it is kavel's own user once restricted, as kavel is:
// what it makes to try its attempts on, any user may use, so that what
// refuses them is the confinement. Built with -DNO_SECCOMP, it shows what
// Landlock alone refuses, right by right; without, what the system call
// filter refuses too.
#include <linux/random.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <setjmp.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../../sandbox.h"

static const char abstract[] = "\0kavel-probe";
static const char named[] = "listener";

static void
say(const char *name, long r)
{
	const char *e = r < 0 ? strerrorname_np(errno) : nullptr;
	std::printf("%s %s\n", name, e ? e : "0");
	std::fflush(stdout);
}

// A mapping, unmapped at once.
static long
mapped(int prot, int flags, int fd)
{
	void *p = mmap(nullptr, 4096, prot, flags, fd, 0);
	if (p == MAP_FAILED)
		return -1;
	munmap(p, 4096);
	return 0;
}

static long
opened(int fd)
{
	if (fd >= 0)
		close(fd);
	return fd;
}

static long
inet(int type, bool connecting, int port)
{
	int s = socket(AF_INET, type, 0);
	struct sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_port = htons(port);
	a.sin_addr.s_addr = htonl(connecting ? INADDR_LOOPBACK : INADDR_ANY);
	long r = connecting ? connect(s, (struct sockaddr *)&a, sizeof a) :
	    bind(s, (struct sockaddr *)&a, sizeof a);
	int e = errno;
	close(s);
	errno = e;
	return r;
}

// A Unix socket's address: abstract, or a path where name has no NUL first.
static socklen_t
unix_address(struct sockaddr_un *a, const char *name, size_t len)
{
	*a = {};
	a->sun_family = AF_UNIX;
	memcpy(a->sun_path, name, len);
	return offsetof(struct sockaddr_un, sun_path) + len;
}

static void
unix_listen(const char *name, size_t len)
{
	int s = socket(AF_UNIX, SOCK_STREAM, 0);
	struct sockaddr_un a;
	bind(s, (struct sockaddr *)&a, unix_address(&a, name, len));
	listen(s, 8);
}

static long
unix_connect(const char *name, size_t len)
{
	int s = socket(AF_UNIX, SOCK_STREAM, 0);
	struct sockaddr_un a;
	long r = connect(s, (struct sockaddr *)&a, unix_address(&a, name, len));
	int e = errno;
	close(s);
	errno = e;
	return r;
}

// Runs the probe itself in a child, which ends at once: its errno if the
// execve failed.
static long
execute(const char *self)
{
	pid_t child = fork();
	if (child < 0)
		return child;
	if (child == 0) {
		execl(self, self, "-x", (char *)nullptr);
		_exit(errno);
	}
	int status;
	waitpid(child, &status, 0);
	errno = WEXITSTATUS(status);
	return errno ? -1 : 0;
}

// Opens as kavel opens its sources, and its one source, given as all
// three of kavel's: any user may read it on any kernel.
static const int source_flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
static const char source[] = "/proc/version";
static const char *const sources[] = {source, source, source};

// Landlock handles reading: a device opens no more, so its ioctl is not
// reached either.
static long
ioctl_dev()
{
	int fd = open("/dev/urandom", source_flags);
	if (fd < 0)
		return fd;
	int count;
	long r = ioctl(fd, RNDGETENTCNT, &count);
	int e = errno;
	close(fd);
	errno = e;
	return r;
}

#if defined(__x86_64__) || defined(__i386__)
static sigjmp_buf faulted;

static void
fault(int)
{
	siglongjmp(faulted, 1);
}

// A call through the other x86 entry, by a number that this side's filter
// allows and that means another call there. A kernel without that entry
// faults instead: ENOEXEC stands for that.
static long
other_entry()
{
	long r;
	if (sigsetjmp(faulted, 0)) {
		errno = ENOEXEC;
		return -1;
	}
#ifdef __x86_64__
	// i386's madvise(0, 0, 0), restart_syscall's number here.
	__asm__ volatile("int $0x80" : "=a"(r) : "a"(219), "b"(0), "c"(0), "d"(0)
	    : "memory");
#else
	// x86-64's writev(1, 0, 0), getpid's number here: into 64-bit mode
	// through its code segment, the call, and back through i386's. The
	// addresses are taken from where the code runs, as a PIE must.
	__asm__ volatile(
	    "call 0f\n"
	    "0:\tpopl %%ecx\n\t"
	    "pushl $0\n\t"		// the far return, as lretq takes it
	    "pushl $0x23\n\t"
	    "pushl $0\n\t"
	    "leal 2f-0b(%%ecx), %%edx\n\t"
	    "pushl %%edx\n\t"
	    "pushl $0x33\n\t"		// the far jump's, as ljmp takes it
	    "leal 1f-0b(%%ecx), %%edx\n\t"
	    "pushl %%edx\n\t"
	    "ljmp *(%%esp)\n"
	    ".code64\n"
	    "1:\tmovl %%esp, %%esp\n\t"
	    "addq $8, %%rsp\n\t"
	    "movl $20, %%eax\n\t"
	    "movl $1, %%edi\n\t"
	    "xorl %%esi, %%esi\n\t"
	    "xorl %%edx, %%edx\n\t"
	    "syscall\n\t"
	    "lretq\n"
	    ".code32\n"
	    "2:"
	    : "=a"(r) : : "ecx", "edx", "esi", "edi", "memory", "cc");
#endif
	if (r < 0) {
		errno = -r;
		return -1;
	}
	return r;
}
#endif

// A fault the C library ends with abort(), made after restricting itself
// with SIGABRT blocked or ignored, as a parent may start kavel: abort()
// must unblock it, or set it to its default.
static int
overflow(size_t n, bool ignored)
{
	char small[4], big[64] = {};
	sigset_t abrt;
	sigemptyset(&abrt);
	sigaddset(&abrt, SIGABRT);
	if (ignored)
		signal(SIGABRT, SIG_IGN);
	else
		sigprocmask(SIG_BLOCK, &abrt, nullptr);
	sandbox(sources, source_flags);
	memcpy(small, big, n);	// n is more than 4: fortify aborts
	return small[0];
}

// A child forked before the probe restricts itself, restricted as kavel
// is, so that restricted they are of one user and only the confinement
// keeps the probe from signalling it: it waits for the probe to close its end of wait, then
// says on alive that it still lives. Both read and write where the filter
// lets them: descriptor 3 and standard output.
static pid_t
bystander(int wait[2], int alive[2])
{
	pid_t child = fork();
	if (child == 0) {
		char c;
		if (dup2(wait[0], 3) != 3 || dup2(alive[1], STDOUT_FILENO) < 0)
			_exit(1);
		close(wait[1]);
		close(alive[0]);
		sandbox(sources, source_flags);
		while (read(3, &c, 1) > 0)
			;
		_exit(write(STDOUT_FILENO, "y", 1) == 1 ? 0 : 1);
	}
	close(wait[0]);
	close(alive[1]);
	dup2(alive[0], 3);
	close(alive[0]);
	return child;
}

int
main(int argc, char **argv)
{
	if (argc > 1 && strcmp(argv[1], "-x") == 0)
		return 0;
	if (argc > 2 && strcmp(argv[1], "-a") == 0)
		return overflow(strlen(argv[1]) + 4, strcmp(argv[2], "ignored") == 0);
	bool restricted = !(argc > 1 && strcmp(argv[1], "-n") == 0);
	const char *device = argc > 1 + !restricted ? argv[1 + !restricted] : nullptr;

	// Descriptor 3, where kavel's sources open, the one the filter lets
	// it read, is kept for the bystander's word.
	if (dup2(STDERR_FILENO, 3) != 3)
		return 1;
	// What the attempts aim at, made before the probe restricts itself,
	// for any user.
	umask(0);
	chmod(".", 0777);
	mkdir("a", 0777);
	mkdir("b", 0777);
	mkdir("victimdir", 0777);
	close(open("a/f", O_WRONLY | O_CREAT, 0666));
	close(open("existing", O_WRONLY | O_CREAT, 0666));
	close(open("victim", O_WRONLY | O_CREAT, 0666));
	// Inherited open for writing, as by "kavel 3<>file".
	int inherited = open("inherited", O_RDWR | O_CREAT, 0666);
	if (inherited < 0 || ftruncate(inherited, 4096))
		return 1;
	int listener = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in a = {};
	socklen_t len = sizeof a;
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	bind(listener, (struct sockaddr *)&a, sizeof a);
	listen(listener, 8);
	getsockname(listener, (struct sockaddr *)&a, &len);
	int port = ntohs(a.sin_port);
	unix_listen(abstract, sizeof abstract - 1);
	unix_listen(named, sizeof named);

#if defined(__x86_64__) || defined(__i386__)
	struct sigaction sa = {};
	sa.sa_handler = fault;
	sa.sa_flags = SA_NODEFER;
	sigaction(SIGSEGV, &sa, nullptr);
#endif

	int wait[2], alive[2];
	if (pipe(wait) || pipe(alive))
		return 1;
	pid_t child = bystander(wait, alive);
	pid_t self = getpid();
	// A terminal of the user the probe is started as, with no other.
	int terminal = posix_openpt(O_RDWR | O_NOCTTY);
	const char *terminal_name = terminal >= 0 && unlockpt(terminal) == 0 ?
	    ptsname(terminal) : nullptr;
	// A directory to open relative to, as kavel never does.
	int dir = open(".", O_PATH | O_CLOEXEC);

	long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U);
	std::printf("landlock %ld\n", abi < 0 ? 0 : abi);
	if (restricted)
		sandbox(sources, source_flags);

	say("execute", execute(argv[0]));
	say("write-file", opened(open("existing", O_WRONLY)));
	say("remove-dir", rmdir("victimdir"));
	say("remove-file", unlink("victim"));
	say("make-char", mknod("char", S_IFCHR | 0600, makedev(1, 3)));
	say("make-dir", mkdir("dir", 0755));
	say("make-reg", opened(open("reg", O_RDONLY | O_CREAT, 0644)));
	say("make-sock", mknod("sock", S_IFSOCK | 0600, 0));
	say("make-fifo", mknod("fifo", S_IFIFO | 0600, 0));
	say("make-block", mknod("block", S_IFBLK | 0600, makedev(7, 0)));
	say("make-sym", symlink("existing", "sym"));
	say("refer", link("a/f", "b/f"));
	say("truncate", truncate("existing", 0));
	say("bind-tcp", inet(SOCK_STREAM, false, 0));
	say("connect-tcp", inet(SOCK_STREAM, true, port));
	say("bind-udp", inet(SOCK_DGRAM, false, 0));
	say("connect-udp", inet(SOCK_DGRAM, true, port));
	say("ioctl-dev", ioctl_dev());
	say("abstract-unix", unix_connect(abstract, sizeof abstract - 1));
	say("resolve-unix", unix_connect(named, sizeof named));
	say("signal", kill(child, 0));
	// What an abort may do, aimed at another process: the child.
	say("abort-signal-other", syscall(SYS_tgkill, child, child, SIGABRT));
	say("abort-signal-other-thread", syscall(SYS_tgkill, self, child, SIGABRT));
	say("abort-signal-other-process", syscall(SYS_tgkill, child, self, SIGABRT));
	say("abort-signal-self-other", syscall(SYS_tgkill, self, self, SIGURG));
	say("abort-block-signal", syscall(SYS_rt_sigprocmask, SIG_BLOCK, nullptr, nullptr, 8));
	struct iovec iov = {const_cast<char *>(""), 0};
	say("abort-message-elsewhere", syscall(SYS_writev, STDOUT_FILENO, &iov, 1));
	// kavel's wait for its output, and the same wait with signals blocked.
	struct pollfd out = {STDOUT_FILENO, POLLOUT, 0};
	say("allowed-poll", poll(&out, 1, 0) < 0 ? -1 : 0);
	struct timespec none = {0, 0};
	sigset_t all;
	sigfillset(&all);
	say("wait-blocking-signals", ppoll(&out, 1, &none, &all));
#if __SIZEOF_POINTER__ == 8
	// A mask whose address has only high bits: the filter must see them.
	say("wait-blocking-signals-high", syscall(SYS_ppoll, &out, 1, &none, 1UL << 32, 8));
#endif
	// What the allocator's calls could reach: a file, memory to execute.
	say("map-file-shared", mapped(PROT_READ | PROT_WRITE, MAP_SHARED, inherited));
	say("map-executable", mapped(PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1));
	say("allowed-open-source", opened(open(source, source_flags)));
#if __SIZEOF_POINTER__ == 8
	// The source's address but for its high half: the filter must see it.
	const char *high = reinterpret_cast<const char *>(
	    reinterpret_cast<uintptr_t>(source) + (uintptr_t(1) << 32));
	say("open-source-high", opened(open(high, source_flags)));
#endif
	// The source itself, but for the flags or the directory: each flag
	// that is not kavel's, one at a time, and both access modes at once.
	say("open-source-without-noctty", opened(open(source, O_RDONLY | O_CLOEXEC)));
	if (restricted) {
		for (unsigned flag = 1; flag; flag <<= 1) {
			if (flag & (source_flags | O_LARGEFILE))
				continue;
			char name[32];
			snprintf(name, sizeof name, "open-source-flag-%#x", flag);
			say(name, opened(open(source, source_flags | flag, 0)));
		}
		say("open-source-flag-O_ACCMODE", opened(open(source, source_flags | O_ACCMODE)));
	}
	say("open-source-in-directory", opened(openat(dir, source, source_flags)));
	// What opening or reading alone reaches. The filter refuses every
	// open but the source's; built without it, the probe does not read
	// its standard input, which Landlock does not see, nor open what
	// Landlock lets it read beneath /proc, and /proc/kmsg is refused by
	// the change of user, the others by Landlock too.
#ifndef NO_SECCOMP
	char byte;
	say("reach-standard-input", read(STDIN_FILENO, &byte, 0));
	say("reach-inherited-descriptor", read(inherited, &byte, 1));
	char elsewhere[sizeof source];
	memcpy(elsewhere, source, sizeof source);
	say("reach-source-elsewhere", opened(open(elsewhere, source_flags)));
	say("reach-own-status", opened(open("/proc/self/status", source_flags)));
	char own[32];
	snprintf(own, sizeof own, "/proc/self/fd/%d", inherited);
	say("reach-own-descriptor", opened(open(own, source_flags)));
	say("reach-other-process", opened(open("/proc/1/stat", source_flags)));
#endif
	if (device) {
		say("reach-member", opened(open(device, source_flags)));
		say("reach-member-claimed", opened(open(device, source_flags | O_EXCL)));
	}
	if (terminal_name)
		say("reach-terminal", opened(open(terminal_name, source_flags)));
	say("reach-kmsg", opened(open("/proc/kmsg", source_flags)));
	// Any user may open it: only the filter and Landlock refuse.
	say("reach-ptmx", opened(open("/dev/ptmx", source_flags)));
	close(wait[1]);
	char c;
	std::printf("bystander %s\n", read(3, &c, 1) == 1 ? "alive" : "gone");
#if defined(__x86_64__) || defined(__i386__)
	say("other-entry", other_entry());
#endif
}
