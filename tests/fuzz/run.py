"""Runs the fuzz targets of build/fuzz one after the other for a given time
each and reports, per target, the executions and the findings (inputs that
crashed, leaked, hung or ran out of memory, saved in build/fuzz/findings).

    python3 tests/fuzz/run.py SECONDS [TARGET...]   # long runs: corpus kept in build/fuzz/corpus
    python3 tests/fuzz/run.py --brief SECONDS       # a fresh corpus from the seeds, a fixed
                                                    # random seed, nothing kept
    python3 tests/fuzz/run.py --totals              # the sums over every run so far

Every long run is added to build/fuzz/ledger.tsv (time, target, seconds,
executions, findings). Exit status 1 when a target had a finding."""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.join(ROOT, "build", "fuzz")
SEEDS = os.path.join(BUILD, "seeds")
CORPUS = os.path.join(BUILD, "corpus")
FINDINGS = os.path.join(BUILD, "findings")
LEDGER = os.path.join(BUILD, "ledger.tsv")
# Largest input per target: archives need room, the texts do not.
MAX_LEN = {"zip_reader": 65536, "aes_entry": 65536}


def targets():
    return sorted(os.path.basename(p)[len("fuzz_"):] for p in glob.glob(os.path.join(BUILD, "fuzz_*"))
                  if os.access(p, os.X_OK))


def run_target(name, seconds, corpus, brief=False):
    os.makedirs(corpus, exist_ok=True)
    os.makedirs(FINDINGS, exist_ok=True)
    # Findings are named after their target: targets running at the same time (ctest) keep apart.
    mine = lambda: {f for f in os.listdir(FINDINGS) if f.startswith(name + "-")}
    before = mine()
    # A brief run keeps its own log, so that it never covers the log of the last long run.
    log_path = os.path.join(BUILD, "%s-%s.log" % ("brief" if brief else "last", name))
    args = [os.path.join(BUILD, "fuzz_" + name), corpus, os.path.join(SEEDS, name),
            "-max_total_time=%d" % seconds, "-print_final_stats=1", "-timeout=30", "-rss_limit_mb=2048",
            "-max_len=%d" % MAX_LEN.get(name, 4096), "-report_slow_units=20",
            "-artifact_prefix=%s/%s-" % (FINDINGS, name)] + (["-seed=1"] if brief else [])
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1:abort_on_error=0",
               UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1")
    start = time.time()
    with open(log_path, "w") as log:
        code = subprocess.run(args, stdout=log, stderr=subprocess.STDOUT, env=env).returncode
    elapsed = time.time() - start
    with open(log_path, errors="replace") as f:
        text = f.read()
    m = re.findall(r"stat::number_of_executed_units:\s*(\d+)", text)
    execs = int(m[-1]) if m else 0
    if not m:  # stopped by a finding before the final statistics: the last status line
        status = re.findall(r"#(\d+)\s", text)
        execs = int(status[-1]) if status else 0
    new = sorted(mine() - before)
    # An input slower than -report_slow_units is kept for a look, but only a
    # crash, a leak, a time-out or running out of memory is a finding.
    slow = [os.path.join(FINDINGS, f) for f in new if "-slow-unit-" in f]
    findings = [os.path.join(FINDINGS, f) for f in new if "-slow-unit-" not in f]
    if code != 0 and not findings:
        findings = ["exit status %d (see %s)" % (code, log_path)]
    return {"target": name, "seconds": elapsed, "execs": execs, "findings": findings, "slow": slow, "log": log_path,
            "corpus": len(os.listdir(corpus))}


def record(results):
    new = not os.path.exists(LEDGER)
    with open(LEDGER, "a") as f:
        if new:
            f.write("time\ttarget\tseconds\texecutions\tfindings\n")
        for r in results:
            f.write("%s\t%s\t%.0f\t%d\t%d\n" % (time.strftime("%Y-%m-%dT%H:%M:%S"), r["target"], r["seconds"],
                                                r["execs"], len(r["findings"])))


def totals():
    sums = {}
    if os.path.exists(LEDGER):
        with open(LEDGER) as f:
            next(f, None)
            for line in f:
                _, target, seconds, execs, findings = line.rstrip("\n").split("\t")
                s = sums.setdefault(target, [0, 0, 0, 0])
                s[0] += 1
                s[1] += float(seconds)
                s[2] += int(execs)
                s[3] += int(findings)
    print("%-12s %5s %9s %14s %9s" % ("target", "runs", "seconds", "executions", "findings"))
    for target in sorted(sums):
        runs, seconds, execs, findings = sums[target]
        print("%-12s %5d %9.0f %14d %9d" % (target, runs, seconds, execs, findings))
    all_ = [sum(s[i] for s in sums.values()) for i in range(4)]
    print("%-12s %5d %9.0f %14d %9d" % ("all", *all_))


def main(argv):
    if argv[:1] == ["--totals"]:
        totals()
        return 0
    brief = argv[:1] == ["--brief"]
    if brief:
        argv = argv[1:]
    if not argv:
        print(__doc__)
        return 2
    seconds = int(argv[0])
    names = argv[1:] or targets()
    if not names:
        print("fuzz: no targets in %s (scripts/build --fuzz)" % BUILD, file=sys.stderr)
        return 2
    scratch = tempfile.mkdtemp(prefix="arcadel-fuzz-") if brief else None
    try:
        results = [run_target(n, seconds, os.path.join(scratch or CORPUS, n), brief) for n in names]
    finally:
        if scratch:
            shutil.rmtree(scratch, ignore_errors=True)
    if not brief:
        record(results)
    print("%-12s %8s %12s %10s %8s  %s" % ("target", "seconds", "executions", "exec/s", "corpus", "findings"))
    for r in results:
        rate = r["execs"] / r["seconds"] if r["seconds"] > 0 else 0
        print("%-12s %8.0f %12d %10.0f %8d  %s" % (r["target"], r["seconds"], r["execs"], rate, r["corpus"],
                                                   ", ".join(r["findings"]) or "none"))
        for path in r["slow"]:
            print("%-12s slow input (not a finding): %s" % ("", path))
    total = sum(r["execs"] for r in results)
    found = sum(len(r["findings"]) for r in results)
    print("fuzz: %d executions, %d findings" % (total, found))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
