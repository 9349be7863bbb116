"""The quality benchmark: hushmark and its peers on speech under six noises, against the clean speech.

  bench/quality/run.sh [--hushmark PROGRAM] [--work DIR] [--jobs N] [--set design|heldout|fresh|all]
                       [--tools LIST] [--fresh]

Makes the material once (material.py) in DIR (default /tmp/hushmark-quality), runs every tool on
every noisy file, measures each output channel against the clean reference (common.py), and writes
DIR/results.jsonl (one line per file, tool and channel; kept between runs, so a second run measures
only what changed: a result is keyed by the tool's command and the bytes of its program and plug-in)
and DIR/report.md (the tables). At most N tool runs and measurements at once (default 5; the main
process only waits).

Tools and settings:
  input              the noisy input itself (for the STOI and level baselines)
  hushmark T=N       hushmark denoise IN -o OUT --threshold N, for N in -6 -3 0 3 5 (5 the default)
  hushmark auto      hushmark denoise IN -o OUT --threshold auto (when the program has it)
  sox noisered       sox IN OUT noisered PROFILE 0.21, the profile from the pure noise of that file
  ffmpeg afftdn      ffmpeg -i IN -af afftdn OUT (its defaults)
  ffmpeg arnndn      ffmpeg -i IN -af arnndn=m=MODEL OUT, the RNNoise model at
                     ../shared/peers/std.rnnn beside the repository (skipped when absent)
Peers' outputs are aligned to the input by the lag of the largest cross-correlation (within
+-50 ms) before they are measured; hushmark's are aligned by construction (its lag is 0).
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
import time

import numpy as np

import common
import material

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
FIXED = [-6, -3, 0, 3, 5]


def fingerprint(paths):
    h = hashlib.sha256()
    for p in paths:
        with open(p, "rb") as f:
            h.update(f.read())
    return h.hexdigest()[:16]


class Tool:
    """A command as a list of words; {in}, {out}, {profile} and {rate} stand for the file's own."""

    def __init__(self, label, words, key):
        self.label, self.words, self.key = label, words, key

    def command(self, f, noisy, out):
        if self.words is None:
            return None
        values = {"in": noisy, "out": out, "profile": f["noise_profile_abs"], "rate": str(f["rate"])}
        return [w.format(**values) for w in self.words]


def tools(hushmark, wanted):
    plugin = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(hushmark))), "lib", "vst", "hushmark.so")
    hkey = fingerprint([hushmark, plugin])
    help_text = subprocess.run([hushmark, "--help"], capture_output=True, text=True).stdout
    out = [Tool("input", None, "input")]
    for t in FIXED:
        out.append(Tool(f"hushmark T={t}", [hushmark, "denoise", "{in}", "-o", "{out}", "-f", "-q", "--threshold",
                                            str(t)], f"{hkey}/{t}"))
    notes = []
    if "auto" in help_text:
        out.append(Tool("hushmark auto", [hushmark, "denoise", "{in}", "-o", "{out}", "-f", "--threshold", "auto"],
                        f"{hkey}/auto"))
    else:
        notes.append("hushmark auto: skipped, the program has no --threshold auto")
    sox_version = subprocess.run(["sox", "--version"], capture_output=True, text=True).stdout.strip()
    out.append(Tool("sox noisered", ["sox", "{in}", "{out}", "noisered", "{profile}", "0.21"], sox_version))
    ffmpeg_version = subprocess.run(["ffmpeg", "-version"], capture_output=True, text=True).stdout.split("\n")[0]
    ff = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i"]
    out.append(Tool("ffmpeg afftdn", ff + ["{in}", "-af", "afftdn", "{out}"], ffmpeg_version))
    model = os.path.normpath(os.path.join(REPO, "..", "shared", "peers", "std.rnnn"))
    if not os.path.exists(model):
        model = "/work/shared/peers/std.rnnn"
    if os.path.exists(model):
        out.append(Tool("ffmpeg arnndn", ff + ["{in}", "-af", f"arnndn=m={model}", "-ar", "{rate}", "{out}"],
                        ffmpeg_version + fingerprint([model])))
    else:
        notes.append("ffmpeg arnndn: skipped, no RNNoise model at ../shared/peers/std.rnnn")
    if wanted:
        out = [t for t in out if t.label in wanted or t.label == "input"]
    return out, notes


def align(output, reference, rate):
    """output shifted by the lag (within +-50 ms) that best matches reference; same length."""
    n = len(reference)
    limit = int(0.05 * rate)
    a = output[:, 0]
    b = reference[:, 0]
    size = 1 << int(np.ceil(np.log2(len(a) + n)))
    c = np.fft.irfft(np.fft.rfft(a, size) * np.conj(np.fft.rfft(b, size)), size)
    lags = np.concatenate([np.arange(0, limit + 1), np.arange(-limit, 0)])
    lag = int(lags[np.argmax(np.abs(c[lags]))])
    shifted = np.zeros_like(reference)
    if lag >= 0:
        m = min(n, len(output) - lag)
        shifted[:m] = output[lag: lag + m]
    else:
        m = min(n + lag, len(output))
        shifted[-lag: -lag + m] = output[:m]
    return shifted, lag


