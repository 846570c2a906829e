# riscv64: 64-bit RISC-V. Debian's cross C library ships no rcrt1.o for
# it: a plain static executable.
riscv64.compiler = riscv64-linux-gnu-g++
riscv64.machine = riscv64
riscv64.elf = 243
riscv64.link = static
riscv64.rpm = riscv64
riscv64.from =
riscv64.flags =
riscv64.qemu = qemu-system-riscv64 -M virt -bios default
riscv64.packages = qemu-system-misc
riscv64.kernel = riscv64
riscv64.image = vmlinux
riscv64.console = ttyS0
riscv64.modules =
riscv64.byteorder = le
riscv64.builds = riscv64
riscv64.dtb =
riscv64.disabled =
riscv64.memory = 1024
riscv64.disk = 64M
# trixie is the first release that has it.
riscv64.systems = trixie
