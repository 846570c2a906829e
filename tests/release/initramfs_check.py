#!/usr/bin/env python3
"""kavel in the initramfs a real Debian system builds, booted.

A minimal Debian bookworm root (debootstrap from the host's Debian mirror,
with initramfs-tools, busybox, zstd, mdadm, the kernel and dracut-core) is
made once and cached, keyed by the versions of those packages and this
script. Each run works on an overlay of it: installs the release's .deb
with dpkg, whose trigger rebuilds the initramfs; checks that the image
holds the packaged kavel; boots that kernel and image under QEMU with two
blank disks and break=premount; in the "(initramfs)" shell creates md127
with the image's own mdadm and runs kavel for two seconds on the console;
checks its page against /proc/mdstat as that shell reads it. dracut must
take kavel in through the module, and its image is booted and checked the
same way in the emergency shell it drops to when the root array never
appears. Then purge must leave the image made anew without kavel, and
the hook must let update-initramfs succeed without its program.

Needs root (debootstrap, chroot, mounts) and apt's access to Debian.
"""
import glob
import hashlib
import inspect
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TOP, "tests", "check"))
sys.path.insert(0, os.path.join(TOP, "tests", "system"))
from harness import (CLEAR, HEAD, VERSION, archs, cache, packaged_kavel, run,  # noqa: E402
                     split_pages, tool)
from system_test import sections, shape  # noqa: E402

SUITE = "bookworm"
PACKAGES = ["initramfs-tools", "busybox", "zstd", "mdadm"]
LATER = ["linux-image-amd64", "dracut-core"]
CACHE = cache("initramfs-check")
DEB = os.path.join(TOP, "dist", "kavel_%s-1_amd64.deb" % VERSION)
BOOT_LIMIT = 120        # seconds to the shell's prompt
GROWTH_LIMIT = 400 << 10  # bytes kavel may add to the initramfs-tools image
# How each image is booted to its shell, and that shell's prompt. dracut's
# is as when the root array does not assemble: root names an array that
# never appears, and after rd.retry seconds of waiting for it the boot
# drops to the emergency shell.
INITRAMFS_TOOLS = ("break=premount", b"(initramfs) ")
DRACUT = ("root=/dev/md0 rd.retry=5 rd.shell", b"dracut:/# ")


def say(*args):
    print("initramfs-check:", *args, flush=True)


def cached_root():
    """The bookworm root, made unless the cache has it for these versions."""
    versions = run(["apt-cache", "show", "--no-all-versions", *PACKAGES, *LATER])
    # Keyed by what the root is made of and the code that makes it.
    key = hashlib.sha256((versions + inspect.getsource(cached_root)).encode()).hexdigest()
    root, stamp = os.path.join(CACHE, "root"), os.path.join(CACHE, "key")
    if os.path.exists(stamp):
        with open(stamp) as f:
            if f.read() == key:
                return root
    say("making a Debian %s root with debootstrap" % SUITE)
    shutil.rmtree(CACHE, ignore_errors=True)
    os.makedirs(CACHE)
    run(["debootstrap", "--variant=minbase", "--include=" + ",".join(PACKAGES),
         SUITE, root, tool("sources", "--uri")])
    # Only the modules the guest needs: a small image, made in seconds.
    conf = os.path.join(root, "etc/initramfs-tools")
    with open(os.path.join(conf, "initramfs.conf")) as f:
        text = f.read()
    with open(os.path.join(conf, "initramfs.conf"), "w") as f:
        f.write(re.sub(r"^MODULES=.*$", "MODULES=list", text, flags=re.M))
    with open(os.path.join(conf, "modules"), "a") as f:
        f.write("virtio_pci\nvirtio_blk\n")
    with mounted_proc(root):
        chroot(root, "apt-get", "-q", "update")
        chroot(root, "apt-get", "-q", "install", "-y", "--no-install-recommends", *LATER,
               env={"DEBIAN_FRONTEND": "noninteractive"})
        chroot(root, "apt-get", "clean")
    with open(stamp, "w") as f:
        f.write(key)
    return root


class mounted_proc:
    def __init__(self, root):
        self.proc = os.path.join(root, "proc")

    def __enter__(self):
        run(["mount", "-t", "proc", "proc", self.proc])

    def __exit__(self, *exc):
        run(["umount", self.proc])


