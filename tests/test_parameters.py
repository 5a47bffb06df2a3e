"""Parameter checks of the toolkit functions: sizes against the one size
limit, and zero, negative or non-finite rates, hops, lengths and constants,
each refused with ValueError naming the argument before any work is done."""

import math

import numpy as np
import pytest

from tavren import _tavren

F32 = np.float32
NAN, INF = math.nan, math.inf
LIMIT = 2**31 - 1  # the largest size and result a caller may ask for

Y = np.sin(2 * np.pi * 440 / 22050 * np.arange(4096)).astype(F32)
S = np.abs(_tavren.stft(Y)).astype(F32)  # 1025 x 9 magnitudes
C = _tavren.stft(Y)
SMALL = np.abs(_tavren.stft(Y, n_fft=512)).astype(F32)  # 257 x 33
FREQS = _tavren.fft_frequencies()
ENV = np.zeros(400, F32)
ENV[::21] = 1.0  # a click every 21 frames: a tempo near 123 bpm
# Views that repeat one value (stride 0): huge shapes that cost no memory.
WIDE = np.broadcast_to(F32(1.0), (4, 2**30))
WIDE_F0 = np.broadcast_to(F32(440.0), (2**30,))

feature = _tavren.feature

# Each function with valid arguments; the keyword arguments of a row replace
# or extend them.
CALLS = {
    "stft": lambda **kw: _tavren.stft(Y, **kw),
    "istft": lambda **kw: _tavren.istft(C, **kw),
    "griffinlim": lambda **kw: _tavren.griffinlim(SMALL, **{"n_iter": 1, **kw}),
    "phase_vocoder": lambda **kw: _tavren.phase_vocoder(C, **{"rate": 1.5, **kw}),
    "pcen": lambda **kw: _tavren.pcen(S, **kw),
    "interp_harmonics": lambda **kw: _tavren.interp_harmonics(
        WIDE, FREQS, **{"harmonics": [1.0], **kw}),
    "f0_harmonics": lambda **kw: _tavren.f0_harmonics(
        WIDE, FREQS, WIDE_F0, **{"harmonics": [1.0], **kw}),
    "melspectrogram(y)": lambda **kw: feature.melspectrogram(**{"y": Y, **kw}),
    "melspectrogram(S)": lambda **kw: feature.melspectrogram(**{"S": S, **kw}),
    "mfcc(y)": lambda **kw: feature.mfcc(**{"y": Y, **kw}),
    "chroma_stft(y)": lambda **kw: feature.chroma_stft(**{"y": Y, **kw}),
    "chroma_stft(S)": lambda **kw: feature.chroma_stft(**{"S": S, **kw}),
    "spectral_centroid(y)": lambda **kw: feature.spectral_centroid(**{"y": Y, **kw}),
    "spectral_centroid(S)": lambda **kw: feature.spectral_centroid(**{"S": S, **kw}),
    "rms(y)": lambda **kw: feature.rms(**{"y": Y, **kw}),
    "mel": lambda **kw: _tavren.mel(**kw),
    "onset_strength": lambda **kw: _tavren.onset_strength(Y, **kw),
    "onset_strength_method(energy)": lambda **kw: _tavren.onset_strength_method(
        Y, **{"method": "energy", **kw}),
    "onset_strength_method(flux)": lambda **kw: _tavren.onset_strength_method(Y, **kw),
    "onset_detect(y)": lambda **kw: _tavren.onset_detect(**{"y": Y, **kw}),
    "onset_detect(envelope)": lambda **kw: _tavren.onset_detect(**{"onset_envelope": ENV, **kw}),
    "beat_track": lambda **kw: _tavren.beat_track(**{"onset_envelope": ENV, **kw}),
    "tempo": lambda **kw: feature.tempo(**{"onset_envelope": ENV, **kw}),
    "tempo_curve": lambda **kw: _tavren.tempo_curve([0, 43, 86], **kw),
    "hz_to_midi": lambda **kw: _tavren.hz_to_midi(440.0, **kw),
    "midi_to_hz": lambda **kw: _tavren.midi_to_hz(60.0, **kw),
    "hz_to_octs": lambda **kw: _tavren.hz_to_octs(440.0, **kw),
    "octs_to_hz": lambda **kw: _tavren.octs_to_hz(4.0, **kw),
    "A4_to_tuning": lambda **kw: _tavren.A4_to_tuning(440.0, **kw),
    "tuning_to_A4": lambda **kw: _tavren.tuning_to_A4(1.0, **kw),
    "fft_frequencies": lambda **kw: _tavren.fft_frequencies(**kw),
    "mel_frequencies": lambda **kw: _tavren.mel_frequencies(**kw),
    "cqt_frequencies": lambda **kw: _tavren.cqt_frequencies(**{"n_bins": 4, **kw}),
    "tempo_frequencies": lambda **kw: _tavren.tempo_frequencies(**{"n_bins": 4, **kw}),
    "fourier_tempo_frequencies": lambda **kw: _tavren.fourier_tempo_frequencies(**kw),
    "frames_to_samples": lambda **kw: _tavren.frames_to_samples([1], **kw),
    "frames_to_time": lambda **kw: _tavren.frames_to_time([1], **kw),
    "samples_to_time": lambda **kw: _tavren.samples_to_time([1], **kw),
    "time_to_frames": lambda **kw: _tavren.time_to_frames(**{"times": [1.0], **kw}),
    "time_to_samples": lambda **kw: _tavren.time_to_samples(**{"times": [1.0], **kw}),
    "blocks_to_frames": lambda **kw: _tavren.blocks_to_frames([1], **{"block_length": 64, **kw}),
    "blocks_to_samples": lambda **kw: _tavren.blocks_to_samples([1], **{"block_length": 64, **kw}),
    "blocks_to_time": lambda **kw: _tavren.blocks_to_time([1], **{"block_length": 64, **kw}),
    "samples_like": lambda **kw: _tavren.samples_like(**{"n_frames": 3, **kw}),
    "times_like": lambda **kw: _tavren.times_like(**{"n_frames": 3, **kw}),
}

