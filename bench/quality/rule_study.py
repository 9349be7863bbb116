"""Threshold rules tried on the design sweep (sweep.py's output), with hindsight figures beside them.

  /usr/bin/python3 bench/quality/rule_study.py [DIR]

For each rule: the mean SI-SDR gain over the design channels when each file gets the rule's
threshold (the gain of the nearest threshold of the sweep's grid), by noise type and by SNR, the
worst channel at 20-30 dB SNR and the share of channels changed from 5 dB up. Beside them: the
fixed thresholds and the best threshold per file with hindsight.
"""

import collections
import json
import os
import sys

import numpy as np

work = sys.argv[1] if len(sys.argv) > 1 else "/tmp/hushmark-quality"
rows = [json.loads(l) for l in open(os.path.join(work, "sweep.jsonl"))]
GRID = sorted(float(t) for t in rows[0]["gains"])


def load(r):
    z = np.load(os.path.join(work, "margins", r["id"].replace("/", "__") + ".npz"))
    chans = []
    for c in range(r["channels"]):
        m, f = z[f"m{c}"], z[f"f{c}"]
        frames = [m[f == j] for j in range(int(f.max()) + 1)]
        chans.append(frames)
    return chans


data = [(r, load(r)) for r in rows]


def best_per_frame(frames):
    # The last segment of a frame is completed with zeros (at the default lengths): left out.
    b = np.array([fr[:-1][np.isfinite(fr[:-1])].max() if np.isfinite(fr[:-1]).any() else -np.inf for fr in frames])
    return b[np.isfinite(b)]


def rule_quantile(q, step, cap=5.0, lowest=-12.0):
    def rule(chans):
        t = cap
        for frames in chans:
            b = best_per_frame(frames)
            if len(b) and np.quantile(b, q) - step >= lowest:
                t = min(t, np.quantile(b, q) - step)
        return t
    return rule


def nearest(t):
    return str(int(min(GRID, key=lambda g: abs(g - t))))


def evaluate(name, choose):
    gains, by_noise, by_snr, worst, changed = [], collections.defaultdict(list), collections.defaultdict(list), 0.0, []
    for r, chans in data:
        t = choose(r, chans)
        g = r["gains"][nearest(t)] if not isinstance(t, str) else r["gains"][t]
        for v in g:
            gains.append(v)
            by_noise[r["noise"]].append(v)
            by_snr[r["snr"]].append(v)
            if r["snr"] >= 20:
                worst = min(worst, v)
            if r["snr"] >= 5:
                changed.append(v != 0.0)
    cells = " ".join(f"{np.mean(by_noise[n]):+5.1f}" for n in ["white", "pink", "brown", "hum", "fan", "drift"])
    cells += " |" + " ".join(f"{np.mean(by_snr[s]):+5.1f}" for s in [0, 5, 10, 15, 20, 30])
    print(f"{name:28s} {np.mean(gains):+5.2f} | {cells} | worst20+ {worst:+5.1f} changed5+ {100 * np.mean(changed):5.1f}%")


print(f"{'rule':28s} mean  | white  pink brown   hum   fan drift |   0     5    10    15    20    30")
for t in GRID:
    evaluate(f"fixed {t:g}", lambda r, c, t=t: str(int(t)))
evaluate("best per file (hindsight)", lambda r, c: max(r["gains"], key=lambda k: np.mean(r["gains"][k])))
for q in [0.5, 0.75, 0.9, 1.0]:
    for step in [0.0, 0.5, 1.0, 2.0, 3.0]:
        evaluate(f"q{q} step{step}", lambda r, c, q=q, s=step: rule_quantile(q, s)(c))

print()
for cap in [5.0, 8.0, 12.0, 100.0]:
    for q, step in [(1.0, 0.5), (1.0, 1.0), (0.9, 1.0), (0.75, 0.5)]:
        evaluate(f"q{q} step{step} cap{cap:g}", lambda r, c, q=q, s=step, cap=cap: rule_quantile(q, s, cap)(c))
if os.environ.get("WORST"):
    q, step, cap = map(float, os.environ["WORST"].split(","))
    for r, c in data:
        t = rule_quantile(q, step, cap)(c)
        g = r["gains"][nearest(t)]
        if r["snr"] >= 20 and min(g) < -1:
            print(r["id"], f"T={t:.2f}", np.round(g, 1), {k: np.round(v, 1).tolist() for k, v in r["gains"].items()
                                                          if float(k) >= 3})


def load_energy(r):
    z = np.load(os.path.join(work, "margins", r["id"].replace("/", "__") + ".npz"))
    return [(z[f"m{c}"], z[f"e{c}"]) for c in range(r["channels"])]


energies = {r["id"]: load_energy(r) for r, _ in data}


def guarded(q, step, cap, guard, lowest=-12.0, default=5.0):
    """The quantile rule, then: a channel counts only when what the threshold takes in it is at least
    `guard` dB quieter (mean power) than the rest of it."""
    def rule(r, chans):
        values = []
        for frames in chans:
            b = best_per_frame(frames)
            v = np.quantile(b, q) - step if len(b) else None
            values.append(v if v is not None and v >= lowest else None)
        counted = [v for v in values if v is not None]
        if not counted:
            return default
        t = min(cap, min(counted))
        keep = []
        for v, (m, e) in zip(values, energies[r["id"]]):
            taken = m >= t
            if v is None or not taken.any() or taken.all():
                continue
            if 10 * np.log10(e[~taken].mean() / e[taken].mean()) >= guard:
                keep.append(v)
        return min(cap, min(keep)) if keep else default
    return rule


print()
for guard in [0.0, 0.5, 1.0, 1.5, 2.0]:
    for q, step, cap in [(0.9, 1.0, 8.0), (1.0, 1.0, 8.0), (0.9, 1.0, 5.0)]:
        evaluate(f"q{q} step{step} cap{cap:g} guard{guard:g}", guarded(q, step, cap, guard))
