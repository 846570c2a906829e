# arm64: 64-bit ARM.
arm64.compiler = aarch64-linux-gnu-g++
arm64.machine = aarch64
arm64.elf = 183
arm64.link = static-pie
arm64.rpm = aarch64
arm64.from =
arm64.flags =
arm64.qemu = qemu-system-aarch64 -M virt -cpu cortex-a72
arm64.packages = qemu-system-arm
arm64.kernel = arm64
arm64.image = vmlinuz
arm64.console = ttyAMA0
# raid456's xor on ARM
arm64.modules = xor-neon
arm64.byteorder = le
arm64.builds = arm64
arm64.dtb =
arm64.disabled =
arm64.memory = 1024
arm64.disk = 64M
arm64.systems = bookworm trixie