# Bad values by the rule a parameter follows.
HUGE = [2**31, 2**63]  # counts past the size limit
SIZE = [0, *HUGE]  # counts in 1 .. LIMIT
ZERO = [0]  # counts and integer rates that only must not be 0
POSITIVE = [0.0, -1.0, NAN, INF]  # floats: finite and > 0
NON_NEGATIVE = [-1.0, NAN, INF]  # floats: finite and >= 0
FINITE = [NAN, INF, -INF]  # floats: finite

# (call, parameter, bad values): every numeric parameter each function checks.
CHECKED = [
    ("stft", "n_fft", [*SIZE, 2**30 + 1]),  # n_fft also stops at the FFT limit 2^30
    ("stft", "hop_length", SIZE),
    ("stft", "win_length", SIZE),
    ("istft", "hop_length", SIZE),
    ("istft", "win_length", SIZE),
    ("griffinlim", "n_iter", HUGE),
    ("griffinlim", "hop_length", SIZE),
    ("griffinlim", "win_length", SIZE),
    ("phase_vocoder", "rate", POSITIVE),
    ("phase_vocoder", "hop_length", SIZE),
    ("pcen", "sr", POSITIVE),
    ("pcen", "hop_length", SIZE),
    ("pcen", "gain", NON_NEGATIVE),
    ("pcen", "bias", NON_NEGATIVE),
    ("pcen", "power", NON_NEGATIVE),
    ("pcen", "time_constant", POSITIVE),
    ("pcen", "eps", POSITIVE),
    ("interp_harmonics", "harmonics", [[1.0, 2.0]]),  # 2 x 4 rows of 2^30 frames
    ("f0_harmonics", "harmonics", [[1.0, 2.0]]),  # 2 rows of 2^30 frames
    ("melspectrogram(y)", "sr", POSITIVE),
    ("melspectrogram(y)", "n_fft", SIZE),
    ("melspectrogram(y)", "hop_length", SIZE),
    ("melspectrogram(y)", "n_mels", HUGE),
    ("melspectrogram(y)", "fmin", FINITE),
    ("melspectrogram(y)", "fmax", FINITE),
    ("melspectrogram(y)", "power", POSITIVE),
    ("melspectrogram(S)", "sr", POSITIVE),
    ("melspectrogram(S)", "n_fft", SIZE),
    ("melspectrogram(S)", "n_mels", HUGE),
    ("melspectrogram(S)", "fmin", FINITE),
    ("mfcc(y)", "sr", POSITIVE),
    ("mfcc(y)", "n_fft", SIZE),
    ("mfcc(y)", "hop_length", SIZE),
    ("mfcc(y)", "n_mels", HUGE),
    ("mfcc(y)", "fmax", FINITE),
    ("chroma_stft(y)", "sr", POSITIVE),
    ("chroma_stft(y)", "n_fft", SIZE),
    ("chroma_stft(y)", "hop_length", SIZE),
    ("chroma_stft(y)", "n_chroma", HUGE),
    ("chroma_stft(y)", "tuning", FINITE),
    ("chroma_stft(S)", "sr", POSITIVE),
    ("chroma_stft(S)", "n_fft", SIZE),
    ("chroma_stft(S)", "n_chroma", HUGE),
    ("chroma_stft(S)", "tuning", FINITE),
    ("spectral_centroid(y)", "sr", POSITIVE),
    ("spectral_centroid(y)", "n_fft", SIZE),
    ("spectral_centroid(y)", "hop_length", SIZE),
    ("spectral_centroid(S)", "sr", POSITIVE),
    ("spectral_centroid(S)", "n_fft", SIZE),
    ("rms(y)", "frame_length", SIZE),
    ("rms(y)", "hop_length", SIZE),
    ("mel", "sr", POSITIVE),
    ("mel", "n_fft", SIZE),
    ("mel", "n_mels", HUGE),
    ("mel", "fmin", FINITE),
    ("mel", "fmax", FINITE),
    ("onset_strength", "sr", ZERO),
    ("onset_strength", "hop_length", SIZE),
    ("onset_strength_method(flux)", "sr", ZERO),
    ("onset_strength_method(flux)", "hop_length", SIZE),
    ("onset_strength_method(energy)", "hop_length", SIZE),
    ("onset_detect(y)", "sr", ZERO),
    ("onset_detect(y)", "hop_length", SIZE),
    ("onset_detect(y)", "delta", FINITE),
    ("onset_detect(envelope)", "sr", ZERO),
    ("onset_detect(envelope)", "hop_length", SIZE),
    ("onset_detect(envelope)", "delta", FINITE),
    ("beat_track", "sr", ZERO),
    ("beat_track", "hop_length", SIZE),
    ("beat_track", "start_bpm", POSITIVE),
    ("beat_track", "tightness", NON_NEGATIVE),
    ("tempo", "sr", ZERO),
    ("tempo", "hop_length", SIZE),
    ("tempo", "start_bpm", POSITIVE),
    ("tempo", "max_tempo", POSITIVE),
    ("tempo_curve", "sr", ZERO),
    ("tempo_curve", "hop_length", SIZE),
    ("hz_to_midi", "a4", POSITIVE),
    ("midi_to_hz", "a4", POSITIVE),
    ("hz_to_octs", "tuning", FINITE),
    ("hz_to_octs", "bins_per_octave", SIZE),
    ("hz_to_octs", "a4", POSITIVE),
    ("octs_to_hz", "tuning", FINITE),
    ("octs_to_hz", "bins_per_octave", SIZE),
    ("octs_to_hz", "a4", POSITIVE),
    ("A4_to_tuning", "bins_per_octave", SIZE),
    ("tuning_to_A4", "bins_per_octave", SIZE),
    ("fft_frequencies", "sr", POSITIVE),
    ("fft_frequencies", "n_fft", SIZE),
    ("mel_frequencies", "n_mels", HUGE),
    ("mel_frequencies", "fmin", FINITE),
    ("mel_frequencies", "fmax", FINITE),
    ("cqt_frequencies", "n_bins", HUGE),
    ("cqt_frequencies", "fmin", POSITIVE),
    ("cqt_frequencies", "bins_per_octave", SIZE),
    ("tempo_frequencies", "n_bins", HUGE),
    ("tempo_frequencies", "hop_length", ZERO),
    ("tempo_frequencies", "sr", POSITIVE),
    ("fourier_tempo_frequencies", "sr", POSITIVE),
    ("fourier_tempo_frequencies", "win_length", SIZE),
    ("fourier_tempo_frequencies", "hop_length", ZERO),
    ("frames_to_samples", "hop_length", ZERO),
    ("frames_to_time", "sr", POSITIVE),
    ("frames_to_time", "hop_length", ZERO),
    ("samples_to_time", "sr", POSITIVE),
    ("time_to_frames", "sr", POSITIVE),
    ("time_to_frames", "hop_length", ZERO),
    ("time_to_samples", "sr", POSITIVE),
    ("blocks_to_frames", "block_length", ZERO),
    ("blocks_to_samples", "block_length", ZERO),
    ("blocks_to_time", "block_length", ZERO),
    ("blocks_to_time", "sr", POSITIVE),
    ("samples_like", "n_frames", HUGE),
    ("samples_like", "hop_length", ZERO),
    ("times_like", "n_frames", HUGE),
    ("times_like", "sr", POSITIVE),
    ("times_like", "hop_length", ZERO),
]

