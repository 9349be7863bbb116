"""The quality benchmark's speech under steady noises that the automatic threshold was not made
on: how `--threshold auto` and the fixed default carry over to them.

  /usr/bin/python3 bench/quality/noises.py [--material DIR] [--work DIR] [--splits "design heldout fresh"]
                   [--noises "rumble hiss air buzz whine"] [--settings "auto 5 sox afftdn arnndn"]
                   [--jobs N] PROGRAM

The benchmark's six noises (white, pink, brown, hum, fan, drift) shaped the rule. These are other
steady noises of real rooms and equipment, each drawn afresh for every file:
  rumble  traffic or ventilation rumble: brown noise low-passed at 150-400 Hz, over hiss 30 dB below
  hiss    tape or preamplifier hiss: white noise tilted up by 3 dB per octave above 1-3 kHz
  air     air-conditioning: broadband noise from 150-300 Hz to 5-8 kHz, no tones
  buzz    a ground-loop buzz: 50 or 60 Hz with 40 harmonics falling by 6 dB per octave (a
          sawtooth-like wave, energy up to several kHz), over hiss 25 dB below
  whine   a switching supply's whine at 8-15 kHz with its first harmonic (where the rate has
          room for it), over pink noise 10 dB below it
The clean speech is run.sh's (DIR/material, default /tmp/hushmark-quality; the splits given,
default all three: the rule was made on the design split's speech, but under the six noises
alone), at its own rate, mixed at the benchmark's SNRs the benchmark's way
(the noise's RMS against the speech's active level), and written as 16-bit WAV to the --work
folder (default /tmp/hushmark-noises, made once and kept). Every file goes through `PROGRAM
denoise` at each `--threshold` setting (auto or a number of dB), one thread per run, and through
the peers named among the settings as the benchmark runs them: sox (noisered 0.21, profiled from
the pure noise as it lies in the file, its best case), afftdn (FFmpeg's defaults) and arnndn
(FFmpeg's RNNoise filter with ../shared/peers/std.rnnn, skipped when the model is absent; its
48 kHz output resampled back and aligned). Outputs are removed as they are measured.

Prints per noise and setting: the mean SI-SDR gain against the clean reference, by SNR, the worst
channel at 20-30 dB SNR, how many channels there lose more than 1 dB, and the share of channels
changed from 5 dB SNR up (the benchmark's targets), then the same over all these noises.
"""

import argparse
import concurrent.futures
import os
import subprocess
import sys

import numpy as np
from scipy import signal

import common
import material
import quality

NOISES = ["rumble", "hiss", "air", "buzz", "whine"]


def make_noise(kind, n, rate, rng):
    t = np.arange(n) / rate
    white = rng.standard_normal(n)
    if kind == "rumble":
        corner = rng.uniform(150.0, 400.0)
        sos = signal.butter(4, corner, btype="lowpass", fs=rate, output="sos")
        x = signal.sosfilt(sos, material.shaped(white, rate, lambda f: 1.0 / np.maximum(f, 20.0)))
        x /= np.sqrt(np.mean(x ** 2))
        x += 10 ** (-30 / 20) * rng.standard_normal(n)
    elif kind == "hiss":
        corner = rng.uniform(1000.0, 3000.0)
        x = material.shaped(white, rate, lambda f: np.sqrt(np.maximum(f, corner) / corner))
    elif kind == "air":
        low, high = rng.uniform(150.0, 300.0), rng.uniform(5000.0, 8000.0)
        sos = signal.butter(2, [low, high], btype="bandpass", fs=rate, output="sos")
        x = signal.sosfilt(sos, white)
    elif kind == "buzz":
        f0 = 50.0 if rng.integers(2) == 0 else 60.0
        x = np.zeros(n)
        for k in range(1, 41):
            x += np.sin(2 * np.pi * k * f0 * t + rng.uniform(0, 2 * np.pi)) / k
        x /= np.sqrt(np.mean(x ** 2))
        x += 10 ** (-25 / 20) * white
    elif kind == "whine":
        f = rng.uniform(8000.0, 15000.0)
        x = np.sin(2 * np.pi * f * t)
        if 2 * f < 0.45 * rate:
            x += 0.3 * np.sin(2 * np.pi * 2 * f * t + rng.uniform(0, 2 * np.pi))
        x /= np.sqrt(np.mean(x ** 2))
        pink = material.shaped(white, rate, lambda f: 1.0 / np.sqrt(np.maximum(f, 20.0)))
        x += 10 ** (-10 / 20) * pink / np.sqrt(np.mean(pink ** 2))
    else:
        raise ValueError(kind)
    return x / np.sqrt(np.mean(x ** 2))


