# kavel - full-screen status monitor for Linux software RAID
VERSION = 1.10.0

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
# names them: arch/NAME.mk each, which sets these fields of its own as
# NAME.FIELD (make has one namespace), each on a line of its own and with
# no comment after the value (make would keep the spaces before it):
#   compiler   Debian's cross compiler for it
#   machine    the name QEMU gives the machine (qemu-MACHINE-static)
#   elf        the ELF machine number of its executables (EM_ in elf.h)
#   link       static-pie where the C library in Debian ships the rcrt1.o
#              it needs (COMPILER -print-file-name=rcrt1.o prints a
#              path), static otherwise
#   rpm        the name RPM gives it where an RPM distribution runs on it
#   from       trixie where Debian 12 lacks its compiler or a QEMU that runs
#              its code: then both, and the packages below, come from a
#              root of trixie's (tools/trixie)
#   flags      compiler flags of its own (control-flow protection on x86)
# and how make system-check boots it (tests/system/machines.py):
#   qemu       the command of QEMU's machine, its options
#   packages   the Debian packages that QEMU needs
#   kernel     the flavour of Debian's kernel: linux-image-KERNEL
#   image      the kernel's image in its package, boot/IMAGE-VERSION:
#              vmlinuz or vmlinux
#   console    the kernel's console
#   modules    modules the md ones need there, beyond the test's own
#   byteorder  le or be: of the console's UTF-32 cells
#   builds     the builds of kavel its kernels run, its own first
#   dtb        the device tree, from the kernel's package, where the
#              machine needs one
#   disabled   the nodes of that tree disabled
#   memory     the guest's memory, in MiB
#   disk       the size of each of the guest's ten disks
#   systems    the suites booted, Debian's kernel as an up-to-date system
#              has it (SUITE-backports: the kernel of its backports)
# A field that does not apply is left empty. make -s arch-facts prints them.
ARCH_FIELDS = compiler machine elf link rpm from flags qemu packages kernel image \
	console modules byteorder builds dtb disabled memory disk systems
