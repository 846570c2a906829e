#!/usr/bin/env python3
"""tools/need on this machine's own apt, while another process holds one of
the package manager's locks as apt does (an fcntl lock): it must wait for
it, say so, then install. As root; it installs hello, which it removes
again, and leaves the package lists refreshed."""
import fcntl
import os
import subprocess
import threading
import time
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# Small, depends only on libc6, and nothing depends on it.
PACKAGE = "hello"
HOLD = 6        # seconds, at least, that the lock is held


def installed(package):
    return subprocess.run(["dpkg-query", "-W", "-f", "${Status}", package],
                          capture_output=True, text=True).stdout.endswith(" installed")


class Need(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root, to install")
        if installed(PACKAGE):
            self.skipTest("%s is installed already" % PACKAGE)
        self.addCleanup(subprocess.run, ["dpkg", "--purge", PACKAGE],
                        stdout=subprocess.DEVNULL)

    def check(self, lock):
        with open(lock, "a") as held:
            # Another apt at work is waited for, as need would.
            fcntl.lockf(held, fcntl.LOCK_EX)
            start = time.monotonic()
            need = subprocess.Popen(["sh", os.path.join(TOP, "tools", "need"), PACKAGE],
                                    stderr=subprocess.PIPE, text=True)
            # Whatever fails, the package is removed once need is done.
            self.addCleanup(need.wait)
            waiting, lines = threading.Event(), []

            def read():
                for line in need.stderr:
                    lines.append(line)
                    if "waiting" in line:
                        waiting.set()
                need.stderr.close()
                waiting.set()
            reader = threading.Thread(target=read)
            reader.start()
            waiting.wait(300)
            time.sleep(max(0, start + HOLD - time.monotonic()))
            self.assertIsNone(need.poll(), "need ended with the lock held: %s" % lines)
        need.wait(600)
        reader.join()
        said = "".join(lines)
        self.assertEqual(need.returncode, 0, said)
        self.assertTrue(said.startswith("need: installing %s\n"
                                        "need: waiting for another apt or dpkg to finish\n"
                                        % PACKAGE), said)
        self.assertEqual(said.count("need: "), 2, said)
        self.assertNotIn("E: ", said)
        self.assertTrue(installed(PACKAGE))

    def test_waits_for_the_lists_lock(self):
        self.check("/var/lib/apt/lists/lock")

    def test_waits_for_dpkgs_lock(self):
        self.check("/var/lib/dpkg/lock-frontend")


if __name__ == "__main__":
    unittest.main()
