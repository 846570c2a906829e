# kavel - full-screen status monitor for Linux software RAID
VERSION = 1.8.0

PREFIX = /usr/local
MANPREFIX = $(PREFIX)/share/man

# CXX is make's own default, g++, unless make CXX=... or the environment
# sets another.
CXXFLAGS = -std=c++17 -O2 -Wall -Wextra -Wpedantic
# The hardening Debian gives its packages.
HARDEN = -fstack-protector-strong -D_FORTIFY_SOURCE=2 -fstack-clash-protection \
	-Wl,-z,relro,-z,now
# Stripped as it ships.
LDFLAGS = -s
# Only what kavel uses of the C and C++ libraries is linked in.
SECTIONS = -ffunction-sections -fdata-sections -Wl,--gc-sections

# The architectures kavel is built, tested and released for, as Debian
# names them, one a line: the compiler (Debian's cross compiler), the name
# QEMU gives the machine, the ELF machine number of its executables, the
# link (a static PIE where the C library in Debian ships the rcrt1.o it
# needs) and, where an RPM distribution runs on it, the name RPM gives it.
ARCH_amd64   = x86_64-linux-gnu-g++      x86_64  62  static-pie x86_64
ARCH_arm64   = aarch64-linux-gnu-g++     aarch64 183 static-pie aarch64
ARCH_armel   = arm-linux-gnueabi-g++     arm     40  static
ARCH_armhf   = arm-linux-gnueabihf-g++   arm     40  static
ARCH_i386    = i686-linux-gnu-g++        i386    3   static-pie
ARCH_loong64 = loongarch64-linux-gnu-g++ loongarch64 258 static-pie loongarch64
ARCH_ppc64el = powerpc64le-linux-gnu-g++ ppc64le 21  static     ppc64le
ARCH_riscv64 = riscv64-linux-gnu-g++     riscv64 243 static     riscv64
ARCH_s390x   = s390x-linux-gnu-g++       s390x   22  static     s390x
ARCHS = $(sort $(patsubst ARCH_%,%,$(filter ARCH_%,$(.VARIABLES))))
# The fields of an architecture's line, by name: $(call compiler_of,arm64).
compiler_of = $(word 1,$(ARCH_$(1)))
link_of = $(word 4,$(ARCH_$(1)))
rpm_name_of = $(word 5,$(ARCH_$(1)))
COMPILERS = $(foreach a,$(ARCHS),$(call compiler_of,$(a)))

# The architecture of a compiler the table names.
arch_of = $(firstword $(foreach a,$(ARCHS),$(if $(filter $(1),$(call compiler_of,$(a))),$(a))))
# Static, a static PIE where the line says so; control-flow protection on x86.
target_flags = $(if $(filter static-pie,$(call link_of,$(1))),-fPIE -static-pie,-static) \
	$(if $(filter amd64 i386,$(1)),-fcf-protection)
# Any other (g++) by the triplet it builds for; asked by name first, as
# $(shell) does not see the PATH make exports (before make 4.4).
LINK = $(call target_flags,$(or $(call arch_of,$(1)),$(call arch_of,$(shell $(1) -dumpmachine)-g++)))

# make SANITIZE=1: AddressSanitizer and UBSan, which cannot link statically.
# Their runtime makes far more system calls than a page, so that build has
# no system call filter; Landlock and no_new_privs stay.
ifdef SANITIZE
LINK = -fsanitize=address,undefined -fno-sanitize-recover=all \
	-fno-omit-frame-pointer -g -DNO_SECCOMP
LDFLAGS =
endif

# Debian has a cross compiler for loong64 from trixie on, and QEMU runs
# what it builds (LSX) from 8.1: both come from a root of trixie's made by
# tools/trixie, whose commands stand first in PATH.
TRIXIE = loongarch64-linux-gnu-g++
export PATH := $(shell sh tools/cache trixie)/bin:$(PATH)

# $(call PACKAGE,compiler): its Debian package, g++-aarch64-linux-gnu.
PACKAGE = g++-$(subst _,-,$(1:-g++=))
# Those of the cross compilers, but the host's own and trixie's.
HOST = $(shell g++ -dumpmachine 2>/dev/null)
CROSS = $(foreach c,$(filter-out $(HOST)-g++ $(TRIXIE),$(COMPILERS)),$(call PACKAGE,$(c)))
# What building with CXX needs: for a cross compiler of ARCHS its package
# too, and qemu-user to run what it builds (trixie's root has both).
CXX_CROSS = $(filter-out $(HOST)-g++ $(TRIXIE),$(filter $(COMPILERS),$(CXX)))
NEED_BUILD = g++ make $(if $(CXX_CROSS),$(call PACKAGE,$(CXX_CROSS)) qemu-user-static)

