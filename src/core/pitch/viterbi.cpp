#include "core/pitch/viterbi.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace tavren {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

TavrenError empty_log_prob() {
  return TavrenError::invalid_parameter("log_prob", "must be non-empty");
}

// ln(max(x, 0)): zero (and below) gives -inf.
float log_or_neg_inf(float x) { return x > 0.0f ? std::log(x) : kNegInf; }

// The first state of strictly greatest score, 0 when all are -inf.
std::size_t first_best(const std::vector<float>& v) {
  std::size_t best = 0;
  float score = kNegInf;
  for (std::size_t s = 0; s < v.size(); ++s)
    if (v[s] > score) {
      score = v[s];
      best = s;
    }
  return best;
}

// Follows back pointers (frames x states, frame-major) from `last`.
template <class Pointer>
std::vector<std::size_t> backtrack(const std::vector<Pointer>& back, std::size_t states,
                                   std::size_t frames, std::size_t last) {
  std::vector<std::size_t> path(frames);
  path[frames - 1] = last;
  for (std::size_t t = frames - 1; t > 0; --t) path[t - 1] = back[t * states + path[t]];
  return path;
}

// Band of bins reachable from bin j: [lo, hi].
std::size_t band_lo(std::size_t j, std::size_t w) { return j > w ? j - w : 0; }
std::size_t band_hi(std::size_t j, std::size_t w, std::size_t n) {
  return w >= n - 1 - j ? n - 1 : j + w;
}

// For each b, the first index of the largest vals[j] over the band of b,
// by a monotone queue of candidate indices (values non-increasing from the
// front; an equal newcomer queues behind, so the front is the first of
// equal maxima).
void band_argmax(const std::vector<float>& vals, std::size_t w, std::vector<std::uint32_t>& queue,
                 std::vector<std::uint32_t>& out) {
  const std::size_t n = vals.size();
  queue.resize(n);
  std::size_t head = 0, tail = 0, next = 0;
  for (std::size_t b = 0; b < n; ++b) {
    const std::size_t hi = band_hi(b, w, n);
    for (; next <= hi; ++next) {
      while (tail > head && vals[queue[tail - 1]] < vals[next]) --tail;
      queue[tail++] = static_cast<std::uint32_t>(next);
    }
    const std::size_t lo = band_lo(b, w);
    while (queue[head] < lo) ++head;
    out[b] = queue[head];
  }
}

}  // namespace

Result<std::vector<std::size_t>> viterbi(FloatView2D log_prob, FloatView2D log_trans,
                                         std::optional<FloatView> log_init) {
  const std::size_t states = log_prob.rows, frames = log_prob.cols;
  if (states == 0 || frames == 0) return fail(empty_log_prob());
  if (log_trans.rows != states || log_trans.cols != states)
    return fail(TavrenError::shape_mismatch(
        "log_trans of " + std::to_string(states) + " x " + std::to_string(states),
        std::to_string(log_trans.rows) + " x " + std::to_string(log_trans.cols)));
  if (log_init && log_init->size != states)
    return fail(TavrenError::shape_mismatch("log_init of " + std::to_string(states) + " values",
                                            std::to_string(log_init->size) + " values"));
  const float uniform = -std::log(static_cast<float>(states));
  std::vector<float> prev(states), cur(states);
  for (std::size_t s = 0; s < states; ++s)
    prev[s] = (log_init ? (*log_init)[s] : uniform) + log_prob(s, 0);
  std::vector<std::size_t> back(states * frames, 0);
  for (std::size_t t = 1; t < frames; ++t) {
    for (std::size_t s = 0; s < states; ++s) {
      float best = kNegInf;
      std::size_t arg = 0;
      for (std::size_t j = 0; j < states; ++j) {
        const float c = prev[j] + log_trans(j, s);
        if (c > best) {
          best = c;
          arg = j;
        }
      }
      cur[s] = best + log_prob(s, t);
      back[t * states + s] = arg;
    }
    std::swap(prev, cur);
  }
  return backtrack(back, states, frames, first_best(prev));
}

