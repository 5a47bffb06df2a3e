"""Clip recipes: aggressive and calm music, labelled by construction.

A `Recipe` is a small JSON-able record drawn from a seeded generator: the
style, key, tempo, length, intensity, mix (channel volumes, reverb sends),
the post-processing (saturation drive, shouted bursts, rain noise) and the
final loudness. Its label comes from its construction:

* contrasting styles: 1 for the aggressive ones (distorted guitars, dense
  fast drums, shouts, high tempo, strong onsets), 0 for the calm ones (piano,
  strings, pads, soft plucked instruments, slow and sparse rhythm). Each side
  has styles sharing a trait with the other: garage rock (a light overdrive)
  and breakbeat (dense fast drums, synth bass, shouts, no guitars); acoustic
  pop (strummed guitar, a soft drum kit) and rain pads (pads and piano over
  broadband rain noise, which a high-frequency measure hears as harsh). The
  intensity scales velocities, note and drum density, saturation and shouts
  within the style;
* continuum styles: one band whose instruments, tempo, density, drive and
  shouts follow the intensity from soft and clean to fast and distorted; the
  label is intensity >= 0.5, so the classes meet there.

Every recipe also has a grade: 0 calm (the calm styles, continuum intensity
below 0.35), 1 moderate (continuum intensity 0.35 to 0.65), 2 aggressive (the
aggressive styles, continuum intensity 0.65 and above). Continuum recipes are
drawn in equal numbers from the three grades' intensity bands.

The final loudness is drawn from the same range for both classes, so that
loudness alone does not tell them apart. `build_song` turns a recipe into a
`midi.Song` with a generator seeded from the recipe alone, so one recipe
always gives the same notes.
"""

from __future__ import annotations

import dataclasses

import numpy as np

from midi import DRUM_CHANNEL, Song

AGGRESSIVE_STYLES = ("metal_chug", "punk", "industrial", "blast", "breakdown", "garage",
                     "breakbeat")
CALM_STYLES = ("piano", "strings", "ambient_pad", "soft_groove", "lullaby", "acoustic_pop",
               "rain_pad")
# One band whose character follows the recipe's intensity from soft and
# clean to fast and distorted; the label is intensity >= 0.5.
CONTINUUM_STYLES = ("rock_continuum", "electro_continuum")

# Tempo ranges in bpm, per style.
TEMPO = {
    "metal_chug": (140, 200), "punk": (160, 210), "industrial": (118, 150),
    "blast": (170, 220), "breakdown": (84, 118), "garage": (108, 150),
    "breakbeat": (160, 178),
    "piano": (56, 88), "strings": (50, 78), "ambient_pad": (60, 90),
    "soft_groove": (72, 104), "lullaby": (60, 86), "acoustic_pop": (88, 124),
    "rain_pad": (56, 84),
    "rock_continuum": (70, 190), "electro_continuum": (80, 180),
}

SCALES = {
    "major": (0, 2, 4, 5, 7, 9, 11),
    "minor": (0, 2, 3, 5, 7, 8, 10),
    "phrygian": (0, 1, 3, 5, 7, 8, 10),
    "dorian": (0, 2, 3, 5, 7, 9, 10),
}

# Chord progressions as scale degrees (0-based), one chord per step.
PROGRESSIONS = {
    "calm": ((0, 4, 5, 3), (0, 5, 3, 4), (1, 4, 0, 5), (0, 3, 0, 4), (5, 3, 0, 4)),
    "aggressive": ((0, 5, 6, 0), (0, 1, 0, 6), (0, 3, 4, 0), (0, 0, 5, 6), (0, 6, 5, 4)),
}

# Continuum intensity bands of the grades calm, moderate and aggressive.
GRADE_BANDS = ((0.0, 0.35), (0.35, 0.65), (0.65, 1.0))
GRADE_NAMES = ("calm", "moderate", "aggressive")

# Final RMS level of every clip, dBFS, for both classes.
RMS_DB_RANGE = (-34.0, -18.0)