# (call, keyword arguments, exception, argument named by the message or None)
CASES = [(call, {param: value}, ValueError, param)
         for call, param, values in CHECKED for value in values]
CASES += [
    # A window longer than the frame keeps its own error, found before the
    # window is built however long it is.
    ("stft", {"win_length": LIMIT}, ValueError, "size"),
    ("istft", {"win_length": LIMIT}, ValueError, "size"),
    # An output that the hop stretches past the limit.
    ("istft", {"hop_length": LIMIT}, ValueError, "hop_length"),
    # Negative counts and counts beyond 64 bits fail in argument conversion.
    ("stft", {"n_fft": -1}, OverflowError, None),
    ("stft", {"hop_length": 2**64}, OverflowError, None),
    ("mel", {"n_mels": -1}, OverflowError, None),
    ("pcen", {"hop_length": -1}, OverflowError, None),
    ("samples_like", {"n_frames": -1}, OverflowError, None),
    ("beat_track", {"sr": -1}, OverflowError, None),
    ("tempo", {"sr": 2**32}, OverflowError, None),
]


def case_id(case):
    call, kwargs, _, _ = case
    (name, value), = kwargs.items()
    return f"{call}-{name}={value!r}"[:80]


@pytest.mark.parametrize("call, kwargs, exc, param", CASES, ids=[case_id(c) for c in CASES])
def test_refused(call, kwargs, exc, param):
    with pytest.raises(exc) as info:
        CALLS[call](**kwargs)
    assert type(info.value) is exc
    if param is not None:
        assert str(info.value).startswith(f"Invalid parameter `{param}`: "), str(info.value)


