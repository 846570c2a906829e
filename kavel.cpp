// SPDX-License-Identifier: ISC
// kavel - full-screen status monitor for Linux software RAID
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "sandbox.h"

// Sources are read in chunks of this size, whatever the length of a line.
static const size_t chunk = 1 << 14;

static const char *const spl[] = {
	"██╗  ██╗ █████╗ ██╗   ██╗███████╗██╗     \n",
	"██║ ██╔╝██╔══██╗██║   ██║██╔════╝██║     \n",
	"█████╔╝ ███████║██║   ██║█████╗  ██║     \n",
	"██╔═██╗ ██╔══██║╚██╗ ██╔╝██╔══╝  ██║     \n",
	"██║  ██╗██║  ██║ ╚████╔╝ ███████╗███████╗\n",
	"╚═╝  ╚═╝╚═╝  ╚═╝  ╚═══╝  ╚══════╝╚══════╝\n",
};

// Standard output's buffer. Nothing leaves before the first mount line, so
// that a reader never sees half a page: a page leaves in one write up to and
// including that line, and in one more for each further mount line.
static char pagebuf[1 << 16];

// A write failed. One that may pass costs the rest of this page: the stream
// stays failed, so nothing more of it is written. On any other the output
// is gone for good, and kavel with it.
static void
gone()
{
	int e = errno ? errno : EIO;

	if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR)
		return;
	std::cerr << std::string("Failed to write: standard output: ") +
	    strerror(e) + "\n";
	exit(1);
}

static void
out(const char *s, size_t n)
{
	if (std::cout && !std::cout.write(s, n))
		gone();
}

static void
flush()
{
	if (std::cout && !std::cout.flush())
		gone();
}

static void
clear_screen()
{
	// Home, erase display, erase scroll-back.
	out("\033[H\033[2J\033[3J", 11);
}

static void
splash()
{
	for (const char *row : spl)
		out(row, strlen(row));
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
// \ooo. Unless the text ends at s + n, a UTF-8 sequence cut off there is left
// for the next call; returns how much was written.
static size_t
put(const char *s, size_t n, bool end)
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
			if (len > n - i && !end)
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
		out(s + run, i - run);
		for (run = i + len; i < run; i++) {
			char e[4] = {'\\', char('0' + (u[i] >> 6)),
			    char('0' + (u[i] >> 3 & 7)), char('0' + (u[i] & 7))};
			out(e, 4);
		}
	}
	out(s + run, i - run);
	return i;
}

// Reads the next chunk of f after the len bytes kept in buf; false once f is
// exhausted, and then a last line without LF is given one.
static bool
fill(std::ifstream &f, char *buf, size_t &len, bool mid_line)
{
	f.read(buf + len, chunk - len);
	len += f.gcount();
	if (f)
		return true;
	// A short read leaves room for the LF.
	if (len ? buf[len - 1] != '\n' : mid_line)
		buf[len++] = '\n';
	return false;
}

// Drops the first n bytes of buf.
static void
consume(char *buf, size_t &len, size_t n)
{
	memmove(buf, buf + n, len - n);
	len -= n;
}

// Writes every line of f.
static void
show_all(std::ifstream &f)
{
	char buf[chunk];
	size_t len = 0;
	bool more = true, mid_line = false;

	while (more) {
		more = fill(f, buf, len, mid_line);
		size_t done = put(buf, len, !more);
		if (done)
			mid_line = buf[done - 1] != '\n';
		consume(buf, len, done);
	}
}

// Writes the first line of f. One read through the stream's own buffer
// suffices for an attribute, and the rest of the file is never read.
static void
show_first(std::ifstream &f)
{
	char buf[chunk];
	size_t len = 0;

	for (bool end = false; !end;) {
		f.get(buf + len, chunk - len);
		len += f.gcount();
		int c = f.peek();
		end = c == '\n' || c == std::char_traits<char>::eof();
		consume(buf, len, put(buf, len, end));
	}
	out("\n", 1);
}

static char *
find(char *from, char *to, std::string_view pat)
{
	return static_cast<char *>(memmem(from, to - from, pat.data(), pat.size()));
}

// The line at the start of buf fills it: reads on to the line's end, and
// only if pat is in it reads the line again from its start and writes it
// piece by piece, so that memory stays one chunk. Leaves in buf what
// follows the line.
static void
show_long_line(std::ifstream &f, char *buf, size_t &len, std::string_view pat)
{
	std::streamoff start = f.tellg() - std::streamoff(len);
	char *lf;

	for (;;) {
		lf = static_cast<char *>(memchr(buf, '\n', len));
		if (find(buf, lf ? lf : buf + len, pat))
			break;
		if (lf) {
			consume(buf, len, lf + 1 - buf);
			return;
		}
		// pat may begin in the bytes kept.
		consume(buf, len, len - (pat.size() - 1));
		fill(f, buf, len, true);
	}

	f.clear();
	len = 0;
	if (!f.seekg(start))
		return;
	do {
		fill(f, buf, len, true);
		lf = static_cast<char *>(memchr(buf, '\n', len));
		consume(buf, len, put(buf, lf ? lf + 1 - buf : len, lf != nullptr));
	} while (!lf);
	flush();
}

// Writes each line of f that contains pat, flushed at once. Like grep it
// looks for pat in the whole chunk first and only then for the line
// around it.
static void
show_matching(std::ifstream &f, std::string_view pat)
{
	char buf[chunk];
	size_t len = 0;

	for (bool more = true; more;) {
		more = fill(f, buf, len, false);
		char *p = buf, *end = buf + len;

		for (char *m; (m = find(p, end, pat));) {
			auto lf = static_cast<char *>(memchr(m, '\n', end - m));
			if (!lf)
				break;
			auto start = static_cast<char *>(memrchr(p, '\n', m - p));
			start = start ? start + 1 : p;
			put(start, lf + 1 - start, true);
			flush();
			p = lf + 1;
		}

		// Keep the unfinished line for the next chunk.
		if (auto lf = static_cast<char *>(memrchr(p, '\n', end - p)))
			p = lf + 1;
		consume(buf, len, p - buf);
		if (len == chunk) {
			show_long_line(f, buf, len, pat);
			more = true;	// what followed the line is still to scan
		}
	}
}

static int
fail(const char *path)
{
	std::cerr << std::string("Failed to open: ") + path + "\n";
	return 1;
}

int
main()
{
	const char *mdstat = "/proc/mdstat";
	const char *sync_action = "/sys/block/md127/md/sync_action";
	const char *mounts = "/proc/mounts";

	// One stream serves every source of every cycle, each file opened and
	// closed in its turn: setting up a stream costs more than a page.
	std::ifstream f;

	setvbuf(stdout, pagebuf, _IOFBF, sizeof pagebuf);
	sandbox();
	for (;;) {
		if (!std::cout) {	// the page after one given up is drawn whole
			std::cout.clear();
			clearerr(stdout);
		}
		clear_screen();
		splash();

		f.open(mdstat);
		if (!f)
			return fail(mdstat);
		show_all(f);
		f.close();

		out("Sync Action: ", 13);
		f.open(sync_action);
		show_first(f);
		f.close();

		f.open(mounts);
		if (!f)
			return fail(mounts);
		show_matching(f, "/dev/md");
		f.close();
		flush();	// a page without a mount line

		usleep(500000);
	}
}
