# kavel - full-screen status monitor for Linux software RAID
PREFIX = /usr/local
MANPREFIX = $(PREFIX)/share/man

CXX = g++
CXXFLAGS = -std=c++17 -O2 -Wall -Wextra -Wpedantic
LDFLAGS = -static

kavel: kavel.cpp
	$(CXX) $(CXXFLAGS) $(LDFLAGS) -o $@ kavel.cpp

install: kavel
	mkdir -p $(DESTDIR)$(PREFIX)/bin $(DESTDIR)$(MANPREFIX)/man1
	cp -f kavel $(DESTDIR)$(PREFIX)/bin/kavel
	chmod 755 $(DESTDIR)$(PREFIX)/bin/kavel
	cp -f kavel.1 $(DESTDIR)$(MANPREFIX)/man1/kavel.1
	chmod 644 $(DESTDIR)$(MANPREFIX)/man1/kavel.1

uninstall:
	rm -f $(DESTDIR)$(PREFIX)/bin/kavel $(DESTDIR)$(MANPREFIX)/man1/kavel.1

clean:
	rm -f kavel

run: kavel
	./kavel

demo: kavel
	sh tests/demo.sh

# Warnings are errors here, so that a change cannot bring one in unseen.
check: kavel
	$(CXX) -std=c++17 -Wall -Wextra -Wpedantic -Werror -fsyntax-only kavel.cpp
	python3 tests/test_kavel.py

# kavel against the real md driver in a virtual machine; needs root the
# first time, to install QEMU.
system-check: kavel
	python3 tests/system_test.py

# BENCHFLAGS=--short for a quick pass.
bench: kavel
	python3 tests/bench.py $(BENCHFLAGS)

.PHONY: install uninstall clean run demo check system-check bench
