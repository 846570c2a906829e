# kavel - full-screen status monitor for Linux software RAID
PREFIX = /usr/local
MANPREFIX = $(PREFIX)/share/man

CXX = g++
CXXFLAGS = -std=c++17 -O2 -Wall -Wextra -Wpedantic
LDFLAGS = -static

# Compilers of the architectures kavel is built and tested for.
CXX_amd64 = x86_64-linux-gnu-g++
CXX_arm64 = aarch64-linux-gnu-g++

kavel: kavel.cpp .flags
	$(CXX) $(CXXFLAGS) $(LDFLAGS) -o $@ kavel.cpp

# The same program for one architecture, beside ./kavel: kavel-arm64.
kavel-amd64 kavel-arm64: kavel.cpp .flags
	$(CXX_$(@:kavel-%=%)) $(CXXFLAGS) $(LDFLAGS) -o $@ kavel.cpp

# A change of compiler or flags rebuilds, as a change of source does.
FLAGS = $(CXX) $(CXX_amd64) $(CXX_arm64) $(CXXFLAGS) $(LDFLAGS)
.flags: FORCE
	@echo '$(FLAGS)' | cmp -s - $@ || echo '$(FLAGS)' >$@

install: kavel
	mkdir -p $(DESTDIR)$(PREFIX)/bin $(DESTDIR)$(MANPREFIX)/man1
	cp -f kavel $(DESTDIR)$(PREFIX)/bin/kavel
	chmod 755 $(DESTDIR)$(PREFIX)/bin/kavel
	cp -f kavel.1 $(DESTDIR)$(MANPREFIX)/man1/kavel.1
	chmod 644 $(DESTDIR)$(MANPREFIX)/man1/kavel.1

uninstall:
	rm -f $(DESTDIR)$(PREFIX)/bin/kavel $(DESTDIR)$(MANPREFIX)/man1/kavel.1

clean:
	rm -f kavel kavel-amd64 kavel-arm64 .flags

run: kavel
	./kavel

demo: kavel
	sh tests/demo.sh

# Warnings are errors here, so that a change cannot bring one in unseen.
# A kavel built for another architecture runs under qemu-user.
check: kavel
	$(CXX) -std=c++17 -Wall -Wextra -Wpedantic -Werror -fsyntax-only kavel.cpp
	python3 tests/test_kavel.py

# kavel against the real md driver in virtual machines, one per system of
# SYSTEMS (arch:suite ...; the default is all); needs root the first time.
system-check:
	python3 tests/system_test.py $(SYSTEMS)

# BENCHFLAGS=--short for a quick pass.
bench: kavel
	python3 tests/bench.py $(BENCHFLAGS)

FORCE:

.PHONY: install uninstall clean run demo check system-check bench FORCE
