"""The benchmark's tables (Markdown), from the rows of results.jsonl."""

import collections
import sys

import numpy as np

SPLITS = [("design", "Design material (looked at while the threshold rule was chosen)"),
          ("heldout", "Held-out material (other recordings and voices; not looked at while the first rules were "
                      "chosen, its figures read since)"),
          ("fresh", "Fresh material (voices, languages and recordings used nowhere else; never looked at while "
                    "the rule was designed)")]


def mean(values):
    values = [v for v in values if v is not None and np.isfinite(v)]
    return float(np.mean(values)) if values else float("nan")


def fmt(v, digits=1, signed=True):
    if v is None or not np.isfinite(v):
        return "–"
    return f"{v:+.{digits}f}" if signed else f"{v:.{digits}f}"


def summary(rows):
    """The figures of one tool on one set of channels."""
    gains = [r["sisdr_out"] - r["sisdr_in"] for r in rows]
    high = [r["sisdr_out"] - r["sisdr_in"] for r in rows if r["snr"] >= 20]
    from5 = [r for r in rows if r["snr"] >= 5]
    audio = sum(r["seconds"] for r in rows)
    return {
        "gain": mean(gains),
        "stoi": mean([r["stoi_out"] for r in rows]),
        "stoi_delta": mean([r["stoi_out"] - r["stoi_in"] for r in rows]),
        "pause_nr": mean([r["pause_nr_db"] for r in rows]),
        "speech_level": mean([r["speech_level_db"] for r in rows]),
        "changed": 100.0 * mean([float(r["changed"]) for r in rows]),
        "changed5": 100.0 * mean([float(r["changed"]) for r in from5]),
        "worst_high": min(high) if high else float("nan"),
        "seconds": audio,
        "threshold": mean([r.get("threshold") for r in rows]) if any("threshold" in r for r in rows) else None,
    }


def render(rows, tool_order, manifest, sanity, notes):
    by = collections.defaultdict(list)
    for r in rows:
        by[(r["split"], r["tool"])].append(r)
    noises, snrs = manifest["noises"], manifest["snrs"]
    out = ["# Quality benchmark", ""]
    files = manifest["files"]
    for split, title in SPLITS:
        fs = [f for f in files if f["split"] == split]
        sources = sorted({f["source"] for f in fs})
        out.append(f"Material, {split}: {len(fs)} files ({', '.join(sources)}), "
                   f"{sum(f['seconds'] * f['channels'] for f in fs) / 60:.1f} channel-minutes.")
    out.append("")
    out.append("STOI sanity check: a signal against itself %.6f; against unrelated white noise %.3f "
               "(%.3f without the -15 dB clipping)." % (sanity["identical"], sanity["unrelated_noise"],
                                                     sanity["unrelated_noise_unclipped"]))
    for n in notes:
        out.append(f"Note: {n}.")
    out.append("")
    for split, title in SPLITS:
        present = [t for t in tool_order if by.get((split, t))]
        if not present:
            continue
        out += [f"## {title}", "", "SI-SDR gain (dB) by noise type and by SNR, mean over channels:", ""]
        head = "| tool | " + " | ".join(noises) + " | " + " | ".join(f"{s} dB" for s in snrs) + " | mean |"
        out += [head, "|" + "---|" * (len(noises) + len(snrs) + 2)]
        for t in present:
            if t == "input":
                continue
            rs = by[(split, t)]
            cells = [fmt(summary([r for r in rs if r["noise"] == n])["gain"]) for n in noises]
            cells += [fmt(summary([r for r in rs if r["snr"] == s])["gain"]) for s in snrs]
            out.append(f"| {t} | " + " | ".join(cells) + f" | **{fmt(summary(rs)['gain'])}** |")
        out += ["", "Other figures, mean over channels (STOI of the noisy input in the `input` row; pause noise "
                "reduction in dB, positive = quieter; speech level change against the clean speech, dB; channels "
                "changed, all and from 5 dB SNR up; the worst channel's SI-SDR gain at 20–30 dB SNR; wall time per "
                "minute of audio):", ""]
        out += ["| tool | SI-SDR gain | STOI | ΔSTOI | pause NR | speech level | changed | changed ≥5 dB | "
                "worst gain 20–30 dB | s per min | mean threshold |", "|" + "---|" * 11]
        for t in present:
            s = summary(by[(split, t)])
            minutes = s["seconds"]
            audio_minutes = sum(r["seconds"] > -1 for r in by[(split, t)])
            audio_seconds = sum(f["seconds"] for f in files if f["split"] == split)
            per_min = s["seconds"] / (audio_seconds / 60) if t != "input" else float("nan")
            out.append(f"| {t} | {fmt(s['gain'])} | {fmt(s['stoi'], 3, False)} | {fmt(s['stoi_delta'], 3)} | "
                       f"{fmt(s['pause_nr'])} | {fmt(s['speech_level'])} | {fmt(s['changed'], 0, False)} % | "
                       f"{fmt(s['changed5'], 0, False)} % | {fmt(s['worst_high'])} | {fmt(per_min, 2, False)} | "
                       f"{fmt(s['threshold'], 2) if s['threshold'] is not None else ''} |")
        auto = by.get((split, "hushmark auto"))
        default = by.get((split, "hushmark T=5"))
        if auto and default:
            s = summary(auto)
            worst_noise = min(summary([r for r in auto if r["noise"] == n])["gain"] -
                              summary([r for r in default if r["noise"] == n])["gain"] for n in noises)
            out += ["", f"Targets for `auto` on this material: mean SI-SDR gain {fmt(s['gain'])} dB (target "
                    f"≥ +3.0); ΔSTOI {fmt(s['stoi_delta'], 3)} (≥ −0.005); channels changed from 5 dB up "
                    f"{fmt(s['changed5'], 1, False)} % (≥ 95 %); worst channel at 20–30 dB {fmt(s['worst_high'])} dB "
                    f"(≥ −1.0); against the fixed default: {fmt(s['gain'] - summary(default)['gain'])} dB on "
                    f"average, {fmt(worst_noise)} dB on the noise type where it does least (≥ −0.3).",
                    "", "Thresholds `auto` chose, mean by SNR: " +
                    ", ".join(f"{q} dB: {fmt(summary([r for r in auto if r['snr'] == q])['threshold'], 2)}"
                              for q in snrs)]
        out.append("")
    return "\n".join(out) + "\n"


if __name__ == "__main__":
    # Renders DIR/report.md again from DIR/results.jsonl (every tool found there, in the usual order).
    import json
    import os
    import common
    import quality
    work = sys.argv[1] if len(sys.argv) > 1 else "/tmp/hushmark-quality"
    with open(os.path.join(work, "material", "manifest.json")) as f:
        manifest = json.load(f)
    rows = [json.loads(line) for line in open(os.path.join(work, "results.jsonl")) if line.strip()]
    present = {r["tool"] for r in rows}
    order = ["input"] + [f"hushmark T={t}" for t in quality.FIXED] + ["hushmark auto", "sox noisered",
                                                                        "ffmpeg afftdn", "ffmpeg arnndn"]
    order = [t for t in order if t in present]
    first = manifest["files"][0]
    rate, clean, _ = common.read_wav(os.path.join(work, "material", first["clean"]))
    text = render(rows, order, manifest, common.stoi_sanity(clean[:, 0], rate), [])
    with open(os.path.join(work, "report.md"), "w") as f:
        f.write(text)
    print(text)
