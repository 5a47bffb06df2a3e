"""Type stubs of the native module tavren._tavren.

Arrays passed in must already have the stated dtype (float32 or complex64)
and rank; they are read in place. Analysis functions return plain dicts
(see docs/record.md for their keys and units).
"""

import os
from collections.abc import Callable, Sequence
from types import ModuleType
from typing import Any, Final, TypedDict

import numpy as np
from numpy.typing import NDArray

__version__: Final[str]

# Aggression model identity and rate.
AGGRESSION_MODEL_VERSION: Final[int]
AGGRESSION_SAMPLE_RATE: Final[int]
AGGRESSION_EMBEDDING_VERSION: Final[int]
AGGRESSION_MODEL_ID: Final[str]
LEGACY_AGGRESSION_MODEL_ID: Final[str]

# Similarity and embeddings.
SIMILARITY_VERSION: Final[int]
EMBEDDING_DIM: Final[int]
SIMILARITY_PROFILES: Final[dict[str, int]]

# A file name: str, bytes or os.PathLike, as Python's own open() takes it.
_Path = str | bytes | os.PathLike[str] | os.PathLike[bytes]

class InternalError(BaseException):
    """A broken internal invariant; deliberately outside the Exception hierarchy."""

# One row of feature_dependencies(); "class" is a keyword, hence this form.
_FeatureDependency = TypedDict(
    "_FeatureDependency",
    {
        "name": str,
        "class": str,
        "required_evidence": list[str],
        "needs_extended": bool,
        "opt_in_only": bool,
        "full_only": bool,
    },
)

class _ChordSummary(TypedDict):
    predominant_chord: str
    chord_change_rate: float
    n_unique: int

# The submodules are plain module objects made by the extension, not
# importable files: typed here as module-typed attributes whose functions are
# the same objects as the top-level ones.

