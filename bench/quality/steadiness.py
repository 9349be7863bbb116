"""How steady the passages are that the automatic threshold takes as noise: speech against music.

  /usr/bin/python3 bench/quality/steadiness.py [--speech DIR] [--music DIR] [--jobs N] PROGRAM

A steady noise has one spectrum from pause to pause; the quiet passages of music, which
`--threshold auto` takes as noise in music (bench/quality/music.py), change from chord to chord.
For every file of the quality benchmark's material (DIR/material, default
/tmp/hushmark-quality, made by run.sh) and of music.py's (default /tmp/hushmark-music), the
program chooses its threshold (`PROGRAM denoise -n --json`), margins.py's model of the detector
tells which segments that threshold takes, and each frame that takes some gets a spectrum: the mean
over those segments of the power in octave bands from 63 Hz (one 1024-point Hann window at each
segment's centre), divided by its sum. The channel's figure is the median over those frames of
the mean distance in dB, over the bands within 40 dB of the strongest, between a frame's spectrum
and the median of them all; a channel in which fewer than three frames take anything has none.

Prints the figure by material, noise and SNR (median, smallest, largest), and how many channels of
speech and of music reach 2, 3 and 4 dB. The model's margins may differ from the program's in the
last digits, so a segment whose margin lies at the threshold may be counted otherwise.
"""

import argparse
import collections
import concurrent.futures
import glob
import json
import os
import subprocess

import numpy as np

import common
import margins as model

WINDOW = 1024
EDGES = 63.0 * 2.0 ** np.arange(0, 10)


def band_matrix(rate):
    f = np.fft.rfftfreq(WINDOW, 1.0 / rate)
    edges = EDGES[EDGES < rate / 2]
    band = np.digitize(f, edges) - 1
    ok = (band >= 0) & (band < len(edges) - 1)
    return band, ok, len(edges) - 1


def figure(x, rate, threshold):
    band, ok, bands = band_matrix(rate)
    hann = np.hanning(WINDOW)
    hop = model.SEGMENT - model.OVERLAP
    spectra = []
    for frame in model.channel_frames(x):
        taken = np.flatnonzero(frame["margins"] >= threshold)
        rows = []
        for k in taken:
            centre = frame["start"] + k * hop + model.SEGMENT // 2
            piece = x[centre - WINDOW // 2: centre + WINDOW // 2]
            if len(piece) < WINDOW:
                continue
            power = np.abs(np.fft.rfft(piece * hann)) ** 2
            rows.append(np.bincount(band[ok], power[ok], minlength=bands))
        if rows:
            s = np.mean(rows, axis=0)
            if s.sum() > 0:
                spectra.append(s / s.sum())
    if len(spectra) < 3:
        return None
    e = np.array(spectra)
    median = np.median(e, axis=0)
    keep = median >= median.max() * 1e-4
    with np.errstate(divide="ignore"):
        d = np.mean(np.abs(10 * np.log10(e[:, keep] / median[keep])), axis=1)
    return float(np.median(d[np.isfinite(d)])) if np.isfinite(d).any() else None


def measure(job):
    program, kind, noise, snr, path = job
    done = subprocess.run([program, "denoise", path, "-n", "-q", "--json"], capture_output=True, text=True)
    threshold = json.loads(done.stdout.splitlines()[0])["threshold_db"]
    rate, x, _ = common.read_wav(path)
    return kind, noise, snr, [figure(x[:, ch], rate, threshold) for ch in range(x.shape[1])]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--speech", default="/tmp/hushmark-quality")
    parser.add_argument("--music", default="/tmp/hushmark-music")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("program")
    args = parser.parse_args()
    jobs = []
    manifest = os.path.join(args.speech, "material", "manifest.json")
    if os.path.exists(manifest):
        for f in json.load(open(manifest))["files"]:
            jobs.append((args.program, "speech", f["noise"], f["snr"], os.path.join(args.speech, "material", f["noisy"])))
    for path in sorted(glob.glob(os.path.join(args.music, "*-*-[0-9][0-9]dB.wav"))):
        _, noise, snr = os.path.basename(path)[:-len("dB.wav")].split("-")
        jobs.append((args.program, "music", noise, int(snr), path))
    if not jobs:
        raise SystemExit("steadiness: no material (run bench/quality/run.sh and bench/quality/music.py first)")
    with concurrent.futures.ProcessPoolExecutor(args.jobs) as pool:
        results = list(pool.map(measure, jobs))

    groups = collections.defaultdict(list)
    for kind, noise, snr, figures in results:
        groups[(kind, noise, snr)].extend(figures)
    print("material noise  SNR  channels  without  median  smallest  largest")
    for key in sorted(groups):
        values = [v for v in groups[key] if v is not None]
        line = f"{key[0]:8s} {key[1]:6s} {key[2]:3d}  {len(groups[key]):8d}  {len(groups[key]) - len(values):7d}"
        if values:
            line += f"  {np.median(values):6.2f}  {min(values):8.2f}  {max(values):7.2f}"
        print(line)
    for kind in ("speech", "music"):
        values = [v for (k, _, _), vs in groups.items() if k == kind for v in vs if v is not None]
        if values:
            counts = ", ".join(f"{sum(v >= limit for v in values)} from {limit} dB" for limit in (2, 3, 4))
            print(f"{kind}: {len(values)} channels with a figure; {counts}")


if __name__ == "__main__":
    main()
