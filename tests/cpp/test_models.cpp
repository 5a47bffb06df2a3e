// Genre and vocalness model files: reading, every validation rule in its
// order, the vocalness rules, and inference with its checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "models/genre_model.hpp"

namespace tavren {
namespace {

namespace fs = std::filesystem;

// `{"weights": rows x cols of value, "bias": zeros, "activation": ...}`.
std::string layer(std::size_t rows, std::size_t cols, const char* activation = "softmax",
                  const char* value = "0") {
  std::string s = "{\"weights\": [";
  for (std::size_t r = 0; r < rows; ++r) {
    s += r ? ", [" : "[";
    for (std::size_t c = 0; c < cols; ++c) s += std::string(c ? ", " : "") + value;
    s += "]";
  }
  s += "], \"bias\": [";
  for (std::size_t r = 0; r < rows; ++r) s += r ? ", 0" : "0";
  return s + "], \"activation\": \"" + activation + "\"}";
}

// A model file's text; an absent member is left out.
struct ModelText {
  std::optional<std::string> format_version = "1";
  std::optional<std::string> embedding_version = "2";
  std::optional<std::string> labels = R"(["a", "b"])";
  std::optional<std::string> layers = "[" + layer(2, 48) + "]";
  std::optional<std::string> id = std::nullopt;
  std::string extra = "";

  std::string text() const {
    std::string s = "{\"note\": \"members in any order\"";
    auto put = [&](const char* key, const std::optional<std::string>& v) {
      if (v) s += std::string(", \"") + key + "\": " + *v;
    };
    put("format_version", format_version);
    put("embedding_version", embedding_version);
    put("labels", labels);
    put("layers", layers);
    put("id", id);
    return s + extra + "}";
  }
};

std::string load_error(const std::string& text) {
  auto m = GenreModel::from_json(text);
  return m ? std::string("(loaded)") : m.error().text();
}

TEST(ModelFile, ValidModelLoads) {
  auto m = GenreModel::from_json(ModelText{
      .layers = "[" + layer(4, 48, "relu") + ", " + layer(2, 4) + "]", .id = R"("genre-v1")"}
                                     .text());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->id, "genre-v1");
  EXPECT_EQ(m->embedding_version, 2u);
  EXPECT_EQ(m->labels, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(m->layers.size(), 2u);
  EXPECT_EQ(m->layers[0].activation, Activation::Relu);
  EXPECT_EQ(m->layers[0].weights.size(), 4u);
  EXPECT_EQ(m->layers[1].weights[0].size(), 4u);

  // A null id is no id; a later duplicate member is ignored.
  auto plain = GenreModel::from_json(
      ModelText{.id = "null", .extra = R"(, "format_version": 2, "labels": 7)"}.text());
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_FALSE(plain->id.has_value());
  // An empty id is still an id (provenance records it as given).
  auto empty_id = GenreModel::from_json(ModelText{.id = R"("")"}.text());
  ASSERT_TRUE(empty_id);
  EXPECT_EQ(empty_id->id, "");
}

TEST(ModelFile, ActivationNames) {
  EXPECT_EQ(activation_from_str("relu"), Activation::Relu);
  EXPECT_EQ(activation_from_str("softmax"), Activation::Softmax);
  EXPECT_EQ(activation_from_str("identity"), Activation::Identity);
  EXPECT_EQ(activation_from_str("ReLU"), std::nullopt);
  EXPECT_EQ(activation_from_str("tanh"), std::nullopt);
}

// Every validation rule, each case breaking exactly the rule it names (or
// two, to show which one is checked first).
TEST(ModelFile, ValidationMessages) {
  auto with_layer0 = [](const std::string& body) { return "[" + body + "]"; };
  auto rows = [](const std::string& weights,
                 const std::string& rest = R"("bias": [0, 0], "activation": "softmax")") {
    return "[{\"weights\": " + weights + (rest.empty() ? "" : ", " + rest) + "}]";
  };
  auto zeros = [](std::size_t n, const char* odd = nullptr) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i)
      s += std::string(i ? ", " : "") + (odd && i == 5 ? odd : "0");
    return s + "]";
  };
  const std::string r48 = zeros(48), r47 = zeros(47);