class _CoreModule(ModuleType):
    @staticmethod
    def load(
        path: _Path,
        *,
        sr: int = 22050,
        mono: bool = True,
        offset: float = 0.0,
        duration: float = 0.0,
    ) -> tuple[NDArray[np.float32], int]: ...
    @staticmethod
    def to_mono(y: NDArray[np.float32]) -> NDArray[np.float32]: ...
    @staticmethod
    def resample(
        y: NDArray[np.float32],
        *,
        orig_sr: int,
        target_sr: int,
    ) -> NDArray[np.float32]: ...
    @staticmethod
    def get_duration(path: _Path) -> float: ...
    @staticmethod
    def get_samplerate(path: _Path) -> int: ...
    @staticmethod
    def stream_with_resample(
        path: _Path,
        *,
        block_length: int = 64,
        frame_length: int = 2048,
        hop_length: int = 512,
        target_sr: int = 22050,
        mono: bool = True,
    ) -> list[NDArray[np.float32]]: ...
    @staticmethod
    def autocorrelate(
        y: NDArray[np.float32],
        *,
        max_size: int | None = None,
    ) -> NDArray[np.float32]: ...
    @staticmethod
    def lpc(y: NDArray[np.float32], *, order: int) -> NDArray[np.float32]: ...
    @staticmethod
    def zero_crossings(
        y: NDArray[np.float32],
        *,
        threshold: float = 0.0,
    ) -> NDArray[np.bool_]: ...
    @staticmethod
    def tone(frequency: float, *, sr: int = 22050, length: int = 22050) -> NDArray[np.float32]: ...
    @staticmethod
    def chirp(
        *,
        fmin: float,
        fmax: float,
        sr: int = 22050,
        length: int = 22050,
    ) -> NDArray[np.float32]: ...
    @staticmethod
    def clicks(
        *,
        times: Sequence[float],
        sr: int = 22050,
        length: int = 22050,
        click_freq: float = 1000.0,
        click_duration: float = 0.1,
    ) -> NDArray[np.float32]: ...
    @staticmethod
    def mu_compress(x: NDArray[np.float32], *, mu: float = 255.0) -> NDArray[np.float32]: ...
    @staticmethod
    def mu_expand(y: NDArray[np.float32], *, mu: float = 255.0) -> NDArray[np.float32]: ...
    @staticmethod
    def stft(
        y: NDArray[np.float32],
        *,
        n_fft: int = 2048,
        hop_length: int | None = None,
        win_length: int | None = None,
        window: str = 'hann',
        center: bool = True,
        pad_mode: str = 'constant',
    ) -> NDArray[np.complex64]: ...
    @staticmethod
    def istft(
        stft_matrix: NDArray[np.complex64],
        *,
        hop_length: int | None = None,
        win_length: int | None = None,
        window: str = 'hann',
        center: bool = True,
        length: int | None = None,
    ) -> NDArray[np.float32]: ...
    @staticmethod
    def power_to_db(
        s: NDArray[np.float32],
        *,
        ref_power: float = 1.0,
        amin: float = 1e-10,
        top_db: float = 80.0,
    ) -> NDArray[np.float32]: ...
    @staticmethod
    def amplitude_to_db(
        s: NDArray[np.float32],
        *,
        ref_amplitude: float = 1.0,
        amin: float = 1e-05,
        top_db: float = 80.0,
    ) -> NDArray[np.float32]: ...
    @staticmethod
    def db_to_power(
        s_db: NDArray[np.float32],
        *,
        ref_power: float = 1.0,
    ) -> NDArray[np.float32]: ...
    @staticmethod
    def db_to_amplitude(
        s_db: NDArray[np.float32],
        *,
        ref_amplitude: float = 1.0,
    ) -> NDArray[np.float32]: ...
    @staticmethod
    def magphase(
        d: NDArray[np.complex64],
        *,
        power: float = 1.0,
    ) -> tuple[NDArray[np.float32], NDArray[np.complex64]]: ...
    @staticmethod
    def phase_vocoder(
        d: NDArray[np.complex64],
        *,
        rate: float,
        hop_length: int | None = None,
    ) -> NDArray[np.complex64]: ...
    @staticmethod
    def pcen(
        s: NDArray[np.float32],
        *,
        sr: float = 22050.0,
        hop_length: int = 512,
        gain: float = 0.98,
        bias: float = 2.0,
        power: float = 0.5,
        time_constant: float = 0.06,
        eps: float = 1e-06,
    ) -> NDArray[np.float32]: ...
    @staticmethod
    def perceptual_weighting(
        s: NDArray[np.float32],
        frequencies: NDArray[np.float32],
        *,
        kind: str = 'A',
    ) -> NDArray[np.float32]: ...
    @staticmethod
    def griffinlim(
        s_mag: NDArray[np.float32],
        *,
        n_iter: int = 32,
        hop_length: int | None = None,
        win_length: int | None = None,
        window: str = 'hann',
    ) -> NDArray[np.float32]: ...
    @staticmethod
    def cqt(
        y: NDArray[np.float32],
        *,
        sr: int = 22050,
        hop_length: int = 512,
        fmin: float | None = None,
        n_bins: int = 84,
        bins_per_octave: int = 12,
        filter_scale: float = 1.0,
    ) -> NDArray[np.complex64]: ...
    @staticmethod
    def vqt(
        y: NDArray[np.float32],
        *,
        sr: int = 22050,
        hop_length: int = 512,
        fmin: float | None = None,
        n_bins: int = 84,
        bins_per_octave: int = 12,
        filter_scale: float = 1.0,
        gamma: float = 0.0,
    ) -> NDArray[np.complex64]: ...
    @staticmethod
    def hybrid_cqt(
        y: NDArray[np.float32],
        *,
        sr: int = 22050,
        hop_length: int = 512,
        fmin: float | None = None,
        n_bins: int = 84,
        bins_per_octave: int = 12,
        filter_scale: float = 1.0,
    ) -> NDArray[np.complex64]: ...
    @staticmethod
    def pseudo_cqt(
        y: NDArray[np.float32],
        *,
        sr: int = 22050,
        hop_length: int = 512,
        fmin: float | None = None,
        n_bins: int = 84,
        bins_per_octave: int = 12,
        filter_scale: float = 1.0,
    ) -> NDArray[np.float32]: ...
    @staticmethod
    def icqt(
        cq: NDArray[np.complex64],
        *,
        sr: int = 22050,
        hop_length: int = 512,
        fmin: float | None = None,
        bins_per_octave: int = 12,
        filter_scale: float = 1.0,
    ) -> NDArray[np.float32]: ...
    @staticmethod
    def griffinlim_cqt(
        cq_mag: NDArray[np.float32],
        *,
        sr: int = 22050,
        hop_length: int = 512,
        fmin: float | None = None,
        bins_per_octave: int = 12,
        n_iter: int = 32,
    ) -> NDArray[np.float32]: ...
    @staticmethod
    def salience(
        s: NDArray[np.float32],
        freqs: NDArray[np.float32],
        *,
        harmonics: Sequence[int],
        weights: Sequence[float] | None = None,
        fill_value: float = 0.0,
    ) -> NDArray[np.float32]: ...
    @staticmethod
    def interp_harmonics(
        s: NDArray[np.float32],
        freqs: NDArray[np.float32],
        *,
        harmonics: Sequence[float],
        fill_value: float = 0.0,
    ) -> NDArray[np.float32]: ...
    @staticmethod
    def f0_harmonics(
        s: NDArray[np.float32],
        freqs: NDArray[np.float32],
        f0: NDArray[np.float32],
        *,
        harmonics: Sequence[float],
        fill_value: float = 0.0,
    ) -> NDArray[np.float32]: ...
    @staticmethod
    def yin(
        y: NDArray[np.float32],
        *,
        fmin: float,
        fmax: float,
        sr: int = 22050,
        frame_length: int = 2048,
        hop_length: int | None = None,
        trough_threshold: float = 0.1,
    ) -> NDArray[np.float32]: ...
    @staticmethod
    def pyin(
        y: NDArray[np.float32],
        *,
        fmin: float,
        fmax: float,
        sr: int = 22050,
        frame_length: int = 2048,
        hop_length: int | None = None,
    ) -> tuple[NDArray[np.float32], NDArray[np.bool_], NDArray[np.float32]]: ...
    @staticmethod
    def piptrack(
        y: NDArray[np.float32],
        *,
        sr: int = 22050,
        n_fft: int = 2048,
        hop_length: int | None = None,
    ) -> tuple[NDArray[np.float32], NDArray[np.float32]]: ...
    @staticmethod
    def estimate_tuning(
        *,
        y: NDArray[np.float32] | None = None,
        sr: int = 22050,
        n_fft: int | None = None,
        resolution: float | None = None,
        bins_per_octave: int | None = None,
    ) -> float: ...
    @staticmethod
    def pitch_tuning(
        pitches: Sequence[float],
        *,
        resolution: float | None = None,
        bins_per_octave: int | None = None,
    ) -> float: ...
    @staticmethod
    def hz_to_mel(freq: float, *, htk: bool = False) -> float: ...
    @staticmethod
    def mel_to_hz(mel: float, *, htk: bool = False) -> float: ...
    @staticmethod
    def hz_to_midi(freq: float, *, a4: float | None = None) -> float: ...
    @staticmethod
    def midi_to_hz(midi: float, *, a4: float | None = None) -> float: ...
    @staticmethod
    def hz_to_octs(
        freq: float,
        *,
        tuning: float = 0.0,
        bins_per_octave: int = 12,
        a4: float | None = None,
    ) -> float: ...
    @staticmethod
    def octs_to_hz(
        octs: float,
        *,
        tuning: float = 0.0,
        bins_per_octave: int = 12,
        a4: float | None = None,
    ) -> float: ...
    @staticmethod
    def A4_to_tuning(a4: float, *, bins_per_octave: int = 12) -> float: ...
    @staticmethod
    def tuning_to_A4(tuning: float, *, bins_per_octave: int = 12) -> float: ...
    @staticmethod
    def fft_frequencies(*, sr: float = 22050.0, n_fft: int = 2048) -> NDArray[np.float32]: ...
    @staticmethod
    def mel_frequencies(
        *,
        n_mels: int = 128,
        fmin: float = 0.0,
        fmax: float = 11025.0,
        htk: bool = False,
    ) -> NDArray[np.float32]: ...
    @staticmethod
    def cqt_frequencies(
        n_bins: int,
        *,
        fmin: float = 32.7032,
        bins_per_octave: int = 12,
    ) -> NDArray[np.float32]: ...
    @staticmethod
    def tempo_frequencies(
        n_bins: int,
        *,
        hop_length: int = 512,
        sr: float = 22050.0,
    ) -> NDArray[np.float32]: ...
    @staticmethod
    def fourier_tempo_frequencies(
        *,
        sr: float = 22050.0,
        win_length: int = 384,
        hop_length: int = 512,
    ) -> NDArray[np.float32]: ...
    @staticmethod
    def frames_to_samples(frames: Sequence[int], *, hop_length: int = 512) -> list[int]: ...
    @staticmethod
    def frames_to_time(
        frames: Sequence[int],
        *,
        sr: float = 22050.0,
        hop_length: int = 512,
    ) -> list[float]: ...
    @staticmethod
    def samples_to_frames(samples: Sequence[int], *, hop_length: int = 512) -> list[int]: ...
    @staticmethod
    def samples_to_time(samples: Sequence[int], *, sr: float = 22050.0) -> list[float]: ...
    @staticmethod
    def time_to_frames(
        times: Sequence[float],
        *,
        sr: float = 22050.0,
        hop_length: int = 512,
    ) -> list[int]: ...
    @staticmethod
    def time_to_samples(times: Sequence[float], *, sr: float = 22050.0) -> list[int]: ...
    @staticmethod
    def blocks_to_frames(
        blocks: Sequence[int],
        *,
        block_length: int,
        hop_length: int = 512,
    ) -> list[int]: ...
    @staticmethod
    def blocks_to_samples(blocks: Sequence[int], *, block_length: int) -> list[int]: ...
    @staticmethod
    def blocks_to_time(
        blocks: Sequence[int],
        *,
        block_length: int,
        sr: float = 22050.0,
    ) -> list[float]: ...
    @staticmethod
    def samples_like(n_frames: int, *, hop_length: int = 512) -> NDArray[np.uint64]: ...
    @staticmethod
    def times_like(
        n_frames: int,
        *,
        sr: float = 22050.0,
        hop_length: int = 512,
    ) -> NDArray[np.float32]: ...
    @staticmethod
    def A_weighting(frequencies: NDArray[np.float32]) -> NDArray[np.float32]: ...
    @staticmethod
    def B_weighting(frequencies: NDArray[np.float32]) -> NDArray[np.float32]: ...
    @staticmethod
    def C_weighting(frequencies: NDArray[np.float32]) -> NDArray[np.float32]: ...
    @staticmethod
    def D_weighting(frequencies: NDArray[np.float32]) -> NDArray[np.float32]: ...
    @staticmethod
    def Z_weighting(frequencies: NDArray[np.float32]) -> NDArray[np.float32]: ...
    @staticmethod
    def frequency_weighting(
        frequencies: NDArray[np.float32],
        *,
        kind: str = 'A',
    ) -> NDArray[np.float32]: ...
    @staticmethod
    def multi_frequency_weighting(
        frequencies: NDArray[np.float32],
        kinds: Sequence[str],
    ) -> NDArray[np.float32]: ...
    @staticmethod
    def note_to_hz(note: str, *, a4: float | None = None) -> float: ...
    @staticmethod
    def note_to_midi(note: str) -> float: ...
    @staticmethod
    def midi_to_note(midi: float) -> str: ...
    @staticmethod
    def hz_to_note(freq: float, *, a4: float | None = None) -> str: ...
    @staticmethod
    def hz_to_svara_h(freq: float, *, sa: float = 261.63, abbr: bool = True) -> str: ...
    @staticmethod
    def hz_to_svara_c(freq: float, *, sa: float = 261.63, abbr: bool = True) -> str: ...
    @staticmethod
    def midi_to_svara_h(midi: float, *, sa: float = 60.0, abbr: bool = True) -> str: ...
    @staticmethod
    def midi_to_svara_c(midi: float, *, sa: float = 60.0, abbr: bool = True) -> str: ...
    @staticmethod
    def note_to_svara_h(note: str, *, sa: str = 'C4', abbr: bool = True) -> str: ...
    @staticmethod
    def note_to_svara_c(note: str, *, sa: str = 'C4', abbr: bool = True) -> str: ...
    @staticmethod
    def hz_to_fjs(freq: float, *, ref_freq: float = 261.63) -> str: ...
    @staticmethod
    def interval_to_fjs(interval: float) -> str: ...
    @staticmethod
    def key_to_notes(key: str) -> list[str]: ...
    @staticmethod
    def key_to_degrees(key: str) -> list[int]: ...
    @staticmethod
    def mela_to_degrees(mela: int) -> list[int]: ...
    @staticmethod
    def mela_to_svara(mela: int) -> list[str]: ...
    @staticmethod
    def thaat_to_degrees(thaat: str) -> list[int]: ...
    @staticmethod
    def list_mela() -> list[str]: ...
    @staticmethod
    def list_thaat() -> list[str]: ...
    @staticmethod
    def fifths_to_note(fifths: int) -> str: ...
    @staticmethod
    def interval_frequencies(
        n_bins: int,
        *,
        fmin: float = 32.7,
        intervals: Sequence[float],
        bins_per_octave: int = 12,
    ) -> NDArray[np.float32]: ...
    @staticmethod
    def pythagorean_intervals(*, bins_per_octave: int = 12) -> NDArray[np.float32]: ...
    @staticmethod
    def plimit_intervals(*, p: int = 5, bins_per_octave: int = 12) -> NDArray[np.float32]: ...

