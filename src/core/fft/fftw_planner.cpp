#include "core/fft/fftw_planner.hpp"

namespace tavren {

std::mutex& fftw_planner_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace tavren