def test_every_call_works_with_its_defaults():
    # The rows above fail because of their one argument, not the others.
    for name, call in CALLS.items():
        if name in ("interp_harmonics", "f0_harmonics"):
            continue  # their 2^30 frames are only ever refused
        call()


@pytest.mark.parametrize(
    "call, kwargs, text",
    [
        ("stft", {"n_fft": 0}, "Invalid parameter `n_fft`: must be > 0"),
        ("stft", {"n_fft": 2**31},
         "Invalid parameter `n_fft`: too large: 2147483648, the FFT length limit is 1073741824"),
        ("stft", {"hop_length": 2**31},
         "Invalid parameter `hop_length`: too large: 2147483648, the limit is 2147483647"),
        ("fft_frequencies", {"n_fft": 2**31},
         "Invalid parameter `n_fft`: too large: 2147483648, the limit is 2147483647"),
        ("mel_frequencies", {"n_mels": 2**31},
         "Invalid parameter `n_mels`: too large: 2147483648, the limit is 2147483647"),
        ("mel", {"n_mels": 2**21},
         "Invalid parameter `n_mels`: too large: the result would hold 2097152 x 1025 values, "
         "more than the limit of 2147483647"),
        ("pcen", {"eps": -1.0}, "Invalid parameter `eps`: must be finite and > 0, got -1"),
        ("pcen", {"bias": NAN}, "Invalid parameter `bias`: must be finite and >= 0, got nan"),
        ("tempo", {"start_bpm": NAN},
         "Invalid parameter `start_bpm`: must be finite and > 0, got nan"),
        ("times_like", {"sr": 0.0}, "Invalid parameter `sr`: must be finite and > 0, got 0"),
        ("cqt_frequencies", {"bins_per_octave": 0},
         "Invalid parameter `bins_per_octave`: must be > 0"),
        ("onset_detect(envelope)", {"delta": -INF},
         "Invalid parameter `delta`: must be finite, got -inf"),
    ],
)
def test_exact_texts(call, kwargs, text):
    with pytest.raises(ValueError) as info:
        CALLS[call](**kwargs)
    assert str(info.value) == text


