// SPDX-License-Identifier: ISC
// kavel - full-screen status monitor for Linux software RAID
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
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

// The page as it is built, kept at the largest size it reached. It leaves
// in one flush up to and including its first mount line and in one for
// each further mount line; without a mount line, in one at its end.
static std::string page;
// The output took nothing for a whole pause (or the wait for it failed):
// the rest of this page is given up, and the next is drawn from its clear
// sequence.
static bool page_given_up;
// The pause between pages, in ms; a non-blocking output may take nothing
// for as long before its page is given up.
static const int pause_ms = 500;

// A message on standard error in one write, so that it stands whole; if it
// cannot be written, the exit status still tells. Every failure kavel
// reports itself ends here; an abort is the C library's.
[[noreturn]] static void
fail(std::string msg)
{
	msg += '\n';
	(void)!write(STDERR_FILENO, msg.data(), msg.size());
	exit(1);
}

[[noreturn]] static void
write_failed(int e)
{
	fail(std::string("Failed to write: standard output: ") + strerror(e));
}

// Adds bytes to the page as they are: kavel's own text, and kernel text
// add_escaped found clean.
static void
add_raw(std::string_view s)
{
	page.append(s);
}

// Writes what the page holds, finishing short writes. An output that
// would block (its open file is non-blocking, which kavel leaves as it
// found it) is waited for; any other failure ends kavel, naming the
// write's errno (EIO where a write took nothing and gave none).
static void
flush()
{
	bool waited = false;	// the last wait ran out or failed, nothing taken since

	for (size_t done = 0; !page_given_up && done < page.size();) {
		ssize_t n = write(STDOUT_FILENO, page.data() + done, page.size() - done);
		if (n > 0) {
			done += n;
			waited = false;
			continue;
		}
		int e = n < 0 ? errno : EIO;
		if (e != EAGAIN && e != EWOULDBLOCK)
			write_failed(e);
		if (waited) {
			page_given_up = true;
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
	add_raw("\033[H\033[2J\033[3J");
}

static void
splash()
{
	for (const char *row : spl)
		add_raw(row);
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

// Characters that a terminal draws as blank or not at all, or that reorder
// the text around them, so that a line holding them could pass for rows of
// another: the C1 controls, Unicode 15.0's White_Space beyond ASCII and
// its Default_Ignorable_Code_Point (PropList.txt and
// DerivedCoreProperties.txt), merged where they meet, and the blank
// Braille pattern, which is neither but draws as blank. Sorted, as first
// and last code point.
static const struct { char32_t first, last; } unseen[] = {
	{0x0080, 0x00A0},	// C1 controls, no-break space
	{0x00AD, 0x00AD},	// soft hyphen
	{0x034F, 0x034F},	// combining grapheme joiner
	{0x061C, 0x061C},	// Arabic letter mark
	{0x115F, 0x1160},	// Hangul fillers
	{0x1680, 0x1680},	// Ogham space mark
	{0x17B4, 0x17B5},	// Khmer inherent vowels
	{0x180B, 0x180F},	// Mongolian selectors, vowel separator
	{0x2000, 0x200F},	// spaces, zero-width, left-to-right and right-to-left marks
	{0x2028, 0x202F},	// line and paragraph separators, embeddings and overrides
	{0x205F, 0x206F},	// medium mathematical space, word joiner, isolates
	{0x2800, 0x2800},	// Braille pattern blank
	{0x3000, 0x3000},	// ideographic space
	{0x3164, 0x3164},	// Hangul filler
	{0xFE00, 0xFE0F},	// variation selectors
	{0xFEFF, 0xFEFF},	// zero-width no-break space (byte order mark)
	{0xFFA0, 0xFFA0},	// halfwidth Hangul filler
	{0xFFF0, 0xFFF8},	// unassigned, ignorable
	{0x1BCA0, 0x1BCA3},	// shorthand format controls
	{0x1D173, 0x1D17A},	// musical symbol format controls
	{0xE0000, 0xE0FFF},	// tags, variation selectors supplement
};

// Whether the well-formed UTF-8 sequence of len bytes at s is one of them.
static bool
is_unseen(const unsigned char *s, size_t len)
{
	char32_t c = s[0] & (0x7f >> len);
	for (size_t i = 1; i < len; i++)
		c = c << 6 | (s[i] & 0x3f);
	auto after = std::upper_bound(std::begin(unseen), std::end(unseen), c,
	    [](char32_t point, const auto &range) { return point < range.first; });
	return after != std::begin(unseen) && c <= after[-1].last;
}

enum ending { more_follows, ends_here };

// Adds the n bytes of kernel text at s to the page. That text may carry
// names that users choose, so nothing in it may reach the terminal as a
// command, nor draw what looks like kavel's own rows: C0 controls but TAB
// (LF ends lines), DEL, raw C1 bytes, the characters in unseen and every
// byte that is not well-formed UTF-8 are added as \ooo.
// Where more of the text follows, a UTF-8 sequence cut off at s + n is
// left for the next call; returns how many bytes it took.
static size_t
add_escaped(const char *s, size_t n, ending end)
{
	auto u = reinterpret_cast<const unsigned char *>(s);
	size_t clean = 0, i = 0;	// s[clean, i) is added as it is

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
			} else	// escaped whole
				bad = is_unseen(u + i, len);
		}
		if (!bad) {
			i += len;
			continue;
		}
		add_raw({s + clean, i - clean});
		for (size_t k = i; k < i + len; k++) {
			char e[4] = {'\\', char('0' + (u[k] >> 6)),
			    char('0' + (u[k] >> 3 & 7)), char('0' + (u[k] & 7))};
			add_raw({e, sizeof e});
		}
		i += len;
		clean = i;
	}
	add_raw({s + clean, i - clean});
	return i;
}