class _EffectsModule(ModuleType):
    @staticmethod
    def trim(
        y: NDArray[np.float32],
        *,
        top_db: float = 60.0,
        frame_length: int = 2048,
        hop_length: int = 512,
    ) -> tuple[NDArray[np.float32], tuple[int, int]]: ...
    @staticmethod
    def split(
        y: NDArray[np.float32],
        *,
        top_db: float = 60.0,
        frame_length: int = 2048,
        hop_length: int = 512,
    ) -> list[tuple[int, int]]: ...
    @staticmethod
    def split_with_constraints(
        y: NDArray[np.float32],
        *,
        sr: int = 22050,
        top_db: float = 60.0,
        frame_length: int = 2048,
        hop_length: int = 512,
        min_silence_duration: float | None = None,
        min_signal_duration: float | None = None,
    ) -> list[tuple[int, int]]: ...
    @staticmethod
    def melody_separate(
        y: NDArray[np.float32],
        *,
        sr: int = 22050,
        fmin: float = 65.0,
        fmax: float = 2100.0,
        n_harmonics: int = 10,
        n_fft: int = 2048,
        hop_length: int = 512,
    ) -> tuple[NDArray[np.float32], NDArray[np.float32]]: ...

class _FeatureModule(ModuleType):
    @staticmethod
    def melspectrogram(
        *,
        y: NDArray[np.float32] | None = None,
        S: NDArray[np.float32] | None = None,
        sr: float = 22050.0,
        n_fft: int = 2048,
        hop_length: int = 512,
        n_mels: int = 128,
        fmin: float = 0.0,
        fmax: float = 0.0,
        power: float = 2.0,
    ) -> NDArray[np.float32]: ...
    @staticmethod
    def mfcc(
        *,
        y: NDArray[np.float32] | None = None,
        S: NDArray[np.float32] | None = None,
        sr: float = 22050.0,
        n_mfcc: int = 20,
        n_fft: int = 2048,
        hop_length: int = 512,
        n_mels: int = 128,
        fmin: float = 0.0,
        fmax: float = 0.0,
    ) -> NDArray[np.float32]: ...
    @staticmethod
    def chroma_stft(
        *,
        y: NDArray[np.float32] | None = None,
        S: NDArray[np.float32] | None = None,
        sr: float = 22050.0,
        n_fft: int = 2048,
        hop_length: int = 512,
        n_chroma: int = 12,
        tuning: float = 0.0,
    ) -> NDArray[np.float32]: ...
    @staticmethod
    def spectral_centroid(
        *,
        y: NDArray[np.float32] | None = None,
        S: NDArray[np.float32] | None = None,
        sr: float = 22050.0,
        n_fft: int = 2048,
        hop_length: int = 512,
    ) -> NDArray[np.float32]: ...
    @staticmethod
    def rms(
        *,
        y: NDArray[np.float32] | None = None,
        S: NDArray[np.float32] | None = None,
        frame_length: int = 2048,
        hop_length: int = 512,
    ) -> NDArray[np.float32]: ...
    @staticmethod
    def tempo(
        *,
        y: NDArray[np.float32] | None = None,
        onset_envelope: NDArray[np.float32] | None = None,
        sr: int = 22050,
        hop_length: int = 512,
        start_bpm: float = 120.0,
        max_tempo: float = 320.0,
    ) -> float: ...
    @staticmethod
    def metrogram(
        *,
        y: NDArray[np.float32] | None = None,
        onset_envelope: NDArray[np.float32] | None = None,
        sr: int = 22050,
        hop_length: int = 512,
        win_length: int = 384,
    ) -> NDArray[np.float32]: ...
    @staticmethod
    def detect_time_signature(metrogram: NDArray[np.float32]) -> tuple[str, float]: ...

