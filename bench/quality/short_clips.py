"""Short clips that start with speech: hushmark's automatic threshold on the benchmark's own material
cut into excerpts, for one or two builds of the program.

  /usr/bin/python3 bench/quality/short_clips.py [--work DIR] [--set design|heldout|fresh|all]
                   [--seconds "4 7 10"] [--jobs N] [--threshold auto|N] PROGRAM [PROGRAM2]

The benchmark's noisy files all begin with a second of noise alone (material.py's LEAD), so the
first frame of every file holds a pause. Recordings cut to length often begin with speech, and in
a short one the first pause the detector takes clearly may lie only in the last frame. Each
excerpt here starts where the lead ends (the first utterance), lasts the given seconds, and is cut
at the same samples from the noisy file and from the clean reference (so the two stay aligned).

The material must exist (bench/quality/run.sh makes it in DIR/material). Per excerpt and channel:
the SI-SDR gain against the clean excerpt, whether the channel changed, and how many of its frames
came out unchanged although a profile was made (the JSON's frames_never_cleaned). Prints, per
program, the mean gain by SNR and in all, the share of channels changed from 5 dB up, the worst gain
at 20-30 dB, and the channels and frames left unchanged for want of a profile in time.
"""

import argparse
import collections
import concurrent.futures
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

import common
import material


def excerpt(path, start, length, folder, stem):
    rate, x, raw = common.read_wav(path)
    a = int(start * rate)
    b = min(len(x), a + int(length * rate))
    out = os.path.join(folder, stem)
    kind = "pcm16" if raw.dtype == np.int16 else "float"
    common.write_wav(out, x[a:b], rate, kind)
    return out


def measure(program, threshold, f, seconds, work, tmp):
    folder = os.path.join(work, "material")
    stem = f["id"].replace("/", "_") + f"-{seconds}s"
    noisy = excerpt(os.path.join(folder, f["noisy"]), material.LEAD, seconds, tmp, stem + ".wav")
    clean = excerpt(os.path.join(folder, f["clean"]), material.LEAD, seconds, tmp, stem + ".clean.wav")
    out = os.path.join(tmp, stem + f".{abs(hash(program))}.out.wav")
    run = subprocess.run([program, "denoise", noisy, "-o", out, "-f", "--threshold", threshold, "--json", "-q"],
                         capture_output=True, text=True)
    if run.returncode not in (0, 3):
        raise RuntimeError(f"{program} on {noisy}: exit {run.returncode}: {run.stderr}")
    record = json.loads(run.stdout.splitlines()[0])
    _, x, _ = common.read_wav(noisy)
    _, c, _ = common.read_wav(clean)
    _, y, _ = common.read_wav(out)
    rows = []
    for ch in range(x.shape[1]):
        figures = record["channel_figures"][ch]
        rows.append({"id": f["id"], "seconds": seconds, "snr": f["snr"], "noise": f["noise"], "channel": ch,
                     "gain": common.si_sdr(y[:, ch], c[:, ch]) - common.si_sdr(x[:, ch], c[:, ch]),
                     "changed": bool(np.any(y[:, ch] != x[:, ch])),
                     "frames": figures.get("frames", 0), "never": figures.get("frames_never_cleaned", 0),
                     "threshold": record["threshold_db"]})
    for p in (noisy, clean, out):
        os.remove(p)
    return rows


def report(label, rows):
    by_snr = collections.defaultdict(list)
    for r in rows:
        by_snr[r["snr"]].append(r["gain"])
    from5 = [r for r in rows if r["snr"] >= 5]
    high = [r["gain"] for r in rows if r["snr"] >= 20]
    late = [r for r in rows if r["never"] > 0]
    print(f"{label}: {len(rows)} channels")
    print("  mean SI-SDR gain by SNR: " + ", ".join(f"{s} dB {np.mean(g):+.2f}" for s, g in sorted(by_snr.items())) +
          f"; all {np.mean([r['gain'] for r in rows]):+.2f}")
    print(f"  changed from 5 dB up {100 * np.mean([r['changed'] for r in from5]):.1f} %; worst gain at 20-30 dB "
          f"{min(high):+.2f} ({sum(1 for g in high if g < -1.0)} of {len(high)} channels below -1 dB); channels with frames left unchanged though a profile was made: {len(late)} "
          f"({sum(r['never'] for r in late)} of {sum(r['frames'] for r in rows)} frames)")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("programs", nargs="+")
    p.add_argument("--work", default="/tmp/hushmark-quality")
    p.add_argument("--set", default="design", choices=material.SETS + ["all"])
    p.add_argument("--seconds", default="4 7 10")
    p.add_argument("--jobs", type=int, default=5)
    p.add_argument("--threshold", default="auto")
    p.add_argument("--save", help="also write every channel's figures to this JSON file")
    args = p.parse_args()
    with open(os.path.join(args.work, "material", "manifest.json")) as fh:
        files = [f for f in json.load(fh)["files"] if args.set == "all" or f["split"] == args.set]
    if not files:
        sys.exit("short_clips: no material for that set (bench/quality/run.sh makes it)")
    lengths = [int(s) for s in args.seconds.split()]
    results = {}
    with tempfile.TemporaryDirectory() as tmp, concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for program in args.programs:
            jobs = [pool.submit(measure, program, args.threshold, f, s, args.work, tmp) for f in files for s in lengths]
            results[program] = [r for j in jobs for r in j.result()]
    if args.save:
        with open(args.save, "w") as fh:
            json.dump(results, fh)
    for program in args.programs:
        report(program, results[program])
    if len(args.programs) == 2:
        a, b = (sorted(results[p], key=lambda r: (r["id"], r["seconds"], r["channel"])) for p in args.programs)
        moved = [(x, y) for x, y in zip(a, b) if x["threshold"] != y["threshold"]]
        print(f"files whose threshold differs: {len({(x['id'], x['seconds']) for x, _ in moved})}; "
              f"their channels' gain {np.mean([x['gain'] for x, _ in moved]) if moved else 0:+.2f} -> "
              f"{np.mean([y['gain'] for _, y in moved]) if moved else 0:+.2f}")
        better = sum(1 for x, y in moved if y["gain"] > x["gain"] + 1.0)
        worse = sum(1 for x, y in moved if y["gain"] < x["gain"] - 1.0)
        print(f"  of their {len(moved)} channels {better} gain more than 1 dB, {worse} lose more than 1 dB; the largest losses:")
        for x, y in sorted(moved, key=lambda m: m[1]["gain"] - m[0]["gain"])[:8]:
            print(f"  {x['id']} {x['seconds']} s ch {x['channel']}: {x['threshold']:.2f} -> {y['threshold']:.2f}, "
                  f"gain {x['gain']:+.2f} -> {y['gain']:+.2f}")


if __name__ == "__main__":
    main()