// Reading alone; and no terminal becomes kavel's by being opened.
static const int source_flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
// The sources, here in read-only memory: nothing else opens once kavel is
// confined, not even the same path from another address.
static const char mdstat[] = "/proc/mdstat";
static const char sync_action[] = "/sys/block/md127/md/sync_action";
static const char mounts[] = "/proc/mounts";

// A source, open for reading while this lives (fd is -1 if it would not
// open), and what of it the input buffer holds: its first held bytes.
struct source {
	// Sources are read a chunk at a time into one buffer, so only one
	// source may live at a time: main opens each within braces of its
	// own. A line of the mount table that fills the buffer doubles it, so
	// that the line is held whole; the buffer keeps its size, and every
	// source is read with it from then on.
	static const size_t chunk = 1 << 14;
	static inline std::string input = std::string(chunk, '\0');

	int fd;
	size_t held = 0;

	explicit source(const char *path) : fd(open(path, source_flags)) {}
	~source()
	{
		if (fd >= 0)
			close(fd);
	}
	source(const source &) = delete;
	source &operator=(const source &) = delete;

	char *data() { return &input[0]; }
	char *end() { return &input[held]; }

	// Reads on after what is held; how many bytes came. A failure, or a
	// source that would not open, reads as the end of the file.
	size_t fill()
	{
		ssize_t n = fd < 0 ? 0 : read(fd, end(), input.size() - held);
		if (n <= 0)
			return 0;
		held += n;
		return n;
	}

	// Drops the first n bytes held.
	void consume(size_t n)
	{
		memmove(data(), data() + n, held - n);
		held -= n;
	}

	// Held whole, a line that fills the buffer would not fit: it grows.
	void grow_if_full()
	{
		if (held == input.size())
			input.resize(2 * held);
	}
};

// Adds every line of f, a last one without LF given one.
static void
add_all_lines(source &f)
{
	bool mid_line = false;

	while (f.fill()) {
		size_t done = add_escaped(f.data(), f.held, more_follows);
		if (done)
			mid_line = f.data()[done - 1] != '\n';
		f.consume(done);
	}
	if (f.held)	// a UTF-8 sequence cut off by the end of the file
		add_escaped(f.data(), f.held, ends_here);
	if (f.held || mid_line)
		add_raw("\n");
}

