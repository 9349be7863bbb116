"""Sound files, speech masks and the quality measures of the benchmark.

SI-SDR (scale-invariant signal-to-distortion ratio, Le Roux et al. 2019) with the means removed.
STOI (short-time objective intelligibility, Taal et al. 2011), written here from the paper:
  both signals resampled to 10 kHz; frames of 256 samples (Hann window) with 50 % overlap; the
  frames in which the clean signal lies more than 40 dB below its loudest frame are removed from
  both signals before anything else; 512-point transforms; 15 one-third-octave bands from 150 Hz;
  band envelopes over segments of 30 frames; the processed envelope scaled to the clean one's
  energy and clipped at a signal-to-distortion ratio of -15 dB (beta); the mean of the correlation
  coefficients over every band and segment.
The masks: 20 ms windows of the clean reference. The active speech level is the RMS over the
windows no more than 40 dB below the loudest one. Pauses are the windows more than 50 dB below the
active level (digital silence in synthetic speech, the room's floor in a recording); speech is the
windows at most 20 dB below it.
"""

import json
import os
import sys
import warnings

import numpy as np
from scipy import signal
from scipy.io import wavfile


def write_wav(path, x, rate, kind):
    x = np.asarray(x)
    if kind == "float":
        wavfile.write(path, rate, x.astype(np.float32))
        return
    if np.max(np.abs(x)) >= 32767.0 / 32768.0:
        raise ValueError(f"{path}: the material would clip")
    wavfile.write(path, rate, np.round(x * 32768.0).astype(np.int16))


def read_wav(path):
    """(rate, samples as float64 frames x channels, raw samples as read)."""
    with warnings.catch_warnings():  # the program's float output carries a PEAK chunk, which is no fault
        warnings.simplefilter("ignore", wavfile.WavFileWarning)
        rate, raw = wavfile.read(path)
    if raw.ndim == 1:
        raw = raw[:, None]
    if raw.dtype == np.int16:
        x = raw.astype(np.float64) / 32768.0
    elif raw.dtype == np.int32:
        x = raw.astype(np.float64) / 2147483648.0
    else:
        x = raw.astype(np.float64)
    return rate, x, raw


def window_energies(x, rate, seconds=0.02):
    w = max(1, int(seconds * rate))
    n = len(x) // w
    return (x[: n * w].reshape(n, w) ** 2).mean(axis=1), w


def active_rms(x, rate):
    e, _ = window_energies(x, rate)
    return float(np.sqrt(e[e > e.max() * 1e-4].mean()))


def masks(clean, rate):
    """Boolean sample masks (pause, speech) of one clean channel."""
    e, w = window_energies(clean, rate)
    level = active_rms(clean, rate) ** 2
    pause = np.zeros(len(clean), bool)
    speech = np.zeros(len(clean), bool)
    pause[: len(e) * w] = np.repeat(e < level * 1e-5, w)
    speech[: len(e) * w] = np.repeat(e >= level * 1e-2, w)
    return pause, speech


def si_sdr(estimate, reference):
    s = reference - reference.mean()
    y = estimate - estimate.mean()
    target = (np.dot(y, s) / np.dot(s, s)) * s
    error = y - target
    return 10 * np.log10(np.dot(target, target) / max(np.dot(error, error), 1e-300))


# ---- STOI ----
FS = 10000
FRAME = 256
NFFT = 512
BANDS = 15
LOWEST = 150.0
SEGMENT = 30
BETA = -15.0
DYNAMIC_RANGE = 40.0


