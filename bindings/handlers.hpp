// Handlers of the Python functions, one per table entry, grouped by area.
// Each takes the converted arguments in signature order and returns a new
// reference, or throws (PythonError, LibraryError).
#pragma once

#include "bindings/args.hpp"

namespace tavren::py::handlers {

// Audio input
PyObject* load(const Args& a);
PyObject* to_mono(const Args& a);
PyObject* resample(const Args& a);
PyObject* get_duration(const Args& a);
PyObject* get_samplerate(const Args& a);
PyObject* file_info(const Args& a);
PyObject* check_decode(const Args& a);
PyObject* decoder_formats(const Args& a);
PyObject* stream_with_resample(const Args& a);
PyObject* tone(const Args& a);
PyObject* chirp(const Args& a);
PyObject* clicks(const Args& a);
PyObject* mu_compress(const Args& a);
PyObject* mu_expand(const Args& a);
PyObject* lpc(const Args& a);
PyObject* zero_crossings(const Args& a);

// Short-time Fourier transform
PyObject* stft(const Args& a);
PyObject* istft(const Args& a);

// Unit and frequency conversions
PyObject* hz_to_mel(const Args& a);
PyObject* mel_to_hz(const Args& a);
PyObject* hz_to_midi(const Args& a);
PyObject* midi_to_hz(const Args& a);
PyObject* hz_to_octs(const Args& a);
PyObject* octs_to_hz(const Args& a);
PyObject* a4_to_tuning(const Args& a);
PyObject* tuning_to_a4(const Args& a);
PyObject* fft_frequencies(const Args& a);
PyObject* mel_frequencies(const Args& a);
PyObject* cqt_frequencies(const Args& a);
PyObject* tempo_frequencies(const Args& a);
PyObject* fourier_tempo_frequencies(const Args& a);
PyObject* frames_to_samples(const Args& a);
PyObject* frames_to_time(const Args& a);
PyObject* samples_to_frames(const Args& a);
PyObject* samples_to_time(const Args& a);
PyObject* time_to_frames(const Args& a);
PyObject* time_to_samples(const Args& a);
PyObject* blocks_to_frames(const Args& a);
PyObject* blocks_to_samples(const Args& a);
PyObject* blocks_to_time(const Args& a);
PyObject* samples_like(const Args& a);
PyObject* times_like(const Args& a);
PyObject* a_weighting(const Args& a);
PyObject* b_weighting(const Args& a);
PyObject* c_weighting(const Args& a);
PyObject* d_weighting(const Args& a);
PyObject* z_weighting(const Args& a);
PyObject* frequency_weighting(const Args& a);
PyObject* multi_frequency_weighting(const Args& a);

// Notes, keys, svara and intervals
PyObject* note_to_midi(const Args& a);
PyObject* note_to_hz(const Args& a);
PyObject* midi_to_note(const Args& a);
PyObject* hz_to_note(const Args& a);
PyObject* hz_to_svara_h(const Args& a);
PyObject* hz_to_svara_c(const Args& a);
PyObject* midi_to_svara_h(const Args& a);
PyObject* midi_to_svara_c(const Args& a);
PyObject* note_to_svara_h(const Args& a);
PyObject* note_to_svara_c(const Args& a);
PyObject* hz_to_fjs(const Args& a);
PyObject* interval_to_fjs(const Args& a);
PyObject* key_to_notes(const Args& a);
PyObject* key_to_degrees(const Args& a);
PyObject* mela_to_degrees(const Args& a);
PyObject* mela_to_svara(const Args& a);
PyObject* thaat_to_degrees(const Args& a);
PyObject* list_mela(const Args& a);
PyObject* list_thaat(const Args& a);
PyObject* fifths_to_note(const Args& a);
PyObject* interval_frequencies(const Args& a);
PyObject* pythagorean_intervals(const Args& a);
PyObject* plimit_intervals(const Args& a);

// Trimming, splitting and melody separation
PyObject* split(const Args& a);
PyObject* trim(const Args& a);
PyObject* split_with_constraints(const Args& a);
PyObject* melody_separate(const Args& a);

// Filterbanks and spectral features
PyObject* melspectrogram(const Args& a);
PyObject* mfcc(const Args& a);
PyObject* chroma_stft(const Args& a);
PyObject* spectral_centroid(const Args& a);
PyObject* rms(const Args& a);
PyObject* mel(const Args& a);

// Spectrogram transforms
PyObject* power_to_db(const Args& a);
PyObject* amplitude_to_db(const Args& a);
PyObject* db_to_power(const Args& a);
PyObject* db_to_amplitude(const Args& a);
PyObject* magphase(const Args& a);
PyObject* phase_vocoder(const Args& a);
PyObject* pcen(const Args& a);
PyObject* perceptual_weighting(const Args& a);
PyObject* griffinlim(const Args& a);
PyObject* salience(const Args& a);
PyObject* interp_harmonics(const Args& a);
PyObject* f0_harmonics(const Args& a);

// Track analysis
PyObject* analyze_file(const Args& a);
PyObject* analyze_signal(const Args& a);
PyObject* analyze_batch(const Args& a);

// Fingerprint matching
PyObject* fingerprint_match(const Args& a);

// Analysis configuration and stored records
PyObject* can_augment(const Args& a);
PyObject* augment_blocker(const Args& a);
PyObject* augment_analysis(const Args& a);
PyObject* feature_dependencies(const Args& a);

// Autocorrelation and onsets
PyObject* autocorrelate(const Args& a);
PyObject* onset_strength(const Args& a);
PyObject* onset_strength_method(const Args& a);
PyObject* onset_detect(const Args& a);

// Pitch tracking and tuning
PyObject* yin(const Args& a);
PyObject* pyin(const Args& a);
PyObject* piptrack(const Args& a);
PyObject* pitch_tuning(const Args& a);
PyObject* estimate_tuning(const Args& a);

// Constant-Q transforms
PyObject* cqt(const Args& a);
PyObject* vqt(const Args& a);
PyObject* hybrid_cqt(const Args& a);
PyObject* pseudo_cqt(const Args& a);
PyObject* icqt(const Args& a);
PyObject* griffinlim_cqt(const Args& a);

// Aggression
PyObject* aggression_score(const Args& a);
PyObject* analyze_aggression_file(const Args& a);
PyObject* analyze_aggression_signal(const Args& a);
PyObject* analyze_aggression_batch(const Args& a);
PyObject* aggression_features(const Args& a);

// Embedding distance and similarity
PyObject* similarity(const Args& a);
PyObject* embedding_distance(const Args& a);

// Tempo and beats
PyObject* beat_track(const Args& a);
PyObject* tempo_curve(const Args& a);
PyObject* tempo_variability(const Args& a);
PyObject* tempo(const Args& a);

// Meter
PyObject* metrogram(const Args& a);
PyObject* detect_time_signature(const Args& a);

// Pitch classes, dissonance and chords
PyObject* hpcp(const Args& a);
PyObject* chords_from_beats(const Args& a);
PyObject* chords_from_frames(const Args& a);
PyObject* chord_descriptors(const Args& a);
PyObject* dissonance(const Args& a);
PyObject* dissonance_from_peaks(const Args& a);

// Standard loudness
PyObject* loudness_r128(const Args& a);
PyObject* loudness_r128_album(const Args& a);

}  // namespace tavren::py::handlers
