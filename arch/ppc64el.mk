# ppc64el: 64-bit little-endian POWER. Debian's cross C library ships no
# rcrt1.o for it: a plain static executable.
ppc64el.compiler = powerpc64le-linux-gnu-g++
ppc64el.machine = ppc64le
ppc64el.elf = 21
ppc64el.link = static
ppc64el.rpm = ppc64le
ppc64el.from =
ppc64el.flags =
# A minimal firmware instead of SLOF, and no TCG warnings.
ppc64el.qemu = qemu-system-ppc64 -M pseries,x-vof=on,cap-cfpc=broken,cap-sbbc=broken,cap-ibs=broken,cap-ccf-assist=off
# seabios: the VGA BIOS of the default display
ppc64el.packages = qemu-system-ppc seabios
ppc64el.kernel = powerpc64le
ppc64el.image = vmlinux
ppc64el.console = hvc0
ppc64el.modules =
ppc64el.byteorder = le
ppc64el.builds = ppc64el
ppc64el.dtb =
ppc64el.disabled =
ppc64el.memory = 1024
ppc64el.disk = 64M
# The mirror lists trixie's packages for ppc64el but serves none: 6.12
# from bookworm-backports instead.
ppc64el.systems = bookworm bookworm-backports
