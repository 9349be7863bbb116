#!/usr/bin/python3
"""Tables from results.jsonl: mean SI-SDR gain per set, noise, SNR, rate, format and voice kind;
STOI change; channels changed from 5 dB SNR up; every channel at 20-30 dB SNR that `auto` made
more than 1 dB worse; every file where `auto` did more than 1 dB worse than the fixed 5.

  /usr/bin/python3 report.py [results.jsonl]
"""
import collections
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen  # noqa: E402

TOOLS = ["auto", "5", "sox", "afftdn"]


def channels(rows):
    """One record per channel that has a clean reference."""
    out = []
    for r in rows:
        src = r["source"]
        kind = "long" if isinstance(src, list) else gen.SOURCES[src][1]
        style = "-" if isinstance(src, list) else gen.SOURCES[src][3]
        for ch, b in r["before"].items():
            noise = r["right_noise"] if (ch == "1" and r["right_noise"]) else r["noise"]
            c = dict(id=r["id"], set=r["set"], ch=int(ch), noise=noise, snr=r["snr"], rate=r["rate"], fmt=r["fmt"],
                     kind=kind, style=style, nch=r["channels"], mixed=bool(r["right_noise"]),
                     thr=r["out"]["auto"].get("threshold"), status=r["out"]["auto"].get("status"))
            for t in TOOLS:
                o = r["out"].get(t, {})
                if "ch" in o:
                    c[t] = o["ch"][ch]["gain"]
                    c[t + "_dstoi"] = o["ch"][ch]["dstoi"]
                    c[t + "_changed"] = o["ch"][ch]["changed"]
            out.append(c)
    return out


def mean(xs):
    xs = [x for x in xs if x is not None]
    return float(np.mean(xs)) if xs else float("nan")


def table(chs, key, keys, title):
    print(f"\n{title}\n")
    print(f"| {key} | n | auto | 5 | SoX | afftdn | ΔSTOI auto | ΔSTOI 5 | auto changed ≥5 dB | auto < −1 dB at 20–30 |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for k in keys:
        g = [c for c in chs if c[key] == k]
        if not g:
            continue
        cov = [c["auto_changed"] for c in g if c["snr"] >= 5]
        bad = [c for c in g if 20 <= c["snr"] <= 30 and c["auto"] < -1]
        n2030 = len([c for c in g if 20 <= c["snr"] <= 30])
        print(f"| {k} | {len(g)} | {mean(c['auto'] for c in g):+.2f} | {mean(c['5'] for c in g):+.2f} | "
              f"{mean(c.get('sox') for c in g):+.2f} | {mean(c.get('afftdn') for c in g):+.2f} | "
              f"{mean(c['auto_dstoi'] for c in g):+.4f} | {mean(c['5_dstoi'] for c in g):+.4f} | "
              f"{100 * mean(cov):.1f} % | {len(bad)} of {n2030} |")


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(gen.WORK, "results.jsonl")
    rows = [json.loads(line) for line in open(path)]
    failed = [(r["id"], t, o) for r in rows for t, o in r["out"].items() if "failed" in o]
    chs = channels(rows)
    sets = ["main", "short", "long", "silentR"]
    print(f"{len(rows)} files, {len(chs)} measured channels; tool failures: {len(failed)}")
    for f in failed:
        print("FAILED", f)
    nonfinite = [(r["id"], t) for r in rows for t, o in r["out"].items() if "ch" in o
                 for d in o["ch"].values() if not d["finite"]]
    print("non-finite outputs:", nonfinite)
    print("\n## Targets per set (auto): mean gain ≥ +3, ΔSTOI ≥ −0.005, changed ≥5 dB ≥ 95 %, none < −1 at 20–30\n")
    print("| set | channels | mean gain auto | 5 | SoX | afftdn | ΔSTOI auto | changed ≥5 dB (5..30) | incl. 40 | "
          "< −1 dB at 20–30 | worst 20–30 |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for s in sets + ["all"]:
        g = [c for c in chs if c["set"] == s or s == "all"]
        g6 = [c for c in g if c["snr"] in gen.SNRS]
        cov = [c["auto_changed"] for c in g6 if c["snr"] >= 5]
        cov40 = [c["auto_changed"] for c in g if c["snr"] >= 5]
        w = [c["auto"] for c in g if 20 <= c["snr"] <= 30]
        bad = [x for x in w if x < -1]
        print(f"| {s} | {len(g6)} | {mean(c['auto'] for c in g6):+.2f} | {mean(c['5'] for c in g6):+.2f} | "
              f"{mean(c.get('sox') for c in g6):+.2f} | {mean(c.get('afftdn') for c in g6):+.2f} | "
              f"{mean(c['auto_dstoi'] for c in g6):+.4f} | {100 * mean(cov):.1f} % | {100 * mean(cov40):.1f} % | "
              f"{len(bad)} of {len(w)} | {min(w) if w else 0:+.2f} |")
    for s in sets:
        g = [c for c in chs if c["set"] == s]
        table(g, "noise", gen.NOISES, f"### {s}: by noise (all SNRs)")
        table(g, "snr", gen.SNRS + [40], f"### {s}: by SNR")
        if s == "main":
            table(g, "rate", sorted({c["rate"] for c in g}), "### main: by rate")
            table(g, "fmt", ["pcm16", "pcm24", "float"], "### main: by format")
            table(g, "kind", ["espeak", "flite", "festival", "kt"], "### main: by voice kind")
            table(g, "style", ["long", "short", "mixed"], "### main: by pause style")
            table(g, "mixed", [False, True], "### main: stereo with a different noise on the right")
    print("\n## Channels at 20–30 dB SNR that auto made worse by more than 1 dB\n")
    print("| id | ch | noise | rate | auto gain | 5 gain | auto threshold |")
    print("|---|---|---|---|---|---|---|")
    for c in sorted([c for c in chs if 20 <= c["snr"] <= 30 and c["auto"] < -1], key=lambda c: c["auto"]):
        print(f"| {c['id']} | {c['ch']} | {c['noise']} | {c['rate']} | {c['auto']:+.2f} | {c['5']:+.2f} | "
              f"{c['thr']:+.2f} |")
    print("\n## Files where auto did more than 1 dB worse than the fixed 5 (mean over channels)\n")
    print("| id | rate | fmt | ch | auto gains | 5 gains | auto threshold |")
    print("|---|---|---|---|---|---|---|")
    byfile = collections.defaultdict(list)
    for c in chs:
        byfile[c["id"]].append(c)
    worse = [(mean(c["auto"] for c in g) - mean(c["5"] for c in g), k, g) for k, g in byfile.items()]
    for d, k, g in sorted(x for x in worse if x[0] < -1):
        print(f"| {k} | {g[0]['rate']} | {g[0]['fmt']} | {g[0]['nch']} | "
              f"{' '.join('%+.2f' % c['auto'] for c in g)} | {' '.join('%+.2f' % c['5'] for c in g)} | "
              f"{g[0]['thr']:+.2f} |")
    print("\n## Nearly silent right channel (silentR): what each tool did to it\n")
    for r in rows:
        if r["set"] != "silentR":
            continue
        o = r["out"]
        print(r["id"], " ".join(f"{t}:thr={o[t].get('threshold')} changed={o[t]['ch']['1']['changed']} "
                               f"rms {20 * np.log10(o[t]['ch']['1']['rms_in'] + 1e-30):.1f}->"
                               f"{20 * np.log10(o[t]['ch']['1']['rms_out'] + 1e-30):.1f} dBFS"
                               for t in TOOLS if "ch" in o.get(t, {})))


if __name__ == "__main__":
    main()
