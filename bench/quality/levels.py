"""Whether the automatic threshold depends on the recording's level.

  /usr/bin/python3 bench/quality/levels.py [--material DIR] [--work DIR] [--splits "heldout fresh"]
                   [--gains "-30 -12 0 6"] [--jobs N] PROGRAM

Every noisy file of the splits (run.sh's material, DIR/material, default /tmp/hushmark-quality) is
scaled by each gain in dB and written as 32-bit float WAV (so that nothing clips or is lost to
rounding) to the --work folder (default /tmp/hushmark-levels), and cleaned with `PROGRAM denoise
--threshold auto`, one thread per run; the output, scaled back, is measured against the clean
reference, and both files are removed. Prints per gain the mean SI-SDR gain, how many channels at
20-30 dB SNR lose more than 1 dB, and how far the chosen thresholds lie from those at 0 dB.
"""

import argparse
import concurrent.futures
import json
import os
import subprocess
import sys

import numpy as np

import common


def measure(job):
    program, gains, material, work, f = job
    rate, x, _ = common.read_wav(os.path.join(material, f["noisy"]))
    clean = common.read_wav(os.path.join(material, f["clean"]))[1]
    before = [common.si_sdr(x[:, ch], clean[:, ch]) for ch in range(x.shape[1])]
    out = {}
    for gain in gains:
        scaled = os.path.join(work, f"{f['id'].replace('/', '_')}.{gain:+g}dB.wav")
        cleaned = scaled[:-4] + ".out.wav"
        common.write_wav(scaled, x * 10 ** (gain / 20), rate, "float")
        done = subprocess.run([program, "denoise", scaled, "-o", cleaned, "-f", "-q", "--json", "--threads", "1",
                               "--threshold", "auto"], capture_output=True, text=True)
        if done.returncode not in (0, 3):
            sys.exit(f"levels: {program} failed on {scaled}: {done.stderr}")
        threshold = json.loads(done.stdout.splitlines()[0])["threshold_db"]
        y = common.read_wav(cleaned)[1] / 10 ** (gain / 20)
        os.remove(scaled)
        os.remove(cleaned)
        out[gain] = (threshold, [common.si_sdr(y[:, ch], clean[:, ch]) - before[ch] for ch in range(x.shape[1])])
    return f["snr"], out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--material", default="/tmp/hushmark-quality")
    parser.add_argument("--work", default="/tmp/hushmark-levels")
    parser.add_argument("--splits", default="heldout fresh")
    parser.add_argument("--gains", default="-30 -12 0 6", help="dB; 0 is always measured, as the reference")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("program")
    args = parser.parse_args()
    material, files = common.material_files(args.material, "levels")
    files = [f for f in files if f["split"] in args.splits.split()]
    if not files:
        sys.exit(f"levels: no file of the splits {args.splits!r}")
    gains = sorted({float(g) for g in args.gains.split()} | {0.0})
    os.makedirs(args.work, exist_ok=True)
    with concurrent.futures.ProcessPoolExecutor(args.jobs) as pool:
        rows = list(pool.map(measure, [(args.program, gains, material, args.work, f) for f in files]))

    print(f"{len(rows)} files ({args.splits})")
    print("gain dB  mean SI-SDR gain  worse than -1 dB at 20-30 dB  threshold apart from 0 dB's: largest  mean")
    for gain in gains:
        mean = np.mean([g for _, out in rows for g in out[gain][1]])
        worse = sum(g < -1.0 for snr, out in rows if snr >= 20 for g in out[gain][1])
        apart = [abs(out[gain][0] - out[0.0][0]) for _, out in rows]
        print(f"{gain:+7g}  {mean:+16.3f}  {worse:28d}  {max(apart):32.4f}  {np.mean(apart):.4f}")


if __name__ == "__main__":
    main()
