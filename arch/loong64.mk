# loong64: LoongArch. Debian has a cross compiler for it from trixie on,
# and QEMU runs what it builds (LSX) from 8.1: both come from trixie's
# root, with the EFI firmware.
loong64.compiler = loongarch64-linux-gnu-g++
loong64.machine = loongarch64
loong64.elf = 258
loong64.link = static-pie
loong64.rpm = loongarch64
loong64.from = trixie
loong64.flags =
# Through the EFI firmware, as the machine boots: QEMU unpacks no zstd
# kernel image itself.
loong64.qemu = qemu-system-loongarch64 -M virt -bios /usr/share/qemu-efi-loongarch64/QEMU_EFI.fd
loong64.packages = qemu-system-misc qemu-efi-loongarch64
loong64.kernel = loong64
loong64.image = vmlinuz
loong64.console = ttyS0
loong64.modules =
loong64.byteorder = le
loong64.builds = loong64
loong64.dtb =
loong64.disabled =
loong64.memory = 1024
loong64.disk = 64M
loong64.systems = forky