def prepare(job):
    """Writes the noisy file of one source, noise and SNR (once); returns its record."""
    materials, work, source, si, ni, noise, qi, snr = job
    channels = 2 if (si + ni + qi) % 2 else 1
    clean_path = os.path.join(materials, source["dir"], f"clean-{channels}ch.wav")
    rate, clean, _ = common.read_wav(clean_path)
    stem = f"{source['name']}_{noise}-{snr:02d}dB"
    noisy_path = os.path.join(work, stem + ".wav")
    profile = os.path.join(work, stem + ".noise.prof")
    if not os.path.exists(noisy_path):
        rng = np.random.default_rng(material.seed_of(f"other-noises/{source['name']}/{noise}-{snr:02d}dB"))
        level = material.TARGET_LEVEL / 10 ** (snr / 20)
        part = np.stack([make_noise(noise, len(clean), rate, rng) for _ in range(channels)], axis=1) * level
        noise_path = os.path.join(work, stem + ".noise.wav")
        common.write_wav(noise_path, part, rate, "pcm16")
        subprocess.run(["sox", "-R", "-V1", noise_path, "-n", "noiseprof", profile], check=True)
        os.remove(noise_path)
        common.write_wav(noisy_path + ".tmp.wav", clean + part, rate, "pcm16")
        os.replace(noisy_path + ".tmp.wav", noisy_path)
    return {"noise": noise, "snr": snr, "noisy": noisy_path, "clean": clean_path, "profile": profile, "rate": rate}


MODEL = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared",
                                      "peers", "std.rnnn"))
PEERS = ("sox", "afftdn", "arnndn")
FFMPEG = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i"]


def command_of(program, setting, f, out):
    if setting == "sox":
        return ["sox", "-R", f["noisy"], out, "noisered", f["profile"], "0.21"]  # -R: the same dither each run
    if setting == "afftdn":
        return FFMPEG + [f["noisy"], "-af", "afftdn", out]
    if setting == "arnndn":
        return FFMPEG + [f["noisy"], "-af", f"arnndn=m={MODEL}", "-ar", str(f["rate"]), out]
    return [program, "denoise", f["noisy"], "-o", out, "-f", "-q", "--threshold", setting, "--threads", "1"]


def measure(job):
    program, settings, f = job
    x = common.read_wav(f["noisy"])[1]
    c = common.read_wav(f["clean"])[1]
    before = [common.si_sdr(x[:, ch], c[:, ch]) for ch in range(x.shape[1])]
    row = dict(f)
    for setting in settings:
        out = f"{f['noisy'][:-4]}.out-{setting}.wav"
        command = command_of(program, setting, f, out)
        done = subprocess.run(command, capture_output=True)
        if done.returncode not in (0, 3):
            sys.exit(f"noises: {command[0]} failed on {f['noisy']}: {done.stderr.decode(errors='replace')}")
        y = common.read_wav(out)[1]
        os.remove(out)
        if setting in PEERS:
            y = quality.align(y, x, f["rate"])[0]  # as the benchmark does: same length, any delay undone
        row[setting] = [(common.si_sdr(y[:, ch], c[:, ch]) - before[ch], bool(np.any(y[:, ch] != x[:, ch])))
                        for ch in range(x.shape[1])]
    return row


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--material", default="/tmp/hushmark-quality")
    parser.add_argument("--work", default="/tmp/hushmark-noises")
    parser.add_argument("--splits", default="design heldout fresh")
    parser.add_argument("--noises", default=" ".join(NOISES))
    parser.add_argument("--settings", default="auto 5 sox afftdn arnndn",
                        help="--threshold values (auto or dB) and peers (sox, afftdn, arnndn)")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("program")
    args = parser.parse_args()
    materials, files = common.material_files(args.material, "noises")
    splits = args.splits.split()
    noises = args.noises.split()
    for noise in noises:
        if noise not in NOISES:
            sys.exit(f"noises: unknown noise {noise!r} (known: {' '.join(NOISES)})")
    files = [f for f in files if f["split"] in splits]
    if not files:
        sys.exit(f"noises: no file of the splits {args.splits!r}")
    sources = []
    for f in files:
        if f["source"] not in [s["name"] for s in sources]:
            sources.append({"name": f["source"], "dir": os.path.dirname(f["clean"])})
    snrs = material.SNRS
    os.makedirs(args.work, exist_ok=True)
    settings = args.settings.split()
    if "arnndn" in settings and not os.path.exists(MODEL):
        print(f"noises: arnndn skipped, no RNNoise model at {MODEL}")
        settings.remove("arnndn")
    jobs = [(materials, args.work, s, si, ni, noise, qi, snr) for si, s in enumerate(sources)
            for ni, noise in enumerate(noises) for qi, snr in enumerate(snrs)]
    with concurrent.futures.ProcessPoolExecutor(args.jobs) as pool:
        prepared = list(pool.map(prepare, jobs))
        rows = list(pool.map(measure, [(args.program, settings, f) for f in prepared]))

    print(f"{len(sources)} sources ({' '.join(splits)}), {len(rows)} files")
    print("noise     setting  mean    " + "  ".join(f"{s:>2d} dB " for s in snrs) +
          " worst 20-30  worse than -1 dB at 20-30  changed from 5 dB")
    for noise in noises:
        for setting in settings:
            print(common.target_line(f"{noise:8s}", setting, [r for r in rows if r["noise"] == noise], snrs))
    for setting in settings:
        print(common.target_line(f"{'all':8s}", setting, rows, snrs))


if __name__ == "__main__":
    main()
