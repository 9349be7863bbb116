#!/usr/bin/env python3
"""Splits a perf profile of a hushmark job into the stages of the work.

    perf record -e cpu-clock -F 20000 -o job.data hushmark denoise IN -o OUT -f -q
    bench/profile_split.py job.data

Reads `perf report --sort dso,symbol` (cpu-clock samples, so shares of CPU time) and adds up the self time of every symbol by stage:
transform, trigonometry (atan2, sine and cosine, with the magnitude loop that shares their
kernel), detection (pow and the detector's passes), estimation, attenuation (the subtraction
per bin), reconstruction and assembly, the program's I/O (its own code, libsndfile, the
kernel's file copies), memory (page faults, memset and memmove), other.
"""
import re
import subprocess
import sys

STAGES = [
    ("transform", r"FhtTransform::transform|FhtTransform::real|rotatedButterflies|rotatedRun|reverseTransposeTile|bitReverse|firstPass|radix4Stage|unrotated|hartleyToPacked|packedToHartley"),
    ("trigonometry", r"atan2|sincos|__sin|__cos|polarBins|packBins|FhtTransform::magnitude"),
    ("detection", r"pow|magnitudePowers|detectNoiseSegments|detectInto|segmentMeans|meanTerms|excessAndOccupancy|excessTerms|rowSumsInOrder|addInOrder|smoothExcess|chooseCandidates|addRow|[fF]latness"),
    ("estimation", r"findExtrema|buildEnvelope|estimateNoise|gatherFlagged|packFlags"),
    ("attenuation", r"attenuate|subtractNoise"),
    ("analysis (copies)", r"analyseSegments|segmentFrame"),
    ("reconstruction, assembly", r"reconstruct|ChannelAssembly|processFrame|OfflineJob|offlineRun"),
    ("I/O (program, libsndfile, kernel copies)", r"cli::|libsndfile|_copy_to_iter|_copy_from_iter|copy_page|filemap|ext4|vfs_|read|write"),
    ("memory (faults, memset, memmove)", r"memset|memmove|memcpy|page|fault|folio|lru|mmap|brk|tlb|clear_|mem_cgroup|memcg|pte|vma|mas_|alloc|free"),
]


def main():
    data = sys.argv[1]
    report = subprocess.run(["perf", "report", "-i", data, "--no-children", "--sort", "dso,symbol", "--stdio"],
                            capture_output=True, text=True, check=True).stdout
    # cpu-clock counts nanoseconds: the event count is the job's CPU time.
    count = re.search(r"Event count \(approx\.\): (\d+)", report)
    seconds = int(count.group(1)) * 1e-9 if count else 0.0
    totals = {name: 0.0 for name, _ in STAGES}
    totals["other"] = 0.0
    for line in report.splitlines():
        m = re.match(r"\s+([0-9.]+)%\s+(\S+)\s+\[[.k]\]\s+(.*)", line)
        if not m:
            continue
        share, dso, symbol = float(m.group(1)), m.group(2), m.group(3)
        text = dso + " " + symbol
        for name, pattern in STAGES:
            if re.search(pattern, text):
                totals[name] += share
                break
        else:
            totals["other"] += share
    for name, share in totals.items():
        print(f"{name:42s} {share:6.1f} %  {share * seconds / 100.0:7.2f} s")
    print(f"{'total (cpu-clock)':42s} {100.0:6.1f} %  {seconds:7.2f} s")


if __name__ == "__main__":
    main()