class _UtilModule(ModuleType): ...

core: _CoreModule
effects: _EffectsModule
feature: _FeatureModule
util: _UtilModule

# ---- Aggression ----

def aggression_score(embedding: Sequence[float], *, embedding_version: int = ...) -> float: ...
def analyze_aggression_file(path: _Path, *, sr: int = 22050) -> dict[str, Any]: ...
def analyze_aggression_signal(y: NDArray[np.float32], *, sr: int = 22050) -> dict[str, Any]: ...
def analyze_aggression_batch(paths: Sequence[_Path], *, sr: int = 22050) -> list[dict[str, Any]]: ...

# ---- Tempo and beats ----

def beat_track(
    *,
    y: NDArray[np.float32] | None = None,
    onset_envelope: NDArray[np.float32] | None = None,
    sr: int = 22050,
    hop_length: int = 512,
    start_bpm: float = 120.0,
    tightness: float = 100.0,
    trim: bool = True,
    bpm_min: float | None = None,
    bpm_max: float | None = None,
) -> tuple[float, list[int]]: ...
def tempo_curve(
    beat_frames: Sequence[int],
    *,
    sr: int = 22050,
    hop_length: int = 512,
    smooth: int | None = None,
) -> list[float]: ...
def tempo_variability(tempo_curve: Sequence[float]) -> float: ...

