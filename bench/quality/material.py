"""The benchmark's material: clean speech with natural pauses, six noises, six SNRs.

Clean sources (one clip of about 18 to 32 s each, mono, made once):
  espeak-ng  synthetic speech in several languages and voices (sentences with pauses between them)
  asterisk   real recordings of spoken prompts shipped by Debian's asterisk-core-sounds-*-g722
             (US English by one speaker, Canadian French by another; 16 kHz, resampled)
  alsa       the real spoken channel names shipped by Debian's alsa-utils (/usr/share/sounds/alsa)
  ktuberling real spoken words shipped by Debian's ktuberling-data (/usr/share/ktuberling/sounds:
             the German and the Russian speakers; Ogg Vorbis at 44.1 kHz, decoded by FFmpeg)
Every source is in one of three sets: "design" (looked at while the threshold rule was chosen),
"heldout" (not looked at while the first rules were chosen; its figures have been read since, so it
no longer counts as unseen) and "fresh" (added later, with voices, languages and recordings used
nowhere else, and never looked at while a rule is designed). They differ by recording and voice,
not by noise or SNR only. Material made before a set was added is kept: only the missing sources
are made.

Each noisy file is one source at 44.1 or 48 kHz (by source), mono or stereo (alternating over the
noise and SNR grid, so every source has both), with one noise at one SNR. The SNR is measured as a
listener hears it: the RMS of the clean speech over its active parts against the RMS of the noise
over the whole file. Stereo: the right channel is the speech 2 dB lower and 11 ms later; each channel
has its own noise. Noisy files are 16-bit WAV; the clean references are 32-bit float WAV at the same
gain. Everything is deterministic: espeak-ng and sox (-R) have no randomness, and each noise comes
from a numpy PCG64 generator seeded from the file's name.
"""

import hashlib
import json
import os
import subprocess
import tempfile

import numpy as np
from scipy import signal

import common

SNRS = [0, 5, 10, 15, 20, 30]
NOISES = ["white", "pink", "brown", "hum", "fan", "drift"]

TEXTS = {
    "en": ["Good evening, and welcome to the late news.",
           "The river rose again this afternoon after three days of steady rain in the hills.",
           "Engineers closed the old bridge at noon, and traffic now crosses further north.",
           "A spokesman said the new timetable will start on Monday.",
           "Tomorrow will be cloudy at first, with sunshine later and a light breeze.",
           "That is all from us tonight. Thank you for listening."],
    "de": ["Guten Abend, und willkommen zu den Spätnachrichten.",
           "Der Fluss ist heute Nachmittag nach drei Tagen Regen wieder gestiegen.",
           "Die alte Brücke wurde am Mittag gesperrt, der Verkehr fährt weiter nördlich.",
           "Ein Sprecher sagte, der neue Fahrplan beginne am Montag.",
           "Morgen wird es zunächst bewölkt, später sonnig mit einer leichten Brise.",
           "Das war alles für heute Abend. Vielen Dank fürs Zuhören."],
    "fr": ["Bonsoir, et bienvenue au dernier journal.",
           "La rivière a encore monté cet après-midi après trois jours de pluie.",
           "Les ingénieurs ont fermé le vieux pont à midi, et la circulation passe plus au nord.",
           "Un porte-parole a dit que le nouvel horaire commencera lundi.",
           "Demain, le ciel sera d'abord nuageux, puis ensoleillé avec une brise légère.",
           "C'est tout pour ce soir. Merci de votre écoute."],
    "pl": ["Dobry wieczór, witamy w późnym wydaniu wiadomości.",
           "Rzeka znowu wezbrała po trzech dniach deszczu w górach.",
           "Inżynierowie zamknęli stary most w południe, a ruch idzie dalej na północ.",
           "Rzecznik powiedział, że nowy rozkład jazdy zacznie obowiązywać w poniedziałek.",
           "Jutro będzie najpierw pochmurno, a później słonecznie.",
           "To wszystko na dziś. Dziękujemy za uwagę."],
    "es": ["Buenas noches, y bienvenidos a las últimas noticias.",
           "El río volvió a crecer esta tarde después de tres días de lluvia.",
           "Los ingenieros cerraron el viejo puente al mediodía, y el tráfico cruza más al norte.",
           "Un portavoz dijo que el nuevo horario empezará el lunes.",
           "Mañana estará nublado al principio, con sol más tarde y una brisa suave.",
           "Eso es todo por esta noche. Gracias por escucharnos."],
    "it": ["Buonasera, e benvenuti all'ultimo notiziario.",
           "Il fiume è salito di nuovo oggi pomeriggio dopo tre giorni di pioggia.",
           "Gli ingegneri hanno chiuso il vecchio ponte a mezzogiorno, e il traffico passa più a nord.",
           "Un portavoce ha detto che il nuovo orario partirà lunedì.",
           "Domani sarà nuvoloso all'inizio, poi soleggiato con una brezza leggera.",
           "È tutto per stasera. Grazie per l'ascolto."],
    "nl": ["Goedenavond, en welkom bij het late nieuws.",
           "De rivier is vanmiddag weer gestegen na drie dagen regen in de heuvels.",
           "Ingenieurs sloten de oude brug om twaalf uur, en het verkeer rijdt nu verder noordelijk.",
           "Een woordvoerder zei dat de nieuwe dienstregeling maandag begint.",
           "Morgen is het eerst bewolkt, later zonnig met een lichte bries.",
           "Dat was het voor vanavond. Bedankt voor het luisteren."],
    "pt": ["Boa noite, e bem-vindos ao último noticiário.",
           "O rio voltou a subir esta tarde depois de três dias de chuva nas serras.",
           "Os engenheiros fecharam a ponte velha ao meio-dia, e o trânsito passa mais ao norte.",
           "Um porta-voz disse que o novo horário começa na segunda-feira.",
           "Amanhã estará nublado de manhã, com sol à tarde e uma brisa leve.",
           "É tudo por hoje. Obrigado pela atenção."],
    "sv": ["God kväll, och välkommen till sena nyheterna.",
           "Floden steg igen i eftermiddag efter tre dagars regn i bergen.",
           "Ingenjörerna stängde den gamla bron vid lunch, och trafiken går nu längre norrut.",
           "En talesperson sa att den nya tidtabellen börjar på måndag.",
           "I morgon blir det först mulet, senare soligt med en lätt bris.",
           "Det var allt för i kväll. Tack för att ni lyssnade."],
    "cs": ["Dobrý večer, vítejte u pozdních zpráv.",
           "Řeka dnes odpoledne znovu stoupla po třech dnech deště v horách.",
           "Inženýři v poledne uzavřeli starý most a doprava teď jede severněji.",
           "Mluvčí řekl, že nový jízdní řád začne platit v pondělí.",
           "Zítra bude nejprve zataženo, později slunečno se slabým větrem.",
           "To je pro dnešek vše. Děkujeme za pozornost."],
}

