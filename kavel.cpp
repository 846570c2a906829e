// kavel - full-screen status monitor for Linux software RAID
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

static const char *const spl[] = {
	"██╗  ██╗ █████╗ ██╗   ██╗███████╗██╗     \n",
	"██║ ██╔╝██╔══██╗██║   ██║██╔════╝██║     \n",
	"█████╔╝ ███████║██║   ██║█████╗  ██║     \n",
	"██╔═██╗ ██╔══██║╚██╗ ██╔╝██╔══╝  ██║     \n",
	"██║  ██╗██║  ██║ ╚████╔╝ ███████╗███████╗\n",
	"╚═╝  ╚═╝╚═╝  ╚═╝  ╚═══╝  ╚══════╝╚══════╝\n",
};

static void
clear_screen()
{
	// Home, erase display, erase scroll-back.
	std::cout << "\033[H\033[2J\033[3J";
}

static void
splash()
{
	for (const char *row : spl)
		std::cout << row;
}

// Length of the well-formed UTF-8 sequence that starts at s, or 0 if none does.
static size_t
utf8_len(const unsigned char *s, size_t n)
{
	unsigned char c = s[0], lo = 0x80, hi = 0xbf;
	size_t len;

	if (c < 0x80)
		return 1;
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
	if (len > n)
		return 0;
	for (size_t i = 1; i < len; i++) {
		if (s[i] < lo || s[i] > hi)
			return 0;
		lo = 0x80;
		hi = 0xbf;
	}
	return len;
}

// Kernel text may carry names that users choose, so nothing in it may reach the
// terminal as a command: C0 controls but TAB, DEL, C1 controls (raw or UTF-8)
// and every byte that is not well-formed UTF-8 are written as \ooo.
static void
put(std::string_view s)
{
	auto u = reinterpret_cast<const unsigned char *>(s.data());
	size_t n = s.size(), run = 0, i = 0;

	while (i < n) {
		unsigned char c = u[i];
		size_t len = 1;
		bool bad;

		if (c < 0x80)
			bad = (c < 0x20 && c != '\t') || c == 0x7f;
		else {
			len = utf8_len(u + i, n - i);
			bad = len == 0 || (c == 0xc2 && u[i + 1] < 0xa0);
			if (len == 0)
				len = 1;
		}
		if (!bad) {
			i += len;
			continue;
		}
		std::cout.write(s.data() + run, i - run);
		for (run = i + len; i < run; i++) {
			char e[4] = {'\\', char('0' + (u[i] >> 6)),
			    char('0' + (u[i] >> 3 & 7)), char('0' + (u[i] & 7))};
			std::cout.write(e, 4);
		}
	}
	std::cout.write(s.data() + run, n - run);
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

	for (;;) {
		std::string line;

		clear_screen();
		splash();

		std::ifstream f(mdstat);
		if (!f)
			return fail(mdstat);
		while (std::getline(f, line)) {
			put(line);
			std::cout << '\n';
		}
		f.close();

		line.clear();
		f.clear();
		f.open(sync_action);
		std::getline(f, line);
		std::cout << "Sync Action: ";
		put(line);
		std::cout << '\n';
		f.close();

		f.clear();
		f.open(mounts);
		if (!f)
			return fail(mounts);
		while (std::getline(f, line)) {
			if (line.find("/dev/md") == std::string::npos)
				continue;
			put(line);
			std::cout << '\n' << std::flush;
		}
		f.close();

		usleep(500000);
	}
}
