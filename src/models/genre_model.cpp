// Model files: reading, validation and the vocalness rules. Inference is in
// genre_inference.cpp.
#include "models/genre_model.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <system_error>
#include <utility>

#include "core/text.hpp"
#include "models/json.hpp"
#include "similarity/embedding.hpp"

namespace tavren {
namespace {

using json::Value;

// The smallest magnitude a double rounds up to infinity from when narrowed
// to a 32-bit float (FLT_MAX plus half a unit in the last place). Checking
// against it first keeps the narrowing itself defined.
constexpr double kFloatOverflow = 0x1.ffffffp127;

TavrenError model_error(std::string text) { return TavrenError::model(std::move(text)); }

std::string system_text(int err) { return std::generic_category().message(err); }

// Closes a descriptor on every way out.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// The whole file as UTF-8 text, at most kMaxModelFileBytes. A FIFO without
// a writer does not block the open (it reads as empty); devices and pipes
// that never end are cut off at the limit.
Result<std::string> read_model_file(const std::string& path) {
  auto refused = [&](const std::string& reason) {
    return fail(model_error("could not read model file " + path + ": " + reason));
  };
  const std::string too_large = "file is larger than the limit of " +
                                std::to_string(kMaxModelFileBytes >> 20) + " MiB for model files";
  // The operating system would read the name only up to a NUL.
  if (path.find('\0') != std::string::npos) return refused("embedded null byte");
  Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return refused(system_text(errno));
  struct stat st{};
  if (::fstat(file.fd, &st) != 0) return refused(system_text(errno));
  if (S_ISDIR(st.st_mode)) return refused(system_text(EISDIR));
  const int flags = ::fcntl(file.fd, F_GETFL);
  if (flags >= 0) ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK);
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kMaxModelFileBytes)
    return refused(too_large);

  std::string text;
  constexpr std::size_t kChunk = 1 << 16;
  if (S_ISREG(st.st_mode)) text.reserve(static_cast<std::size_t>(st.st_size) + kChunk);
  while (true) {
    const std::size_t used = text.size();
    if (used > kMaxModelFileBytes) return refused(too_large);
    text.resize(used + kChunk);
    const ssize_t got = ::read(file.fd, text.data() + used, kChunk);
    if (got < 0) {
      const int err = errno;
      text.resize(used);
      if (err == EINTR) continue;
      return refused(system_text(err));
    }
    text.resize(used + static_cast<std::size_t>(got));
    if (got == 0) break;
  }
  if (text.size() > kMaxModelFileBytes) return refused(too_large);
  if (const std::size_t bad = json::invalid_utf8_at(text); bad != std::string_view::npos)
    return refused("file is not valid UTF-8 (byte " + std::to_string(bad) + ")");
  return text;
}

// A whole number in [0, 4294967295].
std::optional<std::uint32_t> as_u32(const Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const double d = v->number();
  if (!std::isfinite(d) || d != std::floor(d) || d < 0.0 || d > 4294967295.0) return std::nullopt;
  return static_cast<std::uint32_t>(d);
}

// A number finite both as read and as a 32-bit float.
std::optional<float> as_finite_f32(const Value& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.number();
  if (!std::isfinite(d) || std::fabs(d) >= kFloatOverflow) return std::nullopt;
  return static_cast<float>(d);
}

std::string layer_text(std::size_t k) { return "layer " + std::to_string(k); }

// One layer object, checked in order: weights (each row: array, non-empty,
// as long as row 0, finite numbers), bias, activation.
Result<Layer> read_layer(const Value& v, std::size_t k) {
  const std::string at = layer_text(k);
  if (!v.is_object()) return fail(model_error(at + " must be an object"));
  Layer layer;

  const Value* weights = v.find("weights");
  if (weights == nullptr) return fail(model_error(at + " missing `weights`"));
  if (!weights->is_array()) return fail(model_error(at + " `weights` must be an array"));
  const Value::Array& rows = weights->array();
  if (rows.empty()) return fail(model_error(at + " `weights` must be non-empty"));
  layer.weights.reserve(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const std::string row_at = at + " weights row " + std::to_string(r);
    if (!rows[r].is_array()) return fail(model_error(row_at + " must be an array"));
    const Value::Array& cells = rows[r].array();
    if (cells.empty()) return fail(model_error(row_at + " must be non-empty"));
    if (r > 0 && cells.size() != layer.weights[0].size())
      return fail(model_error(at + " weight rows are ragged: row " + std::to_string(r) + " has " +
                              std::to_string(cells.size()) + " cols, expected " +
                              std::to_string(layer.weights[0].size())));
    std::vector<float>& row = layer.weights.emplace_back();
    row.reserve(cells.size());
    for (const Value& cell : cells) {
      const std::optional<float> w = as_finite_f32(cell);
      if (!w) return fail(model_error(at + " weights must be finite numbers"));
      row.push_back(*w);
    }
  }

  const Value* bias = v.find("bias");
  if (bias == nullptr) return fail(model_error(at + " missing `bias`"));
  if (!bias->is_array()) return fail(model_error(at + " `bias` must be an array"));
  layer.bias.reserve(bias->array().size());
  for (const Value& cell : bias->array()) {
    const std::optional<float> b = as_finite_f32(cell);
    if (!b) return fail(model_error(at + " bias must be finite numbers"));
    layer.bias.push_back(*b);
  }
  if (layer.bias.size() != layer.weights.size())
    return fail(model_error(at + " bias length " + std::to_string(layer.bias.size()) +
                            " must equal out_dim " + std::to_string(layer.weights.size()) +
                            " (number of weight rows)"));

  const Value* activation = v.find("activation");
  if (activation == nullptr || !activation->is_string())
    return fail(model_error(at + " missing/invalid `activation` (expected string)"));
  const std::optional<Activation> a = activation_from_str(activation->string());
  if (!a)
    return fail(model_error(at + " unsupported activation '" + activation->string() +
                            "' (use relu/softmax/identity)"));
  layer.activation = *a;
  return layer;
}

