#!/usr/bin/python3
"""The summary of skipped tests after CTest's own (tests/helper/skipped_reasons.py):
given a folder of the files skipped tests leave, it names each test with its
reason, one line a test, in the order of their names, each reason on one
line and cut at SHOWN characters; given an empty folder, a missing one or
none, it prints nothing. It always ends with status 0.

    python3 tests/helper/skipped_reasons_test.py [unittest options]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.realpath(__file__))
SCRIPT = os.path.join(HERE, "skipped_reasons.py")
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True
from skipped_reasons import SHOWN  # noqa: E402  pylint: disable=wrong-import-position


def summary(*argv):
    r = subprocess.run([sys.executable, SCRIPT, *argv], capture_output=True, text=True, timeout=60, check=False)
    return r.returncode, r.stdout + r.stderr


class Summary(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ipclab-skipped-test.")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def leave(self, file, text):
        with open(os.path.join(self.dir, file), "w", encoding="utf-8") as f:
            f.write(text)

    def test_names_each_skipped_test_with_its_reason(self):
        # As tests/helper/main.cpp leaves them: the file named after the test ('/'
        # made '_'), the name on the first line, the reason after it. A
        # reason of SHOWN characters, over two lines and with runs of
        # spaces, is shown whole on one line; one of SHOWN + 1 is cut to
        # SHOWN, its end "...".
        whole = "needs root; " + "w" * (SHOWN - len("needs root; ") - len(" the end")) + " the end"
        cut = "x" * (SHOWN - 3) + "yyyy"
        self.assertEqual((len(whole), len(cut)), (SHOWN, SHOWN + 1))
        self.leave("Pagewatch.Terminal_0", "Pagewatch.Terminal/0\n" + cut + "\n")
        self.leave("Box.AsRoot", "Box.AsRoot\n" + whole.replace("; ", ";\n   ", 1).replace(" the", "    the") + "\n")
        self.assertEqual(summary(self.dir), (0, "Skipped, and why:\n"
                                                f"  Box.AsRoot: {whole}\n"
                                                f"  Pagewatch.Terminal/0: {'x' * (SHOWN - 3)}...\n"))

    def test_says_when_no_reason_was_given(self):
        self.leave("Trace.viewers", "Trace.viewers\n")
        self.assertEqual(summary(self.dir), (0, "Skipped, and why:\n  Trace.viewers: (no reason given)\n"))

    def test_prints_nothing_when_none_was_skipped(self):
        self.assertEqual(summary(self.dir), (0, ""))  # an empty folder
        self.assertEqual(summary(os.path.join(self.dir, "none")), (0, ""))  # no folder: no test was skipped
        self.assertEqual(summary(), (0, ""))  # no folder named


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:])