ARCHS = $(sort $(patsubst arch/%.mk,%,$(wildcard arch/*.mk)))
include $(ARCHS:%=arch/%.mk)
COMPILERS = $(foreach a,$(ARCHS),$($(a).compiler))

# The architecture of a compiler arch/ names.
arch_of = $(firstword $(foreach a,$(ARCHS),$(if $(filter $(1),$($(a).compiler)),$(a))))
# Static, a static PIE where the architecture's link says so, and its flags.
target_flags = $(if $(filter static-pie,$($(1).link)),-fPIE -static-pie,-static) $($(1).flags)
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

# The compilers of the architectures from trixie, and their QEMU, come
# from the root tools/trixie makes, whose commands stand first in PATH.
TRIXIE = $(foreach a,$(ARCHS),$(if $(filter trixie,$($(a).from)),$($(a).compiler)))
export PATH := $(shell sh tools/cache trixie)/bin:$(PATH)

# $(call PACKAGE,compiler): its Debian package, g++-aarch64-linux-gnu.
PACKAGE = g++-$(subst _,-,$(1:-g++=))
# The compilers of the other architectures: all but the host's own, as
# arch/ names it (dpkg knows the host's architecture before g++ is there).
HOST_ARCH := $(shell dpkg --print-architecture 2>/dev/null)
OTHERS = $(filter-out $($(HOST_ARCH).compiler),$(COMPILERS))
# The packages of those but trixie's.
CROSS = $(foreach c,$(filter-out $(TRIXIE),$(OTHERS)),$(call PACKAGE,$(c)))
# What building with CXX needs: for a cross compiler of ARCHS its package
# too, and qemu-user to run what it builds (trixie's root has both).
CXX_CROSS = $(filter-out $(TRIXIE),$(filter $(OTHERS),$(CXX)))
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
	$(call BUILD,$($(@:kavel-%=%).compiler))

# A change of compiler or flags, an architecture's own among them, rebuilds,
# as a change of source does.
FLAGS = $(CXX) $(COMPILERS) $(CXXFLAGS) $(HARDEN) $(SECTIONS) $(LDFLAGS) $(SANITIZE) \
	$(foreach a,$(ARCHS),$(a):$(call target_flags,$(a)))
.flags: FORCE
	@echo '$(FLAGS)' | cmp -s - $@ || echo '$(FLAGS)' >$@

# The man page with the version in its footer.
MAN = sed 's/^\.Os$$/.Os kavel $(VERSION)/'

# Readable by root alone: the kernel then starts kavel not dumpable for any
# other user, so that no process of theirs may trace it from exec on.
install: kavel
	mkdir -p $(DESTDIR)$(PREFIX)/bin $(DESTDIR)$(MANPREFIX)/man1
	cp -f kavel $(DESTDIR)$(PREFIX)/bin/kavel
	chmod 711 $(DESTDIR)$(PREFIX)/bin/kavel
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
	sh tools/need python3 tmux man-db strace unicode-data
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

# make check with the compiler of every other architecture, each build
# under qemu-user.
check-cross:
	set -e; for c in $(OTHERS); do $(MAKE) check CXX=$$c; done

# kavel against the real md driver in virtual machines, one per system of
# SYSTEMS (arch:suite ...; the default is all); needs root the first time.
system-check:
	sh tools/need python3
	python3 tests/system/system_test.py $(SYSTEMS)

# dist/: the source, and for each architecture a Debian package, a tarball
# and, where RPM distributions run, an RPM package, with SHA256SUMS; the
# same commit gives the same bytes. Needs root the first time, to install
# the cross compilers and the tools.
# make release SIGNING_KEY=FINGERPRINT REPOSITORY=URL also makes
# dist/repository, signed apt and RPM repositories of it to publish at URL
# (tools/repository.sh); no repository is made unsigned, for apt and dnf
# refuse one, or teach operators to turn their checks off.
release:
	sh tools/need git g++ dpkg-dev debhelper rpm $(CROSS) \
	    $(if $(SIGNING_KEY),$(NEED_REPOSITORY))
	$(if $(TRIXIE),sh tools/trixie)
	sh tools/release.sh $(VERSION) \
	    $(foreach a,$(ARCHS),$(a):$($(a).rpm):$($(a).from):$($(a).compiler))
	$(if $(SIGNING_KEY),sh tools/repository.sh dist '$(SIGNING_KEY)' '$(REPOSITORY)' \
	    $(foreach a,$(ARCHS),$(a):$($(a).rpm)),@echo 'release: no SIGNING_KEY, so no signed repository' >&2)

# What tools/repository.sh runs: gpg signs through its agent.
NEED_REPOSITORY = gpg gpg-agent apt-utils createrepo-c

# Builds the release and checks it: sums, lintian and rpmlint, the packaged
# binaries run (under qemu-user where foreign), removal, and a second build
# that must agree; then its repositories, signed with a throwaway key, as
# apt in fresh Debian roots and dnf and zypper in empty roots take them and
# refuse their faults.
release-check: release
	sh tools/need python3 lintian rpmlint qemu-user-static mmdebstrap $(NEED_REPOSITORY) \
	    curl dnf zypper rpm2cpio cpio
	python3 tests/release/release_check.py
	python3 tests/release/repository_check.py

# kavel in the initramfs of a real Debian system, built by the package's
# hook and booted to its rescue shell; needs root.
initramfs-check: release
	sh tools/need python3 debootstrap $(amd64.packages)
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

# The architectures, one a line: the name, its compiler, machine, elf,
# link and rpm; what CI and other tools outside make ask, kept as it is.
archs:
	@$(foreach a,$(ARCHS),echo '$(strip $(a) $(foreach f,compiler machine elf link rpm,$($(a).$(f))))';)

# Every field of every architecture, one a line: ARCH.FIELD and its value,
# words apart (none where empty).
arch-facts:
	@$(foreach a,$(ARCHS),$(foreach f,$(ARCH_FIELDS),echo '$(strip $(a).$(f) $($(a).$(f)))';))

FORCE:

.PHONY: install uninstall clean run demo check check-cross system-check release \
	release-check initramfs-check screencast bench flags archs arch-facts need-build \
	need-check FORCE
