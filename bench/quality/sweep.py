"""Threshold sweep on the design material, for choosing the automatic threshold's rule.

  /usr/bin/python3 bench/quality/sweep.py [--hushmark PROGRAM] [--work DIR] [--jobs N]

For every design file: hushmark at each threshold of GRID (SI-SDR gain of every channel), and the
detector's margins of every channel from margins.py's model, with each segment's energy (the
model agrees with the plug-in on which frames find noise at a threshold). Writes DIR/sweep.jsonl
and DIR/margins/<id>.npz, for rule_study.py. Held-out files are never touched here. Give it a
program that no build replaces while it runs (a copy of bin/ and lib/).
"""

import argparse
import concurrent.futures
import json
import os
import subprocess
import tempfile

import numpy as np

import common
import margins
import material
from quality import REPO

GRID = [-12, -10, -8, -7, -6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 8]


def gains_at(hushmark, noisy_path, clean, noisy, thresholds, tmp):
    out = {}
    for t in thresholds:
        o = os.path.join(tmp, "o.wav")
        subprocess.run([hushmark, "denoise", noisy_path, "-o", o, "-f", "-q", "--threshold", str(t)],
                       check=False, capture_output=True)
        _, y, _ = common.read_wav(o)
        out[str(t)] = [common.si_sdr(y[:, c], clean[:, c]) - common.si_sdr(noisy[:, c], clean[:, c])
                       for c in range(clean.shape[1])]
    return out


def job(args):
    f, root, hushmark, work = args
    noisy_path = os.path.join(root, f["noisy"])
    rate, noisy, _ = common.read_wav(noisy_path)
    _, clean, _ = common.read_wav(os.path.join(root, f["clean"]))
    path = os.path.join(work, "margins", f["id"].replace("/", "__") + ".npz")
    arrays = {}
    for c in range(noisy.shape[1]):
        frames = margins.channel_frames(noisy[:, c])
        arrays[f"m{c}"] = np.concatenate([fr["margins"] for fr in frames])
        arrays[f"e{c}"] = np.concatenate([fr["energy"] for fr in frames])
        arrays[f"f{c}"] = np.concatenate([np.full(len(fr["margins"]), j) for j, fr in enumerate(frames)])
        s = clean[:, c]
        # Truth for studying: each segment's share of clean speech energy (not available to a rule).
        segs = []
        for fr in frames:
            for k in range(len(fr["margins"])):
                a = fr["start"] + k * (margins.SEGMENT - margins.OVERLAP)
                segs.append(float(np.sum(s[a: a + margins.SEGMENT] ** 2)))
        arrays[f"s{c}"] = np.array(segs)
    np.savez(path, **arrays)
    with tempfile.TemporaryDirectory(dir=work) as tmp:
        g = gains_at(hushmark, noisy_path, clean, noisy, GRID, tmp)
    return {"id": f["id"], "noise": f["noise"], "snr": f["snr"], "channels": f["channels"], "rate": rate,
            "gains": g}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--hushmark", default=os.path.join(REPO, "build", "bin", "hushmark"))
    p.add_argument("--work", default="/tmp/hushmark-quality")
    p.add_argument("--jobs", type=int, default=5)
    a = p.parse_args()
    manifest = material.make(a.work)
    root = os.path.join(a.work, "material")
    os.makedirs(os.path.join(a.work, "margins"), exist_ok=True)
    path = os.path.join(a.work, "sweep.jsonl")
    done = set()
    if os.path.exists(path):  # a sweep cut short goes on where it stopped
        done = {json.loads(line)["id"] for line in open(path) if line.strip()}
    files = [f for f in manifest["files"] if f["split"] == "design" and f["id"] not in done]
    with concurrent.futures.ProcessPoolExecutor(max_workers=min(a.jobs, 6)) as pool, open(path, "a") as out:
        for i, r in enumerate(pool.map(job, [(f, root, a.hushmark, a.work) for f in files])):
            out.write(json.dumps(r) + "\n")
            out.flush()
            if (i + 1) % 20 == 0:
                print(f"sweep: {i + 1}/{len(files)}", flush=True)


if __name__ == "__main__":
    main()