def test_parameters_are_checked_in_signature_order():
    # Several bad values: the first in the signature is the one named.
    with pytest.raises(ValueError, match="^Invalid parameter `sr`"):
        _tavren.pcen(S, sr=0.0, hop_length=0, eps=0.0)
    with pytest.raises(ValueError, match="^Invalid parameter `n_fft`"):
        _tavren.stft(Y, n_fft=0, hop_length=0, win_length=0)
    with pytest.raises(ValueError, match="^Invalid parameter `hop_length`"):
        _tavren.stft(Y, hop_length=0, win_length=0)


# Edge values that stay valid, with the result they give.
def test_valid_edges():
    assert _tavren.stft(Y[:8], n_fft=1, hop_length=1).shape == (1, 8)
    assert _tavren.stft(Y[:8], n_fft=2, hop_length=1).shape == (2, 9)
    assert _tavren.stft(Y, win_length=1, hop_length=512).shape == S.shape
    assert _tavren.fft_frequencies(sr=8.0, n_fft=1).tolist() == [0.0]
    assert _tavren.fft_frequencies(sr=8.0, n_fft=2).tolist() == [0.0, 4.0]
    assert _tavren.mel(n_fft=2, n_mels=1).shape == (1, 2)
    assert _tavren.mel_frequencies(n_mels=0).shape == (0,)
    assert _tavren.cqt_frequencies(0).shape == (0,)
    assert _tavren.samples_like(0).shape == (0,)
    # The length of istft only shortens the output, so any count is valid.
    assert len(_tavren.istft(C, length=2**63)) == len(_tavren.istft(C, length=10**6)) == 5120
    # A 2-bin spectrum's default hop is 0 (no expected phase advance).
    assert _tavren.phase_vocoder(np.ones((2, 3), np.complex64), rate=1.0).shape == (2, 3)
    # Zero gain, bias and power are allowed: the result is then 0.
    assert not _tavren.pcen(S, gain=0.0, bias=0.0, power=0.0).any()
    assert np.isfinite(_tavren.pcen(S, bias=0.0)).all()
    assert _tavren.beat_track(onset_envelope=ENV, tightness=0.0)[1]
    assert _tavren.tempo_curve([0, 1], sr=1, hop_length=1) == [60.0]
    # A signal's parameters are unused with S, and mfcc uses none with S.
    np.testing.assert_array_equal(feature.melspectrogram(S=S, hop_length=0, power=NAN),
                                  feature.melspectrogram(S=S))
    assert feature.mfcc(S=S, sr=0.0, n_fft=0, n_mels=0).shape == (20, S.shape[1])
    assert feature.rms(S=S, frame_length=0, hop_length=0).shape == (1, S.shape[1])
    # The strength envelope of the STFT methods does not use the rate.
    assert len(_tavren.onset_strength_method(Y, sr=0, method="energy")) > 0
    # The value converted is never refused; only the parameters are.
    assert math.isnan(_tavren.hz_to_midi(0.0))
    assert _tavren.A4_to_tuning(0.0) == -INF


