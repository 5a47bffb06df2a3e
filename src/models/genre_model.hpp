// Genre and vocalness models as an analysis configuration holds them.
//
// Placeholder types: they carry only what configuration and provenance need
// (the model id, the embedding layout version it was trained against, its
// labels). Loading JSON model files and network inference come later and
// will extend these structs; nothing here reads files or computes scores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavren {

struct GenreModel {
  std::string id;                      // written into provenance; may be empty
  std::uint32_t embedding_version = 2; // embedding layout the model expects
  std::vector<std::string> labels;     // one per output of the network
};

// A two-label genre model used as a vocal/instrumental classifier;
// `vocal_index` is the label whose probability is the vocalness.
struct VocalnessModel {
  GenreModel model;
  std::size_t vocal_index = 0;
};

}  // namespace tavren
