"""A dense threshold sweep on the design material, for studying the automatic threshold's rule.

  /usr/bin/python3 bench/quality/dense_sweep.py [--hushmark PROGRAM] [--work DIR] [--jobs N]
                                                [--set design|heldout|fresh]

For every file of the set: hushmark at each threshold of GRID, with the SI-SDR gain and the STOI
of every channel (the file left unchanged is the row "none": gain 0, the input's STOI), and the
detector's margins of every segment from margins.py's model, with each segment's position, its
noisy input energy and the clean speech energy inside it (the truth a rule does not see). Writes
DIR/dense.jsonl and DIR/segments/<id>.npz, for study.py. Only the design set is swept while a
rule is being chosen; the held-out set is for the check at the end. Give it a program that no build
replaces while it runs (a copy of bin/ and lib/).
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

GRID = ([-12.0, -10.0] + [x / 2 for x in range(-16, 25)] + [13.0, 14.0, 16.0, 20.0])


def channel_segments(noisy, clean):
    """Per segment of the model: frame, index, start, margin, input energy, clean energy."""
    frames = margins.channel_frames(noisy)
    hop = margins.SEGMENT - margins.OVERLAP
    rows = []
    for j, fr in enumerate(frames):
        for k, m in enumerate(fr["margins"]):
            a = fr["start"] + k * hop
            b = min(a + margins.SEGMENT, fr["start"] + fr["length"])
            rows.append((j, k, a, b, m, float(np.sum(noisy[a:b] ** 2)), float(np.sum(clean[a:b] ** 2))))
    return np.array(rows, dtype=float)


def job(args):
    f, root, hushmark, work = args
    noisy_path = os.path.join(root, f["noisy"])
    rate, noisy, _ = common.read_wav(noisy_path)
    _, clean, _ = common.read_wav(os.path.join(root, f["clean"]))
    arrays = {f"c{c}": channel_segments(noisy[:, c], clean[:, c]) for c in range(noisy.shape[1])}
    np.savez(os.path.join(work, "segments", f["id"].replace("/", "__") + ".npz"), **arrays)
    stoi_in = [common.stoi(clean[:, c], noisy[:, c], rate) for c in range(clean.shape[1])]
    sisdr_in = [common.si_sdr(noisy[:, c], clean[:, c]) for c in range(clean.shape[1])]
    results = {"none": {"gain": [0.0] * clean.shape[1], "stoi": stoi_in, "changed": [False] * clean.shape[1]}}
    with tempfile.TemporaryDirectory(dir=work) as tmp:
        out = os.path.join(tmp, "o.wav")
        previous = None
        for t in GRID:
            subprocess.run([hushmark, "denoise", noisy_path, "-o", out, "-f", "-q", "--threshold", str(t)],
                           check=False, capture_output=True)
            _, y, raw = common.read_wav(out)
            if previous is not None and np.array_equal(raw, previous[0]):
                results[str(t)] = previous[1]  # the same output as the threshold below
                continue
            _, _, noisy_raw = common.read_wav(noisy_path)
            r = {"gain": [common.si_sdr(y[:, c], clean[:, c]) - sisdr_in[c] for c in range(clean.shape[1])],
                 "stoi": [common.stoi(clean[:, c], y[:, c], rate) for c in range(clean.shape[1])],
                 "changed": [bool(np.any(raw[:, c] != noisy_raw[:, c])) for c in range(clean.shape[1])]}
            results[str(t)] = r
            previous = (raw, r)
    return {"id": f["id"], "split": f["split"], "source": f["source"], "noise": f["noise"], "snr": f["snr"],
            "channels": f["channels"], "rate": rate, "stoi_in": stoi_in, "at": results}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--hushmark", default=os.path.join(REPO, "build", "bin", "hushmark"))
    p.add_argument("--work", default="/tmp/hushmark-quality")
    p.add_argument("--jobs", type=int, default=5)
    p.add_argument("--set", default="design", choices=material.SETS)
    a = p.parse_args()
    manifest = material.make(a.work)
    root = os.path.join(a.work, "material")
    os.makedirs(os.path.join(a.work, "segments"), exist_ok=True)
    path = os.path.join(a.work, "dense.jsonl")
    done = set()
    if os.path.exists(path):  # a sweep cut short goes on where it stopped
        done = {json.loads(line)["id"] for line in open(path) if line.strip()}
    files = [f for f in manifest["files"] if f["split"] == a.set and f["id"] not in done]
    with concurrent.futures.ProcessPoolExecutor(max_workers=min(a.jobs, 6)) as pool, open(path, "a") as out:
        for i, r in enumerate(pool.map(job, [(f, root, a.hushmark, a.work) for f in files])):
            out.write(json.dumps(r) + "\n")
            out.flush()
            if (i + 1) % 20 == 0:
                print(f"dense sweep: {i + 1}/{len(files)}", flush=True)


if __name__ == "__main__":
    main()
