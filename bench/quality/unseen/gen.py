#!/usr/bin/python3
"""New material for checking how `--threshold auto` carries over to speech, noises and formats it
was never measured on.  Deterministic: every noise is seeded from the file's id.

  /usr/bin/python3 gen.py make  [--only ID ...]   writes material/ and manifest.json
  /usr/bin/python3 gen.py list                    prints the ids

An id is SET/SOURCE/NOISE-SNRdB; `make --only ID` writes that one noisy file (and its clean
reference) again, bit for bit.
"""
import argparse
import hashlib
import json
import os
import subprocess
import sys
import tempfile

import numpy as np
from scipy import signal

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import common  # noqa: E402

# Material and results go to HUSHMARK_UNSEEN (default /tmp/hushmark-unseen), never the repository.
WORK = os.environ.get("HUSHMARK_UNSEEN", "/tmp/hushmark-unseen")
OUT = os.path.join(WORK, "material")
TARGET_LEVEL = 10 ** (-26 / 20)
KT = "/usr/share/ktuberling/sounds"

TEXTS = {
    "ru": ["Сегодня утром шёл сильный дождь.", "Мы долго ждали автобус на остановке.",
           "Да.", "Потом он наконец пришёл, и мы поехали в город.", "Нет, спасибо.",
           "Вечером все собрались на кухне и пили чай с вареньем."],
    "hu": ["A vonat pontosan nyolc órakor indult.", "Igen.", "Az állomáson sokan várakoztak csendben.",
           "Holnap ismét esni fog az eső.", "Köszönöm szépen.", "A szomszéd kutyája egész éjjel ugatott."],
    "fi": ["Järvellä oli hiljaista koko aamun.", "Kyllä.", "Mökin sauna lämpeni hitaasti illalla.",
           "Lapset uivat rannassa ja nauroivat.", "Ei.", "Syksyllä metsässä on paljon sieniä ja marjoja."],
    "ro": ["Dimineața am băut o cafea fierbinte.", "Da.", "Trenul a întârziat aproape o oră întreagă.",
           "Bunica a făcut plăcinte cu mere.", "Mulțumesc.", "Pe drum spre casă am întâlnit un vechi prieten."],
    "tr": ["Bu sabah hava çok soğuktu.", "Evet.", "Pazardan taze ekmek ve peynir aldık.",
           "Akşam yemeğinden sonra yürüyüşe çıktık.", "Hayır.", "Kardeşim yarın İstanbul'a gidecek."],
    "el": ["Σήμερα ο καιρός είναι πολύ ζεστός.", "Ναι.", "Πήγαμε στη θάλασσα με τους φίλους μας.",
           "Το βράδυ φάγαμε ψάρι σε μια ταβέρνα.", "Όχι.", "Αύριο θα επισκεφτούμε το μουσείο της πόλης."],
    "hi": ["आज सुबह बहुत तेज़ बारिश हुई।", "हाँ।", "हम बाज़ार से ताज़ी सब्ज़ियाँ लाए।",
           "शाम को सब लोग छत पर बैठे।", "नहीं।", "कल मेरे भाई की शादी है और घर में बहुत काम है।"],
    "cmn": ["今天早上下了很大的雨。", "是的。", "我们在车站等了很久的公共汽车。",
            "晚上大家一起吃了饺子。", "不是。", "明天我要去北京看望我的爷爷奶奶。"],
    "en": ["The kettle clicked off while the radio was still playing.", "Yes.",
           "Please leave the parcel with the neighbour next door.", "We walked along the river until it grew dark.",
           "No, thank you.", "Tomorrow the office will open an hour later than usual."],
}

# Pause styles (seconds after each utterance, in turn): long, short, mixed.
PAUSE_STYLES = {
    "long": [1.6, 2.4, 1.9, 2.2],
    "short": [0.12, 0.2, 0.15, 0.3, 0.1],
    "mixed": [0.15, 1.8, 0.25, 0.6, 2.1, 0.2],
}

