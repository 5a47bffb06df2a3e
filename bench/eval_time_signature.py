"""Accuracy of the time-signature rule on synthesised pieces (not a test).

Renders drum, bass and chord patterns in 2/4, 3/4, 4/4, 5/4 and 6/8 at
several tempos with timing and gain jitter and a noise floor, and prints,
per meter, how often the first-row rule (every row competes) and the
current rule (tavren.feature.detect_time_signature) get the meter right.
2/4 counts as right when labelled duple ("2/4", "4/4"), 6/8 when labelled
triple ("3/4", "6/4").
"""
import numpy as np
SR = 22050

def kick(rng, sr=SR):
    n = int(0.18 * sr); t = np.arange(n) / sr
    f = 50 + 100 * np.exp(-t * 30)
    ph = 2 * np.pi * np.cumsum(f) / sr
    return np.sin(ph) * np.exp(-t * 18)

def snare(rng, sr=SR):
    n = int(0.15 * sr); t = np.arange(n) / sr
    return (0.7 * rng.standard_normal(n) + 0.5 * np.sin(2 * np.pi * 190 * t)) * np.exp(-t * 25)

def hat(rng, sr=SR):
    n = int(0.05 * sr); t = np.arange(n) / sr
    x = np.diff(rng.standard_normal(n + 1))
    return 0.5 * x * np.exp(-t * 80)

def bass(rng, freq, dur, sr=SR):
    n = int(dur * sr); t = np.arange(n) / sr
    x = np.sin(2 * np.pi * freq * t) + 0.3 * np.sin(4 * np.pi * freq * t)
    return x * np.exp(-t * 3) * np.minimum(1, t * 200)

def chord(rng, freqs, dur, sr=SR):
    n = int(dur * sr); t = np.arange(n) / sr
    x = sum(np.sin(2 * np.pi * f * t) for f in freqs) / len(freqs)
    return x * np.exp(-t * 6) * np.minimum(1, t * 300)

# Per meter: beats per bar and, per instrument, accents (beat position -> gain)
# positions are in beats (0-based); hats on subdivisions.
PATTERNS = {
    "4/4": dict(beats=4, kick={0: 1.0, 2: 0.8}, snare={1: 0.8, 3: 0.8}, bass={0: 1.0, 2: 0.5},
                chord={1: 0.3, 3: 0.3}, sub=2),
    "4/4b": dict(beats=4, kick={0: 1.0, 2.5: 0.7}, snare={1: 0.8, 3: 0.8}, bass={0: 1.0},
                 chord={0: 0.4, 2: 0.3}, sub=2),
    "3/4": dict(beats=3, kick={0: 1.0}, snare={1: 0.5, 2: 0.5}, bass={0: 1.0},
                chord={1: 0.5, 2: 0.5}, sub=2),
    "3/4b": dict(beats=3, kick={0: 1.0}, snare={2: 0.6}, bass={0: 1.0}, chord={1: 0.4, 2: 0.4}, sub=1),
    "2/4": dict(beats=2, kick={0: 1.0}, snare={1: 0.8}, bass={0: 1.0}, chord={1: 0.4}, sub=2),
    "5/4": dict(beats=5, kick={0: 1.0, 3: 0.7}, snare={2: 0.8, 4: 0.8}, bass={0: 1.0, 3: 0.5},
                chord={1: 0.3}, sub=2),
    "6/8": dict(beats=6, kick={0: 1.0}, snare={3: 0.7}, bass={0: 1.0, 3: 0.4},
                chord={1: 0.25, 2: 0.25, 4: 0.25, 5: 0.25}, sub=1),
}

def render(meter_key, bpm, seconds=30.0, seed=0, jitter=0.006, noise=0.01):
    rng = np.random.default_rng(seed)
    p = PATTERNS[meter_key]
    beat = 60.0 / bpm
    bar = p["beats"] * beat
    y = np.zeros(int((seconds + 2) * SR))
    roots = [55.0, 73.4, 61.7, 82.4]
    def put(x, t, g):
        t += rng.normal(0, jitter)
        i = max(0, int(t * SR))
        seg = x[: len(y) - i] * g * (1 + 0.15 * rng.standard_normal())
        y[i: i + len(seg)] += seg
    nbars = int(seconds / bar)
    for b in range(nbars):
        t0 = 0.5 + b * bar
        root = roots[(b // 2) % len(roots)]
        for pos, g in p["kick"].items(): put(kick(rng), t0 + pos * beat, g)
        for pos, g in p["snare"].items(): put(snare(rng), t0 + pos * beat, 0.6 * g)
        for pos, g in p["bass"].items(): put(bass(rng, root, beat * 0.9), t0 + pos * beat, 0.6 * g)
        for pos, g in p["chord"].items():
            put(chord(rng, [root * 4, root * 5, root * 6], beat * 0.8), t0 + pos * beat, 0.5 * g)
        for s in range(p["beats"] * p["sub"]):
            put(hat(rng), t0 + s * beat / p["sub"], 0.25)
    y += noise * rng.standard_normal(len(y))
    y = y[: int(seconds * SR)]
    return (y / np.max(np.abs(y)) * 0.8).astype(np.float32)


CASES = [("4/4", [80, 100, 120, 140]), ("4/4b", [90, 110, 128, 150]),
         ("3/4", [90, 120, 150, 180]), ("3/4b", [80, 100, 140, 170]),
         ("2/4", [90, 110, 130, 160]), ("6/8", [150, 180, 210, 240]),
         ("5/4", [90, 110, 130, 150])]
ACCEPT = {"4/4": {"4/4"}, "3/4": {"3/4"}, "2/4": {"2/4", "4/4"}, "6/8": {"3/4", "6/4"},
          "5/4": {"5/4"}}


def first_row_rule(m):
    means = m.mean(axis=1)
    return f"{int(np.argmax(means)) + 2}/4"


def main():
    import tavren
    feature = tavren._tavren.feature
    table = {}
    for key, tempos in CASES:
        meter = key.rstrip("b")
        for seed, bpm in enumerate(tempos):
            y = render(key, bpm, seed=seed)
            env = tavren.onset_strength(y, sr=SR)
            m = feature.metrogram(onset_envelope=env, sr=SR, win_length=min(env.size, 384))
            old = first_row_rule(m)
            new, _ = feature.detect_time_signature(m)
            row = table.setdefault(meter, [0, 0, 0])
            row[0] += 1
            row[1] += old in ACCEPT[meter]
            row[2] += new in ACCEPT[meter]
    print(f"{'meter':<6} {'pieces':>6} {'first-row rule':>15} {'current rule':>13}")
    total = [0, 0, 0]
    for meter, (n, old, new) in table.items():
        print(f"{meter:<6} {n:>6} {old:>9}/{n:<5} {new:>7}/{n:<5}")
        total = [a + b for a, b in zip(total, (n, old, new))]
    print(f"{'all':<6} {total[0]:>6} {total[1]:>9}/{total[0]:<5} {total[2]:>7}/{total[0]:<5}")


if __name__ == "__main__":
    main()