# ---- Audio input (also in `core`) ----

def load(
    path: _Path,
    *,
    sr: int = 22050,
    mono: bool = True,
    offset: float = 0.0,
    duration: float = 0.0,
) -> tuple[NDArray[np.float32], int]: ...
def to_mono(y: NDArray[np.float32]) -> NDArray[np.float32]: ...
def resample(y: NDArray[np.float32], *, orig_sr: int, target_sr: int) -> NDArray[np.float32]: ...
def get_duration(path: _Path) -> float: ...
def get_samplerate(path: _Path) -> int: ...
def stream_with_resample(
    path: _Path,
    *,
    block_length: int = 64,
    frame_length: int = 2048,
    hop_length: int = 512,
    target_sr: int = 22050,
    mono: bool = True,
) -> list[NDArray[np.float32]]: ...

# ---- Spectral core (also in `core`) ----

def autocorrelate(
    y: NDArray[np.float32],
    *,
    max_size: int | None = None,
) -> NDArray[np.float32]: ...
def lpc(y: NDArray[np.float32], *, order: int) -> NDArray[np.float32]: ...
def zero_crossings(y: NDArray[np.float32], *, threshold: float = 0.0) -> NDArray[np.bool_]: ...
def tone(frequency: float, *, sr: int = 22050, length: int = 22050) -> NDArray[np.float32]: ...
def chirp(
    *,
    fmin: float,
    fmax: float,
    sr: int = 22050,
    length: int = 22050,
) -> NDArray[np.float32]: ...
def clicks(
    *,
    times: Sequence[float],
    sr: int = 22050,
    length: int = 22050,
    click_freq: float = 1000.0,
    click_duration: float = 0.1,
) -> NDArray[np.float32]: ...
def mu_compress(x: NDArray[np.float32], *, mu: float = 255.0) -> NDArray[np.float32]: ...
def mu_expand(y: NDArray[np.float32], *, mu: float = 255.0) -> NDArray[np.float32]: ...
def stft(
    y: NDArray[np.float32],
    *,
    n_fft: int = 2048,
    hop_length: int | None = None,
    win_length: int | None = None,
    window: str = 'hann',
    center: bool = True,
    pad_mode: str = 'constant',
) -> NDArray[np.complex64]: ...
def istft(
    stft_matrix: NDArray[np.complex64],
    *,
    hop_length: int | None = None,
    win_length: int | None = None,
    window: str = 'hann',
    center: bool = True,
    length: int | None = None,
) -> NDArray[np.float32]: ...
def power_to_db(
    s: NDArray[np.float32],
    *,
    ref_power: float = 1.0,
    amin: float = 1e-10,
    top_db: float = 80.0,
) -> NDArray[np.float32]: ...
def amplitude_to_db(
    s: NDArray[np.float32],
    *,
    ref_amplitude: float = 1.0,
    amin: float = 1e-05,
    top_db: float = 80.0,
) -> NDArray[np.float32]: ...
def db_to_power(s_db: NDArray[np.float32], *, ref_power: float = 1.0) -> NDArray[np.float32]: ...
def db_to_amplitude(
    s_db: NDArray[np.float32],
    *,
    ref_amplitude: float = 1.0,
) -> NDArray[np.float32]: ...
def magphase(
    d: NDArray[np.complex64],
    *,
    power: float = 1.0,
) -> tuple[NDArray[np.float32], NDArray[np.complex64]]: ...
def phase_vocoder(
    d: NDArray[np.complex64],
    *,
    rate: float,
    hop_length: int | None = None,
) -> NDArray[np.complex64]: ...
def pcen(
    s: NDArray[np.float32],
    *,
    sr: float = 22050.0,
    hop_length: int = 512,
    gain: float = 0.98,
    bias: float = 2.0,
    power: float = 0.5,
    time_constant: float = 0.06,
    eps: float = 1e-06,
) -> NDArray[np.float32]: ...
def perceptual_weighting(
    s: NDArray[np.float32],
    frequencies: NDArray[np.float32],
    *,
    kind: str = 'A',
) -> NDArray[np.float32]: ...
def griffinlim(
    s_mag: NDArray[np.float32],
    *,
    n_iter: int = 32,
    hop_length: int | None = None,
    win_length: int | None = None,
    window: str = 'hann',
) -> NDArray[np.float32]: ...
def cqt(
    y: NDArray[np.float32],
    *,
    sr: int = 22050,
    hop_length: int = 512,
    fmin: float | None = None,
    n_bins: int = 84,
    bins_per_octave: int = 12,
    filter_scale: float = 1.0,
) -> NDArray[np.complex64]: ...
def vqt(
    y: NDArray[np.float32],
    *,
    sr: int = 22050,
    hop_length: int = 512,
    fmin: float | None = None,
    n_bins: int = 84,
    bins_per_octave: int = 12,
    filter_scale: float = 1.0,
    gamma: float = 0.0,
) -> NDArray[np.complex64]: ...
def hybrid_cqt(
    y: NDArray[np.float32],
    *,
    sr: int = 22050,
    hop_length: int = 512,
    fmin: float | None = None,
    n_bins: int = 84,
    bins_per_octave: int = 12,
    filter_scale: float = 1.0,
) -> NDArray[np.complex64]: ...
def pseudo_cqt(
    y: NDArray[np.float32],
    *,
    sr: int = 22050,
    hop_length: int = 512,
    fmin: float | None = None,
    n_bins: int = 84,
    bins_per_octave: int = 12,
    filter_scale: float = 1.0,
) -> NDArray[np.float32]: ...
def icqt(
    cq: NDArray[np.complex64],
    *,
    sr: int = 22050,
    hop_length: int = 512,
    fmin: float | None = None,
    bins_per_octave: int = 12,
    filter_scale: float = 1.0,
) -> NDArray[np.float32]: ...
def griffinlim_cqt(
    cq_mag: NDArray[np.float32],
    *,
    sr: int = 22050,
    hop_length: int = 512,
    fmin: float | None = None,
    bins_per_octave: int = 12,
    n_iter: int = 32,
) -> NDArray[np.float32]: ...
def salience(
    s: NDArray[np.float32],
    freqs: NDArray[np.float32],
    *,
    harmonics: Sequence[int],
    weights: Sequence[float] | None = None,
    fill_value: float = 0.0,
) -> NDArray[np.float32]: ...
def interp_harmonics(
    s: NDArray[np.float32],
    freqs: NDArray[np.float32],
    *,
    harmonics: Sequence[float],
    fill_value: float = 0.0,
) -> NDArray[np.float32]: ...
def f0_harmonics(
    s: NDArray[np.float32],
    freqs: NDArray[np.float32],
    f0: NDArray[np.float32],
    *,
    harmonics: Sequence[float],
    fill_value: float = 0.0,
) -> NDArray[np.float32]: ...