def _third_octave_matrix():
    f = np.linspace(0, FS, NFFT + 1)[: NFFT // 2 + 1]
    k = np.arange(BANDS, dtype=float)
    low = LOWEST * 2.0 ** ((2 * k - 1) / 6)
    high = LOWEST * 2.0 ** ((2 * k + 1) / 6)
    m = np.zeros((BANDS, len(f)))
    for i in range(BANDS):
        lo = int(np.argmin((f - low[i]) ** 2))
        hi = int(np.argmin((f - high[i]) ** 2))
        m[i, lo:hi] = 1.0
    return m


_OBM = _third_octave_matrix()
_WINDOW = np.hanning(FRAME + 2)[1:-1]


def _frames(x):
    hop = FRAME // 2
    count = max(0, (len(x) - FRAME) // hop + 1)
    idx = np.arange(FRAME)[None, :] + hop * np.arange(count)[:, None]
    return x[idx] * _WINDOW


def _remove_silent_frames(x, y):
    fx, fy = _frames(x), _frames(y)
    energy = 20 * np.log10(np.linalg.norm(fx, axis=1) + np.finfo(float).eps)
    keep = energy > energy.max() - DYNAMIC_RANGE
    fx, fy = fx[keep], fy[keep]
    hop = FRAME // 2
    n = (len(fx) - 1) * hop + FRAME if len(fx) else 0
    xs, ys = np.zeros(n), np.zeros(n)
    for i in range(len(fx)):
        xs[i * hop: i * hop + FRAME] += fx[i]
        ys[i * hop: i * hop + FRAME] += fy[i]
    return xs, ys


def _band_envelopes(x):
    spectra = np.fft.rfft(_frames(x), NFFT, axis=1)  # frames x (NFFT/2 + 1)
    return np.sqrt(_OBM @ (np.abs(spectra) ** 2).T)  # bands x frames


def stoi(clean, processed, rate, beta=BETA):
    if rate != FS:
        g = np.gcd(int(rate), FS)
        clean = signal.resample_poly(clean, FS // g, int(rate) // g)
        processed = signal.resample_poly(processed, FS // g, int(rate) // g)
    x, y = _remove_silent_frames(clean, processed)
    X, Y = _band_envelopes(x), _band_envelopes(y)
    frames = X.shape[1]
    if frames < SEGMENT:
        return float("nan")
    # All segments of SEGMENT frames at once: bands x segments x SEGMENT.
    idx = np.arange(SEGMENT)[None, :] + np.arange(frames - SEGMENT + 1)[:, None]
    xs, ys = X[:, idx], Y[:, idx]
    alpha = np.linalg.norm(xs, axis=2, keepdims=True) / (np.linalg.norm(ys, axis=2, keepdims=True) + 1e-300)
    yp = np.minimum(alpha * ys, xs * (1 + 10 ** (-beta / 20)))
    xc = xs - xs.mean(axis=2, keepdims=True)
    yc = yp - yp.mean(axis=2, keepdims=True)
    denominator = np.linalg.norm(xc, axis=2) * np.linalg.norm(yc, axis=2)
    d = np.sum(xc * yc, axis=2) / np.where(denominator > 0, denominator, np.inf)
    return float(d.mean())


def stoi_sanity(clean, rate):
    """STOI of a clean signal against itself, and against unrelated white noise with and without the
    clipping. The correlation measure itself gives 0 for unrelated noise; with the -15 dB clipping the
    processed envelope follows the clean one wherever the clean one is more than about 16 dB below
    its segment's level, which gives unrelated noise the measure's floor (about 0.4 on speech)."""
    noise = np.random.default_rng(7).standard_normal(len(clean))
    return {"identical": stoi(clean, clean.copy(), rate),
            "unrelated_noise_unclipped": stoi(clean, noise, rate, beta=-1000.0),
            "unrelated_noise": stoi(clean, noise, rate)}


def target_line(label, setting, rows, snrs):
    """One line of a study's table: the mean SI-SDR gain of a setting over rows (each with its
    "snr" and, under the setting, a (gain, changed) pair per channel), by SNR, the worst channel at
    20-30 dB SNR, how many channels there lose more than 1 dB, and the share of channels changed
    from 5 dB SNR up (the benchmark's targets)."""
    gains = [g for r in rows for g, _ in r[setting]]
    by_snr = {s: [g for r in rows if r["snr"] == s for g, _ in r[setting]] for s in snrs}
    high = [g for r in rows if r["snr"] >= 20 for g, _ in r[setting]]
    changed = [c for r in rows if r["snr"] >= 5 for _, c in r[setting]]
    return (f"{label}  {setting:>7s}  {np.mean(gains):+6.2f}  " +
            "  ".join(f"{np.mean(by_snr[s]):+6.2f}" for s in snrs) +
            f"  {min(high):+7.2f}      {sum(g < -1.0 for g in high):3d} of {len(high):3d}"
            f"              {100.0 * np.mean(changed):5.1f} %")


def material_files(root, who):
    """(the material folder under root, the files of run.sh's manifest); ends the study `who` with
    a message when run.sh has not made the material."""
    material = os.path.join(root, "material")
    manifest = os.path.join(material, "manifest.json")
    if not os.path.exists(manifest):
        sys.exit(f"{who}: no material in {material} (run bench/quality/run.sh first)")
    with open(manifest) as f:
        return material, json.load(f)["files"]
