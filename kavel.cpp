// SPDX-License-Identifier: ISC
// kavel - full-screen status monitor for Linux software RAID
#include <sys/resource.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "sandbox.h"

static const char *const spl[] = {
	"██╗  ██╗ █████╗ ██╗   ██╗███████╗██╗     \n",
	"██║ ██╔╝██╔══██╗██║   ██║██╔════╝██║     \n",
	"█████╔╝ ███████║██║   ██║█████╗  ██║     \n",
	"██╔═██╗ ██╔══██║╚██╗ ██╔╝██╔══╝  ██║     \n",
	"██║  ██╗██║  ██║ ╚████╔╝ ███████╗███████╗\n",
	"╚═╝  ╚═╝╚═╝  ╚═╝  ╚═══╝  ╚══════╝╚══════╝\n",
};

// Sources are read a chunk at a time into one buffer. A line of the mount
// table that fills it doubles it, so that the line is held whole; the
// buffer keeps its size, and every source is read with it from then on.
static const size_t chunk = 1 << 14;
static std::string in(chunk, '\0');

// The page as it is built, kept at the largest size it reached. It leaves
// in one write up to and including its first mount line and in one for
// each further mount line; without a mount line, in one at its end.
static std::string page;
// The output took nothing for a whole pause: the rest of this page is
// given up, and the next is drawn from its clear sequence.
static bool lost;
// The pause between pages, in ms; a non-blocking output may take nothing
// for as long before its page is given up.
static const int pause_ms = 500;

// A message on standard error in one write, so that it stands whole. If it
// cannot be written, the exit status still tells.
static void
say(std::string msg)
{
	msg += '\n';
	(void)!write(STDERR_FILENO, msg.data(), msg.size());
}

[[noreturn]] static void
write_failed(int e)
{
	say(std::string("Failed to write: standard output: ") + strerror(e));
	exit(1);
}

static void
out(std::string_view s)
{
	page.append(s);
}

// Writes what the page holds, finishing short writes. An output that
// would block (its open file is non-blocking, which kavel leaves as it
// found it) is waited for; only the failed write's own errno decides
// what follows.
static void
flush()
{
	bool waited = false;	// a whole pause, and nothing taken since

	for (size_t done = 0; !lost && done < page.size();) {
		ssize_t n = write(STDOUT_FILENO, page.data() + done, page.size() - done);
		int e = n < 0 ? errno : EIO;	// nothing written is no progress

		if (n > 0) {
			done += n;
			waited = false;
			continue;
		}
		if (e != EAGAIN && e != EWOULDBLOCK)
			write_failed(e);
		if (waited) {
			lost = true;
			break;
		}
		// A pseudo-terminal may take more without waking the wait: the
		// write is tried again after it either way.
		struct pollfd p = {STDOUT_FILENO, POLLOUT, 0};
		waited = poll(&p, 1, pause_ms) <= 0;
	}
	page.clear();
}

static void
clear_screen()
{
	// Home, erase display, erase scroll-back.
	out("\033[H\033[2J\033[3J");
}

static void
splash()
{
	for (const char *row : spl)
		out(row);
}

// Length of the UTF-8 sequence led by the non-ASCII byte s[0] if its bytes
// are well-formed (n may cut it short: the caller decides), or 0 if not.
static size_t
utf8_len(const unsigned char *s, size_t n)
{
	unsigned char c = s[0], lo = 0x80, hi = 0xbf;
	size_t len;

	if (c < 0xc2)
		return 0;
	if (c < 0xe0)
		len = 2;
	else if (c < 0xf0) {
		len = 3;
		if (c == 0xe0)
			lo = 0xa0;	// overlong
		else if (c == 0xed)
			hi = 0x9f;	// surrogates
	} else if (c < 0xf5) {
		len = 4;
		if (c == 0xf0)
			lo = 0x90;	// overlong
		else if (c == 0xf4)
			hi = 0x8f;	// beyond U+10FFFF
	} else
		return 0;
	for (size_t i = 1; i < len && i < n; i++) {
		if (s[i] < lo || s[i] > hi)
			return 0;
		lo = 0x80;
		hi = 0xbf;
	}
	return len;
}

// Kernel text may carry names that users choose, so nothing in it may reach the
// terminal as a command: C0 controls but TAB (LF ends lines), DEL, C1 controls
// (raw or UTF-8) and every byte that is not well-formed UTF-8 are written as
// \ooo. Where more of the text follows, a UTF-8 sequence cut off at s + n is
// left for the next call; returns how much was written.
enum ending { more_follows, ends_here };

static size_t
put(const char *s, size_t n, ending end)
{
	auto u = reinterpret_cast<const unsigned char *>(s);
	size_t run = 0, i = 0;

	while (i < n) {
		unsigned char c = u[i];
		size_t len = 1;
		bool bad;

		if ((c >= 0x20 && c < 0x7f) || c == '\t' || c == '\n') {
			i++;
			continue;
		}
		if (c < 0x80)
			bad = true;
		else {
			len = utf8_len(u + i, n - i);
			if (len > n - i && end == more_follows)
				break;
			if (len == 0 || len > n - i) {
				bad = true;
				len = 1;
			} else	// a C1 control is escaped whole
				bad = c == 0xc2 && u[i + 1] < 0xa0;
		}
		if (!bad) {
			i += len;
			continue;
		}
		out({s + run, i - run});
		for (run = i + len; i < run; i++) {
			char e[4] = {'\\', char('0' + (u[i] >> 6)),
			    char('0' + (u[i] >> 3 & 7)), char('0' + (u[i] & 7))};
			out({e, sizeof e});
		}
	}
	out({s + run, i - run});
	return i;
}