  const struct {
    const char* what;
    std::string text;
    std::string message;
  } cases[] = {
      {"whitespace only", " \n\t ", "invalid model JSON: unexpected end of input"},
      {"bad JSON", "{\"a\": }", "invalid model JSON: unexpected character '}' at byte 6"},
      {"root array", "[]", "model root must be a JSON object"},
      {"no format", ModelText{.format_version = {}}.text(),
       "missing/invalid `format_version` (expected integer)"},
      {"format 1.5", ModelText{.format_version = "1.5"}.text(),
       "missing/invalid `format_version` (expected integer)"},
      {"format text", ModelText{.format_version = R"("1")"}.text(),
       "missing/invalid `format_version` (expected integer)"},
      {"format negative", ModelText{.format_version = "-1"}.text(),
       "missing/invalid `format_version` (expected integer)"},
      {"format past u32", ModelText{.format_version = "4294967296"}.text(),
       "missing/invalid `format_version` (expected integer)"},
      {"format 2", ModelText{.format_version = "2"}.text(),
       "unsupported model format_version 2; this build understands version 1"},
      {"format 2.0 is whole", ModelText{.format_version = "2.0"}.text(),
       "unsupported model format_version 2; this build understands version 1"},
      {"format before embedding", ModelText{.format_version = "2", .embedding_version = {}}.text(),
       "unsupported model format_version 2; this build understands version 1"},
      {"no embedding", ModelText{.embedding_version = {}}.text(),
       "missing/invalid `embedding_version` (expected integer)"},
      {"embedding null", ModelText{.embedding_version = "null"}.text(),
       "missing/invalid `embedding_version` (expected integer)"},
      {"embedding 2.5", ModelText{.embedding_version = "2.5"}.text(),
       "missing/invalid `embedding_version` (expected integer)"},
      {"no labels", ModelText{.labels = {}}.text(), "missing `labels`"},
      {"labels object", ModelText{.labels = "{}"}.text(), "`labels` must be an array"},
      {"labels null", ModelText{.labels = "null"}.text(), "`labels` must be an array"},
      {"label number", ModelText{.labels = R"(["a", 1])"}.text(),
       "every `labels` entry must be a string"},
      {"labels empty", ModelText{.labels = "[]"}.text(), "`labels` must be non-empty"},
      {"labels before layers", ModelText{.labels = "[]", .layers = {}}.text(),
       "`labels` must be non-empty"},
      {"no layers", ModelText{.layers = {}}.text(), "missing `layers`"},
      {"layers object", ModelText{.layers = "{}"}.text(), "`layers` must be an array"},
      {"layers empty", ModelText{.layers = "[]"}.text(), "`layers` must be non-empty"},
      {"layer number", ModelText{.layers = "[1]"}.text(), "layer 0 must be an object"},
      {"no weights", ModelText{.layers = R"([{"bias": []}])"}.text(), "layer 0 missing `weights`"},
      {"weights text", ModelText{.layers = rows(R"("w")")}.text(),
       "layer 0 `weights` must be an array"},
      {"weights empty", ModelText{.layers = rows("[]")}.text(),
       "layer 0 `weights` must be non-empty"},
      {"row number", ModelText{.layers = rows("[" + r48 + ", 3]")}.text(),
       "layer 0 weights row 1 must be an array"},
      {"row empty", ModelText{.layers = rows("[[]]")}.text(),
       "layer 0 weights row 0 must be non-empty"},
      {"ragged 48/47", ModelText{.layers = rows("[" + r48 + ", " + r47 + "]")}.text(),
       "layer 0 weight rows are ragged: row 1 has 47 cols, expected 48"},
      {"weight text", ModelText{.layers = rows("[" + zeros(48, "\"x\"") + "]")}.text(),
       "layer 0 weights must be finite numbers"},
      {"weight 1e300", ModelText{.layers = rows("[" + zeros(48, "1e300") + "]")}.text(),
       "layer 0 weights must be finite numbers"},
      {"weight 1e400", ModelText{.layers = rows("[" + zeros(48, "-1e400") + "]")}.text(),
       "layer 0 weights must be finite numbers"},
      {"weight row 0 before ragged row 1",
       ModelText{.layers = rows("[" + zeros(48, "null") + ", " + r47 + "]")}.text(),
       "layer 0 weights must be finite numbers"},
      {"no bias", ModelText{.layers = rows("[" + r48 + "]", R"("activation": "softmax")")}.text(),
       "layer 0 missing `bias`"},
      {"bias text", ModelText{.layers = rows("[" + r48 + "]", R"("bias": "0")")}.text(),
       "layer 0 `bias` must be an array"},
      {"bias 1e300", ModelText{.layers = rows("[" + r48 + "]", R"("bias": [1e300, 0])")}.text(),
       "layer 0 bias must be finite numbers"},
      {"bias elements before length",
       ModelText{.layers = rows("[" + r48 + "]", R"("bias": [true, 0])")}.text(),
       "layer 0 bias must be finite numbers"},
      {"bias length", ModelText{.layers = rows("[" + r48 + "]", R"("bias": [0, 0])")}.text(),
       "layer 0 bias length 2 must equal out_dim 1 (number of weight rows)"},
      {"no activation", ModelText{.layers = rows("[" + r48 + "]", R"("bias": [0])")}.text(),
       "layer 0 missing/invalid `activation` (expected string)"},
      {"activation number",
       ModelText{.layers = rows("[" + r48 + "]", R"("bias": [0], "activation": 1)")}.text(),
       "layer 0 missing/invalid `activation` (expected string)"},
      {"activation Softmax",
       ModelText{.layers = rows("[" + r48 + "]", R"("bias": [0], "activation": "Softmax")")}.text(),
       "layer 0 unsupported activation 'Softmax' (use relu/softmax/identity)"},
      {"second layer checked before shapes",
       ModelText{.layers = "[" + layer(2, 47, "relu") + ", 5]"}.text(),
       "layer 1 must be an object"},
      {"in_dim 47", ModelText{.layers = with_layer0(layer(2, 47))}.text(),
       "first layer in_dim 47 must equal the embedding dimensionality 48"},
      {"chain", ModelText{.layers = "[" + layer(4, 48, "relu") + ", " + layer(2, 3) + "]"}.text(),
       "layer 0 out_dim 4 does not match layer 1 in_dim 3"},
      {"relu only", ModelText{.layers = with_layer0(layer(2, 48, "relu"))}.text(),
       "last layer activation must be `softmax`"},
      {"activation before labels count",
       ModelText{.layers = with_layer0(layer(3, 48, "identity"))}.text(),
       "last layer activation must be `softmax`"},
      {"three outputs, two labels", ModelText{.layers = with_layer0(layer(3, 48))}.text(),
       "last layer out_dim 3 must equal labels.len() 2"},
      {"id number", ModelText{.id = "5"}.text(), "`id` must be a string when present"},
      {"id last", ModelText{.layers = with_layer0(layer(3, 48)), .id = "5"}.text(),
       "last layer out_dim 3 must equal labels.len() 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(load_error(c.text), c.message) << c.what;

  auto e = GenreModel::from_json("[]");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), ErrorKind::ModelError);
  EXPECT_EQ(e.error().message(), "Genre model error: model root must be a JSON object");
}

class ModelFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tavren-models-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  fs::path dir_;
};

std::string read_error(const std::string& path) {
  auto m = GenreModel::load(path);
  return m ? std::string("(loaded)") : m.error().text();
}

TEST_F(ModelFiles, Reading) {
  const std::string good = ModelText{}.text();
  EXPECT_TRUE(GenreModel::load(write("good.json", good)));
  // A byte-order mark in front of the JSON is skipped.
  EXPECT_TRUE(GenreModel::load(write("bom.json", "\xEF\xBB\xBF" + good)));

  const std::string missing = (dir_ / "missing.json").string();
  EXPECT_EQ(read_error(missing),
            "could not read model file " + missing + ": No such file or directory");
  EXPECT_EQ(read_error(dir_.string()),
            "could not read model file " + dir_.string() + ": Is a directory");
  const std::string nul_path("a\0b", 3);
  EXPECT_EQ(read_error(nul_path), "could not read model file " + nul_path + ": embedded null byte");
  const std::string latin1 = write("latin1.json", "{\"id\": \"caf\xE9\"}");
  EXPECT_EQ(read_error(latin1),
            "could not read model file " + latin1 + ": file is not valid UTF-8 (byte 11)");
  const std::string blank = write("blank.json", " \n\t");
  EXPECT_EQ(read_error(blank), "invalid model JSON: unexpected end of input");
}

TEST_F(ModelFiles, SizeIsCapped) {
  const std::string too_large = "file is larger than the limit of 64 MiB for model files";
  // A sparse file past the limit is refused by its size, before any read.
  const std::string big = write("big.json", "");
  fs::resize_file(big, kMaxModelFileBytes + 1);
  EXPECT_EQ(read_error(big), "could not read model file " + big + ": " + too_large);
  // A device without an end is cut off at the limit.
  EXPECT_EQ(read_error("/dev/zero"), "could not read model file /dev/zero: " + too_large);
}

