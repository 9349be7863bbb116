"""A model of the detector's margins, for studying threshold rules before the plug-in reports them.

For every channel the file is cut into frames (96000 samples, 960 shared) and segments (4800,
hop 3200) as the plug-in cuts them; each segment's magnitudes (16384-point transform) go through
the detector's candidate test, and each candidate's margin is its flatness minus the flatness of
the frame's reference spectrum (the figure the detector compares with the threshold). Computed in
double precision from the detector's description: near a threshold a margin may differ from the
plug-in's float one in the last digits, which does not matter for choosing a rule.

Returns, per channel, a list of frames; each frame has its margins (-inf for non-candidates) and
each segment's energy.
"""

import numpy as np

FRAME = 96000
SHARED = 960
SEGMENT = 4800
OVERLAP = 1600


def frame_starts(length):
    starts, start = [], 0
    while True:
        starts.append(start)
        if start + FRAME >= length:
            return starts
        start += FRAME - SHARED


def detector_margins(magnitudes):
    n, H = magnitudes.shape
    margins = np.full(n, -np.inf)
    if n <= 2:
        return margins
    mu = magnitudes.mean(axis=1)
    floor = mu.min()
    d = magnitudes - floor
    e = np.where(d > 0, d, 0).sum(axis=1)
    p = (d > 0).sum(axis=1) / H
    s = e.copy()
    s[0] = 2 * e[0] / 3 + e[1] / 3
    for i in range(2, n):
        s[i - 1] = 0.5 * e[i - 1] + 0.25 * (e[i] + s[i - 2])
    s[n - 1] = 2 * e[n - 1] / 3 + s[n - 2] / 3
    mean = s.mean()
    lowest = s.min()
    spread = np.abs(s - mean).sum()
    candidate = (s < lowest + 0.5 * spread) & (p < p.mean())
    reference = ~candidate & (s > mean)
    if not reference.any():
        return margins
    with np.errstate(divide="ignore", invalid="ignore"):
        def flatness(rows):
            logs = np.log(rows)
            return 10 * (logs.mean(axis=-1) - np.log(rows.mean(axis=-1)))
        r = magnitudes[reference].mean(axis=0)
        sr = flatness(r)
        margins[candidate] = flatness(magnitudes[candidate]) - sr
    margins[~np.isfinite(margins)] = -np.inf
    return margins


def channel_frames(x):
    hop = SEGMENT - OVERLAP
    fft = 2 * (1 << int(np.ceil(np.log2(SEGMENT))))
    frames = []
    for start in frame_starts(len(x)):
        f = x[start: start + FRAME]
        count = int(np.ceil((len(f) - OVERLAP) / hop)) if len(f) > OVERLAP else 1
        segs = np.zeros((count, SEGMENT))
        for k in range(count):
            piece = f[k * hop: k * hop + SEGMENT]
            segs[k, : len(piece)] = piece
        mags = np.abs(np.fft.rfft(segs, fft, axis=1))[:, : fft // 2]
        frames.append({"start": start, "length": len(f), "margins": detector_margins(mags),
                       "energy": (segs ** 2).sum(axis=1)})
    return frames
