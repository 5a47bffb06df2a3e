// The registration table: one entry per Python function.
#pragma once

#include <span>

#include "bindings/args.hpp"

namespace tavren::py {

// Which registration step adds a function, and so where it lives.
enum class Group : std::uint8_t {
  Analysis,    // top level, added first
  Aggression,  // top level, after the aggression constants (beat functions too)
  Core,        // `core`, and the top level at the end
  Effects,     // `effects`, and the top level at the end
  Feature,     // `feature`; the top level too when Entry::top_level
  Filters,     // top level
  Onset,       // top level
  Similarity,  // top level, after the similarity constants
  Tonal,       // top level
};

using Handler = PyObject* (*)(const Args&);

struct Entry {
  const char* name;
  const char* doc;  // one line, shown after the signature by help()
  std::span<const Param> params;
  Group group;
  Handler handler;
  bool top_level = true;  // only consulted for Group::Feature
};

// The whole table, in registration order within each group.
std::span<const Entry> entries();

// PyMethodDef of entry i, whose C function dispatches to entries()[i].
PyMethodDef* method_def(std::size_t i);

}  // namespace tavren::py