@pytest.mark.parametrize(
    "fn, args, kwargs, expected",
    [
        # Times saturate: before the start (or NaN) is index 0, past the
        # u64 range (or +inf) the largest index; a large finite time keeps
        # its index.
        ("time_to_frames", ([-0.0, 0.0],), {}, [0, 0]),
        ("time_to_frames", ([NAN, INF, -INF, -1.0, 1e30, 1.0],), {},
         [0, 2**64 - 1, 0, 0, 2**64 - 1, 43]),
        ("time_to_samples", ([NAN, INF, -1.0, 1e30],), {}, [0, 2**64 - 1, 0, 2**64 - 1]),
        ("time_to_samples", ([1e14],), {"sr": 22050.0}, [int(F32(1e14) * F32(22050))]),
        # Products and hops in the unit conversions saturate or give 0, as before.
        ("samples_to_frames", ([5, 7],), {"hop_length": 0}, [0, 0]),
        ("blocks_to_frames", ([4],), {"block_length": 1000, "hop_length": 0}, [0]),
        ("frames_to_samples", ([2**63],), {"hop_length": 4}, [2**64 - 1]),
        ("samples_to_frames", ([2**64 - 1],), {"hop_length": 2**64 - 1}, [1]),
    ],
)
def test_conversions_keep_their_defined_results(fn, args, kwargs, expected):
    assert getattr(_tavren, fn)(*args, **kwargs) == expected


# ---- Hostile arguments: each refused at once, by name, before any work ----


class Endless:
    """A sequence that claims 2^62 items and makes up every one it is asked
    for: read by its claimed length, it would never end."""

    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        return 1.0


class Unending(Endless):
    """The same, claiming 3 items: only its content can bound it."""

    def __len__(self):
        return 3


SHORT = Y[:100]
CQ = _tavren.cqt(Y[:2048])
ENDLESS = Endless()