@dataclasses.dataclass(frozen=True)
class Recipe:
    index: int
    label: int            # 1 aggressive, 0 calm
    grade: int            # 0 calm, 1 moderate, 2 aggressive
    style: str
    seed: int             # seeds the notes and the post processing
    key: int              # tonic pitch class, 0 = C
    mode: str
    tempo: int            # bpm
    duration: float       # seconds
    programs: tuple       # General MIDI program per melodic part
    volumes: tuple        # channel volume (CC 7) per part, drums last
    reverb: int           # reverb send (CC 91) of every channel
    intensity: float      # 0 mild ... 1 extreme, within the class
    velocity: int         # base note velocity
    drive: float          # saturation drive of the mix (0: clean)
    shouts: float         # shouted bursts per bar (0: none)
    shout_db: float       # shout level against the music, dB
    rain_db: float | None  # rain noise level against the music, dB (None: no rain)
    rms_db: float         # final RMS level, dBFS

    def to_json(self) -> dict:
        return dataclasses.asdict(self)


def _programs_for(style: str, rng: np.random.Generator) -> tuple:
    pick = lambda options: int(rng.choice(options))  # noqa: E731
    if style in ("metal_chug", "blast", "breakdown"):
        return (pick([30, 30, 29]), pick([30, 29]), pick([33, 34, 38]))
    if style == "punk":
        return (pick([29, 30]), pick([29, 27]), pick([34, 33]))
    if style == "breakbeat":
        return (pick([81, 84, 87]), pick([81, 90, 30]), pick([38, 39, 87]))
    if style == "garage":
        return (pick([29, 29, 30]), pick([27, 28, 29]), pick([33, 34]))
    if style == "industrial":
        return (pick([30, 29]), pick([81, 87, 84]), pick([38, 39]))
    if style == "piano":
        return (pick([0, 0, 1, 4]), pick([0, 4]), pick([48, 89, 0]))
    if style == "strings":
        return (pick([48, 49, 50]), pick([42, 43]), pick([73, 68, 71, 40]))
    if style == "ambient_pad":
        return (pick([88, 89, 91, 92, 94, 95]), pick([89, 90, 52]), pick([8, 9, 11, 14]))
    if style == "soft_groove":
        return (pick([24, 4, 26, 5]), pick([32, 33]), pick([11, 73, 65, 0]))
    if style == "rain_pad":
        return (pick([88, 89, 91, 94]), pick([0, 4, 46]), pick([73, 11, 8]))
    if style == "acoustic_pop":
        return (pick([25, 25, 24]), pick([0, 4, 25]), pick([32, 33]))
    if style == "lullaby":
        return (pick([46, 10, 12, 8]), pick([48, 89, 91]), pick([73, 71, 11]))
    raise ValueError(f"unknown style {style!r}")


def _continuum_programs(style: str, level: float, rng: np.random.Generator) -> tuple:
    """Sounds of a continuum recipe: cleaner instruments at low levels,
    distorted or buzzy ones at high levels."""
    pick = lambda options: int(rng.choice(options))  # noqa: E731
    if style == "rock_continuum":
        if level < 0.35:
            return (pick([27, 26, 25]), pick([27, 24, 4]), pick([33, 32]))
        if level < 0.65:
            return (pick([29, 27]), pick([29, 28]), pick([33, 34]))
        return (pick([30, 29]), pick([30, 29]), pick([34, 33, 38]))
    if level < 0.35:
        return (pick([89, 88, 91]), pick([11, 8, 98]), pick([38, 39]))
    if level < 0.65:
        return (pick([90, 62, 81]), pick([80, 81, 98]), pick([38, 39]))
    return (pick([81, 84, 87]), pick([81, 80, 84]), pick([38, 39, 87]))