# ---- Pitch tracking and tuning (also in `core`) ----

def yin(
    y: NDArray[np.float32],
    *,
    fmin: float,
    fmax: float,
    sr: int = 22050,
    frame_length: int = 2048,
    hop_length: int | None = None,
    trough_threshold: float = 0.1,
) -> NDArray[np.float32]: ...
def pyin(
    y: NDArray[np.float32],
    *,
    fmin: float,
    fmax: float,
    sr: int = 22050,
    frame_length: int = 2048,
    hop_length: int | None = None,
) -> tuple[NDArray[np.float32], NDArray[np.bool_], NDArray[np.float32]]: ...
def piptrack(
    y: NDArray[np.float32],
    *,
    sr: int = 22050,
    n_fft: int = 2048,
    hop_length: int | None = None,
) -> tuple[NDArray[np.float32], NDArray[np.float32]]: ...
def estimate_tuning(
    *,
    y: NDArray[np.float32] | None = None,
    sr: int = 22050,
    n_fft: int | None = None,
    resolution: float | None = None,
    bins_per_octave: int | None = None,
) -> float: ...
def pitch_tuning(
    pitches: Sequence[float],
    *,
    resolution: float | None = None,
    bins_per_octave: int | None = None,
) -> float: ...

# ---- Trimming, splitting and melody separation (also in `effects`) ----

def trim(
    y: NDArray[np.float32],
    *,
    top_db: float = 60.0,
    frame_length: int = 2048,
    hop_length: int = 512,
) -> tuple[NDArray[np.float32], tuple[int, int]]: ...
def split(
    y: NDArray[np.float32],
    *,
    top_db: float = 60.0,
    frame_length: int = 2048,
    hop_length: int = 512,
) -> list[tuple[int, int]]: ...
def split_with_constraints(
    y: NDArray[np.float32],
    *,
    sr: int = 22050,
    top_db: float = 60.0,
    frame_length: int = 2048,
    hop_length: int = 512,
    min_silence_duration: float | None = None,
    min_signal_duration: float | None = None,
) -> list[tuple[int, int]]: ...
def melody_separate(
    y: NDArray[np.float32],
    *,
    sr: int = 22050,
    fmin: float = 65.0,
    fmax: float = 2100.0,
    n_harmonics: int = 10,
    n_fft: int = 2048,
    hop_length: int = 512,
) -> tuple[NDArray[np.float32], NDArray[np.float32]]: ...

# ---- Unit and frequency conversions, weighting curves (also in `core`) ----

