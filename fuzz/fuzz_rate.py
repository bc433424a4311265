#!/usr/bin/python3
# Measures how many inputs a second fuzz targets run: each target of a fuzz build goes through
# a fixed number of runs from its seed corpus (fuzz/corpus/<target>/), pinned to one core, with
# a fixed mutation seed, and the whole process is timed, its set-up included. The seeds are only
# read: new inputs go to a scratch folder that is removed afterwards.
#
#   fuzz/fuzz_rate.py [--build build/fuzz ...] [--runs 3000] [--core 7] [target ...]
#
# The rate is given per second of wall time and per second of CPU time that the process used
# (user and system): on a loaded machine the second is what one quiet core would give.
# Without targets it measures those that set up a database or a server once per process:
# executor_fuzz, schema_upgrade_fuzz, wab_request_fuzz and ipp_server_fuzz. Prints one line per
# target; fails when a target finds something (its log and input stay in the printed folder).
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
DEFAULT_TARGETS = ["executor_fuzz", "schema_upgrade_fuzz", "wab_request_fuzz", "ipp_server_fuzz"]


def longest_seed(folder):
    sizes = [os.path.getsize(os.path.join(folder, n)) for n in os.listdir(folder)] if os.path.isdir(folder) else []
    return max(sizes, default=0), len(sizes)


def measure(build, target, runs, core):
    program = os.path.join(build, "fuzz", target)
    seeds = os.path.join(ROOT, "fuzz", "corpus", target)
    longest, count = longest_seed(seeds)
    work = tempfile.mkdtemp(prefix="olvane-rate-%s." % target)
    corpus = os.path.join(work, "corpus")
    os.mkdir(corpus)
    command = ["taskset", "-c", str(core), program, "-runs=%d" % runs, "-seed=1", "-print_final_stats=1",
               "-artifact_prefix=%s/" % work, corpus]
    if count:
        command.append(seeds)
    start = time.monotonic()
    with open(os.path.join(work, "log"), "wb") as log:
        child = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT)
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = status = os.waitstatus_to_exitcode(status)
    seconds = time.monotonic() - start
    cpu = usage.ru_utime + usage.ru_stime
    with open(os.path.join(work, "log"), errors="replace") as log:
        text = log.read()
    done = re.search(r"^Done (\d+) runs", text, re.M)
    max_len = re.search(r"-max_len is not provided; libFuzzer will not generate inputs larger than (\d+)", text)
    rss = re.search(r"stat::peak_rss_mb:\s+(\d+)", text)
    if status != 0 or not done:
        print("%s: failed (exit %d); its log and input are in %s" % (target, status, work))
        return False
    executed = int(done.group(1))
    print("%s: %.0f inputs/s, %.0f per CPU second (%d runs in %.2f s, %.2f s CPU, on core %d, set-up included; "
          "%d seeds, longest %d bytes; max_len %s; peak rss %s MB) [%s]"
          % (target, executed / seconds, executed / cpu, executed, seconds, cpu, core, count, longest,
             max_len.group(1) if max_len else "given", rss.group(1) if rss else "?", build))
    shutil.rmtree(work)
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", action="append",
                        help="a build folder (its fuzz/<target>); given more than once, the builds take turns "
                        "per target (default build/fuzz)")
    parser.add_argument("--runs", type=int, default=3000)
    parser.add_argument("--core", type=int, default=os.cpu_count() - 1)
    parser.add_argument("targets", nargs="*", default=DEFAULT_TARGETS)
    args = parser.parse_args()
    builds = args.build or [os.path.join(ROOT, "build", "fuzz")]
    ok = True
    for target in args.targets:
        for build in builds:
            ok = measure(build, target, args.runs, args.core) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