def _recipe(seed: int, index: int, style: str, grade: int) -> Recipe:
    rng = np.random.default_rng([seed, index])
    lo, hi = TEMPO[style]
    if style in CONTINUUM_STYLES:
        # The grade decides which band of the intensity range is drawn from.
        intensity = float(np.round(rng.uniform(*GRADE_BANDS[grade]), 3))
        label = int(intensity >= 0.5)
        level = float(np.clip(intensity + rng.uniform(-0.15, 0.15), 0.0, 1.0))
        return Recipe(
            index=index, label=label, grade=grade, style=style,
            seed=int(rng.integers(0, 2**31 - 1)),
            key=int(rng.integers(0, 12)), mode=str(rng.choice(list(SCALES))),
            tempo=int(lo + (hi - lo) * level),
            duration=float(np.round(rng.uniform(25.0, 30.0) * 2) / 2),
            programs=_continuum_programs(style, level, rng),
            volumes=tuple(int(v) for v in rng.integers(70, 128, size=4)),
            reverb=int(np.clip(100 - 70 * intensity + rng.integers(-15, 16), 0, 127)),
            intensity=intensity,
            velocity=int(np.clip(40 + 84 * intensity + rng.integers(-6, 7), 1, 127)),
            drive=float(np.round(max(0.0, intensity - 0.3) * 5.0 * rng.uniform(0.6, 1.0), 2)),
            shouts=(float(rng.choice([0.25, 0.5, 1.0]))
                    if intensity > 0.65 and rng.random() < 0.6 else 0.0),
            shout_db=float(np.round(rng.uniform(-8.0, 0.0), 1)),
            rain_db=None,
            rms_db=float(np.round(rng.uniform(*RMS_DB_RANGE), 2)),
        )
    intensity = float(np.round(rng.uniform(0.0, 1.0), 3))
    label = int(grade == 2)
    if label:
        mode = str(rng.choice(["minor", "phrygian", "minor", "dorian"]))
        velocity = int(84 + 40 * intensity + rng.integers(-4, 5))
        top = 1.5 if style in ("garage", "breakbeat") else 4.0
        drive = float(np.round(0.3 + (top - 0.3) * intensity * rng.uniform(0.5, 1.0), 2))
        shouts = float(rng.choice([0.0, 0.25, 0.5, 1.0])) if intensity > 0.35 else 0.0
        reverb = int(rng.integers(0, 60))
    else:
        mode = str(rng.choice(["major", "minor", "major", "dorian"]))
        velocity = int(34 + 56 * intensity + rng.integers(-4, 5))
        drive = 0.0
        shouts = 0.0
        reverb = int(rng.integers(30, 110))
    return Recipe(
        index=index, label=label, grade=grade, style=style,
        seed=int(rng.integers(0, 2**31 - 1)),
        key=int(rng.integers(0, 12)), mode=mode,
        tempo=int(rng.integers(lo, hi + 1)),
        duration=float(np.round(rng.uniform(25.0, 30.0) * 2) / 2),
        programs=_programs_for(style, rng),
        volumes=tuple(int(v) for v in rng.integers(70, 128, size=4)),
        reverb=reverb, intensity=intensity, velocity=velocity, drive=drive,
        shouts=shouts,
        shout_db=float(np.round(rng.uniform(-8.0, 0.0), 1)),
        rain_db=(float(np.round(-22.0 + 16.0 * intensity, 1))
                 if style == "rain_pad" else None),
        rms_db=float(np.round(rng.uniform(*RMS_DB_RANGE), 2)),
    )


def make_recipes(seed: int, per_style: int, per_continuum: int) -> list[Recipe]:
    """`per_style` recipes of each contrasting style (aggressive and calm
    interleaved), then `per_continuum` of each grade for each continuum
    style. Recipe i is drawn from a generator seeded with (seed, i)."""
    plan = []
    for _ in range(per_style):
        for aggressive, calm in zip(AGGRESSIVE_STYLES, CALM_STYLES):
            plan += [(aggressive, 2), (calm, 0)]
    for _ in range(per_continuum):
        for style in CONTINUUM_STYLES:
            plan += [(style, 2), (style, 1), (style, 0)]
    return [_recipe(seed, i, style, grade) for i, (style, grade) in enumerate(plan)]


# ----------------------------------------------------------------------------
# Notes