// One softmax layer over 48 inputs with the given rows.
GenreModel one_layer(std::vector<std::vector<float>> weights, std::vector<float> bias,
                     std::vector<std::string> labels) {
  GenreModel m;
  m.labels = std::move(labels);
  m.layers.push_back(Layer{std::move(weights), std::move(bias), Activation::Softmax});
  return m;
}

std::vector<float> unit_row(std::size_t i, float w = 1.0f) {
  std::vector<float> row(48, 0.0f);
  row[i] = w;
  return row;
}

TEST(ModelInference, EqualProbabilitiesGiveTheFirstLabel) {
  const GenreModel m = one_layer({std::vector<float>(48, 0.0f), std::vector<float>(48, 0.0f)},
                                 {0.0f, 0.0f}, {"first", "second"});
  auto p = m.try_predict(std::vector<float>(48, 0.3f));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->label, "first");
  EXPECT_EQ(p->confidence, 0.5f);
}

TEST(ModelInference, InputIsPaddedTruncatedAndCleaned) {
  // Output 0 reads input 45 only, so its logit is input[45].
  const GenreModel m =
      one_layer({unit_row(45), std::vector<float>(48, 0.0f)}, {0.0f, 0.0f}, {"a", "b"});
  const float e = std::exp(1.0f);
  auto probs = [&](std::vector<float> x) {
    auto p = m.try_predict_probs(x);
    EXPECT_TRUE(p) << p.error().message();
    return p ? (*p)[0] : -1.0f;
  };
  EXPECT_FLOAT_EQ(probs(std::vector<float>(48, 1.0f)), e / (1.0f + e));
  EXPECT_EQ(probs(std::vector<float>(40, 1.0f)), 0.5f);  // 8 zeros appended
  EXPECT_FLOAT_EQ(probs(std::vector<float>(60, 1.0f)), e / (1.0f + e));
  std::vector<float> nan_input(48, 1.0f);
  nan_input[45] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(probs(nan_input), 0.5f);
  nan_input[45] = -std::numeric_limits<float>::infinity();
  EXPECT_EQ(probs(nan_input), 0.5f);
  EXPECT_EQ(probs({}), 0.5f);
}

TEST(ModelInference, HiddenLayers) {
  // relu(x0 - 0.5) and relu(-x0) feed a softmax: logits 2 h0 and h1.
  GenreModel m;
  m.labels = {"up", "down"};
  m.layers.push_back(Layer{{unit_row(0), unit_row(0, -1.0f)}, {-0.5f, 0.0f}, Activation::Relu});
  m.layers.push_back(Layer{{{2.0f, 0.0f}, {0.0f, 1.0f}}, {0.0f, 0.0f}, Activation::Softmax});
  auto high = m.try_predict(std::vector<float>{1.0f});
  ASSERT_TRUE(high);
  EXPECT_EQ(high->label, "up");  // logits 1, 0
  EXPECT_FLOAT_EQ(high->confidence, 1.0f / (1.0f + std::exp(-1.0f)));
  auto low = m.try_predict(std::vector<float>{0.0f});  // logits 0, 0
  ASSERT_TRUE(low);
  EXPECT_EQ(low->label, "up");
  EXPECT_EQ(low->confidence, 0.5f);
}