SRC = kavel.cpp sandbox.cpp

# $(call flags_of,compiler): what kavel is compiled with by that compiler.
flags_of = $(CXXFLAGS) $(HARDEN) $(SECTIONS) $(call LINK,$(1))
# $(call BUILD,compiler): the program linked as $@.
BUILD = $(1) $(call flags_of,$(1)) $(LDFLAGS) -o $@ $(SRC)

kavel: $(SRC) sandbox.h .flags
	$(call BUILD,$(CXX))

# The same program for one architecture, beside ./kavel: kavel-arm64.
$(ARCHS:%=kavel-%): $(SRC) sandbox.h .flags
	$(call BUILD,$(call compiler_of,$(@:kavel-%=%)))

# A change of compiler or flags rebuilds, as a change of source does.
FLAGS = $(CXX) $(COMPILERS) $(CXXFLAGS) $(HARDEN) $(SECTIONS) $(LDFLAGS) $(SANITIZE)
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
	$(if $(filter $(TRIXIE),$(CXX)),sh tools/trixie)

need-check: need-build
	sh tools/need python3 tmux man-db strace
	sh tools/busybox >/dev/null

run: need-build kavel
	./kavel

demo: need-build kavel
	sh tools/demo.sh

# Warnings are errors here, compiled as kavel ships (optimised and
# fortified), so that a change cannot bring one in unseen. A kavel built
# for another architecture runs under qemu-user.
check: need-check kavel
	for f in $(SRC); do \
		$(CXX) $(call flags_of,$(CXX)) -Werror -c -o /dev/null $$f || exit 1; \
	done
	python3 tests/check/test_kavel.py
	python3 tests/check/test_confinement.py

# kavel against the real md driver in virtual machines, one per system of
# SYSTEMS (arch:suite ...; the default is all); needs root the first time.
system-check:
	sh tools/need python3
	python3 tests/system/system_test.py $(SYSTEMS)

# dist/: the source, and for each architecture a Debian package, a tarball
# and, where RPM distributions run, an RPM package, with SHA256SUMS; the
# same commit gives the same bytes. Needs root the first time, to install
# the cross compilers and the tools.
release:
	sh tools/need git g++ dpkg-dev debhelper rpm $(CROSS)
	sh tools/trixie
	sh tools/release.sh $(VERSION) $(foreach a,$(ARCHS),$(a):$(call rpm_name_of,$(a)):$(if \
	    $(filter $(TRIXIE),$(call compiler_of,$(a))),trixie))

# Builds the release and checks it: sums, lintian and rpmlint, the packaged
# binaries run (under qemu-user where foreign), removal, and a second build
# that must agree.
release-check: release
	sh tools/need python3 lintian rpmlint qemu-user-static
	python3 tests/release/release_check.py

# kavel in the initramfs of a real Debian system, built by the package's
# hook and booted to its rescue shell; needs root.
initramfs-check: release
	sh tools/need python3 debootstrap qemu-system-x86
	python3 tests/release/initramfs_check.py

# README's picture: make demo recorded and made an animated SVG, in docs/.
# By hand, when the page changes; it installs what it needs.
screencast:
	sh tools/screencast.sh

# BENCHFLAGS=--short for a quick pass; BENCHFLAGS="--against FILE" sets
# another build of kavel beside this one, in turns.
bench: need-check kavel
	python3 tests/bench/bench.py $(BENCHFLAGS)

# The flags kavel is built with by CXX, for what the tests build alike
# (tests/check/harness.py).
flags:
	@echo '$(call flags_of,$(CXX)) $(LDFLAGS)'

# The architectures for the scripts, one a line: the name, then its line.
archs:
	@$(foreach a,$(ARCHS),echo '$(a) $(strip $(ARCH_$(a)))';)

FORCE:

.PHONY: install uninstall clean run demo check system-check release \
	release-check initramfs-check screencast bench flags archs need-build need-check FORCE
