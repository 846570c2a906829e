# kavel - full-screen status monitor for Linux software RAID
VERSION = 1.3.0

PREFIX = /usr/local
MANPREFIX = $(PREFIX)/share/man

CXX = g++
CXXFLAGS = -std=c++17 -O2 -Wall -Wextra -Wpedantic
# The hardening Debian gives its packages.
HARDEN = -fstack-protector-strong -D_FORTIFY_SOURCE=2 -fstack-clash-protection \
	-Wl,-z,relro,-z,now
# Stripped as it ships.
LDFLAGS = -s
# Only what kavel uses of the C and C++ libraries is linked in.
SECTIONS = -ffunction-sections -fdata-sections -Wl,--gc-sections

# The architectures kavel is built, tested and released for, as Debian
# names them, and the compiler of each (Debian's cross compilers).
ARCHS = amd64 arm64 armhf ppc64el riscv64 s390x
CXX_amd64 = x86_64-linux-gnu-g++
CXX_arm64 = aarch64-linux-gnu-g++
CXX_armhf = arm-linux-gnueabihf-g++
CXX_ppc64el = powerpc64le-linux-gnu-g++
CXX_riscv64 = riscv64-linux-gnu-g++
CXX_s390x = s390x-linux-gnu-g++
# The name RPM gives each where RPM distributions run on it: not armhf.
RPM_amd64 = x86_64
RPM_arm64 = aarch64
RPM_ppc64el = ppc64le
RPM_riscv64 = riscv64
RPM_s390x = s390x

# Static; a static PIE for the targets whose C library in Debian ships the
# rcrt1.o it needs, known by name (amd64's and arm64's); control-flow
# protection on x86-64.
target_flags = $(if $(filter x86_64-% aarch64-%,$(1)),-fPIE -static-pie,-static) \
	$(if $(filter x86_64-%,$(1)),-fcf-protection)
LINK = $(call target_flags,$(shell $(1) -dumpmachine))

# make SANITIZE=1: AddressSanitizer and UBSan, which cannot link statically.
# Their runtime makes far more system calls than a page, so that build has
# no system call filter; Landlock and no_new_privs stay.
ifdef SANITIZE
LINK = -fsanitize=address,undefined -fno-sanitize-recover=all \
	-fno-omit-frame-pointer -g -DNO_SECCOMP
LDFLAGS =
endif

# $(call PACKAGE,compiler): its Debian package, g++-aarch64-linux-gnu.
PACKAGE = g++-$(subst _,-,$(1:-g++=))
# Those of the cross compilers, but the host's own.
HOST = $(shell g++ -dumpmachine 2>/dev/null)
CROSS = $(foreach a,$(filter-out $(HOST)-g++,$(foreach a,$(ARCHS),$(CXX_$(a)))), \
	$(call PACKAGE,$(a)))
# What building with CXX needs: for a cross compiler of ARCHS its package
# too, and qemu-user to run what it builds.
CXX_CROSS = $(filter-out $(HOST)-g++,$(filter $(foreach a,$(ARCHS),$(CXX_$(a))),$(CXX)))
NEED_BUILD = g++ make $(if $(CXX_CROSS),$(call PACKAGE,$(CXX_CROSS)) qemu-user-static)

SRC = kavel.cpp sandbox.cpp

# $(call BUILD,compiler): the program linked as $@.
BUILD = $(1) $(CXXFLAGS) $(HARDEN) $(SECTIONS) $(call LINK,$(1)) $(LDFLAGS) -o $@ $(SRC)

kavel: $(SRC) sandbox.h .flags
	$(call BUILD,$(CXX))

# The same program for one architecture, beside ./kavel: kavel-arm64.
$(ARCHS:%=kavel-%): $(SRC) sandbox.h .flags
	$(call BUILD,$(CXX_$(@:kavel-%=%)))