FloatMatrix voicing_log_transition(const VoicingModel& model) {
  const std::size_t n = model.n_bins;
  FloatMatrix out(2 * n, 2 * n);
  std::fill(out.data.begin(), out.data.end(), kNegInf);
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t lo = band_lo(j, model.width), hi = band_hi(j, model.width, n);
    const float p = 1.0f / static_cast<float>(hi - lo + 1);
    const float stay = log_or_neg_inf(model.stay * p), change = log_or_neg_inf(model.change * p);
    for (std::size_t b = lo; b <= hi; ++b) {
      out(j, b) = stay;
      out(j, n + b) = change;
      out(n + j, b) = change;
      out(n + j, n + b) = stay;
    }
  }
  return out;
}

Result<std::vector<std::size_t>> viterbi_voicing(const VoicingModel& model,
                                                 const FloatMatrix& voiced,
                                                 const std::vector<float>& unvoiced) {
  const std::size_t n = model.n_bins, frames = voiced.rows, states = 2 * n;
  if (n == 0 || frames == 0) return fail(empty_log_prob());
  if (voiced.cols != n || unvoiced.size() != frames)
    return fail(TavrenError::shape_mismatch(
        std::to_string(frames) + " x " + std::to_string(n) + " voiced and " +
            std::to_string(frames) + " unvoiced values",
        std::to_string(voiced.rows) + " x " + std::to_string(voiced.cols) + " and " +
            std::to_string(unvoiced.size())));
  invariant(states <= std::size_t{1} << 16, "viterbi_voicing: too many states for 16-bit pointers");

  // Log transition of each state left, by kind: it depends only on the bin
  // left (the band's width there) and on whether voicing changes.
  std::vector<float> log_stay(n), log_change(n);
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t lo = band_lo(j, model.width), hi = band_hi(j, model.width, n);
    const float p = 1.0f / static_cast<float>(hi - lo + 1);
    log_stay[j] = log_or_neg_inf(model.stay * p);
    log_change[j] = log_or_neg_inf(model.change * p);
  }

  const float log_init = std::log(1.0f / static_cast<float>(states));
  std::vector<float> score(states);
  {
    const float lu = log_or_neg_inf(unvoiced[0]);
    for (std::size_t b = 0; b < n; ++b) {
      score[b] = log_init + log_or_neg_inf(voiced(0, b));
      score[n + b] = log_init + lu;
    }
  }
  std::vector<std::uint16_t> back(states * frames, 0);
  // Candidates from each kind of predecessor: voiced->voiced, unvoiced->voiced,
  // voiced->unvoiced, unvoiced->unvoiced.
  std::vector<float> vv(n), uv(n), vu(n), uu(n);
  std::vector<std::uint32_t> queue, a_vv(n), a_uv(n), a_vu(n), a_uu(n);
  std::vector<float> next(states);

  // The better of two predecessor candidates, in the full scan's order:
  // voiced states (lower numbers) first, an unvoiced one wins only when
  // strictly greater; an unreachable state points back to 0.
  auto pick = [](float first, std::size_t first_state, float second, std::size_t second_state,
                 float& best, std::size_t& arg) {
    best = first;
    arg = first_state;
    if (second > best) {
      best = second;
      arg = second_state;
    }
    if (best == kNegInf) arg = 0;
  };

  for (std::size_t t = 1; t < frames; ++t) {
    for (std::size_t j = 0; j < n; ++j) {
      vv[j] = score[j] + log_stay[j];
      uv[j] = score[n + j] + log_change[j];
      vu[j] = score[j] + log_change[j];
      uu[j] = score[n + j] + log_stay[j];
    }
    band_argmax(vv, model.width, queue, a_vv);
    band_argmax(uv, model.width, queue, a_uv);
    band_argmax(vu, model.width, queue, a_vu);
    band_argmax(uu, model.width, queue, a_uu);
    const float lu = log_or_neg_inf(unvoiced[t]);
    const float* obs = voiced.row(t);
    std::uint16_t* bp = back.data() + t * states;
    for (std::size_t b = 0; b < n; ++b) {
      float best;
      std::size_t arg;
      pick(vv[a_vv[b]], a_vv[b], uv[a_uv[b]], n + a_uv[b], best, arg);
      next[b] = best + log_or_neg_inf(obs[b]);
      bp[b] = static_cast<std::uint16_t>(arg);
      pick(vu[a_vu[b]], a_vu[b], uu[a_uu[b]], n + a_uu[b], best, arg);
      next[n + b] = best + lu;
      bp[n + b] = static_cast<std::uint16_t>(arg);
    }
    std::swap(score, next);
  }
  return backtrack(back, states, frames, first_best(score));
}

}  // namespace tavren
