"""Builds the four trees and runs every test: what scripts/test runs after scripts/deps.

The trees are built one after the other (native, windows, asan, fuzz); the tests of a
tree run under ctest as soon as that tree, and whatever its tests use, is built, while
the next tree builds:

    native   the unit tests, each on its own, and the Python suites, a module each;
             they run both programs, so they wait for the windows tree too
    windows  the unit tests under Wine
    asan     the unit tests with AddressSanitizer and UndefinedBehaviorSanitizer
    fuzz     each fuzz target for 2 seconds from fresh seeds

The builds that go on while tests run are niced, so that the tests, which wait on
servers and other processes, get the processor when they need it. Each step's output is
shown whole when the step ends (ctest shows a failing test's output whole); at the end a
table of the steps with their times, and the totals. Exit status 1 when anything failed.

    python3 tests/run_all.py [-v]    # -v: every test's output, also of those that passed
"""
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
CPUS = len(os.sched_getaffinity(0))


class Step:
    def __init__(self, name, argv, needs=(), nice=False):
        self.name, self.argv, self.needs, self.nice = name, argv, needs, nice
        self.done = threading.Event()
        self.ok = False
        self.start = self.end = None
        self.counts = None  # (passed, failed, skipped) of a ctest step


def ctest(tree, jobs, verbose):
    return ["ctest", "--test-dir", "build/" + tree, "-j", str(jobs), "--output-on-failure", "--no-tests=error",
            "--test-output-size-failed", "10000000"] + (["--verbose"] if verbose else [])


def steps(verbose):
    # Most Python modules spend their time waiting on the program, Wine and the test
    # server: many at once, more than there are processors.
    native_jobs = max(8, 3 * CPUS)
    # A compiler warning in the shipped trees fails the run.
    builds = [Step("build native", ["scripts/build", "--werror", "--tree", "native"]),
              Step("build windows", ["scripts/build", "--werror", "--tree", "windows"]),
              Step("build asan", ["scripts/build", "--tree", "asan"], nice=True),
              Step("build fuzz", ["scripts/build", "--tree", "fuzz"], nice=True)]
    native, windows, asan, fuzz = builds
    tests = [Step("native: unit tests, Python suites", ctest("native", native_jobs, verbose), needs=(native, windows)),
             Step("windows: unit tests under Wine", ctest("windows", 1, verbose), needs=(windows,)),
             Step("asan: unit tests with sanitizers", ctest("asan", CPUS, verbose), needs=(asan,)),
             Step("fuzz: each target briefly", ctest("fuzz", CPUS, verbose), needs=(fuzz, native))]
    return builds, tests


CTEST_SUMMARY = re.compile(r"^\d+% tests passed, (\d+) tests? failed out of (\d+)", re.M)
CTEST_SKIPPED = re.compile(r"^\s*\d+ - .*\(Skipped\)$", re.M)


def ctest_counts(text):
    m = CTEST_SUMMARY.search(text)
    if not m:
        return None
    failed, total = int(m.group(1)), int(m.group(2))
    skipped = len(CTEST_SKIPPED.findall(text))
    return total - failed - skipped, failed, skipped


class Runner:
    def __init__(self):
        self.lock = threading.Lock()
        self.t0 = time.monotonic()

    def say(self, text):
        with self.lock:
            sys.stdout.write(text)
            sys.stdout.flush()

    def run(self, step):
        for need in step.needs:
            need.done.wait()
        missing = [n.name for n in step.needs if not n.ok]
        if missing:
            self.say("== %s: not run (%s failed)\n" % (step.name, ", ".join(missing)))
            step.done.set()
            return
        argv = (["nice", "-n", "10"] if step.nice else []) + step.argv
        step.start = time.monotonic()
        self.say("== %s: started at %s\n" % (step.name, self.clock(step.start)))
        with tempfile.TemporaryFile() as out:
            code = subprocess.run(argv, cwd=ROOT, stdin=subprocess.DEVNULL, stdout=out,
                                  stderr=subprocess.STDOUT).returncode
            out.seek(0)
            text = out.read().decode("utf-8", "replace")
        step.end = time.monotonic()
        step.ok = code == 0
        step.counts = ctest_counts(text) if step.argv[0] == "ctest" else None
        verdict = "passed" if step.ok else "FAILED (exit status %d)" % code
        self.say("\n== %s: %s, %.0f s\n%s%s" % (step.name, verdict, step.end - step.start, text,
                                                "" if text.endswith("\n") or not text else "\n"))
        step.done.set()

    def clock(self, t):
        return "%d:%02d" % divmod(int(t - self.t0), 60)

    def table(self, all_steps):
        lines = ["", "== steps (minutes:seconds from the start)"]
        for s in all_steps:
            if s.start is None:
                lines.append("%-36s %s" % (s.name, "not run"))
                continue
            counts = ""
            if s.counts:
                counts = "  %d passed, %d failed, %d skipped" % s.counts
            lines.append("%-36s %5s - %5s  %5.0f s  %s%s" % (s.name, self.clock(s.start), self.clock(s.end),
                                                          s.end - s.start, "ok" if s.ok else "FAILED", counts))
        lines.append("%-36s %13s  %5.0f s" % ("all", "", time.monotonic() - self.t0))
        return "\n".join(lines) + "\n"


def main(argv):
    verbose = "-v" in argv or bool(os.environ.get("PYTEST_VERBOSE"))
    builds, tests = steps(verbose)
    runner = Runner()
    threads = [threading.Thread(target=runner.run, args=(t,)) for t in tests]
    for t in threads:
        t.start()
    for b in builds:  # one tree at a time: each build uses every processor
        runner.run(b)
    for t in threads:
        t.join()
    all_steps = builds + tests
    runner.say(runner.table(all_steps))
    counted = [s.counts for s in tests if s.counts]
    passed, failed, skipped = (sum(c[i] for c in counted) for i in range(3))
    ok = all(s.ok for s in all_steps)
    runner.say("== all tests passed\n" if ok else "== FAILED: %s\n" % ", ".join(s.name for s in all_steps
                                                                            if not s.ok))
    runner.say("tests: %d passed, %d failed, %d skipped\n" % (passed, failed, skipped))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
