# armel: 32-bit ARM without a floating-point unit (ARMv5, the Raspberry Pi
# Zero's ARMv6); armhf kernels run this build too.
armel.compiler = arm-linux-gnueabi-g++
armel.machine = arm
armel.elf = 40
armel.link = static
armel.rpm =
armel.from =
armel.flags =
# A Raspberry Pi Zero, which Debian's rpi kernel runs. QEMU has no power,
# watchdog or graphics blocks there, which the kernel would probe and
# fault on: their nodes are disabled in the device tree.
armel.qemu = qemu-system-arm -M raspi0
armel.packages = qemu-system-arm device-tree-compiler
armel.kernel = rpi
armel.image = vmlinuz
armel.console = ttyAMA0
armel.modules =
armel.byteorder = le
armel.builds = armel
armel.dtb = bcm2835-rpi-zero.dtb
armel.disabled = /soc/power /soc/watchdog@7e100000 /soc/v3d@7ec00000 /soc/hdmi@7e902000
armel.memory = 512
armel.disk = 16M
# The mirror lists trixie's packages for armel but serves none: 6.12 from
# bookworm-backports instead.
armel.systems = bookworm bookworm-backports