class _Writer:
    """Shared helpers for one song: key, scale, velocities, humanising."""

    def __init__(self, recipe: Recipe, song: Song, rng: np.random.Generator):
        self.r = recipe
        self.song = song
        self.rng = rng
        self.scale = SCALES[recipe.mode]
        self.bars = int(np.ceil(song.seconds_to_beats(recipe.duration) / 4.0))
        kind = "aggressive" if recipe.label else "calm"
        prog = PROGRESSIONS[kind][int(rng.integers(len(PROGRESSIONS[kind])))]
        self.chords = [prog[b % len(prog)] for b in range(self.bars)]

    def degree_pitch(self, degree: int, base: int) -> int:
        """The pitch of a scale degree above the tonic nearest below `base`."""
        octave, step = divmod(degree, 7)
        tonic = base - ((base - self.r.key) % 12)
        return tonic + 12 * octave + self.scale[step]

    def triad(self, degree: int, base: int) -> list[int]:
        return [self.degree_pitch(degree + k, base) for k in (0, 2, 4)]

    def vel(self, scale: float = 1.0, spread: int = 8) -> int:
        v = self.r.velocity * scale + self.rng.integers(-spread, spread + 1)
        return int(np.clip(v, 1, 127))

    def hit(self, drum: int, beat: float, scale: float = 1.0, length: float = 0.1) -> None:
        self.song.note(DRUM_CHANNEL, drum, beat, length, self.vel(scale))


