#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The image fuzzer's time per input against the platform fuzzer's, on the same inputs.

usage: RateBenchmark.py PLATFORM_FUZZER IMAGE_FUZZER CORPUS_DIR

Both fuzzers run a fixed set of inputs (the corpus, each file mutated a few bytes at a time by a
fixed seed) without fuzzing (-runs=0), one job each, in three interleaved pairs; each run's time
per input leaves out the fuzzer's start (a run of one input). The median pair's ratio counts,
printed against its budget: a figure of this machine, never a pass or fail. Exit 0, or 1 when a
fuzzer fails to run the set (a crash on a fixed input is a fault, never a figure).
"""
import glob
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

RATIO_BUDGET = 1.5
INPUTS = 3000
PAIRS = 3
SEED = 41


def mutated_set(corpus, into):
    """INPUTS files, each a corpus file with one to four bytes set, inserted or removed."""
    seeds = []
    for path in sorted(glob.glob(os.path.join(corpus, "*"))):
        with open(path, "rb") as f:
            seeds.append(f.read())
    if not seeds:
        raise SystemExit("RateBenchmark.py: no seed in %s" % corpus)
    draw = random.Random(SEED)
    for i in range(INPUTS):
        data = bytearray(seeds[i % len(seeds)])
        for _ in range(draw.randint(1, 4)):
            kind = draw.random()
            if kind < 0.6 and data:
                data[draw.randrange(len(data))] = draw.randrange(256)
            elif kind < 0.8:
                data.insert(draw.randrange(len(data) + 1), draw.randrange(256))
            elif data:
                del data[draw.randrange(len(data))]
        with open(os.path.join(into, "%05d" % i), "wb") as f:
            f.write(data)


def run(fuzzer, inputs):
    """(seconds, inputs run) of one pass over a folder of inputs."""
    start = time.perf_counter()
    done = subprocess.run([fuzzer, "-runs=0", "-detect_leaks=0", "-print_final_stats=1", inputs],
                          capture_output=True, text=True, timeout=600)
    seconds = time.perf_counter() - start
    units = re.search(r"stat::number_of_executed_units: *(\d+)", done.stderr)
    if done.returncode != 0 or not units:
        tail = "\n".join(done.stderr.strip().split("\n")[-5:])
        raise SystemExit("RateBenchmark.py: %s failed on the fixed inputs (exit %d):\n%s"
                         % (fuzzer, done.returncode, tail))
    return seconds, int(units.group(1))


def per_input(fuzzer, one, many):
    """Microseconds an input, the fuzzer's start left out."""
    t1, n1 = run(fuzzer, one)
    tn, nn = run(fuzzer, many)
    return (tn - t1) / (nn - n1) * 1e6


def main():
    platform, image, corpus = sys.argv[1:4]
    with tempfile.TemporaryDirectory() as work:
        many, one = os.path.join(work, "set"), os.path.join(work, "one")
        os.mkdir(many)
        os.mkdir(one)
        mutated_set(corpus, many)
        shutil.copy(os.path.join(many, "%05d" % 0), one)
        print("%d inputs: the corpus of %s, mutated with seed %d; %d pairs, one job each"
              % (INPUTS, corpus, SEED, PAIRS))
        pairs = []
        for n in range(PAIRS):
            p, i = per_input(platform, one, many), per_input(image, one, many)
            pairs.append((i / p, p, i))
            print("pair %d: platform fuzzer %.0f us an input (%.0f inputs/s), image fuzzer %.0f us"
                  " (%.0f inputs/s), ratio %.2f" % (n + 1, p, 1e6 / p, i, 1e6 / i, i / p))
        ratio, p, i = sorted(pairs)[len(pairs) // 2]
        print("median pair: platform %.0f inputs/s, image %.0f inputs/s: the image fuzzer takes"
              " %.2f times the platform fuzzer's time per input (budget %.1f)"
              % (1e6 / p, 1e6 / i, ratio, RATIO_BUDGET))
    return 0


if __name__ == "__main__":
    sys.exit(main())