# (name, kind, args, pause style, rate, sample format)
SOURCES = [
    ("es-ru-f3", "espeak", ("ru+f3", 140, 40, "ru"), "long", 16000, "pcm16"),
    ("es-hu-m2", "espeak", ("hu+m2", 195, 70, "hu"), "short", 22050, "pcm24"),
    ("es-fi-f2", "espeak", ("fi+f2", 160, 55, "fi"), "mixed", 32000, "float"),
    ("es-ro-m5", "espeak", ("ro+m5", 115, 30, "ro"), "long", 96000, "pcm24"),
    ("es-tr-f1", "espeak", ("tr+f1", 180, 60, "tr"), "short", 44100, "float"),
    ("es-el-m3", "espeak", ("el+m3", 150, 20, "el"), "mixed", 48000, "pcm16"),
    ("es-hi-f4", "espeak", ("hi+f4", 130, 80, "hi"), "long", 22050, "float"),
    ("es-cmn-m1", "espeak", ("cmn+m1", 165, 50, "cmn"), "mixed", 16000, "pcm24"),
    ("flite-slt", "flite", ("slt", "en"), "mixed", 32000, "pcm16"),
    ("flite-rms", "flite", ("rms", "en"), "short", 48000, "pcm24"),
    ("kt-fi", "kt", ("fi",), "mixed", 44100, "pcm24"),
    ("kt-ro", "kt", ("ro",), "short", 96000, "float"),
    ("kt-it", "kt", ("it",), "long", 16000, "float"),
    ("kt-el", "kt", ("el",), "mixed", 22050, "pcm16"),
    ("kt-sl", "kt", ("sl",), "long", 32000, "pcm24"),
    ("kt-uk", "kt", ("uk",), "short", 48000, "pcm16"),
    ("fest-kal", "festival", ("kal_diphone", "en"), "mixed", 32000, "pcm16"),
]

NOISES = ["humfan", "pinkwhine", "brownhiss", "drifttones", "room", "car", "server"]
SNRS = [0, 5, 10, 15, 20, 30]


def seed_of(text):
    return int.from_bytes(hashlib.sha256(text.encode()).digest()[:8], "little")


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def to_rate(path, rate, tmp):
    out = os.path.join(tmp, "r.f32")
    run("sox", "-R", "-D", "-V1", path, "-t", "f32", "-c", "1", "-r", str(rate), out)
    return np.fromfile(out, dtype="<f4").astype(np.float64)


