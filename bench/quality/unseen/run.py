#!/usr/bin/python3
"""Makes each file of gen.py's plan, runs hushmark (auto, 5) and the peers (SoX noisered from the
pure noise, FFmpeg afftdn) on it, measures every channel against the clean reference and appends
one JSON line to results.jsonl.  The noisy file and the outputs are deleted afterwards (the
material stays small); `gen.py make --only ID` writes any noisy file again.

  /usr/bin/python3 run.py --jobs 4 [--sets main short ...] [--settings auto 5 sox afftdn]
A file already in results.jsonl is not run again.
"""
import argparse
import concurrent.futures
import json
import os
import subprocess
import sys

os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import common  # noqa: E402
import quality  # noqa: E402

import gen  # noqa: E402

PROGRAM = os.environ.get("HUSHMARK", os.path.join(quality.REPO, "build", "bin", "hushmark"))
RESULTS = os.path.join(gen.WORK, "results.jsonl")
FFMPEG = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i"]


def command_of(setting, f, out):
    if setting == "sox":
        return ["sox", "-R", f["noisy"], out, "noisered", f["profile"], "0.21"]
    if setting == "afftdn":
        return FFMPEG + [f["noisy"], "-af", "afftdn", "-c:a", "pcm_f32le", out]
    return [PROGRAM, "denoise", f["noisy"], "-o", out, "-f", "-q", "--threshold", setting, "--threads", "1", "--json"]


def job(args):
    plan_entry, settings, keep = args
    f = gen.make_one(plan_entry)
    rate, x, _ = common.read_wav(f["noisy"])
    c = common.read_wav(f["clean"])[1]
    nch = x.shape[1]
    live = [ch for ch in range(nch) if np.any(c[:, ch] != 0)]
    row = {k: v for k, v in f.items()}
    row["before"] = {ch: dict(sisdr=common.si_sdr(x[:, ch], c[:, ch]), stoi=common.stoi(c[:, ch], x[:, ch], rate))
                     for ch in live}
    row["out"] = {}
    for s in settings:
        out = f"{f['noisy'][:-4]}.out-{s}.wav"
        done = subprocess.run(command_of(s, f, out), capture_output=True)
        if done.returncode not in (0, 3):
            row["out"][s] = {"failed": done.returncode, "stderr": done.stderr.decode(errors="replace")[-500:]}
            continue
        info = {}
        if s not in ("sox", "afftdn"):
            j = json.loads(done.stdout.decode().strip().splitlines()[-1])
            info = dict(threshold=j.get("threshold_db"), status=j.get("status"), reason=j.get("reason"))
        y = common.read_wav(out)[1]
        if s in ("sox", "afftdn"):
            y = quality.align(y, x, rate)[0]
        if not keep:
            os.remove(out)
        chans = {}
        for ch in range(nch):
            d = dict(changed=bool(np.any(y[:, ch] != x[:, ch])),
                     peak_out=float(np.max(np.abs(y[:, ch]))), rms_in=float(np.sqrt(np.mean(x[:, ch] ** 2))),
                     rms_out=float(np.sqrt(np.mean(y[:, ch] ** 2))), finite=bool(np.all(np.isfinite(y[:, ch]))))
            if ch in live:
                d["gain"] = common.si_sdr(y[:, ch], c[:, ch]) - row["before"][ch]["sisdr"]
                d["dstoi"] = common.stoi(c[:, ch], y[:, ch], rate) - row["before"][ch]["stoi"]
            chans[ch] = d
        info["ch"] = chans
        row["out"][s] = info
    if not keep:
        os.remove(f["noisy"])
        os.remove(f["profile"])
    return row


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--sets", nargs="*", default=["main", "short", "silentR", "long"])
    ap.add_argument("--settings", nargs="*", default=["auto", "5", "sox", "afftdn"])
    ap.add_argument("--only", nargs="*")
    ap.add_argument("--keep", action="store_true", help="keep the noisy file and the outputs")
    a = ap.parse_args()
    have = set()
    if os.path.exists(RESULTS) and not a.only:
        with open(RESULTS) as fh:
            have = {json.loads(line)["id"] for line in fh}
    plan = [f for f in gen.plan() if f["set"] in a.sets and f["id"] not in have]
    if a.only:
        plan = [f for f in gen.plan() if f["id"] in a.only]
    # Group by source so each worker keeps a source's clean speech in its cache.
    plan.sort(key=lambda f: (str(f["source"]), f["rate"], f["id"]))
    with concurrent.futures.ProcessPoolExecutor(a.jobs) as pool, \
            open(RESULTS if not a.only else os.path.join(gen.WORK, "rerun.jsonl"), "a") as fh:
        for i, row in enumerate(pool.map(job, [(f, a.settings, a.keep) for f in plan], chunksize=4)):
            fh.write(json.dumps(row) + "\n")
            fh.flush()
            if i % 50 == 0:
                print(f"{i + 1}/{len(plan)} {row['id']}", flush=True)


if __name__ == "__main__":
    main()
