"""Where the automatic threshold's rules fail, on the dense sweep (dense_sweep.py's output).

  /usr/bin/python3 bench/quality/study.py [--work DIR] [--rule first|levels|program]
                                          [--hushmark PROGRAM] [--chooser PROGRAM]

For a rule: the first round's ("first": the pause cluster with the level check on the taken
positions), the second round's ("levels": the pause cluster, not capped, with care at high level
contrast and the first-profile condition giving way; cli/auto_threshold.cpp has since replaced
that clause by its step 5, which only "program" measures), both computed here from margins.py's model of the
detector and whole-segment levels (a guide only: near a margin the model and the program's own
levels can choose differently, and care at high contrast turns on single segments); or
"program": the thresholds that the program given by --chooser picks itself (hushmark denoise -n
--json --threshold auto), which is exact for any build of it:
  * the targets: mean SI-SDR gain, STOI change, channels changed from 5 dB SNR up, channels worse by
    more than 1 dB at 20-30 dB SNR;
  * every channel at 20-30 dB SNR made worse by more than 1 dB: the threshold the rule chose, the
    best threshold for the file with hindsight, the share of the file the rule's threshold takes
    and how much of that holds speech (20 ms windows whose clean speech is no more than 10 dB below
    the noise there), the share of the speech's energy in it, the best gain any threshold of the
    grid gives the channel while still changing it, and whether some threshold that changes it
    keeps it within 1 dB;
  * STOI change by noise type and SNR;
  * the coverage with hindsight: the channels from 5 dB up that some threshold changes while no
    channel of its file at 20-30 dB loses more than 1 dB.
With --hushmark the rule's thresholds are run exactly (cached in DIR/exact.jsonl); otherwise each is
looked up at the nearest threshold of the sweep's grid, which is rough near a margin.
"""

import argparse
import collections
import concurrent.futures
import json
import os
import subprocess
import tempfile

import numpy as np

import common
import margins as model

NOISES = ["white", "pink", "brown", "hum", "fan", "drift"]
SNRS = [0, 5, 10, 15, 20, 30]


class Study:
    def __init__(self, work):
        self.work = work
        self.root = os.path.join(work, "material")
        self.rows = [json.loads(l) for l in open(os.path.join(work, "dense.jsonl")) if l.strip()]
        self.grid = sorted(float(t) for t in self.rows[0]["at"] if t != "none")
        self.files = {f["id"]: f for f in json.load(open(os.path.join(self.root, "manifest.json")))["files"]}
        self.segments = {r["id"]: self._segments(r) for r in self.rows}
        self.exact = {}
        self.exact_path = os.path.join(work, "exact.jsonl")
        if os.path.exists(self.exact_path):
            for line in open(self.exact_path):
                if line.strip():
                    d = json.loads(line)
                    self.exact[(d["id"], d["t"])] = d["r"]

    def _segments(self, r):
        """Per channel, per segment: frame, index, start, end, margin, input energy, clean energy."""
        z = np.load(os.path.join(self.work, "segments", r["id"].replace("/", "__") + ".npz"))
        return [z[f"c{c}"] for c in range(r["channels"])]

    def outcome(self, r, t, program=None):
        if program is None:
            return r["at"][str(min(self.grid, key=lambda g: abs(g - t)))]
        key = (r["id"], f"{float(t):.9g}")
        return self.exact[key]

    def run_exact(self, program, choices):
        todo = sorted({(fid, f"{float(t):.9g}") for fid, t in choices.items()} - set(self.exact))
        if not todo:
            return
        with concurrent.futures.ProcessPoolExecutor(5) as pool, open(self.exact_path, "a") as out:
            for fid, t, res in pool.map(_run_one, [(self.root, self.files[f], program, t) for f, t in todo]):
                self.exact[(fid, t)] = res
                out.write(json.dumps({"id": fid, "t": t, "r": res}) + "\n")


def _run_one(args):
    root, f, program, t = args
    rate, noisy, noisy_raw = common.read_wav(os.path.join(root, f["noisy"]))
    _, clean, _ = common.read_wav(os.path.join(root, f["clean"]))
    with tempfile.TemporaryDirectory(dir=os.path.join(root, "..")) as tmp:
        o = os.path.join(tmp, "o.wav")
        subprocess.run([program, "denoise", os.path.join(root, f["noisy"]), "-o", o, "-f", "-q", "--threshold", t],
                       capture_output=True)
        _, y, raw = common.read_wav(o)
    n = clean.shape[1]
    return f["id"], t, {"gain": [common.si_sdr(y[:, c], clean[:, c]) - common.si_sdr(noisy[:, c], clean[:, c])
                                 for c in range(n)],
                        "stoi": [common.stoi(clean[:, c], y[:, c], rate) for c in range(n)],
                        "changed": [bool(np.any(raw[:, c] != noisy_raw[:, c])) for c in range(n)]}