TEST(ModelInference, Checks) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> zeros(48, 0.0f);
  GenreModel no_layers;
  no_layers.labels = {"a"};
  GenreModel empty_row = one_layer({{}}, {0.0f}, {"a"});
  GenreModel bias_short = one_layer({zeros, zeros}, {0.0f}, {"a", "b"});
  GenreModel nan_weight = one_layer({unit_row(3, nan), zeros}, {0.0f, 0.0f}, {"a", "b"});
  GenreModel inf_bias = one_layer({zeros, zeros}, {INFINITY, 0.0f}, {"a", "b"});
  GenreModel overflow = one_layer({unit_row(0, 3e38f), zeros}, {3e38f, 0.0f}, {"a", "b"});
  GenreModel wide_second = one_layer({zeros, zeros}, {0.0f, 0.0f}, {"a", "b"});
  wide_second.layers[0].activation = Activation::Relu;
  wide_second.layers.push_back(Layer{{{1, 2, 3}}, {0.0f}, Activation::Softmax});
  GenreModel labels_three = one_layer({zeros, zeros}, {0.0f, 0.0f}, {"a", "b", "c"});
  GenreModel not_softmax = one_layer({zeros, zeros}, {0.3f, 0.3f}, {"a", "b"});
  not_softmax.layers[0].activation = Activation::Identity;

  const struct {
    const char* what;
    const GenreModel& model;
    const char* message;
  } cases[] = {
      {"no layers", no_layers, "model has no usable inference layers"},
      {"empty first row", empty_row, "model has no usable inference layers"},
      {"bias shorter than rows", bias_short, "inference layer bias/output dimensions do not match"},
      {"NaN weight", nan_weight, "inference layer contains a non-finite parameter"},
      {"infinite bias", inf_bias, "inference layer contains a non-finite parameter"},
      {"overflowing sum", overflow, "inference produced a non-finite layer output"},
      {"second layer width", wide_second, "inference input length 2 does not match layer in_dim 3"},
      {"three labels, two outputs", labels_three,
       "model probability/label dimensions do not match"},
      {"outputs not normalized", not_softmax, "model probabilities are not finite and normalized"},
  };
  std::vector<float> input(48, 1.0f);
  for (const auto& c : cases) {
    auto p = c.model.try_predict(input);
    ASSERT_FALSE(p) << c.what;
    EXPECT_EQ(p.error().kind(), ErrorKind::ModelError) << c.what;
    EXPECT_EQ(p.error().text(), c.message) << c.what;
  }
}

TEST(VocalnessRules, Table) {
  auto model = [](std::optional<std::string> id, std::vector<std::string> labels) {
    GenreModel m = one_layer(std::vector<std::vector<float>>(labels.size(), unit_row(0)),
                             std::vector<float>(labels.size(), 0.0f), labels);
    m.id = std::move(id);
    return m;
  };
  const std::string id_rule =
      "vocalness model: `id` is required (non-empty) \xE2\x80\x94 it identifies the model in "
      "analysis provenance";
  const struct {
    const char* what;
    GenreModel model;
    std::optional<std::size_t> vocal_index;
    std::string message;
  } cases[] = {
      {"Instrumental, VOCAL", model("v1", {"Instrumental", "VOCAL"}), 1, ""},
      {"vocal first", model("v1", {"Vocal", "vocal"}), 0, ""},
      {"no id", model(std::nullopt, {"vocal", "instrumental"}), {}, id_rule},
      {"blank id", model(" \t\n", {"vocal", "instrumental"}), {}, id_rule},
      {"ideographic space id", model("\xE3\x80\x80", {"vocal", "instrumental"}), {}, id_rule},
      {"id before labels", model("", {"a", "b", "c"}), {}, id_rule},
      {"three labels",
       model("v1", {"vocal", "b", "c"}),
       {},
       "vocalness model: exactly two labels required (vocal + instrumental)"},
      {"voice, music",
       model("v1", {"voice", "music"}),
       {},
       "vocalness model: one label must be \"vocal\""},
      {"vocals",
       model("v1", {"vocals", "music"}),
       {},
       "vocalness model: one label must be \"vocal\""},
  };
  for (const auto& c : cases) {
    auto v = VocalnessModel::from_model(c.model);
    if (c.vocal_index) {
      ASSERT_TRUE(v) << c.what << ": " << v.error().message();
      EXPECT_EQ(v->vocal_index, *c.vocal_index) << c.what;
    } else {
      ASSERT_FALSE(v) << c.what;
      EXPECT_EQ(v.error().text(), c.message) << c.what;
      EXPECT_EQ(v.error().message(), "Genre model error: " + c.message) << c.what;
    }
  }
}

TEST(VocalnessRules, Prediction) {
  // Output 1 ("vocal") reads input 0 with weight ln 3: p(vocal) = 3/4 at 1.
  GenreModel m = one_layer({std::vector<float>(48, 0.0f), unit_row(0, std::log(3.0f))},
                           {0.0f, 0.0f}, {"instrumental", "vocal"});
  m.id = "v1";
  auto v = VocalnessModel::from_model(m);
  ASSERT_TRUE(v);
  auto p = v->try_predict_vocalness(std::vector<float>(48, 1.0f));
  ASSERT_TRUE(p);
  EXPECT_FLOAT_EQ(*p, 0.75f);

  VocalnessModel broken{m, 2};
  auto missing = broken.try_predict_vocalness(std::vector<float>(48, 1.0f));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "vocalness output is missing");
}

}  // namespace
}  // namespace tavren