// Adds the first line of f. Reading stops with the read that brings the
// end of that line, which may fill the buffer with more.
static void
add_first_line(source &f)
{
	size_t len = 0;	// what of the line is still to be added

	while (f.fill()) {
		if (auto lf = static_cast<char *>(memchr(f.data(), '\n', f.held))) {
			len = lf - f.data();
			break;
		}
		f.consume(add_escaped(f.data(), f.held, more_follows));
		len = f.held;
	}
	add_escaped(f.data(), len, ends_here);
	add_raw("\n");
}

// memmem, typed for the char pointers that walk the buffer.
static char *
find(char *from, char *to, std::string_view pat)
{
	return static_cast<char *>(memmem(from, to - from, pat.data(), pat.size()));
}

// Adds each line of f that contains pat, calling line_added after each.
// Like grep it looks for pat in all it has read first and only then for
// the line around it.
static void
add_matching_lines(source &f, std::string_view pat, void (*line_added)())
{
	while (f.fill()) {
		char *p = f.data(), *end = f.end();

		for (char *m; (m = find(p, end, pat));) {
			auto lf = static_cast<char *>(memchr(m, '\n', end - m));
			if (!lf)
				break;
			auto start = static_cast<char *>(memrchr(p, '\n', m - p));
			start = start ? start + 1 : p;
			add_escaped(start, lf + 1 - start, ends_here);
			line_added();
			p = lf + 1;
		}

		// Keep the unfinished line.
		if (auto lf = static_cast<char *>(memrchr(p, '\n', end - p)))
			p = lf + 1;
		f.consume(p - f.data());
		f.grow_if_full();
	}
	if (f.held && find(f.data(), f.end(), pat)) {	// the last line, without LF
		add_escaped(f.data(), f.held, ends_here);
		add_raw("\n");
		line_added();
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

// Closes each descriptor above 2 that the kernel lists for kavel; false
// where there is no such list (no procfs at /proc) or it cannot be read.
static bool
close_listed_descriptors()
{
	int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dir < 0)
		return false;
	struct statfs fs;
	bool listed = fstatfs(dir, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
	alignas(struct dirent64) char listing[4096];
	ssize_t n = 0;
	// The list goes by descriptor number: closing does not move it.
	while (listed && (n = getdents64(dir, listing, sizeof listing)) > 0) {
		for (ssize_t at = 0; at < n;) {
			auto entry = reinterpret_cast<struct dirent64 *>(listing + at);
			std::string_view name = entry->d_name;
			int fd;
			at += entry->d_reclen;
			if (std::from_chars(name.data(), name.data() + name.size(), fd).ec ==
			    std::errc() && fd > STDERR_FILENO && fd != dir)
				close(fd);
		}
	}
	close(dir);
	return listed && n == 0;
}

// What kavel inherited besides them (a socket, a terminal, a file open for
// writing) it has no use for, and nothing of it may be read or written
// from here on. Where the kernel has no close_range (before 5.9), those
// its procfs lists, or, without one, each below the hard limit on open
// files.
static void
close_inherited_descriptors()
{
	if (close_range(STDERR_FILENO + 1, ~0U, 0) == 0 || close_listed_descriptors())
		return;
	struct rlimit limit;
	if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
		return;
	for (rlim_t fd = STDERR_FILENO + 1; fd < limit.rlim_max && fd < INT_MAX; fd++)
		close(fd);
}

// Ends kavel where a source the page cannot go without did not open.
static void
fail_unless_open(source &f, const char *path)
{
	if (f.fd >= 0)
		return;
	flush();	// the message stands below the page
	fail(std::string("Failed to open: ") + path);
}

int
main()
{
	hold_standard_descriptors();
	close_inherited_descriptors();
	sandbox({mdstat, sync_action, mounts}, source_flags);
	for (;;) {
		page_given_up = false;	// the page after one given up is drawn whole
		clear_screen();
		splash();
		{
			source f(mdstat);
			fail_unless_open(f, mdstat);
			add_all_lines(f);
		}
		add_raw("Sync Action: ");
		{
			source f(sync_action);	// missing: an empty line
			add_first_line(f);
		}
		{
			source f(mounts);
			fail_unless_open(f, mounts);
			// Each mount line leaves with what stands before it.
			add_matching_lines(f, "/dev/md", flush);
		}
		flush();	// a page without a mount line
		usleep(pause_ms * 1000);
	}
}
