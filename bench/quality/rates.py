"""The quality benchmark's speech at other sample rates: what `--threshold auto` and the fixed
default do when the material is not at 48 kHz.

  /usr/bin/python3 bench/quality/rates.py [--material DIR] [--work DIR] [--split SPLIT]
                   [--rates "8000 16000 ..."] [--settings "auto 5"] [--options "..."] [--jobs N] PROGRAM

The plug-in's frames and segments are counted in samples (96000 and 4800 by default), so at a
lower rate a segment lasts longer (100 ms at 48 kHz, 300 ms at 16 kHz) and the band above speech,
where much of a white or pink noise lies at 48 kHz, is gone. The material is run.sh's
(DIR/material, default /tmp/hushmark-quality; one split, default fresh): each noisy file and its
clean reference, resampled with SoX in its repeatable mode to each rate as 32-bit float WAV in
the --work folder (default /tmp/hushmark-rates; about 2 GB a rate, kept for the next run), goes through `PROGRAM denoise` at each
`--threshold` setting (one thread per run: the output is the same for any number), with the
`--options` given (such as other segment and frame lengths) added to every run.

Prints per rate and setting: the mean SI-SDR gain against the clean reference, by SNR, the worst
channel at 20-30 dB SNR, how many channels there lose more than 1 dB, and the share of channels
changed from 5 dB SNR up (the quality benchmark's targets).
"""

import argparse
import concurrent.futures
import os
import subprocess
import sys

import numpy as np

import common


def resampled(source, rate, destination):
    if not os.path.exists(destination):
        subprocess.run(["sox", "-R", source, "-r", str(rate), "-e", "floating-point", "-b", "32", destination], check=True)
    return common.read_wav(destination)[1]


def measure(job):
    program, settings, options, material, work, rate, f = job
    stem = os.path.join(work, str(rate), f["id"].replace("/", "_"))
    noisy, clean = stem + ".wav", stem + ".clean.wav"
    x = resampled(os.path.join(material, f["noisy"]), rate, noisy)
    c = resampled(os.path.join(material, f["clean"]), rate, clean)
    before = [common.si_sdr(x[:, ch], c[:, ch]) for ch in range(x.shape[1])]
    row = {"snr": f["snr"], "noise": f["noise"]}
    for setting in settings:
        out = f"{stem}.out-{setting}.wav"
        done = subprocess.run([program, "denoise", noisy, "-o", out, "-f", "-q", "--threshold", setting, "--threads", "1"]
                              + options, capture_output=True)
        if done.returncode not in (0, 3):
            sys.exit(f"rates: {program} failed on {noisy}: {done.stderr.decode(errors='replace')}")
        y = common.read_wav(out)[1]
        os.remove(out)
        row[setting] = [(common.si_sdr(y[:, ch], c[:, ch]) - before[ch], bool(np.any(y[:, ch] != x[:, ch])))
                        for ch in range(x.shape[1])]
    return rate, row


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--material", default="/tmp/hushmark-quality")
    parser.add_argument("--work", default="/tmp/hushmark-rates")
    parser.add_argument("--split", default="fresh")
    parser.add_argument("--rates", default="8000 16000 22050 32000 44100 48000")
    parser.add_argument("--settings", default="auto 5", help="--threshold values, auto or dB")
    parser.add_argument("--options", default="", help="more options for every run of the program")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("program")
    args = parser.parse_args()
    material, files = common.material_files(args.material, "rates")
    files = [f for f in files if f["split"] == args.split]
    if not files:
        sys.exit(f"rates: no file of the split {args.split!r}")
    rates = [int(r) for r in args.rates.split()]
    settings = args.settings.split()
    for rate in rates:
        os.makedirs(os.path.join(args.work, str(rate)), exist_ok=True)
    options = args.options.split()
    jobs = [(args.program, settings, options, material, args.work, rate, f) for rate in rates for f in files]
    with concurrent.futures.ProcessPoolExecutor(args.jobs) as pool:
        rows = list(pool.map(measure, jobs))

    snrs = sorted({f["snr"] for f in files})
    print("rate      setting  mean    " + "  ".join(f"{s:>2d} dB " for s in snrs) +
          " worst 20-30  worse than -1 dB at 20-30  changed from 5 dB")
    for rate in rates:
        for setting in settings:
            print(common.target_line(f"{rate:6d}", setting, [r for q, r in rows if q == rate], snrs))

if __name__ == "__main__":
    main()
