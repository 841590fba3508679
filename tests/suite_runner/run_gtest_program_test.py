"""The whole-program runner of the suite against stand-in programs that
print as googletest prints: a case that never ends, failed cases (plain and
parameterised), and a program that exits while a process it started still
holds its output."""

import os
import subprocess
import sys
import tempfile
import time
import unittest

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "run_gtest_program.py")


def run(script, limit="2"):
    with tempfile.TemporaryDirectory() as folder:
        program = os.path.join(folder, "program")
        with open(program, "w") as f:
            f.write("#!/bin/sh\n" + script)
        os.chmod(program, 0o755)
        started = time.monotonic()
        done = subprocess.run([sys.executable, RUNNER, limit, program], capture_output=True, timeout=60)
        return done.returncode, done.stdout.decode(), time.monotonic() - started


class RunGtestProgram(unittest.TestCase):
    def test_passing_program_passes_its_output_through(self):
        code, out, _ = run('echo "[ RUN      ] A.One"\necho "[       OK ] A.One (1 ms)"\n')
        self.assertEqual(code, 0)
        self.assertIn("[       OK ] A.One (1 ms)", out)
        self.assertNotIn("failed case", out)

    def test_failed_cases_are_named_once_with_the_programs_status(self):
        code, out, _ = run(
            'echo "[ RUN      ] A.One"\n'
            'echo "[  FAILED  ] A.One (3 ms)"\n'
            'echo "[ RUN      ] P/B.Two/0"\n'
            'echo "[  FAILED  ] P/B.Two/0, where GetParam() = 4 (2 ms)"\n'
            'echo "[  FAILED  ] 2 tests, listed below:"\n'
            'echo "[  FAILED  ] A.One"\n'
            'echo "[  FAILED  ] P/B.Two/0, where GetParam() = 4"\n'
            'exit 3\n')
        self.assertEqual(code, 3)
        self.assertEqual([l for l in out.splitlines() if l.startswith("failed case: ")],
                         ["failed case: A.One", "failed case: P/B.Two/0"])

    def test_skipped_cases_are_named_and_a_program_that_skipped_all_is_skipped(self):
        one = 'echo "[ RUN      ] A.One"\necho "[  SKIPPED ] A.One (0 ms)"\n'
        code, out, _ = run(one + 'echo "[ RUN      ] A.Two"\necho "[       OK ] A.Two (1 ms)"\n')
        self.assertEqual(code, 0)
        self.assertIn("skipped case: A.One", out)
        code, _, _ = run(one)
        self.assertEqual(code, 77)
        code, _, _ = run(one + "exit 1\n")
        self.assertEqual(code, 1)

    def test_a_case_past_its_time_out_stops_the_program_and_is_named(self):
        code, out, took = run('echo "[ RUN      ] A.One"\necho "[       OK ] A.One (1 ms)"\n'
                              'echo "[ RUN      ] A.Hangs"\nsleep 50\n')
        self.assertEqual(code, 1)
        self.assertIn("A.Hangs did not end within 2 s", out)
        self.assertIn("failed case: A.Hangs", out)
        self.assertLess(took, 30)

    def test_a_left_behind_process_holding_the_output_does_not_hold_the_run(self):
        code, out, took = run('sleep 50 &\necho "[ RUN      ] A.One"\necho "[       OK ] A.One (1 ms)"\nexit 0\n')
        self.assertEqual(code, 0)
        self.assertLess(took, 30)

    def test_a_program_ended_by_a_signal_gives_128_and_the_signal_and_names_its_case(self):
        code, out, _ = run('echo "[ RUN      ] A.One"\nkill -SEGV $$\n')
        self.assertEqual(code, 128 + 11)
        self.assertIn("failed case: A.One", out)


if __name__ == "__main__":
    unittest.main()