ASTERISK = "/usr/share/asterisk/sounds"
ALSA = "/usr/share/sounds/alsa"
KTUBERLING = "/usr/share/ktuberling/sounds"
KTUBERLING_WORDS = ["ball", "coat", "flower", "umbrella", "sunglasses", "moustache", "tv_bicycle", "tv_train",
                    "egypt_camel", "egypt_pyramid"]

# (name, set, kind, arguments). Rates alternate by position: even 48 kHz, odd 44.1 kHz.
SOURCES = [
    ("espeak-en-us", "design", "espeak", ("en-us", "en", 160)),
    ("espeak-de-f2", "design", "espeak", ("de+f2", "de", 150)),
    ("espeak-fr-m3", "design", "espeak", ("fr-fr+m3", "fr", 155)),
    ("espeak-pl-m2", "design", "espeak", ("pl+m2", "pl", 150)),
    ("asterisk-en-allison", "design", "asterisk",
     ("en_US_f_Allison", ["vm-options", "demo-thanks", "vm-intro"])),
    ("espeak-en-gb-f3", "heldout", "espeak", ("en-gb+f3", "en", 165)),
    ("espeak-es-m4", "heldout", "espeak", ("es+m4", "es", 155)),
    ("espeak-it-f1", "heldout", "espeak", ("it+f1", "it", 150)),
    ("espeak-nl-m1", "heldout", "espeak", ("nl+m1", "nl", 160)),
    ("asterisk-fr-june", "heldout", "asterisk",
     ("fr_CA_f_June", ["vm-options", "demo-thanks", "vm-intro"])),
    ("alsa-channel-names", "heldout", "alsa",
     (["Front_Left", "Front_Center", "Front_Right", "Side_Left", "Side_Right", "Rear_Left", "Rear_Center",
       "Rear_Right"],)),
    ("espeak-pt-br-f4", "fresh", "espeak", ("pt-br+f4", "pt", 155)),
    ("espeak-sv-m6", "fresh", "espeak", ("sv+m6", "sv", 150)),
    ("espeak-cs-f5", "fresh", "espeak", ("cs+f5", "cs", 150)),
    ("espeak-en-gb-scotland-m7", "fresh", "espeak", ("en-gb-scotland+m7", "en", 160)),
    ("ktuberling-de", "fresh", "ktuberling", ("de", KTUBERLING_WORDS)),
    ("ktuberling-ru", "fresh", "ktuberling", ("ru", KTUBERLING_WORDS)),
]
SETS = ["design", "heldout", "fresh"]

