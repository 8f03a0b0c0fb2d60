"""Pinning a benchmark's step to a few cores of a shared machine: the cores that were idlest just before
it (others pin their own work to the first cores too)."""
import os
import time


def cpu_times():
    times = {}
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith("cpu") and line[3].isdigit():
                fields = line.split()
                values = [int(v) for v in fields[1:]]
                times[int(fields[0][3:])] = (sum(values), values[3] + values[4])
    return times


def pinned(cores, cmd):
    """cmd under taskset on the `cores` idlest cores of the last half second; cmd itself when cores is 0."""
    if not cores:
        return cmd
    before = cpu_times()
    time.sleep(0.5)
    after = cpu_times()
    allowed = os.sched_getaffinity(0)
    busy = sorted((1 - (after[c][1] - before[c][1]) / max(1, after[c][0] - before[c][0]), c)
                  for c in after if c in allowed)
    return ["taskset", "-c", ",".join(str(c) for _, c in busy[:cores])] + cmd