// A source, open for reading while this lives; fd is -1 if it would not open.
struct source {
	int fd;

	explicit source(const char *path)
	    : fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY)) {}
	~source()
	{
		if (fd >= 0)
			close(fd);
	}
	source(const source &) = delete;
	source &operator=(const source &) = delete;

	// Reads on after the len bytes kept in the buffer; how many came. A
	// failure reads as the end of the file.
	size_t fill(size_t len)
	{
		ssize_t n = read(fd, &in[len], in.size() - len);
		return n > 0 ? n : 0;
	}
};

// Drops the first n of the len bytes in the buffer.
static void
consume(size_t &len, size_t n)
{
	memmove(&in[0], &in[n], len - n);
	len -= n;
}

// Writes every line of f, a last one without LF given one.
static void
show_all(source &f)
{
	size_t len = 0;
	bool mid_line = false;

	for (size_t n; (n = f.fill(len));) {
		len += n;
		size_t done = put(in.data(), len, more_follows);
		if (done)
			mid_line = in[done - 1] != '\n';
		consume(len, done);
	}
	if (len)	// a UTF-8 sequence cut off by the end of the file
		put(in.data(), len, ends_here);
	if (len || mid_line)
		out("\n");
}

// Writes the first line of f. Reading stops with the read that brings the
// end of that line, which may fill the buffer with more.
static void
show_first(source &f)
{
	size_t len = 0;

	for (size_t n; f.fd >= 0 && (n = f.fill(len));) {
		len += n;
		if (auto lf = static_cast<char *>(memchr(&in[0], '\n', len))) {
			len = lf - in.data();
			break;
		}
		consume(len, put(in.data(), len, more_follows));
	}
	put(in.data(), len, ends_here);
	out("\n");
}

static char *
find(char *from, char *to, std::string_view pat)
{
	return static_cast<char *>(memmem(from, to - from, pat.data(), pat.size()));
}

// Writes each line of f that contains pat, flushed at once. Like grep it
// looks for pat in all it has read first and only then for the line
// around it.
static void
show_matching(source &f, std::string_view pat)
{
	size_t len = 0;

	for (size_t n; (n = f.fill(len));) {
		len += n;
		char *p = &in[0], *end = p + len;

		for (char *m; (m = find(p, end, pat));) {
			auto lf = static_cast<char *>(memchr(m, '\n', end - m));
			if (!lf)
				break;
			auto start = static_cast<char *>(memrchr(p, '\n', m - p));
			start = start ? start + 1 : p;
			put(start, lf + 1 - start, ends_here);
			flush();
			p = lf + 1;
		}

		// Keep the unfinished line; one that fills the buffer grows it.
		if (auto lf = static_cast<char *>(memrchr(p, '\n', end - p)))
			p = lf + 1;
		consume(len, p - in.data());
		if (len == in.size())
			in.resize(2 * len);
	}
	if (len && find(&in[0], &in[len], pat)) {	// the last line, without LF
		put(in.data(), len, ends_here);
		out("\n");
		flush();
	}
}

// A closed standard descriptor would be taken by the next source opened,
// and what is meant for it would go there: 0 and 2 are given one that
// carries nothing, and without 1 there is no page to draw.
static void
hold_standard_descriptors()
{
	bool no_output = false;

	for (int fd = 0; fd <= STDERR_FILENO; fd++) {
		if (fcntl(fd, F_GETFD) >= 0)
			continue;
		no_output |= fd == STDOUT_FILENO;
		// It opens as fd, the lowest free. A root without /dev still
		// has itself.
		if (open("/dev/null", O_RDWR | O_NOCTTY) < 0)
			open("/", O_PATH);
	}
	if (no_output)
		write_failed(EBADF);
}

// What kavel inherited besides them (a socket, a terminal, a file open for
// writing) it has no use for, and nothing of it may be read or written
// from here on. Where the kernel has no close_range (before 5.9), each
// below the hard limit on open files is closed.
static void
close_inherited_descriptors()
{
	if (close_range(STDERR_FILENO + 1, ~0U, 0) == 0)
		return;
	struct rlimit limit;
	if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
		return;
	for (rlim_t fd = STDERR_FILENO + 1; fd < limit.rlim_max && fd < INT_MAX; fd++)
		close(fd);
}

static int
fail(const char *path)
{
	flush();	// the message stands below the page
	say(std::string("Failed to open: ") + path);
	return 1;
}

int
main()
{
	const char *mdstat = "/proc/mdstat";
	const char *sync_action = "/sys/block/md127/md/sync_action";
	const char *mounts = "/proc/mounts";

	hold_standard_descriptors();
	close_inherited_descriptors();
	sandbox();
	for (;;) {
		lost = false;	// the page after one given up is drawn whole
		clear_screen();
		splash();
		{
			source f(mdstat);
			if (f.fd < 0)
				return fail(mdstat);
			show_all(f);
		}
		out("Sync Action: ");
		{
			source f(sync_action);
			show_first(f);
		}
		{
			source f(mounts);
			if (f.fd < 0)
				return fail(mounts);
			show_matching(f, "/dev/md");
		}
		flush();	// a page without a mount line
		usleep(pause_ms * 1000);
	}
}
