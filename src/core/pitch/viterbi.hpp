// Most likely state sequences of hidden Markov models (log domain).
//
// viterbi(log_prob, log_trans, log_init): log_prob is states x frames,
//   log_trans states x states (row = state left, column = state entered),
//   log_init one value per state (absent: -ln(states) each). Returns one
//   state per frame. Ties keep the lowest-numbered predecessor (a candidate
//   replaces the running best only when strictly greater), a state that no
//   finite path reaches points back to state 0, and the last frame takes
//   the first state of strictly greatest score (0 when every score is -inf).
//   O(frames x states^2).
//   Errors: InvalidParameter `log_prob` "must be non-empty" for no states or
//   no frames; ShapeMismatch when log_trans is not states x states or
//   log_init does not hold one value per state.
//
// VoicingModel and viterbi_voicing: the pitch-and-voicing model of pyin,
//   decoded in O(frames x states). States 0 .. n_bins - 1 are voiced pitch
//   bins, n_bins .. 2 n_bins - 1 the unvoiced twins of the same bins. From
//   bin j the chain reaches only bins within `width` of j, each with
//   probability 1 / (number of bins in that band), times `stay` for the same
//   voicing and `change` for the other. Since a transition's probability
//   depends only on the state left, the best predecessor of each state is a
//   sliding-window maximum; the result is exactly that of viterbi() on
//   voicing_log_transition() with the same tie rule.
//   Observations, frame-major: voiced (frames x n_bins) probabilities and
//   one unvoiced probability per frame (the same for every unvoiced state);
//   probabilities are taken to the log domain here (0 gives -inf).
//   Errors: InvalidParameter `log_prob` "must be non-empty" for no bins or
//   no frames; ShapeMismatch for observations of another shape.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/matrix.hpp"
#include "core/view.hpp"

namespace tavren {

Result<std::vector<std::size_t>> viterbi(FloatView2D log_prob, FloatView2D log_trans,
                                         std::optional<FloatView> log_init);

struct VoicingModel {
  std::size_t n_bins = 0;
  std::size_t width = 0;  // bins reachable on either side
  float stay = 0.99f;     // keep voiced or unvoiced
  float change = 1.0f - 0.99f;
};

// The model's full transition matrix in the log domain (2 n_bins square).
FloatMatrix voicing_log_transition(const VoicingModel& model);

Result<std::vector<std::size_t>> viterbi_voicing(const VoicingModel& model,
                                                 const FloatMatrix& voiced,
                                                 const std::vector<float>& unvoiced);

}  // namespace tavren
