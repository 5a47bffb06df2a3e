// The one table of Python functions: name, signature, placement, handler.
// The signature text shown as __text_signature__ is derived from the
// parameter rows, so the two can never disagree.
#include <array>
#include <utility>

#include "bindings/handlers.hpp"
#include "bindings/registry.hpp"

namespace tavren::py {

PyObject* dispatch(PyObject* module, const Entry& e, PyObject* args, PyObject* kwargs);

namespace {

using K = Kind;

// ---- Audio input ----
constexpr Param LOAD[] = {{"path", K::Path},
                          {"sr", K::Rate, KW, "22050"},
                          {"mono", K::Bool, KW, "True"},
                          {"offset", K::Float, KW, "0.0"},
                          {"duration", K::Float, KW, "0.0"}};
constexpr Param TO_MONO[] = {{"y", K::F32Array2D}};
constexpr Param RESAMPLE[] = {
    {"y", K::Signal}, {"orig_sr", K::SampleRate, KW}, {"target_sr", K::SampleRate, KW}};
constexpr Param PATH_ONLY[] = {{"path", K::Path}};
constexpr Param STREAM_WITH_RESAMPLE[] = {{"path", K::Path},
                                          {"block_length", K::Count, KW, "64"},
                                          {"frame_length", K::Count, KW, "2048"},
                                          {"hop_length", K::Count, KW, "512"},
                                          {"target_sr", K::SampleRate, KW, "22050"},
                                          {"mono", K::Bool, KW, "True"}};
constexpr Param LPC[] = {{"y", K::Signal}, {"order", K::Count, KW}};
constexpr Param ZERO_CROSSINGS[] = {{"y", K::F32Array1D}, {"threshold", K::Float, KW, "0.0"}};
constexpr Param TONE[] = {{"frequency", K::Float},
                          {"sr", K::Rate, KW, "22050"},
                          {"length", K::Count, KW, "22050"}};
constexpr Param CHIRP[] = {{"fmin", K::Float, KW},
                           {"fmax", K::Float, KW},
                           {"sr", K::Rate, KW, "22050"},
                           {"length", K::Count, KW, "22050"}};
constexpr Param CLICKS[] = {{"times", K::FloatList, KW},
                            {"sr", K::Rate, KW, "22050"},
                            {"length", K::Count, KW, "22050"},
                            {"click_freq", K::Float, KW, "1000.0"},
                            {"click_duration", K::Float, KW, "0.1"}};
constexpr Param MU_COMPRESS[] = {{"x", K::F32Array1D}, {"mu", K::Float, KW, "255.0"}};
constexpr Param MU_EXPAND[] = {{"y", K::F32Array1D}, {"mu", K::Float, KW, "255.0"}};

// ---- Spectral core ----
// (stft and istft rows, then the spectrogram transforms)
constexpr Param STFT[] = {{"y", K::Signal},
                          {"n_fft", K::Count, KW, "2048"},
                          {"hop_length", K::Count, KW, "None"},
                          {"win_length", K::Count, KW, "None"},
                          {"window", K::Str, KW, "'hann'"},
                          {"center", K::Bool, KW, "True"},
                          {"pad_mode", K::Str, KW, "'constant'"}};
constexpr Param ISTFT[] = {{"stft_matrix", K::C64Array2D},
                           {"hop_length", K::Count, KW, "None"},
                           {"win_length", K::Count, KW, "None"},
                           {"window", K::Str, KW, "'hann'"},
                           {"center", K::Bool, KW, "True"},
                           {"length", K::Count, KW, "None"}};
constexpr Param POWER_TO_DB[] = {{"s", K::F32Array2D},
                                 {"ref_power", K::Float, KW, "1.0"},
                                 {"amin", K::Float, KW, "1e-10"},
                                 {"top_db", K::Float, KW, "80.0"}};
constexpr Param AMPLITUDE_TO_DB[] = {{"s", K::F32Array2D},
                                     {"ref_amplitude", K::Float, KW, "1.0"},
                                     {"amin", K::Float, KW, "1e-05"},
                                     {"top_db", K::Float, KW, "80.0"}};
constexpr Param DB_TO_POWER[] = {{"s_db", K::F32Array2D}, {"ref_power", K::Float, KW, "1.0"}};
constexpr Param DB_TO_AMPLITUDE[] = {{"s_db", K::F32Array2D},
                                     {"ref_amplitude", K::Float, KW, "1.0"}};
constexpr Param MAGPHASE[] = {{"d", K::C64Array2D}, {"power", K::Float, KW, "1.0"}};
constexpr Param PHASE_VOCODER[] = {{"d", K::C64Array2D},
                                   {"rate", K::Float, KW},
                                   {"hop_length", K::Count, KW, "None"}};
constexpr Param PCEN[] = {{"s", K::F32Array2D},
                          {"sr", K::Float, KW, "22050.0"},
                          {"hop_length", K::Count, KW, "512"},
                          {"gain", K::Float, KW, "0.98"},
                          {"bias", K::Float, KW, "2.0"},
                          {"power", K::Float, KW, "0.5"},
                          {"time_constant", K::Float, KW, "0.06"},
                          {"eps", K::Float, KW, "1e-06"}};
constexpr Param PERCEPTUAL_WEIGHTING[] = {{"s", K::F32Array2D},
                                          {"frequencies", K::F32Array1D},
                                          {"kind", K::Str, KW, "'A'"}};
constexpr Param GRIFFINLIM[] = {{"s_mag", K::F32Array2D},
                                {"n_iter", K::Count, KW, "32"},
                                {"hop_length", K::Count, KW, "None"},
                                {"win_length", K::Count, KW, "None"},
                                {"window", K::Str, KW, "'hann'"}};
constexpr Param CQT[] = {{"y", K::Signal},
                         {"sr", K::SampleRate, KW, "22050"},
                         {"hop_length", K::Count, KW, "512"},
                         {"fmin", K::Float, KW, "None"},
                         {"n_bins", K::Count, KW, "84"},
                         {"bins_per_octave", K::Count, KW, "12"},
                         {"filter_scale", K::Float, KW, "1.0"}};
constexpr Param VQT[] = {{"y", K::Signal},
                         {"sr", K::SampleRate, KW, "22050"},
                         {"hop_length", K::Count, KW, "512"},
                         {"fmin", K::Float, KW, "None"},
                         {"n_bins", K::Count, KW, "84"},
                         {"bins_per_octave", K::Count, KW, "12"},
                         {"filter_scale", K::Float, KW, "1.0"},
                         {"gamma", K::Float, KW, "0.0"}};
constexpr Param ICQT[] = {{"cq", K::C64Array2D},
                          {"sr", K::SampleRate, KW, "22050"},
                          {"hop_length", K::Count, KW, "512"},
                          {"fmin", K::Float, KW, "None"},
                          {"bins_per_octave", K::Count, KW, "12"},
                          {"filter_scale", K::Float, KW, "1.0"}};
constexpr Param GRIFFINLIM_CQT[] = {{"cq_mag", K::F32Array2D},
                                    {"sr", K::SampleRate, KW, "22050"},
                                    {"hop_length", K::Count, KW, "512"},
                                    {"fmin", K::Float, KW, "None"},
                                    {"bins_per_octave", K::Count, KW, "12"},
                                    {"n_iter", K::Count, KW, "32"}};
constexpr Param SALIENCE[] = {{"s", K::F32Array2D},
                              {"freqs", K::F32Array1D},
                              {"harmonics", K::CountList, KW},
                              {"weights", K::FloatList, KW, "None"},
                              {"fill_value", K::Float, KW, "0.0"}};
constexpr Param INTERP_HARMONICS[] = {{"s", K::F32Array2D},
                                      {"freqs", K::F32Array1D},
                                      {"harmonics", K::FloatList, KW},
                                      {"fill_value", K::Float, KW, "0.0"}};
constexpr Param F0_HARMONICS[] = {{"s", K::F32Array2D},
                                  {"freqs", K::F32Array1D},
                                  {"f0", K::F32Array1D},
                                  {"harmonics", K::FloatList, KW},
                                  {"fill_value", K::Float, KW, "0.0"}};

// ---- Pitch tracking and tuning ----
constexpr Param YIN[] = {{"y", K::Signal},
                         {"fmin", K::Float, KW},
                         {"fmax", K::Float, KW},
                         {"sr", K::Rate, KW, "22050"},
                         {"frame_length", K::Count, KW, "2048"},
                         {"hop_length", K::Count, KW, "None"},
                         {"trough_threshold", K::Float, KW, "0.1"}};
constexpr Param PYIN[] = {{"y", K::Signal},
                          {"fmin", K::Float, KW},
                          {"fmax", K::Float, KW},
                          {"sr", K::Rate, KW, "22050"},
                          {"frame_length", K::Count, KW, "2048"},
                          {"hop_length", K::Count, KW, "None"}};
constexpr Param PIPTRACK[] = {{"y", K::Signal},
                              {"sr", K::Rate, KW, "22050"},
                              {"n_fft", K::Count, KW, "2048"},
                              {"hop_length", K::Count, KW, "None"}};
constexpr Param ESTIMATE_TUNING[] = {{"y", K::Signal, KW, "None"},
                                     {"sr", K::Rate, KW, "22050"},
                                     {"n_fft", K::Count, KW, "None"},
                                     {"resolution", K::Float, KW, "None"},
                                     {"bins_per_octave", K::Count, KW, "None"}};
constexpr Param PITCH_TUNING[] = {{"pitches", K::FloatList},
                                  {"resolution", K::Float, KW, "None"},
                                  {"bins_per_octave", K::Count, KW, "None"}};

// ---- Autocorrelation and onsets ----
constexpr Param AUTOCORRELATE[] = {{"y", K::Signal}, {"max_size", K::Count, KW, "None"}};
constexpr Param ONSET_STRENGTH[] = {{"y", K::Signal},
                                    {"sr", K::Rate, KW, "22050"},
                                    {"hop_length", K::Count, KW, "512"}};
constexpr Param ONSET_STRENGTH_METHOD[] = {{"y", K::Signal},
                                           {"sr", K::Rate, KW, "22050"},
                                           {"hop_length", K::Count, KW, "512"},
                                           {"method", K::Str, KW, "'spectral_flux'"}};
constexpr Param ONSET_DETECT[] = {{"y", K::Signal, KW, "None"},
                                  {"onset_envelope", K::F32Array1D, KW, "None"},
                                  {"sr", K::Rate, KW, "22050"},
                                  {"hop_length", K::Count, KW, "512"},
                                  {"backtrack", K::Bool, KW, "False"},
                                  {"delta", K::Float, KW, "0.07"},
                                  {"wait", K::Count, KW, "0"}};

// ---- Embedding distance and similarity ----
constexpr Param EMBEDDING_PAIR[] = {
    {"a", K::FloatList}, {"b", K::FloatList}, {"profile", K::Str, KW, "'default'"}};

// ---- Aggression ----
constexpr Param AGGRESSION_SCORE[] = {{"embedding", K::FloatList},
                                      {"embedding_version", K::Rate, KW, "..."}};
constexpr Param AGGRESSION_FILE[] = {{"path", K::Path}, {"sr", K::Rate, KW, "22050"}};
constexpr Param AGGRESSION_SIGNAL[] = {{"y", K::Signal}, {"sr", K::Rate, KW, "22050"}};
constexpr Param AGGRESSION_BATCH[] = {{"paths", K::PathList}, {"sr", K::Rate, KW, "22050"}};
constexpr Param AGGRESSION_FEATURES[] = {{"y", K::Signal}};

// ---- Tempo and beats ----
constexpr Param BEAT_TRACK[] = {{"y", K::Signal, KW, "None"},
                                {"onset_envelope", K::F32Array1D, KW, "None"},
                                {"sr", K::Rate, KW, "22050"},
                                {"hop_length", K::Count, KW, "512"},
                                {"start_bpm", K::Float, KW, "120.0"},
                                {"tightness", K::Float, KW, "100.0"},
                                {"trim", K::Bool, KW, "True"},
                                {"bpm_min", K::Float, KW, "None"},
                                {"bpm_max", K::Float, KW, "None"}};
constexpr Param TEMPO_CURVE[] = {{"beat_frames", K::CountList},
                                 {"sr", K::Rate, KW, "22050"},
                                 {"hop_length", K::Count, KW, "512"},
                                 {"smooth", K::Count, KW, "None"}};
constexpr Param TEMPO_VARIABILITY[] = {{"tempo_curve", K::FloatList}};
constexpr Param TEMPO[] = {{"y", K::Signal, KW, "None"},
                           {"onset_envelope", K::F32Array1D, KW, "None"},
                           {"sr", K::Rate, KW, "22050"},
                           {"hop_length", K::Count, KW, "512"},
                           {"start_bpm", K::Float, KW, "120.0"},
                           {"max_tempo", K::Float, KW, "320.0"}};
constexpr Param METROGRAM[] = {{"y", K::Signal, KW, "None"},
                               {"onset_envelope", K::F32Array1D, KW, "None"},
                               {"sr", K::Rate, KW, "22050"},
                               {"hop_length", K::Count, KW, "512"},
                               {"win_length", K::Count, KW, "384"}};
constexpr Param DETECT_TIME_SIGNATURE[] = {{"metrogram", K::F32Array2D}};

// ---- Pitch classes, dissonance and chords ----
constexpr Param HPCP[] = {{"power_spec", K::F32Array2D},
                          {"freqs", K::F32Array1D},
                          {"n_harmonics", K::Count, KW, "4"},
                          {"min_freq", K::Float, KW, "40.0"},
                          {"max_freq", K::Float, KW, "5000.0"},
                          {"peak_threshold", K::Float, KW, "0.0"},
                          {"max_peaks", K::Count, KW, "50"}};
constexpr Param DISSONANCE[] = {{"power_spec", K::F32Array2D},
                                {"freqs", K::F32Array1D},
                                {"peak_threshold", K::Float, KW, "0.0"},
                                {"max_peaks", K::Count, KW, "50"}};
constexpr Param DISSONANCE_FROM_PEAKS[] = {{"peaks_freq", K::FloatList},
                                           {"peaks_mag", K::FloatList}};
constexpr Param CHORDS_FROM_BEATS[] = {{"hpcp", K::F32Array2D}, {"beats", K::CountList}};
constexpr Param CHORDS_FROM_FRAMES[] = {{"hpcp", K::F32Array2D},
                                        {"segment_frames", K::Count, KW, "10"}};
constexpr Param CHORD_DESCRIPTORS[] = {{"chords", K::StrList}, {"duration_sec", K::Float}};

// ---- Feature and filter functions ----
constexpr Param MELSPECTROGRAM[] = {{"y", K::Signal, KW, "None"},
                                    {"S", K::F32Array2D, KW, "None"},
                                    {"sr", K::Float, KW, "22050.0"},
                                    {"n_fft", K::Count, KW, "2048"},
                                    {"hop_length", K::Count, KW, "512"},
                                    {"n_mels", K::Count, KW, "128"},
                                    {"fmin", K::Float, KW, "0.0"},
                                    {"fmax", K::Float, KW, "0.0"},
                                    {"power", K::Float, KW, "2.0"}};
constexpr Param MFCC[] = {{"y", K::Signal, KW, "None"},
                          {"S", K::F32Array2D, KW, "None"},
                          {"sr", K::Float, KW, "22050.0"},
                          {"n_mfcc", K::Count, KW, "20"},
                          {"n_fft", K::Count, KW, "2048"},
                          {"hop_length", K::Count, KW, "512"},
                          {"n_mels", K::Count, KW, "128"},
                          {"fmin", K::Float, KW, "0.0"},
                          {"fmax", K::Float, KW, "0.0"}};
constexpr Param CHROMA_STFT[] = {{"y", K::Signal, KW, "None"},
                                 {"S", K::F32Array2D, KW, "None"},
                                 {"sr", K::Float, KW, "22050.0"},
                                 {"n_fft", K::Count, KW, "2048"},
                                 {"hop_length", K::Count, KW, "512"},
                                 {"n_chroma", K::Count, KW, "12"},
                                 {"tuning", K::Float, KW, "0.0"}};
constexpr Param SPECTRAL_CENTROID[] = {{"y", K::Signal, KW, "None"},
                                       {"S", K::F32Array2D, KW, "None"},
                                       {"sr", K::Float, KW, "22050.0"},
                                       {"n_fft", K::Count, KW, "2048"},
                                       {"hop_length", K::Count, KW, "512"}};
constexpr Param RMS[] = {{"y", K::Signal, KW, "None"},
                         {"S", K::F32Array2D, KW, "None"},
                         {"frame_length", K::Count, KW, "2048"},
                         {"hop_length", K::Count, KW, "512"}};
constexpr Param MEL[] = {{"sr", K::Float, KW, "22050.0"},
                         {"n_fft", K::Count, KW, "2048"},
                         {"n_mels", K::Count, KW, "128"},
                         {"fmin", K::Float, KW, "0.0"},
                         {"fmax", K::Float, KW, "0.0"},
                         {"htk", K::Bool, KW, "False"},
                         {"norm", K::Str, KW, "'slaney'"}};

// ---- Unit and frequency conversions ----
constexpr Param HZ_TO_MEL[] = {{"freq", K::Float}, {"htk", K::Bool, KW, "False"}};
constexpr Param MEL_TO_HZ[] = {{"mel", K::Float}, {"htk", K::Bool, KW, "False"}};
constexpr Param HZ_TO_MIDI[] = {{"freq", K::Float}, {"a4", K::Float, KW, "None"}};
constexpr Param MIDI_TO_HZ[] = {{"midi", K::Float}, {"a4", K::Float, KW, "None"}};
constexpr Param HZ_TO_OCTS[] = {{"freq", K::Float},
                                {"tuning", K::Float, KW, "0.0"},
                                {"bins_per_octave", K::Count, KW, "12"},
                                {"a4", K::Float, KW, "None"}};
constexpr Param OCTS_TO_HZ[] = {{"octs", K::Float},
                                {"tuning", K::Float, KW, "0.0"},
                                {"bins_per_octave", K::Count, KW, "12"},
                                {"a4", K::Float, KW, "None"}};
constexpr Param A4_TO_TUNING[] = {{"a4", K::Float}, {"bins_per_octave", K::Count, KW, "12"}};
constexpr Param TUNING_TO_A4[] = {{"tuning", K::Float}, {"bins_per_octave", K::Count, KW, "12"}};
constexpr Param FFT_FREQUENCIES[] = {{"sr", K::Float, KW, "22050.0"},
                                     {"n_fft", K::Count, KW, "2048"}};
constexpr Param MEL_FREQUENCIES[] = {{"n_mels", K::Count, KW, "128"},
                                     {"fmin", K::Float, KW, "0.0"},
                                     {"fmax", K::Float, KW, "11025.0"},
                                     {"htk", K::Bool, KW, "False"}};
constexpr Param CQT_FREQUENCIES[] = {{"n_bins", K::Count},
                                     {"fmin", K::Float, KW, "32.7032"},
                                     {"bins_per_octave", K::Count, KW, "12"}};
constexpr Param TEMPO_FREQUENCIES[] = {{"n_bins", K::Count},
                                       {"hop_length", K::Count, KW, "512"},
                                       {"sr", K::Float, KW, "22050.0"}};
constexpr Param FOURIER_TEMPO_FREQUENCIES[] = {{"sr", K::Float, KW, "22050.0"},
                                               {"win_length", K::Count, KW, "384"},
                                               {"hop_length", K::Count, KW, "512"}};
constexpr Param FRAMES_TO_SAMPLES[] = {{"frames", K::CountList},
                                       {"hop_length", K::Count, KW, "512"}};
constexpr Param FRAMES_TO_TIME[] = {{"frames", K::CountList},
                                    {"sr", K::Float, KW, "22050.0"},
                                    {"hop_length", K::Count, KW, "512"}};
constexpr Param SAMPLES_TO_FRAMES[] = {{"samples", K::CountList},
                                       {"hop_length", K::Count, KW, "512"}};
constexpr Param SAMPLES_TO_TIME[] = {{"samples", K::CountList}, {"sr", K::Float, KW, "22050.0"}};
constexpr Param TIME_TO_FRAMES[] = {{"times", K::FloatList},
                                    {"sr", K::Float, KW, "22050.0"},
                                    {"hop_length", K::Count, KW, "512"}};
constexpr Param TIME_TO_SAMPLES[] = {{"times", K::FloatList}, {"sr", K::Float, KW, "22050.0"}};
constexpr Param BLOCKS_TO_FRAMES[] = {{"blocks", K::CountList},
                                      {"block_length", K::Count, KW},
                                      {"hop_length", K::Count, KW, "512"}};
constexpr Param BLOCKS_TO_SAMPLES[] = {{"blocks", K::CountList}, {"block_length", K::Count, KW}};
constexpr Param BLOCKS_TO_TIME[] = {{"blocks", K::CountList},
                                    {"block_length", K::Count, KW},
                                    {"sr", K::Float, KW, "22050.0"}};
constexpr Param SAMPLES_LIKE[] = {{"n_frames", K::Count}, {"hop_length", K::Count, KW, "512"}};
constexpr Param TIMES_LIKE[] = {{"n_frames", K::Count},
                                {"sr", K::Float, KW, "22050.0"},
                                {"hop_length", K::Count, KW, "512"}};
constexpr Param WEIGHTING_CURVE[] = {{"frequencies", K::F32Array1D}};
constexpr Param FREQUENCY_WEIGHTING[] = {{"frequencies", K::F32Array1D},
                                         {"kind", K::Str, KW, "'A'"}};
constexpr Param MULTI_FREQUENCY_WEIGHTING[] = {{"frequencies", K::F32Array1D},
                                               {"kinds", K::StrList}};

// ---- Notes, keys, svara and intervals ----
constexpr Param NOTE_TO_HZ[] = {{"note", K::Str}, {"a4", K::Float, KW, "None"}};
constexpr Param NOTE_ONLY[] = {{"note", K::Str}};
constexpr Param MIDI_ONLY[] = {{"midi", K::Float}};
constexpr Param HZ_TO_NOTE[] = {{"freq", K::Float}, {"a4", K::Float, KW, "None"}};
constexpr Param HZ_TO_SVARA[] = {
    {"freq", K::Float}, {"sa", K::Float, KW, "261.63"}, {"abbr", K::Bool, KW, "True"}};
constexpr Param MIDI_TO_SVARA[] = {
    {"midi", K::Float}, {"sa", K::Float, KW, "60.0"}, {"abbr", K::Bool, KW, "True"}};
constexpr Param NOTE_TO_SVARA[] = {
    {"note", K::Str}, {"sa", K::Str, KW, "'C4'"}, {"abbr", K::Bool, KW, "True"}};
constexpr Param HZ_TO_FJS[] = {{"freq", K::Float}, {"ref_freq", K::Float, KW, "261.63"}};
constexpr Param INTERVAL_TO_FJS[] = {{"interval", K::Float}};
constexpr Param KEY_ONLY[] = {{"key", K::Str}};
constexpr Param MELA_ONLY[] = {{"mela", K::Count}};
constexpr Param THAAT_ONLY[] = {{"thaat", K::Str}};
constexpr Param FIFTHS_TO_NOTE[] = {{"fifths", K::Signed}};
constexpr Param INTERVAL_FREQUENCIES[] = {{"n_bins", K::Count},
                                          {"fmin", K::Float, KW, "32.7"},
                                          {"intervals", K::FloatList, KW},
                                          {"bins_per_octave", K::Count, KW, "12"}};
constexpr Param PYTHAGOREAN_INTERVALS[] = {{"bins_per_octave", K::Count, KW, "12"}};
constexpr Param PLIMIT_INTERVALS[] = {{"p", K::Count, KW, "5"},
                                      {"bins_per_octave", K::Count, KW, "12"}};

// ---- Analysis configuration and stored records ----
constexpr Param ANALYZE_FILE[] = {{"path", K::Path},
                                  {"sr", K::Rate, KW, "22050"},
                                  {"mode", K::Str, KW, "'compact'"},
                                  {"features", K::StrList, KW, "None"},
                                  {"bpm_min", K::Float, KW, "None"},
                                  {"bpm_max", K::Float, KW, "None"},
                                  {"genre_model", K::Path, KW, "None"},
                                  {"vocalness_model", K::Path, KW, "None"}};
constexpr Param ANALYZE_SIGNAL[] = {{"y", K::F32Array1D},
                                    {"sr", K::Rate, KW, "22050"},
                                    {"mode", K::Str, KW, "'compact'"},
                                    {"features", K::StrList, KW, "None"},
                                    {"bpm_min", K::Float, KW, "None"},
                                    {"bpm_max", K::Float, KW, "None"},
                                    {"genre_model", K::Path, KW, "None"},
                                    {"vocalness_model", K::Path, KW, "None"}};
constexpr Param ANALYZE_BATCH[] = {{"paths", K::PathList},
                                   {"sr", K::Rate, KW, "22050"},
                                   {"mode", K::Str, KW, "'compact'"},
                                   {"features", K::StrList, KW, "None"},
                                   {"bpm_min", K::Float, KW, "None"},
                                   {"bpm_max", K::Float, KW, "None"},
                                   {"progress", K::Object, KW, "None"},
                                   {"genre_model", K::Path, KW, "None"},
                                   {"vocalness_model", K::Path, KW, "None"}};
constexpr Param AUGMENT_QUERY[] = {{"cached", K::Dict}, {"feature", K::Str}};
constexpr Param AUGMENT_ANALYSIS[] = {{"cached", K::Dict},
                                      {"features", K::StrList, false, "None"},
                                      {"audio_path", K::Path, KW, "None"},
                                      {"bpm_min", K::Float, KW, "None"},
                                      {"bpm_max", K::Float, KW, "None"},
                                      {"genre_model", K::Path, KW, "None"},
                                      {"vocalness_model", K::Path, KW, "None"}};
constexpr Param FINGERPRINT_MATCH[] = {{"a", K::Object}, {"b", K::Object}};

// ---- Standard loudness ----
constexpr Param LOUDNESS_R128[] = {{"source", K::Object}, {"sr", K::Rate, KW, "None"}};
constexpr Param LOUDNESS_R128_ALBUM[] = {{"paths", K::PathList}};

// ---- Trimming, splitting and melody separation ----
constexpr Param TRIM_SPLIT[] = {{"y", K::Signal},
                                {"top_db", K::Float, KW, "60.0"},
                                {"frame_length", K::Count, KW, "2048"},
                                {"hop_length", K::Count, KW, "512"}};
constexpr Param SPLIT_WITH_CONSTRAINTS[] = {{"y", K::Signal},
                                            {"sr", K::Rate, KW, "22050"},
                                            {"top_db", K::Float, KW, "60.0"},
                                            {"frame_length", K::Count, KW, "2048"},
                                            {"hop_length", K::Count, KW, "512"},
                                            {"min_silence_duration", K::Float, KW, "None"},
                                            {"min_signal_duration", K::Float, KW, "None"}};
constexpr Param MELODY_SEPARATE[] = {{"y", K::Signal},
                                     {"sr", K::Rate, KW, "22050"},
                                     {"fmin", K::Float, KW, "65.0"},
                                     {"fmax", K::Float, KW, "2100.0"},
                                     {"n_harmonics", K::Count, KW, "10"},
                                     {"n_fft", K::Count, KW, "2048"},
                                     {"hop_length", K::Count, KW, "512"}};

constexpr Entry TABLE[] = {
    {"aggression_score",
     "Legacy aggression probability in [0, 1] of a 48-value embedding (embedding version 2).",
     AGGRESSION_SCORE, Group::Aggression, handlers::aggression_score},
    {"analyze_aggression_file",
     "Aggression rank analysis of an audio file, always decoded at 22050 Hz: returns a dict.",
     AGGRESSION_FILE, Group::Aggression, handlers::analyze_aggression_file},
    {"analyze_aggression_signal",
     "Aggression rank analysis of a mono float32 signal at rate sr (resampled to 22050 Hz).",
     AGGRESSION_SIGNAL, Group::Aggression, handlers::analyze_aggression_signal},
    {"analyze_aggression_batch",
     "Aggression rank analysis of many files in parallel: one dict or error record per path.",
     AGGRESSION_BATCH, Group::Aggression, handlers::analyze_aggression_batch},
    {"_aggression_features",
     "Aggression evidence (34 values), rank features (39) and confidence of a 22050 Hz signal; "
     "used by the training script.",
     AGGRESSION_FEATURES, Group::Aggression, handlers::aggression_features},
    {"beat_track",
     "Tempo and beats from y or an onset_envelope: returns (bpm, beat frame indices).",
     BEAT_TRACK, Group::Aggression, handlers::beat_track},
    {"tempo_curve", "Tempo in bpm of each interval between consecutive beat frames.",
     TEMPO_CURVE, Group::Aggression, handlers::tempo_curve},
    {"tempo_variability", "Coefficient of variation (std / mean) of a tempo curve.",
     TEMPO_VARIABILITY, Group::Aggression, handlers::tempo_variability},
    {"load", "Load an audio file as a mono float32 signal: returns (samples, sample_rate).",
     LOAD, Group::Core, handlers::load},
    {"to_mono", "Mean over the channels (axis 0) of a (channels, samples) array.", TO_MONO,
     Group::Core, handlers::to_mono},
    {"resample", "Resample a signal from orig_sr to target_sr.", RESAMPLE, Group::Core,
     handlers::resample},
    {"get_duration", "Duration of an audio file in seconds.", PATH_ONLY, Group::Core,
     handlers::get_duration},
    {"get_samplerate", "Native sample rate of an audio file in Hz.", PATH_ONLY, Group::Core,
     handlers::get_samplerate},
    {"stream_with_resample",
     "A file loaded whole (resampled to target_sr) as blocks of block_length * hop_length + "
     "frame_length samples every block_length * hop_length samples.",
     STREAM_WITH_RESAMPLE, Group::Core, handlers::stream_with_resample},
    {"autocorrelate", "FFT autocorrelation at lags 0, 1, ... divided by the transform length.",
     AUTOCORRELATE, Group::Core, handlers::autocorrelate},
    {"lpc", "Linear-prediction coefficients [1, a1, ..., a_order] by Levinson-Durbin.", LPC,
     Group::Core, handlers::lpc},
    {"zero_crossings", "Whether the signal crosses zero between each sample and the one before.",
     ZERO_CROSSINGS, Group::Core, handlers::zero_crossings},
    {"tone", "A sine of length samples at frequency Hz, starting at phase 0.", TONE, Group::Core,
     handlers::tone},
    {"chirp", "A linear sine sweep from fmin Hz at the start to fmax Hz at the end.", CHIRP,
     Group::Core, handlers::chirp},
    {"clicks",
     "Sine bursts of click_freq Hz lasting click_duration seconds at times, in length samples.",
     CLICKS, Group::Core, handlers::clicks},
    {"mu_compress", "Mu-law compression: sign(x) * ln(1 + mu|x|) / ln(1 + mu).", MU_COMPRESS,
     Group::Core, handlers::mu_compress},
    {"mu_expand", "Mu-law expansion: sign(y) * ((1 + mu)**|y| - 1) / mu.", MU_EXPAND, Group::Core,
     handlers::mu_expand},
    {"stft", "Short-time Fourier transform: (1 + n_fft/2) x frames complex64.", STFT, Group::Core,
     handlers::stft},
    {"istft", "Inverse short-time Fourier transform by windowed overlap-add.", ISTFT, Group::Core,
     handlers::istft},
    // -- spectral core rows --
    {"power_to_db",
     "Power spectrogram to dB relative to ref_power, floored at max - top_db when top_db > 0.",
     POWER_TO_DB, Group::Core, handlers::power_to_db},
    {"amplitude_to_db",
     "Amplitude spectrogram to dB (reference as a power), floored at max - top_db if top_db > 0.",
     AMPLITUDE_TO_DB, Group::Core, handlers::amplitude_to_db},
    {"db_to_power", "dB back to power: ref_power * 10**(s_db / 10).", DB_TO_POWER, Group::Core,
     handlers::db_to_power},
    {"db_to_amplitude", "dB back to amplitude: ref_amplitude * 10**(s_db / 20).",
     DB_TO_AMPLITUDE, Group::Core, handlers::db_to_amplitude},
    {"magphase", "Split a complex spectrum into (|d|**power, unit-magnitude phase).", MAGPHASE,
     Group::Core, handlers::magphase},
    {"phase_vocoder", "Time-stretch a complex spectrum by rate (> 1 is faster).", PHASE_VOCODER,
     Group::Core, handlers::phase_vocoder},
    {"pcen", "Per-channel energy normalisation of a magnitude spectrogram.", PCEN, Group::Core,
     handlers::pcen},
    {"perceptual_weighting", "Add the named frequency weighting in dB to each row of s.",
     PERCEPTUAL_WEIGHTING, Group::Core, handlers::perceptual_weighting},
    {"griffinlim", "Reconstruct a signal from a magnitude spectrogram (Griffin-Lim).",
     GRIFFINLIM, Group::Core, handlers::griffinlim},
    {"cqt", "Constant-Q transform: n_bins x frames complex64.", CQT, Group::Core, handlers::cqt},
    {"vqt", "Variable-Q transform (constant-Q for gamma <= 0): n_bins x frames complex64.", VQT,
     Group::Core, handlers::vqt},
    {"hybrid_cqt", "Constant-Q transform (the same result as cqt).", CQT, Group::Core,
     handlers::hybrid_cqt},
    {"pseudo_cqt", "Constant-Q magnitudes: n_bins x frames float32.", CQT, Group::Core,
     handlers::pseudo_cqt},
    {"icqt", "Inverse constant-Q transform: hop_length * (frames - 1) samples.", ICQT, Group::Core,
     handlers::icqt},
    {"griffinlim_cqt", "Reconstruct a signal from constant-Q magnitudes (Griffin-Lim).",
     GRIFFINLIM_CQT, Group::Core, handlers::griffinlim_cqt},
    {"yin", "Fundamental frequency of each frame by YIN, in Hz (NaN where none is found).", YIN,
     Group::Core, handlers::yin},
    {"pyin",
     "Probabilistic YIN with HMM decoding: (f0, NaN when unvoiced; voiced_flag; "
     "voiced_probability), one value per frame.",
     PYIN, Group::Core, handlers::pyin},
    {"piptrack",
     "Parabolic peaks of the magnitude STFT: (pitches, magnitudes), (1 + n_fft/2) x frames, "
     "zero where no peak was found.",
     PIPTRACK, Group::Core, handlers::piptrack},
    {"estimate_tuning",
     "Deviation in semitones of a signal's strong spectral peaks from the A440 grid.",
     ESTIMATE_TUNING, Group::Core, handlers::estimate_tuning},
    {"pitch_tuning", "Deviation in semitones of pitches in Hz from the A440 grid (median residual).",
     PITCH_TUNING, Group::Core, handlers::pitch_tuning},
    {"salience", "Harmonic salience: weighted sum of s at integer multiples of each frequency.",
     SALIENCE, Group::Core, handlers::salience},
    {"interp_harmonics", "s interpolated at each harmonic of each bin frequency, stacked.",
     INTERP_HARMONICS, Group::Core, handlers::interp_harmonics},
    {"f0_harmonics", "s interpolated at the harmonics of an f0 track, one row per harmonic.",
     F0_HARMONICS, Group::Core, handlers::f0_harmonics},
    {"hz_to_mel", "Convert a frequency in Hz to mels (Slaney scale, or HTK when htk=True).",
     HZ_TO_MEL, Group::Core, handlers::hz_to_mel},
    {"mel_to_hz", "Convert a mel value to Hz (Slaney scale, or HTK when htk=True).", MEL_TO_HZ,
     Group::Core, handlers::mel_to_hz},
    {"hz_to_midi", "Convert a frequency in Hz to a MIDI note number (NaN for freq <= 0).",
     HZ_TO_MIDI, Group::Core, handlers::hz_to_midi},
    {"midi_to_hz", "Convert a MIDI note number to a frequency in Hz.", MIDI_TO_HZ, Group::Core,
     handlers::midi_to_hz},
    {"hz_to_octs", "Convert a frequency in Hz to octaves above A0 (a4/16).", HZ_TO_OCTS,
     Group::Core, handlers::hz_to_octs},
    {"octs_to_hz", "Convert octaves above A0 (a4/16) to a frequency in Hz.", OCTS_TO_HZ,
     Group::Core, handlers::octs_to_hz},
    {"A4_to_tuning", "Tuning offset in bins of a reference pitch for A4.", A4_TO_TUNING,
     Group::Core, handlers::a4_to_tuning},
    {"tuning_to_A4", "Reference pitch for A4 in Hz of a tuning offset in bins.", TUNING_TO_A4,
     Group::Core, handlers::tuning_to_a4},
    {"fft_frequencies", "Centre frequencies in Hz of the n_fft/2 + 1 FFT bins.", FFT_FREQUENCIES,
     Group::Core, handlers::fft_frequencies},
    {"mel_frequencies",
     "n_mels frequencies in Hz equally spaced on the mel scale from fmin to fmax.", MEL_FREQUENCIES,
     Group::Core, handlers::mel_frequencies},
    {"cqt_frequencies", "Constant-Q centre frequencies in Hz: fmin * 2**(k / bins_per_octave).",
     CQT_FREQUENCIES, Group::Core, handlers::cqt_frequencies},
    {"tempo_frequencies", "Tempo in BPM of each autocorrelation lag (0 for lag 0).",
     TEMPO_FREQUENCIES, Group::Core, handlers::tempo_frequencies},
    {"fourier_tempo_frequencies", "Tempo in BPM of each Fourier tempogram bin.",
     FOURIER_TEMPO_FREQUENCIES, Group::Core, handlers::fourier_tempo_frequencies},
    {"frames_to_samples", "Convert frame indices to sample indices.", FRAMES_TO_SAMPLES,
     Group::Core, handlers::frames_to_samples},
    {"frames_to_time", "Convert frame indices to times in seconds.", FRAMES_TO_TIME, Group::Core,
     handlers::frames_to_time},
    {"samples_to_frames", "Convert sample indices to frame indices (rounded down).",
     SAMPLES_TO_FRAMES, Group::Core, handlers::samples_to_frames},
    {"samples_to_time", "Convert sample indices to times in seconds.", SAMPLES_TO_TIME, Group::Core,
     handlers::samples_to_time},
    {"time_to_frames", "Convert times in seconds to frame indices (rounded down).", TIME_TO_FRAMES,
     Group::Core, handlers::time_to_frames},
    {"time_to_samples", "Convert times in seconds to sample indices (rounded to nearest).",
     TIME_TO_SAMPLES, Group::Core, handlers::time_to_samples},
    {"blocks_to_frames", "Convert block indices to frame indices.", BLOCKS_TO_FRAMES, Group::Core,
     handlers::blocks_to_frames},
    {"blocks_to_samples", "Convert block indices to sample indices.", BLOCKS_TO_SAMPLES,
     Group::Core, handlers::blocks_to_samples},
    {"blocks_to_time", "Convert block indices to times in seconds.", BLOCKS_TO_TIME, Group::Core,
     handlers::blocks_to_time},
    {"samples_like", "Start sample of each of n_frames frames.", SAMPLES_LIKE, Group::Core,
     handlers::samples_like},
    {"times_like", "Start time in seconds of each of n_frames frames.", TIMES_LIKE, Group::Core,
     handlers::times_like},
    {"A_weighting", "A-weighting in dB at each frequency in Hz.", WEIGHTING_CURVE, Group::Core,
     handlers::a_weighting},
    {"B_weighting", "B-weighting in dB at each frequency in Hz.", WEIGHTING_CURVE, Group::Core,
     handlers::b_weighting},
    {"C_weighting", "C-weighting in dB at each frequency in Hz.", WEIGHTING_CURVE, Group::Core,
     handlers::c_weighting},
    {"D_weighting", "D-weighting in dB at each frequency in Hz.", WEIGHTING_CURVE, Group::Core,
     handlers::d_weighting},
    {"Z_weighting", "Z-weighting (flat, 0 dB) at each frequency in Hz.", WEIGHTING_CURVE,
     Group::Core, handlers::z_weighting},
    {"frequency_weighting",
     "Weighting in dB of the named kind ('A', 'B', 'C', 'D' or 'Z') at each frequency.",
     FREQUENCY_WEIGHTING, Group::Core, handlers::frequency_weighting},
    {"multi_frequency_weighting", "Weightings in dB, one row per kind, one column per frequency.",
     MULTI_FREQUENCY_WEIGHTING, Group::Core, handlers::multi_frequency_weighting},
    // -- notes, keys, svara and intervals --
    {"note_to_hz", "Frequency in Hz of a note name such as 'A4' or 'C#3' (A4 = a4, 440 Hz).",
     NOTE_TO_HZ, Group::Core, handlers::note_to_hz},
    {"note_to_midi", "MIDI number of a note name: letter, '#'/'b' accidentals, octave ('C4' 60).",
     NOTE_ONLY, Group::Core, handlers::note_to_midi},
    {"midi_to_note", "Note name of the nearest MIDI number, sharps and octave ('C4'; '' for NaN).",
     MIDI_ONLY, Group::Core, handlers::midi_to_note},
    {"hz_to_note", "Note name of the MIDI number nearest a frequency in Hz ('' for freq <= 0).",
     HZ_TO_NOTE, Group::Core, handlers::hz_to_note},
    {"hz_to_svara_h", "Hindustani svara of a frequency in Hz relative to Sa at sa Hz.", HZ_TO_SVARA,
     Group::Core, handlers::hz_to_svara_h},
    {"hz_to_svara_c", "Carnatic svara of a frequency in Hz relative to Sa at sa Hz.", HZ_TO_SVARA,
     Group::Core, handlers::hz_to_svara_c},
    {"midi_to_svara_h", "Hindustani svara of a MIDI number relative to Sa at MIDI number sa.",
     MIDI_TO_SVARA, Group::Core, handlers::midi_to_svara_h},
    {"midi_to_svara_c", "Carnatic svara of a MIDI number relative to Sa at MIDI number sa.",
     MIDI_TO_SVARA, Group::Core, handlers::midi_to_svara_c},
    {"note_to_svara_h", "Hindustani svara of a note name relative to Sa at the note sa.",
     NOTE_TO_SVARA, Group::Core, handlers::note_to_svara_h},
    {"note_to_svara_c", "Carnatic svara of a note name relative to Sa at the note sa.",
     NOTE_TO_SVARA, Group::Core, handlers::note_to_svara_c},
    {"hz_to_fjs", "Just-intonation name of freq / ref_freq in one octave ('P5'), else the ratio.",
     HZ_TO_FJS, Group::Core, handlers::hz_to_fjs},
    {"interval_to_fjs", "Just-intonation name of a ratio folded into one octave, else the ratio.",
     INTERVAL_TO_FJS, Group::Core, handlers::interval_to_fjs},
    {"key_to_notes", "The seven note names of a key 'tonic:mode' ('Bb:major', 'a:min').", KEY_ONLY,
     Group::Core, handlers::key_to_notes},
    {"key_to_degrees", "Semitone degrees of a key's mode: major or minor.", KEY_ONLY, Group::Core,
     handlers::key_to_degrees},
    {"mela_to_degrees", "Semitone degrees of melakarta scale number 1 to 72.", MELA_ONLY,
     Group::Core, handlers::mela_to_degrees},
    {"mela_to_svara", "Carnatic svara of melakarta scale number 1 to 72.", MELA_ONLY, Group::Core,
     handlers::mela_to_svara},
    {"thaat_to_degrees", "Semitone degrees of a thaat, by name in any case.", THAAT_ONLY,
     Group::Core, handlers::thaat_to_degrees},
    {"list_mela", "Names of the 72 melakarta scales in number order.", {}, Group::Core,
     handlers::list_mela},
    {"list_thaat", "Names of the ten thaats.", {}, Group::Core, handlers::list_thaat},
    {"fifths_to_note", "Pitch name fifths steps round the circle of fifths from C (1: 'G').",
     FIFTHS_TO_NOTE, Group::Core, handlers::fifths_to_note},
    {"interval_frequencies",
     "n_bins frequencies in Hz: fmin times each octave's ratios (1 where none is given).",
     INTERVAL_FREQUENCIES, Group::Core, handlers::interval_frequencies},
    {"pythagorean_intervals", "Pythagorean tuning: bins_per_octave powers of 3/2 in [1, 2).",
     PYTHAGOREAN_INTERVALS, Group::Core, handlers::pythagorean_intervals},
    {"plimit_intervals",
     "Just scale of prime limit p: the simplest ratio near each equal-tempered step, in [1, 2).",
     PLIMIT_INTERVALS, Group::Core, handlers::plimit_intervals},
    // -- effects rows --
    {"trim",
     "Cut leading and trailing silence (frames more than top_db below the loudest): "
     "(y[start:end], (start, end)).",
     TRIM_SPLIT, Group::Effects, handlers::trim},
    {"split",
     "Non-silent intervals: (start, end) samples of the runs of frames within top_db of the "
     "loudest.",
     TRIM_SPLIT, Group::Effects, handlers::split},
    {"split_with_constraints",
     "split, then gaps under min_silence_duration merged and intervals under "
     "min_signal_duration (seconds) dropped.",
     SPLIT_WITH_CONSTRAINTS, Group::Effects, handlers::split_with_constraints},
    {"melody_separate",
     "Split y into (melody, accompaniment), each n samples, by a harmonic soft mask that "
     "follows the pyin pitch track.",
     MELODY_SEPARATE, Group::Effects, handlers::melody_separate},
    // -- feature and filter rows --
    {"melspectrogram", "Mel-scaled power spectrogram: n_mels x frames, from y or S.",
     MELSPECTROGRAM, Group::Feature, handlers::melspectrogram, true},
    {"mfcc", "Mel-frequency cepstral coefficients: n_mfcc x frames, from y or a mel power S.",
     MFCC, Group::Feature, handlers::mfcc, true},
    {"chroma_stft", "Chromagram from a power spectrogram: n_chroma x frames, each frame max 1.",
     CHROMA_STFT, Group::Feature, handlers::chroma_stft, true},
    {"spectral_centroid", "Magnitude-weighted mean frequency in Hz of each frame: 1 x frames.",
     SPECTRAL_CENTROID, Group::Feature, handlers::spectral_centroid, true},
    {"rms", "Root-mean-square energy of each frame, from y or a power spectrogram S: 1 x frames.",
     RMS, Group::Feature, handlers::rms, true},
    {"tempo", "Tempo in bpm from the mean autocorrelation tempogram of an onset envelope.", TEMPO,
     Group::Feature, handlers::tempo, false},
    {"metrogram", "Metrogram: 6 x frames, how each tempo agrees with its sub-multiples 1/2 .. 1/7.",
     METROGRAM, Group::Feature, handlers::metrogram, false},
    {"detect_time_signature", "Time signature ('N/4') and its confidence from a metrogram.",
     DETECT_TIME_SIGNATURE, Group::Feature, handlers::detect_time_signature, false},
    {"mel", "Mel filterbank matrix: n_mels x (1 + n_fft/2).", MEL, Group::Filters, handlers::mel},
    {"onset_detect", "Onset frame indices picked from y or from a precomputed onset_envelope.",
     ONSET_DETECT, Group::Onset, handlers::onset_detect},
    {"onset_strength", "Onset strength envelope: mean rectified mel dB flux, one value per frame.",
     ONSET_STRENGTH, Group::Onset, handlers::onset_strength},
    {"onset_strength_method",
     "Onset strength envelope by method: 'spectral_flux', 'energy', 'phase' or 'complex'.",
     ONSET_STRENGTH_METHOD, Group::Onset, handlers::onset_strength_method},
    {"similarity", "Similarity in [0, 1] of two embeddings under a weight profile (1: identical).",
     EMBEDDING_PAIR, Group::Similarity, handlers::similarity},
    {"embedding_distance", "Weighted RMS distance in [0, 1] of two embeddings under a profile.",
     EMBEDDING_PAIR, Group::Similarity, handlers::embedding_distance},
    {"hpcp", "Harmonic pitch-class profile of each frame of a power spectrogram: 12 x frames.",
     HPCP, Group::Tonal, handlers::hpcp},
    {"chords_from_beats", "One major or minor triad label per beat segment of an HPCP matrix.",
     CHORDS_FROM_BEATS, Group::Tonal, handlers::chords_from_beats},
    {"chords_from_frames", "One triad label per run of segment_frames frames of an HPCP matrix.",
     CHORDS_FROM_FRAMES, Group::Tonal, handlers::chords_from_frames},
    {"chord_descriptors",
     "Predominant chord, chord changes per second and distinct labels of a chord sequence.",
     CHORD_DESCRIPTORS, Group::Tonal, handlers::chord_descriptors},
    {"dissonance", "Mean sensory dissonance over the frames of a power spectrogram, in [0, 1].",
     DISSONANCE, Group::Tonal, handlers::dissonance},
    {"dissonance_from_peaks", "Sensory dissonance of spectral peaks (frequencies, magnitudes).",
     DISSONANCE_FROM_PEAKS, Group::Tonal, handlers::dissonance_from_peaks},
    // -- analysis configuration and stored records --
    {"analyze_file", "Analyse an audio file: returns the analysis dict.", ANALYZE_FILE,
     Group::Analysis, handlers::analyze_file},
    {"analyze_signal", "Analyse a mono float32 signal at rate sr: returns the analysis dict.",
     ANALYZE_SIGNAL, Group::Analysis, handlers::analyze_signal},
    {"analyze_batch",
     "Analyse many files in parallel: one analysis dict or error record per path, in order.",
     ANALYZE_BATCH, Group::Analysis, handlers::analyze_batch},
    {"fingerprint_match",
     "Similarity in [0, 1] of two fingerprints, given as base64 text or analysis dicts.",
     FINGERPRINT_MATCH, Group::Analysis, handlers::fingerprint_match},
    {"augment_analysis",
     "The stored analysis with features added: recomputed from its values where they suffice, "
     "the rest from one analysis of audio_path.",
     AUGMENT_ANALYSIS, Group::Analysis, handlers::augment_analysis},
    {"can_augment", "Whether feature can be recomputed from the stored analysis without audio.",
     AUGMENT_QUERY, Group::Analysis, handlers::can_augment},
    {"augment_blocker",
     "Why feature cannot be recomputed from the stored analysis without audio, or None.",
     AUGMENT_QUERY, Group::Analysis, handlers::augment_blocker},
    {"feature_dependencies",
     "The feature registry: one dict per feature with its class and required evidence.", {},
     Group::Analysis, handlers::feature_dependencies},
    // -- file headers and the decoder's formats --
    {"file_info",
     "Container, codec, duration, sample rate, channels, bit rate and tags of an audio file, "
     "read from its header without decoding.",
     PATH_ONLY, Group::Analysis, handlers::file_info},
    {"check_decode",
     "Decode an audio file in full, as an analysis reads it, and report what decoding "
     "tolerated: the decoded duration, the duration the container declares, and the decode "
     "warnings a record would carry (an empty list when the file decodes cleanly).",
     PATH_ONLY, Group::Analysis, handlers::check_decode},
    {"decoder_formats", "The containers and audio codecs this build of the decoder reads.", {},
     Group::Analysis, handlers::decoder_formats},
    // -- standard loudness --
    {"loudness_r128",
     "EBU R 128 loudness, range, peaks and ReplayGain 2.0 gain of a file, or of a float32 "
     "(channels, samples) array at rate sr.",
     LOUDNESS_R128, Group::Analysis, handlers::loudness_r128},
    {"loudness_r128_album",
     "EBU R 128 loudness of each file (or its error record) and of them all as one album.",
     LOUDNESS_R128_ALBUM, Group::Analysis, handlers::loudness_r128_album},
};

constexpr std::size_t N = std::size(TABLE);

// One C entry point per table row, so each function object carries the
// module as `self` and reaches its row without a lookup.
template <std::size_t I>
PyObject* call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return dispatch(self, TABLE[I], args, kwargs);
}

template <std::size_t... I>
std::array<PyMethodDef, N> make_defs(std::index_sequence<I...>) {
  return {PyMethodDef{TABLE[I].name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                                         &call<I>)),
                      METH_VARARGS | METH_KEYWORDS, nullptr}...};
}

std::array<PyMethodDef, N> DEFS = make_defs(std::make_index_sequence<N>{});

}  // namespace

std::span<const Entry> entries() { return TABLE; }

PyMethodDef* method_def(std::size_t i) { return &DEFS[i]; }

}  // namespace tavren::py
