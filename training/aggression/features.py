"""What the models are fitted on, computed with the tavren module.

For every stored file of a clip: the file is decoded as the module decodes a
file for its aggression analysis (`tavren.load(path, sr=22050, mono=True)`:
the module's decoder, channel mix-down and resampler; `analyze_aggression_file`
analyses exactly these samples), then the 34 aggression evidence values, the
39 rank features and the presence confidence
(`tavren._tavren._aggression_features`), the 48-value embedding
(`tavren.analyze_signal(..., features=["embedding"])`, as a file analysis at
22050 Hz computes it) and the RMS level (for the loudness baseline).

`rank_features_from_evidence` restates the module's evidence-to-feature
table in NumPy (float32); the training run compares it with the module's own
features as a consistency check.

`stand_in_evidence` is a crude NumPy substitute for the module's evidence,
used only with `train.py --stand-in` while the module lacks
`_aggression_features`: it lets the rest of the pipeline run end to end, but
its numbers mean little and models fitted on it are never shipped.
"""

from __future__ import annotations

import numpy as np

import tavren

SAMPLE_RATE = 22050
F32 = np.float32


def module_has_aggression_features() -> bool:
    return hasattr(tavren._tavren, "_aggression_features")


def _clamp01(v):
    return np.clip(v, F32(0), F32(1)).astype(F32)


def tempo_position(bpm: float) -> F32:
    bpm = F32(bpm)
    if not (bpm > 0 and np.isfinite(bpm)):
        return F32(0)
    while bpm < 60:
        bpm = F32(bpm * F32(2))
    while bpm >= 180:
        bpm = F32(bpm * F32(0.5))
    return F32(np.log2(bpm / F32(60)) / F32(1.5849625))


def rank_features_from_evidence(evidence) -> np.ndarray:
    """The 39 rank features of 34 evidence values (float32)."""
    e = np.asarray(evidence, dtype=F32)
    x = np.zeros(39, dtype=F32)
    x[0], x[1] = _clamp01(e[0] / F32(20)), _clamp01(e[1] / F32(20))
    x[2], x[3] = _clamp01(e[2] / F32(0.15)), _clamp01(e[3] / F32(0.15))
    x[4] = F32(0.5) + F32(0.5) * np.tanh((e[4] + F32(180)) / F32(120))
    x[5] = F32(0.5) + F32(0.5) * np.tanh(e[5] / F32(30))
    x[6:11] = _clamp01(e[6:11] / F32(5))
    x[11] = _clamp01((e[11] - F32(500)) / F32(4500))
    x[12] = _clamp01((e[12] - F32(500)) / F32(3500))
    x[13] = tempo_position(e[13])
    x[14] = _clamp01(e[14] / F32(12))
    x[15], x[16] = _clamp01(e[15]), _clamp01(e[16])
    x[17] = _clamp01(e[17] / F32(30))
    x[18] = _clamp01(e[18])
    x[19], x[20] = _clamp01(e[19] / F32(0.35)), _clamp01(e[20] / F32(0.35))
    x[21] = _clamp01(e[21])
    x[22] = _clamp01(np.log(F32(1) + max(e[22], F32(0))) / F32(2.3978953))
    x[28] = x[3]
    x[29] = _clamp01(e[23] / F32(15))
    x[30] = _clamp01(F32(0.5) * e[24])
    x[31] = _clamp01(F32(0.5) * e[25])
    x[32] = _clamp01(F32(0.25) * e[26])
    x[33] = _clamp01(np.log10(max(e[27], F32(1))))
    x[34:38] = _clamp01(e[28:32])
    x[38] = _clamp01(e[32])
    k = (x[31] + x[29] + (F32(1) - x[0])) / F32(3)
    n = (x[19] + x[21] + (F32(1) - x[34])) / F32(3)
    x[23], x[24], x[25], x[26] = k, k * n, x[3] * k, n
    x[27] = (F32(1) - n) * x[16] * x[15]
    return x