def _aggressive_song(w: _Writer) -> None:
    r, s, rng = w.r, w.song, w.rng
    gtr1, gtr2, bass = 0, 1, 2
    style = r.style
    # A 16-step riff per bar: True = chug, long notes on accents.
    density = {"metal_chug": 0.75, "punk": 0.5, "industrial": 0.55,
               "blast": 1.0, "breakdown": 0.45, "garage": 0.5, "breakbeat": 0.6}[style]
    density *= 0.6 + 0.4 * r.intensity
    riffs = [rng.random(16) < density for _ in range(2)]
    for riff in riffs:
        riff[0] = True
    low = int(rng.integers(38, 46))  # low E2 .. A2 region
    for bar in range(w.bars):
        root = w.degree_pitch(w.chords[bar], low + 12) - 12
        riff = riffs[(bar // 2) % 2]
        eighths = style in ("punk", "garage")
        step = 0.5 if eighths else 0.25
        steps = 8 if eighths else 16
        # Power chords; garage strums full chords (with the third).
        voicing = (0, 7, 12, 16 if r.mode == "major" else 15) if style == "garage" else (0, 7, 12)
        for i in range(0 if style == "breakbeat" else steps):
            if style != "blast" and not riff[i % 16]:
                continue
            t = bar * 4 + i * step
            open_chord = style != "blast" and (i % 8 == 0) and rng.random() < 0.4
            length = step * (3.5 if open_chord else 0.8)
            for p in voicing:
                s.note(gtr1, root + p, t, length, w.vel(1.0, 6))
            s.note(gtr2, root + 12 if style == "blast" else root + 7, t, length, w.vel(0.95, 6))
            if i % 2 == 0 or style == "breakdown":
                s.note(bass, root - 12, t, length, w.vel(0.95, 6))
        # Drums.
        for beat in range(4):
            b = bar * 4 + beat
            if style == "metal_chug":
                for sub in range(4):
                    if rng.random() < 0.45 + 0.45 * r.intensity:
                        w.hit(36, b + sub / 4, 1.05)
                if beat in (1, 3):
                    w.hit(38, b, 1.1)
                w.hit(42 if rng.random() < 0.6 else 51, b, 0.9)
                w.hit(42, b + 0.5, 0.8)
            elif style == "punk":
                if beat in (0, 2):
                    w.hit(36, b, 1.05)
                    w.hit(36, b + 0.5 if rng.random() < 0.5 else b + 1.5, 1.0)
                if beat in (1, 3):
                    w.hit(38, b, 1.1)
                w.hit(46, b, 0.9)
                w.hit(46, b + 0.5, 0.85)
                if bar % 4 == 3 and beat == 3:
                    for sub in range(4):
                        w.hit(38, b + sub / 4, 1.05)
            elif style == "industrial":
                w.hit(36, b, 1.1)
                if beat in (1, 3):
                    w.hit(39, b, 1.05)
                    w.hit(38, b, 1.0)
                for sub in range(4 if r.intensity > 0.5 else 2):
                    w.hit(42, b + sub / (4 if r.intensity > 0.5 else 2), 0.85)
            elif style == "blast":
                for sub in range(4):
                    w.hit(36 if sub % 2 == 0 else 38, b + sub / 4, 1.05)
                w.hit(49 if beat % 2 == 0 else 57, b, 0.95, 1.0)
            elif style == "breakdown":
                for i in range(4):
                    if riffs[(bar // 2) % 2][beat * 4 + i]:
                        w.hit(36, b + i / 4, 1.1)
                if beat == 2:
                    w.hit(38, b, 1.15)
                if beat % 2 == 0:
                    w.hit(52 if rng.random() < 0.5 else 55, b, 1.0, 1.0)
            elif style == "breakbeat":
                # A two-step break: kicks on 1 and the "and" of 3, snares on
                # 2 and 4, ghost snares and 16th hats by intensity.
                if beat == 0:
                    w.hit(36, b, 1.05)
                if beat == 2:
                    w.hit(36, b + 0.5, 1.0)
                    if rng.random() < 0.5:
                        w.hit(36, b + 0.25, 0.95)
                if beat in (1, 3):
                    w.hit(38, b, 1.1)
                for sub in range(4):
                    w.hit(42, b + sub / 4, 0.75 + 0.1 * (sub == 0))
                    if sub and rng.random() < 0.2 + 0.4 * r.intensity:
                        w.hit(38, b + sub / 4, 0.55)
            elif style == "garage":
                if beat in (0, 2):
                    w.hit(36, b, 1.0)
                    if beat == 2 and rng.random() < 0.5:
                        w.hit(36, b + 0.5, 0.95)
                if beat in (1, 3):
                    w.hit(38, b, 1.05)
                hat = 46 if r.intensity > 0.6 else 42
                w.hit(hat, b, 0.85)
                w.hit(hat, b + 0.5, 0.8)
        if bar % 4 == 0:
            w.hit(49, bar * 4, 1.1, 2.0)
        # Breakbeat: a saw bass on the riff, stabs on off-beats.
        if style == "breakbeat":
            for i in range(16):
                if riff[i]:
                    s.note(bass, root - 12, bar * 4 + i / 4, 0.22, w.vel(0.95, 6))
                    if i % 4 == 0:
                        s.note(gtr1, root + 12, bar * 4 + i / 4, 0.4, w.vel(0.9, 6))
            for beat in range(4):
                if rng.random() < 0.5 + 0.4 * r.intensity:
                    for p in w.triad(w.chords[bar], root + 24):
                        s.note(gtr2, p, bar * 4 + beat + 0.5, 0.2, w.vel(0.9, 6))
        # Industrial: a synth line doubling the roots in 16ths.
        if style == "industrial":
            for i in range(16):
                s.note(gtr2, root + 12 + (7 if i % 4 == 3 else 0), bar * 4 + i / 4, 0.2,
                       w.vel(0.9, 6))


def _calm_song(w: _Writer) -> None:
    r, s, rng = w.r, w.song, w.rng
    lead, support, color = 0, 1, 2
    style = r.style
    mid = int(rng.integers(55, 64))
    s.control(lead, 64, 127 if style in ("piano", "lullaby") else 0)  # sustain pedal
    melody_rate = 0.1 + 0.5 * r.intensity * rng.uniform(0.5, 1.0)
    drum_scale = 0.5 + 0.4 * r.intensity
    for bar in range(w.bars):
        chord = w.triad(w.chords[bar], mid)
        b0 = bar * 4
        if style == "piano":
            s.note(support, chord[0] - 12, b0, 3.8, w.vel(0.9))
            pattern = chord + [chord[1] + 12, chord[2], chord[1]] if rng.random() < 0.5 \
                else chord + [chord[0] + 12, chord[1] + 12, chord[0] + 12]
            if r.intensity > 0.6:
                pattern = pattern + [chord[2] + 12, chord[0] + 12]
            step = 4.0 / len(pattern)
            for i, p in enumerate(pattern):
                s.note(lead, p, b0 + i * step, step * 1.5, w.vel(0.9))
            if bar % 4 == 3:
                s.control(lead, 64, 0, b0 + 3.9)
                s.control(lead, 64, 127, b0 + 4.0)
        elif style == "strings":
            if bar % 2 == 0:
                for p in chord:
                    s.note(lead, p, b0, 7.8, w.vel(0.9))
                s.note(support, chord[0] - 24, b0, 7.8, w.vel(0.85))
        elif style == "rain_pad":
            if bar % 4 == 0:
                for p in chord:
                    s.note(lead, p, b0, 15.8, w.vel(0.8))
            for beat in range(4):
                if rng.random() < melody_rate:
                    s.note(support, int(rng.choice(chord)) + 12, b0 + beat, 2.0, w.vel(0.8))
        elif style == "ambient_pad":
            if bar % 4 == 0:
                for p in chord + [chord[0] + 12]:
                    s.note(lead, p, b0, 15.8, w.vel(0.85))
                s.note(support, chord[0] - 12, b0, 15.8, w.vel(0.8))
        elif style == "soft_groove":
            s.note(support, chord[0] - 24, b0, 1.8, w.vel(0.85))
            s.note(support, chord[2] - 24, b0 + 2, 1.8, w.vel(0.8))
            for beat in (1, 3):
                for p in chord:
                    s.note(lead, p, b0 + beat, 0.9, w.vel(0.8))
            w.hit(36, b0, drum_scale * 1.1)
            w.hit(36, b0 + 2.5 if rng.random() < 0.5 else b0 + 2, drum_scale)
            w.hit(37, b0 + 1, drum_scale)
            w.hit(37, b0 + 3, drum_scale)
            for beat in range(4):
                w.hit(51 if rng.random() < 0.7 else 42, b0 + beat, drum_scale * 0.8)
        elif style == "acoustic_pop":
            # Strummed chords (down, down-up, up-down-up), keys, bass, a soft kit.
            voiced = [chord[0] - 12, chord[2] - 12, chord[0], chord[1], chord[2]]
            for t in (0.0, 1.0, 1.5, 2.5, 3.0, 3.5):
                for k, p in enumerate(voiced):
                    s.note(lead, p, b0 + t + 0.012 * k, 0.45, w.vel(0.9))
            s.note(support, chord[0], b0, 3.8, w.vel(0.6))
            s.note(color, chord[0] - 24, b0, 1.8, w.vel(0.85))
            s.note(color, chord[0] - 24, b0 + 2, 1.8, w.vel(0.8))
            w.hit(36, b0, drum_scale * 1.1)
            w.hit(36, b0 + 2, drum_scale)
            w.hit(38, b0 + 1, drum_scale)
            w.hit(38, b0 + 3, drum_scale)
            for t in range(8):
                w.hit(42, b0 + t / 2, drum_scale * 0.7)
        elif style == "lullaby":
            arp = chord + [chord[0] + 12, chord[2], chord[1]]
            if r.intensity > 0.6:
                arp = arp + [chord[0], chord[2] + 12]
            for i, p in enumerate(arp):
                s.note(lead, p + 12, b0 + i * 4 / len(arp), 1.2, w.vel(0.85))
            if bar % 2 == 0:
                for p in chord:
                    s.note(support, p - 12, b0, 7.8, w.vel(0.6))
        # A sparse melody over the chords (acoustic pop's third part is its bass).
        for beat in range(4 if style != "acoustic_pop" else 0):
            if rng.random() < melody_rate:
                degree = w.chords[bar] + int(rng.choice([0, 2, 4, 5, 7]))
                s.note(color, w.degree_pitch(degree, mid + 12), b0 + beat,
                       float(rng.choice([1.0, 1.5, 2.0])), w.vel(0.85))


def _continuum_song(w: _Writer) -> None:
    """Intensity 0: quarter-note strums or pads, a sparse soft beat;
    intensity 1: 16th-note power-chord chugs or saw arpeggios, dense drums
    with crashes."""
    r, s, rng = w.r, w.song, w.rng
    lead, second, bass = 0, 1, 2
    level = r.intensity
    rock = r.style == "rock_continuum"
    step = 1.0 if level < 0.33 else 0.5 if level < 0.66 else 0.25
    low = int(rng.integers(40, 48))
    for bar in range(w.bars):
        b0 = bar * 4
        root = w.degree_pitch(w.chords[bar], low + 12) - 12
        chord = w.triad(w.chords[bar], root + 12)
        if rock:
            voicing = [root, root + 7, root + 12] if level >= 0.5 else [root] + chord
            for i in range(int(4 / step)):
                if i and rng.random() > 0.5 + 0.5 * level:
                    continue
                for k, p in enumerate(voicing):
                    s.note(lead, p, b0 + i * step + 0.008 * k, step * 0.9, w.vel(1.0, 6))
            if level < 0.5 and bar % 2 == 0:
                s.note(second, chord[2] + 12, b0, 3.5, w.vel(0.7))
            elif level >= 0.5:
                s.note(second, root + 12, b0, step * 0.9, w.vel(0.9))
        else:
            if bar % 2 == 0:
                for p in chord:
                    s.note(lead, p + 12, b0, 7.6 if level < 0.5 else 1.5, w.vel(0.8))
            arp = chord + [chord[0] + 12]
            for i in range(int(4 / step)):
                if rng.random() < 0.4 + 0.6 * level:
                    s.note(second, arp[i % len(arp)] + 12, b0 + i * step, step * 0.8,
                           w.vel(0.85, 6))
        for i in range(int(4 / max(step, 0.5))):
            s.note(bass, root - 12, b0 + i * max(step, 0.5), max(step, 0.5) * 0.9,
                   w.vel(0.9, 6))
        # Drums: soft and sparse at the low end, dense with crashes at the top.
        kick_prob = 0.1 + 0.7 * level
        for beat in range(4):
            b = b0 + beat
            if beat in (0, 2) or (not rock and level > 0.3):
                w.hit(36, b, 0.8 + 0.3 * level)
            for sub in (0.25, 0.5, 0.75):
                if level > 0.5 and rng.random() < kick_prob * (0.5 if sub != 0.5 else 1.0):
                    w.hit(36, b + sub, 0.9 + 0.2 * level)
            if beat in (1, 3):
                w.hit(37 if level < 0.2 else (39 if not rock else 38), b, 0.7 + 0.4 * level)
            for t in np.arange(0.0, 1.0, step):
                w.hit(42 if level < 0.75 else 46, b + float(t), 0.5 + 0.35 * level)
        if (level > 0.4 and bar % 4 == 0) or level > 0.8:
            w.hit(49, b0, 1.0 + 0.1 * level, 2.0)


def build_song(recipe: Recipe) -> Song:
    """The notes of one recipe (channel set-up, parts, drums)."""
    rng = np.random.default_rng([recipe.seed, 0])
    song = Song(recipe.tempo)
    for ch, program in enumerate(recipe.programs):
        song.program(ch, program)
    for ch, volume in zip((0, 1, 2, DRUM_CHANNEL), recipe.volumes):
        song.control(ch, 7, volume)
        song.control(ch, 91, recipe.reverb)
    w = _Writer(recipe, song, rng)
    if recipe.style in CONTINUUM_STYLES:
        _continuum_song(w)
    else:
        (_aggressive_song if recipe.label else _calm_song)(w)
    # Run on past the clip's end so that no clip ends in a cut-off render.
    song.end_at(song.seconds_to_beats(recipe.duration + 1.0))
    return song
