#!/usr/bin/env python3
"""Paired timing of two commands: runs them alternately N times and prints
the median wall time of each and the median of the per-pair ratios, which
is steadier than two separate series on a shared machine.

    bench/index/paired.py N 'command A' 'command B'
"""
import statistics
import subprocess
import sys
import time


def wall(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, shell=True, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    n, a, b = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    wall(a), wall(b)  # warm-up
    ta, tb = [], []
    for _ in range(n):
        ta.append(wall(a))
        tb.append(wall(b))
    ratios = [x / y for x, y in zip(ta, tb)]
    print(f"A median {statistics.median(ta) * 1000:.1f} ms, B median {statistics.median(tb) * 1000:.1f} ms, "
          f"median A/B {statistics.median(ratios):.2f} (quartiles {statistics.quantiles(ratios, n=4)[0]:.2f}"
          f"-{statistics.quantiles(ratios, n=4)[2]:.2f}) over {n} pairs")


if __name__ == "__main__":
    main()