# ---- what the rules see ----

def powers(seg):
    return seg[:, 5] / (seg[:, 3] - seg[:, 2])


def best_margins(seg):
    """Each frame's largest margin, the last segment left out when it runs past the frame's end."""
    out = []
    for j in np.unique(seg[:, 0]):
        fr = seg[seg[:, 0] == j]
        end = fr[:, 3].max()
        keep = fr if len(fr) == 1 else fr[fr[:, 2] + model.SEGMENT <= end]
        m = keep[:, 4][np.isfinite(keep[:, 4])]
        if len(m):
            out.append(m.max())
    return np.array(out)


def cluster_value(seg):
    b = best_margins(seg)
    v = np.quantile(b, 0.9) - 1.0 if len(b) else np.nan
    return v if v >= -12 else np.nan


def frame_floors(seg, rate, reach=4.0, q=0.1):
    p, c, fr = powers(seg), (seg[:, 2] + seg[:, 3]) / 2, seg[:, 0].astype(int)
    out = np.full(fr.max() + 1, np.nan)
    for j in range(fr.max() + 1):
        near = p[(c >= c[fr == j].min() - reach * rate) & (c <= c[fr == j].max() + reach * rate) & (p > 0)]
        if len(near):
            out[j] = np.quantile(near, q)
    return out


def level_contrast(seg, floors):
    p = powers(seg)
    return 10 * np.log10(np.quantile(p[p > 0], 0.9) / np.nanmedian(floors)) if (p > 0).any() else np.nan


def rule_first(study, r):
    """The first round's rule: the pause cluster, the smallest over the channels, at most 8; a
    channel whose taken positions are less than 1 dB quieter than the rest drops out (measured
    here on whole segments, not on the positions the frames own)."""
    segs = study.segments[r["id"]]
    values = [cluster_value(s) for s in segs]
    if all(np.isnan(values)):
        return 5.0
    t = min(8.0, np.nanmin(values))
    for c, s in enumerate(segs):
        p, taken = powers(s), np.isfinite(s[:, 4]) & (s[:, 4] >= t)
        if not taken.any() or taken.all() or 10 * np.log10(p[~taken].mean() / max(p[taken].mean(), 1e-300)) < 1:
            values[c] = np.nan
    return 5.0 if all(np.isnan(values)) else min(8.0, np.nanmin(values))


def rule_levels(study, r, careful=20.0, near=6.0, first=2):
    """The second round's rule (cli/auto_threshold.cpp before its step 5), on the model's margins."""
    segs = study.segments[r["id"]]
    floors = [frame_floors(s, r["rate"]) for s in segs]
    contrast = [level_contrast(s, f) for s, f in zip(segs, floors)]
    values = [cluster_value(s) if k >= 1.0 else np.nan for s, k in zip(segs, contrast)]
    if all(np.isnan(values)):
        return 5.0
    t = np.float32(np.nanmin(values))  # not capped
    above = lambda m: np.nextafter(np.float32(m), np.float32(np.inf))
    rising = True
    while rising:
        rising = False
        for s, f, k in zip(segs, floors, contrast):
            if not k >= careful:
                continue
            m, p, fr = s[:, 4].astype(np.float32), powers(s), s[:, 0].astype(int)
            loud = np.isfinite(m) & (m >= t) & (p > f[fr] * 10 ** (near / 10))
            u = above(m[loud].max()) if loud.any() else t
            near_floor = u
            for j in range(fr.max() + 1):
                taken = (fr == j) & (m >= u)
                if taken.sum() >= first:
                    break
                if taken.any():
                    u = above(m[taken].max())
            # The first-profile condition gives way where it would leave nothing taken and the
            # threshold near the floor takes enough over the channel.
            if not (m >= u).any() and (m >= near_floor).sum() >= first:
                u = near_floor
            if u > t:
                t, rising = u, True
    return float(t)


def chosen_by(program, study):
    """The threshold the program chooses for each file."""
    def one(f):
        done = subprocess.run([program, "denoise", os.path.join(study.root, f["noisy"]), "-n", "--json",
                               "--threshold", "auto"], capture_output=True, text=True)
        return f["id"], json.loads(done.stdout)["threshold_db"]
    with concurrent.futures.ThreadPoolExecutor(5) as pool:
        return dict(pool.map(one, [study.files[r["id"]] for r in study.rows]))