def measure(job):
    """One tool on one file: run, time, measure every channel. Returns a list of result rows."""
    f, tool, root = job
    noisy_path = os.path.join(root, f["noisy"])
    f = dict(f, noise_profile_abs=os.path.join(root, f["noise_profile"]))
    rate, noisy, noisy_raw = common.read_wav(noisy_path)
    _, clean, _ = common.read_wav(os.path.join(root, f["clean"]))
    extra = {}
    with tempfile.TemporaryDirectory(dir=os.path.join(root, "..")) as tmp:
        out_path = os.path.join(tmp, "out.wav")
        command = tool.command(f, noisy_path, out_path)
        seconds = 0.0
        if command is None:
            output, output_raw, lag = noisy, noisy_raw, 0
        else:
            start = time.perf_counter()
            done = subprocess.run(command, capture_output=True, text=True)
            seconds = time.perf_counter() - start
            if done.returncode not in (0, 3):
                return [{"tool": tool.label, "key": tool.key, "id": f["id"], "error": done.stderr[-500:]}]
            chosen = re.search(r"threshold (\S+) dB \(auto\)", done.stdout + done.stderr)
            if chosen:
                extra["threshold"] = float(chosen.group(1))
            _, output, output_raw = common.read_wav(out_path)
            lag = 0
            if not tool.label.startswith("hushmark"):
                output, lag = align(output, noisy, rate)
    rows = []
    for ch in range(clean.shape[1]):
        x, y, s = noisy[:, ch], output[:, ch], clean[:, ch]
        pause, speech = common.masks(s, rate)
        changed = (output_raw.shape != noisy_raw.shape or bool(np.any(output_raw[:, ch] != noisy_raw[:, ch]))) \
            if command is not None else False
        e = lambda v, m: float(np.sum(v[m] ** 2))
        rows.append({
            "tool": tool.label, "key": tool.key, "id": f["id"], "split": f["split"], "source": f["source"],
            "noise": f["noise"], "snr": f["snr"], "rate": rate, "channels": clean.shape[1], "channel": ch,
            "seconds": seconds / clean.shape[1], "lag": lag, "changed": changed,
            "sisdr_in": common.si_sdr(x, s), "sisdr_out": common.si_sdr(y, s),
            "stoi_in": common.stoi(s, x, rate), "stoi_out": common.stoi(s, y, rate),
            "pause_nr_db": 10 * np.log10(e(x, pause) / max(e(y, pause), 1e-300)) if pause.any() else None,
            "speech_level_db": 10 * np.log10(max(e(y, speech), 1e-300) / e(s, speech)),
            **extra})
    return rows


def load_results(path):
    rows = []
    if os.path.exists(path):
        with open(path) as f:
            rows = [json.loads(line) for line in f if line.strip()]
    return rows


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--hushmark", default=os.path.join(REPO, "build", "bin", "hushmark"))
    p.add_argument("--work", default="/tmp/hushmark-quality")
    p.add_argument("--jobs", type=int, default=5)
    p.add_argument("--set", default="all", choices=material.SETS + ["all"])
    p.add_argument("--tools", default="")
    p.add_argument("--fresh", action="store_true")
    a = p.parse_args()
    if not 1 <= a.jobs <= 6:
        sys.exit("quality: --jobs must be from 1 to 6 (the machine is shared)")
    os.makedirs(a.work, exist_ok=True)
    sanity_clip = None
    manifest = material.make(a.work)
    root = os.path.join(a.work, "material")
    first = manifest["files"][0]
    rate, clean, _ = common.read_wav(os.path.join(root, first["clean"]))
    sanity = common.stoi_sanity(clean[:, 0], rate)
    print("STOI sanity: identical %.6f, unrelated noise %.3f (%.3f without the clipping)" %
          (sanity["identical"], sanity["unrelated_noise"], sanity["unrelated_noise_unclipped"]), flush=True)
    if abs(sanity["identical"] - 1.0) > 1e-9 or abs(sanity["unrelated_noise_unclipped"]) > 0.05:
        sys.exit("quality: the STOI sanity check failed")

    wanted = [t.strip() for t in a.tools.split(",") if t.strip()]
    tool_list, notes = tools(a.hushmark, wanted)
    for n in notes:
        print("note:", n, flush=True)
    results_path = os.path.join(a.work, "results.jsonl")
    rows = [] if a.fresh else load_results(results_path)
    have = {(r["tool"], r["key"], r["id"]) for r in rows if "error" not in r}
    files = [f for f in manifest["files"] if a.set == "all" or f["split"] == a.set]
    jobs = [(f, t, root) for t in tool_list for f in files if (t.label, t.key, f["id"]) not in have]
    current = {(t.label, t.key) for t in tool_list}
    rows = [r for r in rows if (r["tool"], r["key"]) in current or r["tool"] not in {t.label for t in tool_list}]
    print(f"quality: {len(files)} files, {len(tool_list)} tools, {len(jobs)} runs to do", flush=True)
    started = time.time()
    with concurrent.futures.ProcessPoolExecutor(max_workers=a.jobs) as pool, \
            open(results_path + ".new", "w") as out:
        for r in rows:
            out.write(json.dumps(r) + "\n")
        for i, result in enumerate(pool.map(measure, jobs, chunksize=4)):
            for r in result:
                if "error" in r:
                    print(f"error: {r['tool']} on {r['id']}: {r['error']}", flush=True)
                    continue
                rows.append(r)
                out.write(json.dumps(r) + "\n")
            if (i + 1) % 100 == 0:
                print(f"  {i + 1}/{len(jobs)} runs, {time.time() - started:.0f} s", flush=True)
    os.replace(results_path + ".new", results_path)
    import report
    order = [t.label for t in tools(a.hushmark, [])[0]]  # every tool's rows, also those not run this time
    text = report.render(rows, order, manifest, sanity, notes)
    with open(os.path.join(a.work, "report.md"), "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()