def trim_quiet(x, rate):
    w = max(1, int(0.01 * rate))
    n = len(x) // w
    e = (x[: n * w].reshape(n, w) ** 2).mean(axis=1)
    loud = np.nonzero(e > e.max() * 1e-5)[0]
    y = x[loud[0] * w: min(len(x), (loud[-1] + 1) * w)].copy()
    fade = min(len(y) // 4, int(0.005 * rate))
    ramp = np.linspace(0.0, 1.0, fade)
    y[:fade] *= ramp
    y[-fade:] *= ramp[::-1]
    return y


def utterances(kind, args, rate, tmp):
    out = []
    if kind == "espeak":
        voice, speed, pitch, lang = args
        for i, text in enumerate(TEXTS[lang]):
            wav = os.path.join(tmp, f"e{i}.wav")
            run("espeak-ng", "-v", voice, "-s", str(speed), "-p", str(pitch), "-w", wav, text)
            out.append(trim_quiet(to_rate(wav, rate, tmp), rate))
    elif kind == "flite":
        voice, lang = args
        for i, text in enumerate(TEXTS[lang]):
            wav = os.path.join(tmp, f"f{i}.wav")
            run("flite", "-voice", voice, "-t", text, "-o", wav)
            out.append(trim_quiet(to_rate(wav, rate, tmp), rate))
    elif kind == "festival":
        voice, lang = args
        for i, text in enumerate(TEXTS[lang]):
            txt, wav = os.path.join(tmp, f"t{i}.txt"), os.path.join(tmp, f"t{i}.wav")
            with open(txt, "w") as fh:
                fh.write(text + "\n")
            run("text2wave", "-eval", f"({'voice_' + voice})", "-o", wav, txt)
            out.append(trim_quiet(to_rate(wav, rate, tmp), rate))
    elif kind == "kt":
        (lang,) = args
        d = os.path.join(KT, lang)
        names = sorted(os.listdir(d))
        rng = np.random.default_rng(seed_of("kt/" + lang))
        for n in rng.choice(names, size=min(12, len(names)), replace=False):
            p = os.path.join(d, n)
            if n.endswith(".ogg"):
                q = os.path.join(tmp, "k.wav")
                run("ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", p, q)
                p = q
            out.append(trim_quiet(to_rate(p, rate, tmp), rate))
    return out


def clean_of(name, kind, args, style, rate):
    pauses = PAUSE_STYLES[style]
    with tempfile.TemporaryDirectory() as tmp:
        us = utterances(kind, args, rate, tmp)
    parts = [np.zeros(int(1.0 * rate))]
    for i, u in enumerate(us):
        parts.append(u)
        parts.append(np.zeros(int(pauses[i % len(pauses)] * rate)))
    x = np.concatenate(parts)
    return x * TARGET_LEVEL / common.active_rms(x, rate)


def bandpass(x, lo, hi, rate, order=2):
    hi = min(hi, 0.45 * rate)
    sos = signal.butter(order, [lo, hi], btype="bandpass", fs=rate, output="sos")
    return signal.sosfilt(sos, x)


def shaped(white, rate, g):
    s = np.fft.rfft(white)
    s *= g(np.fft.rfftfreq(len(white), 1.0 / rate))
    return np.fft.irfft(s, len(white))


def unit(x):
    return x / np.sqrt(np.mean(x ** 2))


def tones(freqs_amps, t, rng):
    return sum(a * np.sin(2 * np.pi * f * t + rng.uniform(0, 2 * np.pi)) for f, a in freqs_amps)


def make_noise(kind, n, rate, rng):
    t = np.arange(n) / rate
    white = rng.standard_normal(n)
    ny = rate / 2
    if kind == "humfan":  # mains hum with harmonics plus a band-limited fan with blade tones
        f0 = 50.0 if rng.integers(2) == 0 else 60.0
        hum = unit(tones([(k * f0, (1.0 if k % 2 else 0.5) / k) for k in range(1, 12)], t, rng))
        blade = rng.uniform(90, 140)
        fan = unit(bandpass(white, 80, 2500, rate)) + tones([(blade, 0.4), (2 * blade, 0.2)], t, rng)
        x = unit(hum) + unit(fan)
    elif kind == "pinkwhine":  # pink noise plus a whine (a few kHz, or higher where the rate allows)
        pink = unit(shaped(white, rate, lambda f: 1 / np.sqrt(np.maximum(f, 20.0))))
        fw = rng.uniform(3000, min(12000.0, 0.4 * rate))
        x = pink + 0.5 * np.sin(2 * np.pi * fw * t + rng.uniform(0, 6.3))
    elif kind == "brownhiss":  # brown noise with a hiss rising above 2 kHz, 10 dB below it
        brown = unit(shaped(white, rate, lambda f: 1 / np.maximum(f, 20.0)))
        hiss = unit(shaped(rng.standard_normal(n), rate, lambda f: np.sqrt(np.maximum(f, 2000.0) / 2000.0)))
        x = brown + 0.316 * hiss
    elif kind == "drifttones":  # pink noise whose level drifts by +-5 dB over 25-40 s, two steady tones
        period = rng.uniform(25, 40)
        lvl = 5 * np.sin(2 * np.pi * t / period + rng.uniform(0, 6.3))
        pink = unit(shaped(white, rate, lambda f: 1 / np.sqrt(np.maximum(f, 20.0))))
        x = pink * 10 ** (lvl / 20) + tones([(rng.uniform(300, 700), 0.35), (rng.uniform(1500, 3500), 0.25)], t, rng)
    elif kind == "room":  # steady white+pink noise coloured by a short synthetic room (RT60 0.25-0.5 s)
        src = unit(white) + unit(shaped(rng.standard_normal(n), rate, lambda f: 1 / np.sqrt(np.maximum(f, 20.0))))
        rt = rng.uniform(0.25, 0.5)
        m = int(rt * rate)
        ir = rng.standard_normal(m) * np.exp(-6.9 * np.arange(m) / m)
        ir = bandpass(ir, 100, 6000, rate)
        ir[0] += 3.0
        x = signal.fftconvolve(src, ir)[:n]
    elif kind == "car":  # low interior rumble below 200 Hz with an engine tone and its harmonics
        rumble = unit(bandpass(shaped(white, rate, lambda f: 1 / np.maximum(f, 15.0)), 20, 200, rate))
        fe = rng.uniform(28, 45)  # firing frequency
        wob = 1 + 0.01 * np.sin(2 * np.pi * 0.2 * t)
        eng = sum(a * np.sin(2 * np.pi * k * fe * np.cumsum(wob) / rate + rng.uniform(0, 6.3))
                  for k, a in ((1, 0.6), (2, 0.35), (3, 0.2), (4, 0.1)))
        x = rumble + eng + 0.05 * unit(bandpass(rng.standard_normal(n), 300, 4000, rate))
    elif kind == "server":  # broadband air noise with several non-harmonic tones
        air = unit(bandpass(white, 200, 7000, rate))
        fs_ = rng.uniform(100, 5000, size=6)
        x = air + tones([(f, rng.uniform(0.1, 0.4)) for f in fs_], t, rng)
    else:
        raise ValueError(kind)
    return unit(x)


def write(path, x, rate, fmt):
    if fmt == "float":
        common.write_wav(path, x, rate, "float")
    elif fmt == "pcm16":
        common.write_wav(path, x, rate, "pcm16")
    else:  # 24-bit through sox from float, no dither (deterministic)
        tmp = path + ".f.wav"
        common.write_wav(tmp, x, rate, "float")
        run("sox", "-V1", "-D", tmp, "-b", "24", "-e", "signed-integer", path)
        os.remove(tmp)
    if np.max(np.abs(x)) >= 1.0:
        raise ValueError(f"{path}: clips")


def stereo_of(clean, rate):
    d = int(round(0.011 * rate))
    return np.stack([clean, np.concatenate([np.zeros(d), clean[:-d]]) * 10 ** (-0.1)], axis=1)


def plan():
    """Every file: id -> dict (without samples)."""
    files = []
    for si, (name, kind, args, style, rate, fmt) in enumerate(SOURCES):
        for ni, noise in enumerate(NOISES):
            snrs = SNRS + ([40] if si % 3 == ni % 3 else [])
            for qi, snr in enumerate(snrs):
                ch = 2 if (si + ni + qi) % 2 else 1
                right = None
                if ch == 2 and (si + qi) % 3 == 0:  # a different noise on the right channel
                    right = NOISES[(ni + 3) % len(NOISES)]
                files.append(dict(id=f"main/{name}/{noise}-{snr:02d}dB", set="main", source=si, noise=noise,
                                  right_noise=right, snr=snr, channels=ch, rate=rate, fmt=fmt, cut=None))
    # Short clips of 5-10 s that start with speech (cut from the long clean source, no noise lead).
    for si, (name, kind, args, style, rate, fmt) in enumerate(SOURCES):
        for ni, noise in enumerate(NOISES):
            for snr in (5, 20, 30):
                secs = 5 + (seed_of(f"{name}{noise}{snr}") % 6)
                files.append(dict(id=f"short/{name}/{noise}-{snr:02d}dB", set="short", source=si, noise=noise,
                                  right_noise=None, snr=snr, channels=1, rate=rate, fmt=fmt, cut=secs))
    # A stereo file whose right channel is nearly silent (faint hiss at -96 dBFS, no speech).
    for si in (0, 4, 10):
        for noise in ("humfan", "car", "room"):
            for snr in (10, 20, 30):
                name, _, _, _, rate, fmt = SOURCES[si]
                files.append(dict(id=f"silentR/{SOURCES[si][0]}/{noise}-{snr:02d}dB", set="silentR", source=si,
                                  noise=noise, right_noise=None, snr=snr, channels=2, rate=rate, fmt="float", cut=None))
    # Files of 2-3 minutes: the utterances of several sources in turn.
    for li, (members, rate, fmt) in enumerate([((0, 2, 4, 5, 6, 7, 1), 48000, "pcm24"),
                                                ((10, 11, 12, 13, 14, 15, 8, 9), 22050, "float")]):
        for noise in ("humfan", "brownhiss", "server", "car"):
            for snr in SNRS:
                files.append(dict(id=f"long/L{li}/{noise}-{snr:02d}dB", set="long", source=list(members), noise=noise,
                                  right_noise=None, snr=snr, channels=1 + (snr // 5) % 2, rate=rate, fmt=fmt, cut=None))
    return files


_clean_cache = {}


def clean_for(f):
    key = (str(f["source"]), f["rate"])
    if key not in _clean_cache:
        if isinstance(f["source"], list):
            xs = []
            for si in f["source"]:
                name, kind, args, style, _, _ = SOURCES[si]
                xs.append(clean_of(name, kind, args, style, f["rate"]))
            x = np.concatenate(xs)
            x *= TARGET_LEVEL / common.active_rms(x, f["rate"])
        else:
            name, kind, args, style, _, _ = SOURCES[f["source"]]
            x = clean_of(name, kind, args, style, f["rate"])
        _clean_cache[key] = x
    return _clean_cache[key]


def make_one(f):
    rate = f["rate"]
    x = clean_for(f)
    if f["cut"]:
        start = int(1.0 * rate)  # the first utterance
        x = x[start: start + int(f["cut"] * rate)].copy()
        x *= TARGET_LEVEL / common.active_rms(x, rate)
    ref = x[:, None] if f["channels"] == 1 else stereo_of(x, rate)
    if f["set"] == "silentR":
        ref = ref.copy()
        ref[:, 1] = 0.0
    rng = np.random.default_rng(seed_of(f["id"]))
    level = TARGET_LEVEL / 10 ** (f["snr"] / 20)
    kinds = [f["noise"]] * f["channels"]
    if f["right_noise"]:
        kinds[1] = f["right_noise"]
    noise = np.stack([make_noise(k, len(ref), rate, rng) for k in kinds], axis=1) * level
    if f["set"] == "silentR":
        noise[:, 1] = rng.standard_normal(len(ref)) * 10 ** (-96 / 20)
    d = os.path.join(OUT, os.path.dirname(f["id"]))
    os.makedirs(d, exist_ok=True)
    stem = os.path.join(OUT, f["id"])
    # One clean reference per source, shape and rate, shared by its noisy files.
    src = f["source"] if not isinstance(f["source"], list) else "L" + "-".join(map(str, f["source"]))
    tag = f"s{src}-{rate}-{f['channels']}ch" + (f"-cut{f['cut']}" if f["cut"] else "") + \
        ("-silentR" if f["set"] == "silentR" else "")
    clean_path = os.path.join(OUT, "clean", tag + ".wav")
    if not os.path.exists(clean_path):
        os.makedirs(os.path.dirname(clean_path), exist_ok=True)
        common.write_wav(clean_path + f".{os.getpid()}.tmp", ref, rate, "float")
        os.replace(clean_path + f".{os.getpid()}.tmp", clean_path)
    write(stem + ".noise.wav", noise, rate, "float")
    run("sox", "-R", "-V1", stem + ".noise.wav", "-n", "noiseprof", stem + ".prof")
    os.remove(stem + ".noise.wav")
    write(stem + ".wav", ref + noise, rate, f["fmt"])
    return dict(f, noisy=stem + ".wav", clean=clean_path, profile=stem + ".prof", seconds=len(ref) / rate)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=["make", "list"])
    ap.add_argument("--only", nargs="*")
    ap.add_argument("--part", default="0/1", help="K/N: this process makes every N-th file from K")
    a = ap.parse_args()
    files = plan()
    if a.what == "list":
        for f in files:
            print(f["id"])
        return
    if a.only:
        files = [f for f in files if f["id"] in a.only]
    k, n = map(int, a.part.split("/"))
    # Files of one source go to one process, so its clean speech is synthesised once.
    files = [f for f in files if seed_of(str(f["source"])) % n == k]
    done = [make_one(f) for f in files]
    if not a.only:
        with open(os.path.join(WORK, f"manifest.{k}.json"), "w") as fh:
            json.dump(done, fh, indent=0)
    for f in done:
        print("made", f["id"], flush=True)


if __name__ == "__main__":
    main()