PAUSES = [0.55, 1.2, 0.8, 1.5, 0.65, 1.0, 0.9, 1.35]  # seconds after each utterance, in turn
LEAD = 1.0  # seconds of silence (noise alone in the noisy file) at the start
TARGET_LEVEL = 10 ** (-26 / 20)  # RMS of the active speech, full scale 1


def seed_of(text):
    return int.from_bytes(hashlib.sha256(text.encode()).digest()[:8], "little")


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def to_rate(path, rate, tmp, decode_format=None):
    """Any input file as mono float samples at `rate`, through sox with a fixed seed."""
    src = path
    if decode_format:
        src = os.path.join(tmp, os.path.basename(path) + ".wav")
        run("ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", decode_format, "-i", path, src)
    out = os.path.join(tmp, "r-" + os.path.basename(path) + ".f32")
    run("sox", "-R", "-D", "-V1", src, "-t", "f32", "-c", "1", "-r", str(rate), out)
    return np.fromfile(out, dtype="<f4").astype(np.float64)


def trim_quiet(x, rate):
    """Drops the leading and trailing parts quieter than 50 dB below the utterance's peak window."""
    w = max(1, int(0.01 * rate))
    n = len(x) // w
    if n == 0:
        return x
    e = (x[: n * w].reshape(n, w) ** 2).mean(axis=1)
    loud = np.nonzero(e > e.max() * 1e-5)[0]
    start, end = loud[0] * w, min(len(x), (loud[-1] + 1) * w)
    y = x[start:end].copy()
    fade = min(len(y) // 4, int(0.005 * rate))
    if fade > 0:
        ramp = np.linspace(0.0, 1.0, fade)
        y[:fade] *= ramp
        y[-fade:] *= ramp[::-1]
    return y


def utterances(kind, args, rate, tmp):
    if kind == "espeak":
        voice, lang, speed = args
        out = []
        for i, text in enumerate(TEXTS[lang]):
            wav = os.path.join(tmp, f"e{i}.wav")
            run("espeak-ng", "-v", voice, "-s", str(speed), "-w", wav, text)
            out.append(trim_quiet(to_rate(wav, rate, tmp), rate))
        return out
    if kind == "asterisk":
        folder, names = args
        return [trim_quiet(to_rate(os.path.join(ASTERISK, folder, n + ".g722"), rate, tmp, "g722"), rate)
                for n in names]
    if kind == "alsa":
        (names,) = args
        return [trim_quiet(to_rate(os.path.join(ALSA, n + ".wav"), rate, tmp), rate) for n in names]
    if kind == "ktuberling":
        language, names = args
        return [trim_quiet(to_rate(os.path.join(KTUBERLING, language, n + ".ogg"), rate, tmp, "ogg"), rate)
                for n in names]
    raise ValueError(kind)


def clean_source(index, name, kind, args):
    rate = 48000 if index % 2 == 0 else 44100
    with tempfile.TemporaryDirectory() as tmp:
        parts = [np.zeros(int(LEAD * rate))]
        for i, u in enumerate(utterances(kind, args, rate, tmp)):
            parts.append(u)
            parts.append(np.zeros(int(PAUSES[i % len(PAUSES)] * rate)))
        x = np.concatenate(parts)
    x *= TARGET_LEVEL / common.active_rms(x, rate)
    return x, rate


def shaped(white, rate, gain_of_f):
    """White noise shaped in frequency by gain_of_f(f) (a real, even response)."""
    n = len(white)
    spectrum = np.fft.rfft(white)
    f = np.fft.rfftfreq(n, 1.0 / rate)
    spectrum *= gain_of_f(f)
    return np.fft.irfft(spectrum, n)


def make_noise(kind, n, rate, rng):
    t = np.arange(n) / rate
    white = rng.standard_normal(n)
    if kind == "white":
        x = white
    elif kind == "pink":
        x = shaped(white, rate, lambda f: 1.0 / np.sqrt(np.maximum(f, 20.0)))
    elif kind == "brown":
        x = shaped(white, rate, lambda f: 1.0 / np.maximum(f, 20.0))
    elif kind == "hum":
        f0 = 50.0 if rng.integers(2) == 0 else 60.0
        x = np.zeros(n)
        for k in range(1, 16):
            a = (1.0 if k % 2 else 0.5) / k
            x += a * np.sin(2 * np.pi * k * f0 * t + rng.uniform(0, 2 * np.pi))
        x /= np.sqrt(np.mean(x ** 2))
        x += 0.1 * white  # light hiss, 20 dB below the hum
    elif kind == "fan":
        sos = signal.butter(2, [80.0, 2500.0], btype="bandpass", fs=rate, output="sos")
        x = signal.sosfilt(sos, white)
        x /= np.sqrt(np.mean(x ** 2))
        blade = rng.uniform(90.0, 140.0)
        for k, a in ((1, 0.5), (2, 0.3), (3, 0.15)):
            x += a * np.sin(2 * np.pi * k * blade * t + rng.uniform(0, 2 * np.pi))
        x += 0.12 * np.sin(2 * np.pi * rng.uniform(1200.0, 2000.0) * t)  # motor whine
    elif kind == "drift":
        period = rng.uniform(14.0, 22.0)
        level_db = 6.0 * np.sin(2 * np.pi * t / period + rng.uniform(0, 2 * np.pi))
        x = white * 10 ** (level_db / 20)
    else:
        raise ValueError(kind)
    return x / np.sqrt(np.mean(x ** 2))


def stereo_of(clean, rate):
    delay = int(round(0.011 * rate))
    right = np.concatenate([np.zeros(delay), clean[:-delay]]) * 10 ** (-2 / 20)
    return np.stack([clean, right], axis=1)


def make(work):
    """Writes work/material (once per source: a source already in the manifest is kept, so material
    made before a set was added stays as it was). Returns the manifest."""
    folder = os.path.join(work, "material")
    manifest_path = os.path.join(folder, "manifest.json")
    manifest = {"snrs": SNRS, "noises": NOISES, "files": []}
    if os.path.exists(manifest_path):
        with open(manifest_path) as f:
            manifest = json.load(f)
    made = {f["source"] for f in manifest["files"]}
    if all(name in made for name, _, _, _ in SOURCES):
        return manifest
    os.makedirs(folder, exist_ok=True)
    files = manifest["files"]
    for si, (name, split, kind, args) in enumerate(SOURCES):
        if name in made:
            continue
        clean, rate = clean_source(si, name, kind, args)
        d = os.path.join(folder, split, name)
        os.makedirs(d, exist_ok=True)
        refs = {}
        for channels in (1, 2):
            ref = clean[:, None] if channels == 1 else stereo_of(clean, rate)
            path = os.path.join(d, f"clean-{channels}ch.wav")
            common.write_wav(path, ref, rate, "float")
            refs[channels] = (path, ref)
        for ni, noise in enumerate(NOISES):
            for qi, snr in enumerate(SNRS):
                channels = 2 if (si + ni + qi) % 2 else 1
                ref = refs[channels][1]
                stem = f"{noise}-{snr:02d}dB"
                rng = np.random.default_rng(seed_of(f"{name}/{stem}"))
                level = TARGET_LEVEL / 10 ** (snr / 20)
                noise_part = np.stack([make_noise(noise, len(ref), rate, rng) for _ in range(channels)], axis=1)
                noise_part *= level
                noisy = ref + noise_part
                noisy_path = os.path.join(d, stem + ".wav")
                common.write_wav(noisy_path, noisy, rate, "pcm16")
                # SoX's noise profile from the pure noise as it lies in the file (its best case).
                noise_path = os.path.join(d, stem + ".noise.wav")
                common.write_wav(noise_path, noise_part, rate, "pcm16")
                profile = os.path.join(d, stem + ".noise.prof")
                run("sox", "-R", "-V1", noise_path, "-n", "noiseprof", profile)
                os.remove(noise_path)
                files.append({"id": f"{name}/{stem}", "split": split, "source": name, "kind": kind,
                              "noise": noise, "snr": snr, "rate": rate, "channels": channels,
                              "noisy": os.path.relpath(noisy_path, folder),
                              "clean": os.path.relpath(refs[channels][0], folder),
                              "noise_profile": os.path.relpath(profile, folder),
                              "seconds": len(ref) / rate})
        print(f"material: {name} ({split}, {kind}, {rate} Hz, {len(clean) / rate:.1f} s)", flush=True)
    manifest = {"snrs": SNRS, "noises": NOISES, "files": files}
    with open(manifest_path + ".tmp", "w") as f:
        json.dump(manifest, f, indent=1)
    os.replace(manifest_path + ".tmp", manifest_path)
    return manifest
