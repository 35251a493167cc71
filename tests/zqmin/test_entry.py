"""The process entry: exit status and the text of an escaped error."""

import os
import subprocess
import unittest

PROBE = os.path.join(os.environ.get("TARNWICK_TOOLS", ""), "entry_probe")


def run(*args):
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1")
    p = subprocess.run([PROBE, *args], capture_output=True, timeout=60, env=env)
    return p.returncode, p.stdout.decode()


class EntryTest(unittest.TestCase):
    def test_cases(self):
        cases = [
            # argument, exit status, exact output (None: check the prefix below)
            ("normal", 0, ""),
            ("args", 0, "[%s][args]" % PROBE),
            ("oom", 1, "Unrecoverable error at ../../zqmin/memory/malloc4.cpp:16 : out of memory"),
            ("thrown", 1, "Unrecoverable error"),
        ]
        for arg, status, out in cases:
            with self.subTest(arg=arg):
                code, text = run(arg)
                self.assertEqual(code, status)
                self.assertEqual(text, out)

    def test_error_escaping_a_thread_ends_the_process(self):
        code, text = run("thread")
        self.assertNotEqual(code, 0)
        self.assertEqual(text, "Thread error : boom\n")


if __name__ == "__main__":
    unittest.main()