def _frame_stats(y: np.ndarray):
    """Frame series of the stand-in: rms, crest, centroid, hf ratio,
    hf flatness, peak concentration and a spectral-flux onset envelope."""
    n_fft, hop = 2048, 512
    pad = np.concatenate([np.zeros(1024), y.astype(np.float64), np.zeros(1024)])
    frames = np.lib.stride_tricks.sliding_window_view(pad, n_fft)[::hop]
    rms = np.sqrt(np.mean(frames**2, axis=1))
    peak = np.max(np.abs(frames), axis=1)
    power = np.abs(np.fft.rfft(frames * np.hanning(n_fft + 1)[:-1], axis=1)) ** 2
    freqs = np.fft.rfftfreq(n_fft, 1 / SAMPLE_RATE)
    total = power.sum(axis=1) + 1e-12
    mag = np.sqrt(power)
    centroid = (mag @ freqs) / (mag.sum(axis=1) + 1e-12)
    hf = freqs >= 4000
    hf_p = np.maximum(power[:, hf], 1e-10)
    flat = np.exp(np.mean(np.log(hf_p), axis=1)) / np.mean(hf_p, axis=1)
    conc = np.sort(power, axis=1)[:, -8:].sum(axis=1) / total
    logspec = 10 * np.log10(np.maximum(power, 1e-10))
    flux = np.maximum(np.diff(logspec, axis=0), 0).mean(axis=1)
    crest = 20 * np.log10((peak + 1e-12) / (rms + 1e-12))
    return rms, crest, centroid, power[:, hf].sum(axis=1) / total, flat, conc, flux


def stand_in_evidence(y: np.ndarray) -> np.ndarray:
    """34 evidence-like values from plain NumPy statistics (see module doc)."""
    rms, crest, centroid, hf_ratio, flat, conc, flux = _frame_stats(y)
    seconds = y.size / SAMPLE_RATE
    onset = flux / max(np.quantile(flux, 0.9), 1e-12)
    strong = np.flatnonzero(onset >= max(np.median(onset) + 0.25, 0.3))
    gaps = np.diff(strong) if strong.size > 2 else np.array([1.0])
    e = np.zeros(34)
    e[0], e[1] = np.median(crest), np.quantile(crest, 0.9)
    e[2] = e[3] = 0.05
    e[4], e[5] = 20 * np.log10(np.mean(rms) + 1e-9), 0.0
    e[6:11] = 2.5
    e[11], e[12] = np.mean(centroid), 1500.0
    e[13] = 120.0
    e[14] = strong.size / seconds / 2
    e[15] = e[16] = 0.5
    active = rms[rms > 1e-10]
    e[17] = 20 * np.log10(np.quantile(active, 0.95) / max(np.quantile(active, 0.05), 1e-12))
    e[18] = 0.5
    e[19], e[20] = np.median(hf_ratio), np.quantile(hf_ratio, 0.9)
    e[21] = np.median(flat)
    e[22] = np.quantile(flux, 0.9)
    e[23] = strong.size / seconds
    e[24] = np.std(gaps) / max(np.mean(gaps), 1e-12)
    e[25], e[26] = np.median(onset), np.quantile(onset, 0.9)
    e[27] = np.quantile(rms, 0.9) / max(np.quantile(rms, 0.1), 1e-12)
    e[28] = np.median(conc)
    e[29] = (min(e[23] / 15, 1) + 1 - min(e[0] / 20, 1)) / 2
    e[30] = (min(e[19] / 0.35, 1) + e[21] + 1 - e[28]) / 3
    e[31] = float(e[29] * e[30] >= 0.25)
    e[32] = e[29] * e[30]
    e[33] = 0.5 * e[28] + 0.5 * (1 - e[21])
    return e.astype(F32)


def clip_features(y: np.ndarray, stand_in: bool) -> dict:
    """Evidence, rank features, confidence, embedding and RMS of one clip."""
    if stand_in:
        evidence = stand_in_evidence(y)
        features = rank_features_from_evidence(evidence)
        confidence = float(np.clip(evidence[33], 0, 1))
    else:
        out = tavren._tavren._aggression_features(y)
        evidence = np.asarray(out["evidence"], dtype=F32)
        features = np.asarray(out["features"], dtype=F32)
        confidence = float(out["confidence"])
    if evidence.shape != (34,) or features.shape != (39,):
        raise RuntimeError(f"unexpected shapes {evidence.shape}, {features.shape}")
    embedding = tavren.analyze_signal(y, sr=SAMPLE_RATE, features=["embedding"])["embedding"]
    embedding = np.asarray(embedding, dtype=F32)
    if embedding.shape != (48,):
        raise RuntimeError(f"expected 48 embedding values, got {embedding.shape}")
    return {
        "evidence": evidence,
        "features": features,
        "confidence": confidence,
        "embedding": embedding,
        "rms": float(np.sqrt(np.mean(np.square(y, dtype=np.float64)))),
    }


def file_features(path, stand_in: bool) -> dict:
    """`clip_features` of an audio file, decoded as the module decodes files
    for the aggression analysis."""
    y, sr = tavren.load(str(path), sr=SAMPLE_RATE, mono=True)
    if sr != SAMPLE_RATE:
        raise RuntimeError(f"{path} decoded at {sr} Hz")
    return clip_features(np.asarray(y, dtype=F32), stand_in)
