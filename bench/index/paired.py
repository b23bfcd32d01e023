#!/usr/bin/env python3
"""Paired timing of two commands: runs them alternately N times and prints
the median wall time of each and the median of the per-pair ratios, which
is steadier than two separate series on a shared machine; then the same for
CPU time (user + system of the command and its children), steadier still
when other work shares the cores.

    bench/index/paired.py N 'command A' 'command B'
"""
import resource
import statistics
import subprocess
import sys
import time


cpu_times = {}


def cpu_of_children():
    u = resource.getrusage(resource.RUSAGE_CHILDREN)
    return u.ru_utime + u.ru_stime


def wall(cmd):
    cpu_before = cpu_of_children()
    start = time.perf_counter()
    subprocess.run(cmd, shell=True, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    cpu_times.setdefault(cmd, []).append(cpu_of_children() - cpu_before)
    return elapsed


def main():
    n, a, b = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    wall(a), wall(b)  # warm-up
    cpu_times.clear()
    ta, tb = [], []
    for _ in range(n):
        ta.append(wall(a))
        tb.append(wall(b))
    ratios = [x / y for x, y in zip(ta, tb)]
    print(f"A median {statistics.median(ta) * 1000:.1f} ms, B median {statistics.median(tb) * 1000:.1f} ms, "
          f"median A/B {statistics.median(ratios):.2f} (quartiles {statistics.quantiles(ratios, n=4)[0]:.2f}"
          f"-{statistics.quantiles(ratios, n=4)[2]:.2f}) over {n} pairs")
    ca, cb = cpu_times[a], cpu_times[b]
    cpu_ratios = [x / y for x, y in zip(ca, cb) if y > 0]
    if cpu_ratios:
        print(f"CPU: A median {statistics.median(ca) * 1000:.1f} ms, B median {statistics.median(cb) * 1000:.1f} ms, "
              f"median A/B {statistics.median(cpu_ratios):.2f}")


if __name__ == "__main__":
    main()