def hz_to_mel(freq: float, *, htk: bool = False) -> float: ...
def mel_to_hz(mel: float, *, htk: bool = False) -> float: ...
def hz_to_midi(freq: float, *, a4: float | None = None) -> float: ...
def midi_to_hz(midi: float, *, a4: float | None = None) -> float: ...
def hz_to_octs(
    freq: float,
    *,
    tuning: float = 0.0,
    bins_per_octave: int = 12,
    a4: float | None = None,
) -> float: ...
def octs_to_hz(
    octs: float,
    *,
    tuning: float = 0.0,
    bins_per_octave: int = 12,
    a4: float | None = None,
) -> float: ...
def A4_to_tuning(a4: float, *, bins_per_octave: int = 12) -> float: ...
def tuning_to_A4(tuning: float, *, bins_per_octave: int = 12) -> float: ...
def fft_frequencies(*, sr: float = 22050.0, n_fft: int = 2048) -> NDArray[np.float32]: ...
def mel_frequencies(
    *,
    n_mels: int = 128,
    fmin: float = 0.0,
    fmax: float = 11025.0,
    htk: bool = False,
) -> NDArray[np.float32]: ...
def cqt_frequencies(
    n_bins: int,
    *,
    fmin: float = 32.7032,
    bins_per_octave: int = 12,
) -> NDArray[np.float32]: ...
def tempo_frequencies(
    n_bins: int,
    *,
    hop_length: int = 512,
    sr: float = 22050.0,
) -> NDArray[np.float32]: ...
def fourier_tempo_frequencies(
    *,
    sr: float = 22050.0,
    win_length: int = 384,
    hop_length: int = 512,
) -> NDArray[np.float32]: ...
def frames_to_samples(frames: Sequence[int], *, hop_length: int = 512) -> list[int]: ...
def frames_to_time(
    frames: Sequence[int],
    *,
    sr: float = 22050.0,
    hop_length: int = 512,
) -> list[float]: ...
def samples_to_frames(samples: Sequence[int], *, hop_length: int = 512) -> list[int]: ...
def samples_to_time(samples: Sequence[int], *, sr: float = 22050.0) -> list[float]: ...
def time_to_frames(
    times: Sequence[float],
    *,
    sr: float = 22050.0,
    hop_length: int = 512,
) -> list[int]: ...
def time_to_samples(times: Sequence[float], *, sr: float = 22050.0) -> list[int]: ...
def blocks_to_frames(
    blocks: Sequence[int],
    *,
    block_length: int,
    hop_length: int = 512,
) -> list[int]: ...
def blocks_to_samples(blocks: Sequence[int], *, block_length: int) -> list[int]: ...
def blocks_to_time(
    blocks: Sequence[int],
    *,
    block_length: int,
    sr: float = 22050.0,
) -> list[float]: ...
def samples_like(n_frames: int, *, hop_length: int = 512) -> NDArray[np.uint64]: ...
def times_like(
    n_frames: int,
    *,
    sr: float = 22050.0,
    hop_length: int = 512,
) -> NDArray[np.float32]: ...
def A_weighting(frequencies: NDArray[np.float32]) -> NDArray[np.float32]: ...
def B_weighting(frequencies: NDArray[np.float32]) -> NDArray[np.float32]: ...
def C_weighting(frequencies: NDArray[np.float32]) -> NDArray[np.float32]: ...
def D_weighting(frequencies: NDArray[np.float32]) -> NDArray[np.float32]: ...
def Z_weighting(frequencies: NDArray[np.float32]) -> NDArray[np.float32]: ...
def frequency_weighting(
    frequencies: NDArray[np.float32],
    *,
    kind: str = 'A',
) -> NDArray[np.float32]: ...
def multi_frequency_weighting(
    frequencies: NDArray[np.float32],
    kinds: Sequence[str],
) -> NDArray[np.float32]: ...

# ---- Notes, keys, svara and intervals (also in `core`) ----

def note_to_hz(note: str, *, a4: float | None = None) -> float: ...
def note_to_midi(note: str) -> float: ...
def midi_to_note(midi: float) -> str: ...
def hz_to_note(freq: float, *, a4: float | None = None) -> str: ...
def hz_to_svara_h(freq: float, *, sa: float = 261.63, abbr: bool = True) -> str: ...
def hz_to_svara_c(freq: float, *, sa: float = 261.63, abbr: bool = True) -> str: ...
def midi_to_svara_h(midi: float, *, sa: float = 60.0, abbr: bool = True) -> str: ...
def midi_to_svara_c(midi: float, *, sa: float = 60.0, abbr: bool = True) -> str: ...
def note_to_svara_h(note: str, *, sa: str = 'C4', abbr: bool = True) -> str: ...
def note_to_svara_c(note: str, *, sa: str = 'C4', abbr: bool = True) -> str: ...
def hz_to_fjs(freq: float, *, ref_freq: float = 261.63) -> str: ...
def interval_to_fjs(interval: float) -> str: ...
def key_to_notes(key: str) -> list[str]: ...
def key_to_degrees(key: str) -> list[int]: ...
def mela_to_degrees(mela: int) -> list[int]: ...
def mela_to_svara(mela: int) -> list[str]: ...
def thaat_to_degrees(thaat: str) -> list[int]: ...
def list_mela() -> list[str]: ...
def list_thaat() -> list[str]: ...
def fifths_to_note(fifths: int) -> str: ...
def interval_frequencies(
    n_bins: int,
    *,
    fmin: float = 32.7,
    intervals: Sequence[float],
    bins_per_octave: int = 12,
) -> NDArray[np.float32]: ...
def pythagorean_intervals(*, bins_per_octave: int = 12) -> NDArray[np.float32]: ...
def plimit_intervals(*, p: int = 5, bins_per_octave: int = 12) -> NDArray[np.float32]: ...

# ---- Features (also in `feature`) ----

