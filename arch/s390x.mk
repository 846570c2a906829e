# s390x: IBM Z, big-endian. Debian's cross C library ships no rcrt1.o for
# it: a plain static executable.
s390x.compiler = s390x-linux-gnu-g++
s390x.machine = s390x
s390x.elf = 22
s390x.link = static
s390x.rpm = s390x
s390x.from =
s390x.flags =
s390x.qemu = qemu-system-s390x
s390x.packages = qemu-system-misc
s390x.kernel = s390x
s390x.image = vmlinuz
s390x.console = ttysclp0
s390x.modules =
s390x.byteorder = be
s390x.builds = s390x
s390x.dtb =
s390x.disabled =
s390x.memory = 1024
s390x.disk = 64M
# The mirror lists trixie's packages for s390x but serves none: 6.12 from
# bookworm-backports instead.
s390x.systems = bookworm bookworm-backports
