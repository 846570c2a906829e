# armhf: 32-bit ARM with a floating-point unit (ARMv7); its kernels run the
# armel build too.
armhf.compiler = arm-linux-gnueabihf-g++
armhf.machine = arm
armhf.elf = 40
armhf.link = static
armhf.rpm =
armhf.from =
armhf.flags =
# The kernel is not LPAE: the PCIe window must stay low.
armhf.qemu = qemu-system-arm -M virt,highmem=off -cpu cortex-a15
armhf.packages = qemu-system-arm
armhf.kernel = armmp
armhf.image = vmlinuz
armhf.console = ttyAMA0
armhf.modules = xor-neon
armhf.byteorder = le
armhf.builds = armhf armel
armhf.dtb =
armhf.disabled =
armhf.memory = 1024
armhf.disk = 64M
armhf.systems = bookworm trixie