// The validation rules over a parsed tree, in order; the first broken one
// is reported.
Result<GenreModel> validate(const Value& root) {
  if (!root.is_object()) return fail(model_error("model root must be a JSON object"));
  GenreModel model;

  const std::optional<std::uint32_t> format = as_u32(root.find("format_version"));
  if (!format) return fail(model_error("missing/invalid `format_version` (expected integer)"));
  if (*format != kModelFormatVersion)
    return fail(model_error("unsupported model format_version " + std::to_string(*format) +
                            "; this build understands version " +
                            std::to_string(kModelFormatVersion)));

  const std::optional<std::uint32_t> embedding = as_u32(root.find("embedding_version"));
  if (!embedding)
    return fail(model_error("missing/invalid `embedding_version` (expected integer)"));
  model.embedding_version = *embedding;

  const Value* labels = root.find("labels");
  if (labels == nullptr) return fail(model_error("missing `labels`"));
  if (!labels->is_array()) return fail(model_error("`labels` must be an array"));
  for (const Value& label : labels->array()) {
    if (!label.is_string()) return fail(model_error("every `labels` entry must be a string"));
    model.labels.push_back(label.string());
  }
  if (model.labels.empty()) return fail(model_error("`labels` must be non-empty"));

  const Value* layers = root.find("layers");
  if (layers == nullptr) return fail(model_error("missing `layers`"));
  if (!layers->is_array()) return fail(model_error("`layers` must be an array"));
  if (layers->array().empty()) return fail(model_error("`layers` must be non-empty"));
  model.layers.reserve(layers->array().size());
  for (std::size_t k = 0; k < layers->array().size(); ++k) {
    auto layer = read_layer(layers->array()[k], k);
    if (!layer) return fail(std::move(layer.error()));
    model.layers.push_back(std::move(*layer));
  }

  // Every layer has at least one non-empty row and equal row lengths here.
  auto in_dim = [](const Layer& l) { return l.weights[0].size(); };
  auto out_dim = [](const Layer& l) { return l.weights.size(); };
  if (in_dim(model.layers[0]) != EMBEDDING_DIM)
    return fail(model_error("first layer in_dim " + std::to_string(in_dim(model.layers[0])) +
                            " must equal the embedding dimensionality " +
                            std::to_string(EMBEDDING_DIM)));
  for (std::size_t k = 1; k < model.layers.size(); ++k) {
    const Layer& prev = model.layers[k - 1];
    const Layer& next = model.layers[k];
    if (out_dim(prev) != in_dim(next))
      return fail(model_error(layer_text(k - 1) + " out_dim " + std::to_string(out_dim(prev)) +
                              " does not match " + layer_text(k) + " in_dim " +
                              std::to_string(in_dim(next))));
  }
  const Layer& last = model.layers.back();
  if (last.activation != Activation::Softmax)
    return fail(model_error("last layer activation must be `softmax`"));
  if (out_dim(last) != model.labels.size())
    return fail(model_error("last layer out_dim " + std::to_string(out_dim(last)) +
                            " must equal labels.len() " + std::to_string(model.labels.size())));

  const Value* id = root.find("id");
  if (id != nullptr && !id->is_null()) {
    if (!id->is_string()) return fail(model_error("`id` must be a string when present"));
    model.id = id->string();
  }
  return model;
}

// Next code point of UTF-8 text (valid: it came out of the JSON reader).
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

bool is_blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (!is_unicode_space(next_code_point(s, i))) return false;
  return true;
}

bool is_vocal(std::string_view label) {
  constexpr std::string_view kVocal = "vocal";
  if (label.size() != kVocal.size()) return false;
  for (std::size_t i = 0; i < label.size(); ++i) {
    const char c = label[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != kVocal[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<Activation> activation_from_str(std::string_view text) {
  if (text == "relu") return Activation::Relu;
  if (text == "softmax") return Activation::Softmax;
  if (text == "identity") return Activation::Identity;
  return std::nullopt;
}

Result<GenreModel> GenreModel::from_json(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return fail(model_error("invalid model JSON: " + root.error()));
  return validate(*root);
}

Result<GenreModel> GenreModel::load(const std::string& path) {
  auto text = read_model_file(path);
  if (!text) return fail(std::move(text.error()));
  return from_json(*text);
}

Result<VocalnessModel> VocalnessModel::from_model(GenreModel model) {
  auto refused = [](const char* rule) {
    return fail(model_error(std::string("vocalness model: ") + rule));
  };
  if (!model.id || is_blank(*model.id))
    return refused("`id` is required (non-empty) — it identifies the model in analysis provenance");
  if (model.labels.size() != 2)
    return refused("exactly two labels required (vocal + instrumental)");
  std::size_t vocal_index = 0;
  if (is_vocal(model.labels[0]))
    vocal_index = 0;
  else if (is_vocal(model.labels[1]))
    vocal_index = 1;
  else
    return refused("one label must be \"vocal\"");
  return VocalnessModel{std::move(model), vocal_index};
}

Result<VocalnessModel> VocalnessModel::load(const std::string& path) {
  auto model = GenreModel::load(path);
  if (!model) return fail(std::move(model.error()));
  return from_model(std::move(*model));
}

}  // namespace tavren