def melspectrogram(
    *,
    y: NDArray[np.float32] | None = None,
    S: NDArray[np.float32] | None = None,
    sr: float = 22050.0,
    n_fft: int = 2048,
    hop_length: int = 512,
    n_mels: int = 128,
    fmin: float = 0.0,
    fmax: float = 0.0,
    power: float = 2.0,
) -> NDArray[np.float32]: ...
def mfcc(
    *,
    y: NDArray[np.float32] | None = None,
    S: NDArray[np.float32] | None = None,
    sr: float = 22050.0,
    n_mfcc: int = 20,
    n_fft: int = 2048,
    hop_length: int = 512,
    n_mels: int = 128,
    fmin: float = 0.0,
    fmax: float = 0.0,
) -> NDArray[np.float32]: ...
def chroma_stft(
    *,
    y: NDArray[np.float32] | None = None,
    S: NDArray[np.float32] | None = None,
    sr: float = 22050.0,
    n_fft: int = 2048,
    hop_length: int = 512,
    n_chroma: int = 12,
    tuning: float = 0.0,
) -> NDArray[np.float32]: ...
def spectral_centroid(
    *,
    y: NDArray[np.float32] | None = None,
    S: NDArray[np.float32] | None = None,
    sr: float = 22050.0,
    n_fft: int = 2048,
    hop_length: int = 512,
) -> NDArray[np.float32]: ...
def rms(
    *,
    y: NDArray[np.float32] | None = None,
    S: NDArray[np.float32] | None = None,
    frame_length: int = 2048,
    hop_length: int = 512,
) -> NDArray[np.float32]: ...

# ---- Filter banks ----

def mel(
    *,
    sr: float = 22050.0,
    n_fft: int = 2048,
    n_mels: int = 128,
    fmin: float = 0.0,
    fmax: float = 0.0,
    htk: bool = False,
    norm: str = 'slaney',
) -> NDArray[np.float32]: ...

# ---- Onsets ----

def onset_detect(
    *,
    y: NDArray[np.float32] | None = None,
    onset_envelope: NDArray[np.float32] | None = None,
    sr: int = 22050,
    hop_length: int = 512,
    backtrack: bool = False,
    delta: float = 0.07,
    wait: int = 0,
) -> list[int]: ...
def onset_strength(
    y: NDArray[np.float32],
    *,
    sr: int = 22050,
    hop_length: int = 512,
) -> NDArray[np.float32]: ...
def onset_strength_method(
    y: NDArray[np.float32],
    *,
    sr: int = 22050,
    hop_length: int = 512,
    method: str = 'spectral_flux',
) -> NDArray[np.float32]: ...

# ---- Pitch classes, dissonance and chords ----

def hpcp(
    power_spec: NDArray[np.float32],
    freqs: NDArray[np.float32],
    *,
    n_harmonics: int = 4,
    min_freq: float = 40.0,
    max_freq: float = 5000.0,
    peak_threshold: float = 0.0,
    max_peaks: int = 50,
) -> NDArray[np.float32]: ...
def chords_from_beats(hpcp: NDArray[np.float32], beats: Sequence[int]) -> list[str]: ...
def chords_from_frames(hpcp: NDArray[np.float32], *, segment_frames: int = 10) -> list[str]: ...
def chord_descriptors(chords: Sequence[str], duration_sec: float) -> _ChordSummary: ...
def dissonance(
    power_spec: NDArray[np.float32],
    freqs: NDArray[np.float32],
    *,
    peak_threshold: float = 0.0,
    max_peaks: int = 50,
) -> float: ...
def dissonance_from_peaks(peaks_freq: Sequence[float], peaks_mag: Sequence[float]) -> float: ...

# ---- Track analysis and stored records ----

def analyze_file(
    path: _Path,
    *,
    sr: int = 22050,
    mode: str = 'compact',
    features: Sequence[str] | None = None,
    bpm_min: float | None = None,
    bpm_max: float | None = None,
    genre_model: _Path | None = None,
    vocalness_model: _Path | None = None,
) -> dict[str, Any]: ...
def analyze_signal(
    y: NDArray[np.float32],
    *,
    sr: int = 22050,
    mode: str = 'compact',
    features: Sequence[str] | None = None,
    bpm_min: float | None = None,
    bpm_max: float | None = None,
    genre_model: _Path | None = None,
    vocalness_model: _Path | None = None,
) -> dict[str, Any]: ...
def analyze_batch(
    paths: Sequence[_Path],
    *,
    sr: int = 22050,
    mode: str = 'compact',
    features: Sequence[str] | None = None,
    bpm_min: float | None = None,
    bpm_max: float | None = None,
    progress: Callable[[int,
    int],
    object] | None = None,
    genre_model: _Path | None = None,
    vocalness_model: _Path | None = None,
) -> list[dict[str, Any]]: ...
def can_augment(cached: dict[str, Any], feature: str) -> bool: ...
def similarity(a: Sequence[float], b: Sequence[float], *, profile: str = 'default') -> float: ...
def embedding_distance(a: Sequence[float], b: Sequence[float], *, profile: str = 'default') -> float: ...
def fingerprint_match(a: str | dict[str, Any], b: str | dict[str, Any]) -> float: ...
def augment_blocker(cached: dict[str, Any], feature: str) -> str | None: ...
def augment_analysis(
    cached: dict[str, Any],
    features: Sequence[str] | None = None,
    *,
    audio_path: _Path | None = None,
    bpm_min: float | None = None,
    bpm_max: float | None = None,
    genre_model: _Path | None = None,
    vocalness_model: _Path | None = None,
) -> dict[str, Any]: ...
def feature_dependencies() -> list[_FeatureDependency]: ...
def file_info(path: _Path) -> dict[str, Any]: ...
def check_decode(path: _Path) -> dict[str, Any]: ...
def decoder_formats() -> dict[str, list[dict[str, Any]]]: ...
def loudness_r128(
    source: _Path | NDArray[np.float32], *, sr: int | None = None
) -> dict[str, Any]: ...
def loudness_r128_album(paths: Sequence[_Path]) -> dict[str, Any]: ...