# A change of compiler or flags rebuilds, as a change of source does.
FLAGS = $(CXX) $(foreach a,$(ARCHS),$(CXX_$(a))) $(CXXFLAGS) $(HARDEN) $(SECTIONS) $(LDFLAGS) $(SANITIZE)
.flags: FORCE
	@echo '$(FLAGS)' | cmp -s - $@ || echo '$(FLAGS)' >$@

# The man page with the version in its footer.
MAN = sed 's/^\.Os$$/.Os kavel $(VERSION)/'

install: kavel
	mkdir -p $(DESTDIR)$(PREFIX)/bin $(DESTDIR)$(MANPREFIX)/man1
	cp -f kavel $(DESTDIR)$(PREFIX)/bin/kavel
	chmod 755 $(DESTDIR)$(PREFIX)/bin/kavel
	$(MAN) kavel.1 >$(DESTDIR)$(MANPREFIX)/man1/kavel.1
	chmod 644 $(DESTDIR)$(MANPREFIX)/man1/kavel.1

uninstall:
	rm -f $(DESTDIR)$(PREFIX)/bin/kavel $(DESTDIR)$(MANPREFIX)/man1/kavel.1

clean:
	rm -f kavel $(ARCHS:%=kavel-%) .flags

# Each target that needs Debian packages installs those missing first, as
# root (tools/need does nothing when they are there).
need-build:
	sh tools/need $(NEED_BUILD)

need-check:
	sh tools/need $(NEED_BUILD) python3 tmux man-db busybox-static strace

run: need-build kavel
	./kavel

demo: need-build kavel
	sh tools/demo.sh

# Warnings are errors here, so that a change cannot bring one in unseen.
# A kavel built for another architecture runs under qemu-user.
check: need-check kavel
	$(CXX) -std=c++17 -Wall -Wextra -Wpedantic -Werror -fsyntax-only $(SRC)
	python3 tests/test_kavel.py

# kavel against the real md driver in virtual machines, one per system of
# SYSTEMS (arch:suite ...; the default is all); needs root the first time.
system-check:
	python3 tests/system_test.py $(SYSTEMS)

# dist/: the source, and for each architecture a Debian package, a tarball
# and, where RPM distributions run, an RPM package, with SHA256SUMS; the
# same commit gives the same bytes. Needs root the first time, to install
# the cross compilers and the tools.
release:
	sh tools/need git dpkg-dev debhelper rpm $(CROSS)
	sh tools/release.sh $(VERSION) $(foreach a,$(ARCHS),$(a):$(RPM_$(a)))

# Builds the release and checks it: sums, lintian and rpmlint, the packaged
# binaries run (under qemu-user where foreign), removal, and a second build
# that must agree.
release-check: release
	sh tools/need lintian rpmlint qemu-user-static
	python3 tests/release_check.py

# kavel in the initramfs of a real Debian system, built by the package's
# hook and booted to its rescue shell; needs root.
initramfs-check: release
	sh tools/need debootstrap qemu-system-x86
	python3 tests/initramfs_check.py

# README's picture: make demo recorded and made an animated SVG, in docs/.
# By hand, when the page changes; it installs what it needs.
screencast:
	sh tools/screencast.sh

# BENCHFLAGS=--short for a quick pass; BENCHFLAGS="--against FILE" sets
# another build of kavel beside this one, in turns.
bench: need-check kavel
	python3 tests/bench.py $(BENCHFLAGS)

# The flags kavel is built with here, for the bench's bare loop.
flags:
	@echo '$(CXXFLAGS) $(HARDEN) $(SECTIONS) $(call LINK,$(CXX)) $(LDFLAGS)'

# The architectures for the scripts, one a line: the name, the compiler
# and the RPM name, if any.
archs:
	@$(foreach a,$(ARCHS),echo '$(a) $(CXX_$(a)) $(RPM_$(a))';)

FORCE:

.PHONY: install uninstall clean run demo check system-check release \
	release-check initramfs-check screencast bench flags archs need-build need-check FORCE
