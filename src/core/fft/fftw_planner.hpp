// FFTW plan creation and destruction are not thread-safe; executing a plan is.
// Every planner call in the library holds this one process-wide mutex.
#pragma once

#include <mutex>

namespace tavren {

std::mutex& fftw_planner_mutex();

}  // namespace tavren
