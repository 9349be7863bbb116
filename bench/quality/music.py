"""Music under noise: what hushmark's automatic threshold and the fixed default do to material
without pauses, for one or two builds of the program.

  /usr/bin/python3 bench/quality/music.py [--work DIR] [--source DIR] [--tracks N] [--jobs N]
                   [--settings "auto 5"] PROGRAM [PROGRAM2]

The quality benchmark's material is speech, whose pauses hold the noise alone. Music seldom pauses:
its quietest passages are still music, and a noise profile made from them removes music wherever
it is played. The material here is Debian's hyperrogue-music (the game's soundtrack, Ogg Vorbis,
scripts/setup --bench installs it), or the Ogg Vorbis tracks in the --source folder (a second
source: drascula-music's /usr/share/scummvm/drascula/audio): of every third track, the first N
(default 6) that last 50 s or more, 30 s from 20 s in,
mixed to one channel at 48 kHz, 12 dB below full scale at its peak, as the clean reference; white,
pink, mains hum and fan noise (material.py's) added at 10, 20 and 30 dB SNR, written as 16-bit WAV
in DIR (default /tmp/hushmark-music). Each noisy file goes through `PROGRAM denoise` at each
`--threshold` setting given (default: auto and 5).

Prints every file's SI-SDR gain against the clean reference (and whether the channel changed),
then per program and setting: the mean gain by noise and by SNR, the mean over all, the worst,
how many channels at 20-30 dB SNR lost more than 1 dB, and the share of channels changed.
"""

import argparse
import collections
import concurrent.futures
import glob
import os
import subprocess
import sys

import numpy as np

import common
import material

RATE = 48000
NOISES = ["white", "pink", "hum", "fan"]
SNRS = [10, 20, 30]
TRACKS = "/usr/share/hyperrogue/music"


def seconds(track):
    return float(subprocess.run(["soxi", "-D", track], capture_output=True, text=True).stdout or 0)


def clean_of(track, index, work):
    # Named after the track too: a folder used for another source makes its own references.
    out = os.path.join(work, f"clean{index}-{os.path.splitext(os.path.basename(track))[0]}.wav")
    if not os.path.exists(out):
        subprocess.run(["sox", "-R", track, "-r", str(RATE), "-c", "1", "-b", "16", out, "trim", "20", "30", "gain", "-n",
                        "-12"], check=True, stderr=subprocess.DEVNULL)
    return common.read_wav(out)[1][:, 0]


def measure(job):
    programs, settings, work, index, track, noise, snr = job
    clean = clean_of(track, index, work)
    rng = np.random.default_rng([index, NOISES.index(noise), snr])
    added = material.make_noise(noise, len(clean), RATE, rng)
    added *= np.sqrt(np.mean(clean ** 2)) / 10 ** (snr / 20)
    stem = os.path.join(work, f"{index}-{noise}-{snr:02d}dB")
    common.write_wav(stem + ".wav", clean + added, RATE, "int16")
    _, noisy, noisy_raw = common.read_wav(stem + ".wav")
    before = common.si_sdr(noisy[:, 0], clean)
    row = {"track": os.path.basename(track), "noise": noise, "snr": snr}
    for p, program in enumerate(programs):
        for setting in settings:
            out = f"{stem}.out{p}-{setting}.wav"
            done = subprocess.run([program, "denoise", stem + ".wav", "-o", out, "-f", "-q", "--threshold", setting],
                                  capture_output=True)
            if done.returncode not in (0, 3):
                sys.exit(f"music: {program} failed on {stem}.wav: {done.stderr.decode(errors='replace')}")
            _, y, raw = common.read_wav(out)
            row[(p, setting)] = (common.si_sdr(y[:, 0], clean) - before, bool(np.any(raw[:, 0] != noisy_raw[:, 0])))
    return row


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--work", default="/tmp/hushmark-music")
    parser.add_argument("--source", default=TRACKS, help="folder of Ogg Vorbis tracks")
    parser.add_argument("--tracks", type=int, default=6)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--settings", default="auto 5", help="--threshold values, auto or dB")
    parser.add_argument("programs", nargs="+")
    args = parser.parse_args()
    if len(args.programs) > 2:
        sys.exit("music: one or two programs")
    every_third = sorted(glob.glob(os.path.join(args.source, "*.ogg")))[::3]
    tracks = [t for t in every_third if seconds(t) >= 50.0][:args.tracks]
    if not tracks:
        sys.exit(f"music: no track of 50 s or more in {args.source} (scripts/setup --bench installs hyperrogue-music)")
    os.makedirs(args.work, exist_ok=True)
    for i, track in enumerate(tracks):
        clean_of(track, i, args.work)
    settings = args.settings.split()
    jobs = [(args.programs, settings, args.work, i, t, n, s) for i, t in enumerate(tracks) for n in NOISES for s in SNRS]
    with concurrent.futures.ProcessPoolExecutor(args.jobs) as pool:
        rows = list(pool.map(measure, jobs))

    keys = [(p, s) for p in range(len(args.programs)) for s in settings]
    name = {k: (f"build {k[0] + 1} " if len(args.programs) > 1 else "") + f"--threshold {k[1]}" for k in keys}
    for r in rows:
        cells = "  ".join(f"{name[k]} {r[k][0]:+6.2f}{'' if r[k][1] else ' (unchanged)'}" for k in keys)
        print(f"{r['track']:28s} {r['noise']:5s} {r['snr']:2d} dB  {cells}")
    print()
    for k in keys:
        gains = [r[k][0] for r in rows]
        high = [r[k][0] for r in rows if r["snr"] >= 20]
        by_noise = collections.defaultdict(list)
        by_snr = collections.defaultdict(list)
        for r in rows:
            by_noise[r["noise"]].append(r[k][0])
            by_snr[r["snr"]].append(r[k][0])
        print(f"{name[k]}: mean SI-SDR gain {np.mean(gains):+.2f} dB, worst {min(gains):+.2f} dB; at 20-30 dB SNR "
              f"{sum(g < -1.0 for g in high)} of {len(high)} channels lose more than 1 dB; "
              f"{sum(r[k][1] for r in rows)} of {len(rows)} changed")
        print("  by noise: " + ", ".join(f"{n} {np.mean(by_noise[n]):+.2f}" for n in NOISES))
        print("  by SNR:   " + ", ".join(f"{s} dB {np.mean(by_snr[s]):+.2f}" for s in SNRS))


if __name__ == "__main__":
    main()