def chroot(root, *argv, env=None):
    environ = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C", **(env or {})}
    r = subprocess.run(["chroot", root, *argv], capture_output=True, env=environ)
    if r.returncode:
        raise AssertionError("%s failed (%d):\n%s" % (" ".join(argv), r.returncode,
                                                      (r.stdout + r.stderr).decode()))
    return r.stdout.decode()


def image_files(root, image):
    """The paths in an initramfs-tools image, as lsinitramfs lists them."""
    return set(chroot(root, "lsinitramfs", image).split())


class Guest:
    """QEMU booted to the initramfs shell, driven over its serial console."""

    def __init__(self, root, image, disks, append, prompt):
        kernel = sorted(glob.glob(os.path.join(root, "boot", "vmlinuz-*")))[-1]
        self.proc = subprocess.Popen(
            [*archs()["amd64"]["qemu"], "-nographic", "-no-reboot",
             "-m", "1024", "-smp", "1", "-nic", "none", "-kernel", kernel,
             "-initrd", image, "-append", "console=ttyS0 quiet " + append,
             *(a for d in disks for a in ("-drive", "file=%s,format=raw,if=virtio" % d))],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.out = b""
        self.count = 0
        self.wait_for(prompt, BOOT_LIMIT)

    def wait_for(self, text, limit, start=0):
        end = time.monotonic() + limit
        while text not in self.out[start:]:
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                raise AssertionError("no %r within %d s; the console ends:\n%s" % (
                    text, limit, self.out[-2000:].decode(errors="replace")))
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                raise AssertionError("QEMU ended:\n" + self.out[-2000:].decode(
                    errors="replace"))
            self.out += chunk
        return self.out.index(text, start)

    def shell(self, command, limit=60):
        """Runs a command in the shell; what it wrote, CR LF made LF. The
        markers are quoted apart so that the echoed command never matches."""
        self.count += 1
        begin, end = b"=== begin %d\r\n" % self.count, b"=== end %d\r\n" % self.count
        start = len(self.out)
        self.proc.stdin.write(b"echo '=== begin' %d; %s; echo '=== end' %d\n" % (
            self.count, command.encode(), self.count))
        self.proc.stdin.flush()
        at = self.wait_for(begin, limit, start) + len(begin)
        stop = self.wait_for(end, limit, at)
        return self.out[at:stop].replace(b"\r\n", b"\n")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()


class InitramfsCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="kavel-initramfs-")
        lower = cached_root()
        for d in ("upper", "work", "root"):
            os.makedirs(os.path.join(cls.work, d))
        cls.root = os.path.join(cls.work, "root")
        run(["mount", "-t", "overlay", "overlay", "-o",
             "lowerdir=%s,upperdir=%s/upper,workdir=%s/work" % (lower, cls.work, cls.work),
             cls.root])
        cls.proc = mounted_proc(cls.root)
        cls.proc.__enter__()
        cls.image = sorted(glob.glob(os.path.join(cls.root, "boot", "initrd.img-*")))[-1]
        cls.kver = os.path.basename(cls.image)[len("initrd.img-"):]
        cls.guest_image = "/boot/initrd.img-" + cls.kver
        cls.packaged = packaged_kavel(DEB)

    @classmethod
    def tearDownClass(cls):
        cls.proc.__exit__()
        run(["umount", cls.root])
        shutil.rmtree(cls.work)

    def test_package_puts_kavel_in_the_initramfs(self):
        self.assertNotIn("usr/bin/kavel", image_files(self.root, self.guest_image))
        size = os.path.getsize(self.image)
        shutil.copy(DEB, os.path.join(self.root, "tmp", "kavel.deb"))
        chroot(self.root, "dpkg", "-i", "/tmp/kavel.deb")
        # The trigger rebuilt the image with the packaged kavel in it.
        self.assertIn("usr/bin/kavel", image_files(self.root, self.guest_image))
        chroot(self.root, "unmkinitramfs", self.guest_image, "/tmp/unpacked")
        unpacked = glob.glob(os.path.join(self.root, "tmp/unpacked/**/usr/bin/kavel"),
                             recursive=True)
        self.assertEqual(len(unpacked), 1)
        with open(unpacked[0], "rb") as f:
            self.assertEqual(f.read(), self.packaged)
        grown = os.path.getsize(self.image)
        say("the image holds the packaged kavel: %d bytes, %+d with kavel" % (
            grown, grown - size))
        self.assertLessEqual(grown - size, GROWTH_LIMIT)
        # The limit README and kavel.1 give.
        for name in ("README.md", "kavel.1"):
            with open(os.path.join(TOP, name)) as f:
                self.assertTrue("adds at most %d KiB to Debian 12's compressed amd64 image" %
                                (GROWTH_LIMIT >> 10) in " ".join(f.read().split()),
                                "%s gives another limit" % name)
        say("booting it to (initramfs)")
        self.boot_and_watch(self.image, *INITRAMFS_TOOLS)

        # dracut takes kavel in through the package's module, as one of
        # those it picks itself. Without the modules of every driver, the
        # image is made in seconds; mdraid's and qemu's bring what the
        # guest needs.
        started = time.monotonic()
        chroot(self.root, "dracut", "--force", "--omit", "kernel-modules kernel-modules-extra",
               "/tmp/dracut.img", self.kver)
        listed = chroot(self.root, "lsinitrd", "/tmp/dracut.img")
        self.assertRegex(listed, r"(?m) usr/bin/kavel$")
        say("dracut's image holds kavel too: %d bytes, made in %.0f s" % (
            os.path.getsize(os.path.join(self.root, "tmp/dracut.img")),
            time.monotonic() - started))
        say("booting it to dracut's emergency shell")
        self.boot_and_watch(os.path.join(self.root, "tmp/dracut.img"), *DRACUT)

        # Purged, the package leaves an image made anew without kavel.
        chroot(self.root, "dpkg", "--purge", "kavel")
        self.assertNotIn("usr/bin/kavel", image_files(self.root, self.guest_image))
        self.assertFalse(os.path.exists(os.path.join(
            self.root, "usr/share/initramfs-tools/hooks/kavel")))
        # Installed again with its program gone, the hook leaves kavel out
        # and the image is made all the same.
        chroot(self.root, "dpkg", "-i", "/tmp/kavel.deb")
        os.remove(os.path.join(self.root, "usr/bin/kavel"))
        chroot(self.root, "update-initramfs", "-u", "-k", self.kver)
        self.assertNotIn("usr/bin/kavel", image_files(self.root, self.guest_image))
        say("once purged, and without its program, the image is made without kavel")

    def boot_and_watch(self, image, append, prompt):
        disks = []
        for n in range(2):
            disks.append(os.path.join(self.work, "disk%d.img" % n))
            with open(disks[-1], "wb") as f:
                f.truncate(32 << 20)
        started = time.monotonic()
        guest = Guest(self.root, image, disks, append, prompt)
        say("at the prompt in %.0f s" % (time.monotonic() - started))
        try:
            guest.shell("mdadm --create /dev/md127 --metadata=1.2 --level=1 "
                        "--raid-devices=2 --run /dev/vda /dev/vdb 2>&1")
            before = guest.shell("cat /proc/mdstat")
            syncs = [guest.shell("cat /sys/block/md127/md/sync_action")]
            # On the console kavel's pages arrive whole; in the background,
            # so that killing it leaves the shell no message.
            out = guest.shell("kavel & sleep 2; kill $!; wait $! 2>/dev/null", limit=30)
            after = guest.shell("cat /proc/mdstat")
            syncs.append(guest.shell("cat /sys/block/md127/md/sync_action"))
        finally:
            guest.close()
        # The last may be cut short: a write to the serial console waits for
        # it, and the kill may come then.
        pages = split_pages(out)[:-1]
        self.assertTrue(pages, "no whole page from kavel:\n%r" % out)
        page = pages[-1]
        self.assertTrue(page.startswith(HEAD), page[:200])
        status, sync_line, mounts = sections(page)
        self.assertIn(b"md127 : active raid1 vdb[1] vda[0]", b"\n".join(status))
        shapes = [shape(s.split(b"\n")[:-1]) for s in (before, after)]
        self.assertIn(shape(status), shapes)
        self.assertIn(sync_line, [b"Sync Action: " + s.split(b"\n")[0] for s in syncs])
        self.assertEqual(mounts, [])
        self.assertNotIn(b"Failed to open", out)
        say("kavel's page in the booted shell:")
        sys.stdout.write(page[len(CLEAR):].decode(errors="replace"))


if __name__ == "__main__":
    if not os.path.exists(DEB):
        sys.exit("initramfs-check: no %s; make release first" % DEB)
    unittest.main()