RULES = {"first": rule_first, "levels": rule_levels}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--work", default="/tmp/hushmark-quality")
    p.add_argument("--rule", default="levels", choices=sorted(RULES) + ["program"])
    p.add_argument("--hushmark")
    p.add_argument("--chooser")
    a = p.parse_args()
    study = Study(a.work)
    if a.rule == "program":
        if not a.chooser or not a.hushmark:
            raise SystemExit("study: --rule program needs --chooser and --hushmark")
        choices = chosen_by(a.chooser, study)
    else:
        choices = {r["id"]: RULES[a.rule](study, r) for r in study.rows}
    if a.hushmark:
        study.run_exact(a.hushmark, choices)
    gains, stoi, changed5 = [], collections.defaultdict(list), []
    failures, by_noise = [], collections.defaultdict(list)
    for r in study.rows:
        t = choices[r["id"]]
        at = study.outcome(r, t, a.hushmark)
        best = max((k for k in r["at"]), key=lambda k: np.mean(r["at"][k]["gain"]))
        for c in range(r["channels"]):
            g = at["gain"][c]
            gains.append(g)
            by_noise[r["noise"]].append(g)
            stoi[(r["noise"], r["snr"])].append(at["stoi"][c] - r["stoi_in"][c])
            if r["snr"] >= 5:
                changed5.append(at["changed"][c])
            if r["snr"] >= 20 and g < -1.0:
                failures.append((r, c, t, best, g))
    print(f"rule {a.rule if a.rule != 'program' else a.chooser} on {len(study.rows)} files ({'exact runs' if a.hushmark else 'nearest grid threshold'}):")
    print(f"  mean SI-SDR gain {np.mean(gains):+.2f} dB; by noise " +
          ", ".join(f"{n} {np.mean(by_noise[n]):+.1f}" for n in NOISES))
    print(f"  STOI change {np.mean(sum(stoi.values(), [])):+.4f}; channels changed from 5 dB up "
          f"{100 * np.mean(changed5):.1f} %; worse by more than 1 dB at 20-30 dB: {len(failures)}")

    print("\nChannels at 20-30 dB SNR worse by more than 1 dB:")
    print("| file | ch | rule T | hindsight T | gain | at hindsight | taken | of it speech | speech energy "
          "taken | best gain while changed | some changed T within 1 dB |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for r, c, t, best, g in failures:
        seg = study.segments[r["id"]][c]
        f = study.files[r["id"]]
        rate, noisy, _ = common.read_wav(os.path.join(study.root, f["noisy"]))
        _, clean, _ = common.read_wav(os.path.join(study.root, f["clean"]))
        length = len(noisy)
        taken = np.zeros(length, bool)
        for row in seg[np.isfinite(seg[:, 4]) & (seg[:, 4] >= t)]:
            taken[int(row[2]):int(row[3])] = True
        s2, n2 = clean[:, c] ** 2, (noisy[:, c] - clean[:, c]) ** 2
        w = int(0.02 * rate)
        k = length // w
        tw = taken[: k * w].reshape(k, w).mean(axis=1) > 0.5
        speechy = s2[: k * w].reshape(k, w).sum(axis=1) > 0.1 * n2[: k * w].reshape(k, w).sum(axis=1)
        changed = [(float(tt), v["gain"][c]) for tt, v in r["at"].items() if tt != "none" and v["changed"][c]]
        top = max(changed, key=lambda x: x[1]) if changed else (float("nan"), 0.0)
        within = any(gg >= -1.0 for _, gg in changed)
        print(f"| {r['id']} | {c} | {t:+.2f} | {best} | {g:+.1f} | {r['at'][best]['gain'][c]:+.1f} | "
              f"{100 * tw.mean():.1f} % | {100 * (tw & speechy).sum() / max(tw.sum(), 1):.0f} % | "
              f"{100 * s2[taken].sum() / s2.sum():.2f} % | {top[1]:+.1f} at {top[0]:g} | {'yes' if within else 'no'} |")

    print("\nSTOI change against the noisy input, mean over channels:")
    print("| noise | " + " | ".join(f"{s} dB" for s in SNRS) + " | all |")
    print("|---|" + "---|" * (len(SNRS) + 1))
    for n in NOISES:
        cells = [np.mean(stoi[(n, s)]) for s in SNRS]
        print(f"| {n} | " + " | ".join(f"{v:+.4f}" for v in cells) + f" | {np.mean(sum((stoi[(n, s)] for s in SNRS), [])):+.4f} |")

    covered = total = 0
    for r in study.rows:
        if r["snr"] < 5:
            continue
        total += r["channels"]
        covered += max(sum(v["changed"]) for k, v in r["at"].items()
                       if r["snr"] < 20 or all(gg >= -1.0 for gg in v["gain"]))
    print(f"\nWith hindsight (one grid threshold per file, no channel at 20-30 dB worse by more than 1 dB): "
          f"{covered} of {total} channels from 5 dB up can be changed ({100 * covered / total:.1f} %).")


if __name__ == "__main__":
    main()