# (call, exception, parameter named by the message)
HOSTILE = {
    # Rates outside what the readers accept, where they would size the work.
    "resample orig_sr=3": (lambda: _tavren.resample(Y, orig_sr=3, target_sr=22050), "orig_sr"),
    "resample target_sr=3": (lambda: _tavren.resample(Y, orig_sr=22050, target_sr=3), "target_sr"),
    "resample orig_sr=999": (lambda: _tavren.resample(Y, orig_sr=999, target_sr=1000), "orig_sr"),
    "resample target_sr=768001": (
        lambda: _tavren.resample(Y, orig_sr=22050, target_sr=768001), "target_sr"),
    "resample orig_sr=2**32-1": (
        lambda: _tavren.resample(Y, orig_sr=2**32 - 1, target_sr=22050), "orig_sr"),
    # refused before the file is looked at
    "stream_with_resample target_sr=3": (
        lambda: _tavren.stream_with_resample("missing.wav", target_sr=3), "target_sr"),
    "cqt sr=999": (lambda: _tavren.cqt(Y, sr=999, fmin=100.0, n_bins=12), "sr"),
    "vqt sr=768001": (lambda: _tavren.vqt(Y, sr=768001), "sr"),
    "hybrid_cqt sr=2**32-1": (lambda: _tavren.hybrid_cqt(Y, sr=2**32 - 1), "sr"),
    "pseudo_cqt sr=3": (lambda: _tavren.pseudo_cqt(Y, sr=3), "sr"),
    "icqt sr=3": (lambda: _tavren.icqt(CQ, sr=3), "sr"),
    "griffinlim_cqt sr=999": (
        lambda: _tavren.griffinlim_cqt(np.abs(CQ).astype(F32), sr=999), "sr"),
    # A transform length no short-time analysis uses, on a short signal.
    "stft n_fft=2**29": (lambda: _tavren.stft(SHORT, n_fft=2**29), "n_fft"),
    "stft n_fft=2**30 center=False": (
        lambda: _tavren.stft(SHORT, n_fft=2**30, center=False), "n_fft"),
    "piptrack n_fft=2**29": (lambda: _tavren.piptrack(SHORT, n_fft=2**29), "n_fft"),
    "estimate_tuning n_fft=2**29": (
        lambda: _tavren.estimate_tuning(y=SHORT, n_fft=2**29), "n_fft"),
    "melspectrogram n_fft=2**29": (
        lambda: feature.melspectrogram(y=SHORT, n_fft=2**29), "n_fft"),
    "mfcc n_fft=2**29": (lambda: feature.mfcc(y=SHORT, n_fft=2**29), "n_fft"),
    "chroma_stft n_fft=2**29": (lambda: feature.chroma_stft(y=SHORT, n_fft=2**29), "n_fft"),
    "spectral_centroid n_fft=2**29": (
        lambda: feature.spectral_centroid(y=SHORT, n_fft=2**29), "n_fft"),
    # Sequences whose __len__ claims 2^62 items.
    "similarity a": (lambda: _tavren.similarity(ENDLESS, [0.5] * 48), "a"),
    "similarity b": (lambda: _tavren.similarity([0.5] * 48, ENDLESS), "b"),
    "embedding_distance a": (lambda: _tavren.embedding_distance(ENDLESS, [0.5] * 48), "a"),
    "aggression_score": (lambda: _tavren.aggression_score(ENDLESS), "embedding"),
    "pitch_tuning": (lambda: _tavren.pitch_tuning(ENDLESS), "pitches"),
    "interval_frequencies": (
        lambda: _tavren.interval_frequencies(12, intervals=ENDLESS), "intervals"),
    "clicks": (lambda: _tavren.clicks(times=ENDLESS), "times"),
    "frames_to_time": (lambda: _tavren.frames_to_time(ENDLESS), "frames"),
    "chord_descriptors": (lambda: _tavren.chord_descriptors(ENDLESS, 1.0), "chords"),
    "a NumPy view of 2^40 items": (
        lambda: _tavren.pitch_tuning(np.broadcast_to(440.0, (2**40,))), "pitches"),
    # Constant-Q filters lasting longer than any analysis uses.
    "cqt fmin=0.5": (lambda: _tavren.cqt(Y, fmin=0.5), "fmin"),
    "vqt fmin=0.1": (lambda: _tavren.vqt(Y, fmin=0.1, n_bins=12, hop_length=511), "fmin"),
    "hybrid_cqt fmin=1e-3": (lambda: _tavren.hybrid_cqt(Y, fmin=1e-3, n_bins=1), "fmin"),
    "pseudo_cqt bins_per_octave=400": (
        lambda: _tavren.pseudo_cqt(Y, bins_per_octave=400), "bins_per_octave"),
    "cqt filter_scale=30": (lambda: _tavren.cqt(Y, filter_scale=30.0), "filter_scale"),
    "icqt fmin=0.5": (lambda: _tavren.icqt(CQ, fmin=0.5), "fmin"),
    "griffinlim_cqt fmin=0.5": (
        lambda: _tavren.griffinlim_cqt(np.abs(CQ).astype(F32), fmin=0.5), "fmin"),
}


@pytest.mark.parametrize("name", HOSTILE)
def test_hostile_arguments_are_refused_by_name(name):
    call, param = HOSTILE[name]
    with pytest.raises(ValueError) as info:
        call()
    assert type(info.value) is ValueError
    assert str(info.value).startswith(f"Invalid parameter `{param}`: "), str(info.value)


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: _tavren.resample(Y, orig_sr=3, target_sr=22050),
         "Invalid parameter `orig_sr`: sample rate 3 Hz is outside the supported 1000 to "
         "768000 Hz"),
        (lambda: _tavren.stft(SHORT, n_fft=2**29),
         "Invalid parameter `n_fft`: too large for a short-time transform: at most 1048576, "
         "got 536870912"),
        (lambda: _tavren.pitch_tuning(ENDLESS),
         "Invalid parameter `pitches`: too long: 4611686018427387904 items, the limit is "
         "16777216"),
        (lambda: _tavren.cqt(Y, fmin=0.5),
         "Invalid parameter `fmin`: the lowest filter would last 33.63428 s, more than the "
         "limit of 10 s, got 0.5 Hz"),
        (lambda: _tavren.cqt(Y, bins_per_octave=20_000_000),
         "Invalid parameter `bins_per_octave`: the lowest filter would not have a finite "
         "length, the limit of 10 s, got 20000000"),
    ],
)
def test_hostile_texts(call, text):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == text


def test_a_sequence_that_never_ends_stops_at_the_limit():
    # Only its content bounds it: reading stops once the limit is passed.
    with pytest.raises(ValueError) as info:
        _tavren.pitch_tuning(Unending())
    assert str(info.value) == "Invalid parameter `pitches`: too long: more than 16777216 items"


def test_values_inside_the_bounds_stay_valid():
    # The rate bounds themselves, and 0 with its own meaning or error.
    assert len(_tavren.resample(Y[:1000], orig_sr=1000, target_sr=768000)) == 768000
    assert len(_tavren.resample(Y, orig_sr=768000, target_sr=1000)) == 6
    with pytest.raises(RuntimeError, match="^FFT error: resampler init: "):
        _tavren.resample(Y, orig_sr=0, target_sr=22050)
    assert _tavren.cqt(Y, sr=1000, fmin=10.0, n_bins=12).shape[0] == 12
    # The generators' rate sizes nothing: any rate stays as it was.
    assert len(_tavren.tone(1.0, sr=3, length=5)) == 5
    # The longest short-time transform, one frame of a short signal.
    assert _tavren.stft(SHORT, n_fft=2**20).shape == (2**19 + 1, 1)
    # A filter just under 10 s (1.7 Hz at 12 bins per octave).
    assert _tavren.cqt(Y, fmin=1.7, n_bins=12, hop_length=511).shape[0] == 12
    # A list is read by its content, whatever its __len__ claims.
    assert _tavren.pitch_tuning(np.full(3, 440.0)) == 0.0


FLOAT_PARAMS = [
    ("mu", lambda v: _tavren.mu_compress(Y, mu=v)),
    ("freq", lambda v: _tavren.hz_to_mel(v)),
    ("frequency", lambda v: _tavren.tone(v)),
    ("gain", lambda v: _tavren.pcen(S, gain=v)),
    ("fmin", lambda v: _tavren.cqt(Y, fmin=v)),
]


@pytest.mark.parametrize("text", ["nan", "512", b"1.5", bytearray(b"1.5")])
@pytest.mark.parametrize("param, call", FLOAT_PARAMS, ids=[p for p, _ in FLOAT_PARAMS])
def test_float_parameters_refuse_text_as_int_parameters_do(param, call, text):
    kind = type(text).__name__
    with pytest.raises(TypeError) as info:
        call(text)
    assert str(info.value) == f"argument '{param}': '{kind}' object cannot be interpreted as a float"
    with pytest.raises(TypeError, match=f"^argument 'n_fft': '{kind}' object cannot be interpreted "
                                        "as an integer$"):
        _tavren.stft(Y, n_fft=text)


def test_float_parameters_take_every_number():
    from fractions import Fraction

    class Index:
        def __index__(self):
            return 2

    for value in (2, True, 2.0, np.float32(2), np.float64(2), np.int64(2), Fraction(2), Index()):
        assert _tavren.mu_compress(np.ones(1, F32), mu=value)[0] == pytest.approx(1.0)
    assert _tavren.hz_to_mel(Fraction(1000)) == _tavren.hz_to_mel(1000.0)
    # Items of a float list follow the same rule.
    with pytest.raises(TypeError, match="^argument 'pitches': item 1: 'str' object cannot be "
                                        "interpreted as a float$"):
        _tavren.pitch_tuning([440.0, "440"])
    with pytest.raises(OverflowError):
        _tavren.mu_compress(Y, mu=10**400)
