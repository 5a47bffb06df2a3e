// Model artifacts: the writer and the reader agree on the layout, every
// check of the reader fires with its kind and text, hostile lengths are
// refused, and the logistic probability is computed without overflow.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "brevanix/artifact.hpp"
#include "brevanix/artifact_writer.hpp"
#include "brevanix/logistic.hpp"
#include "brevanix/sha256.hpp"

namespace {

using namespace brevanix;
using Bytes = std::vector<std::uint8_t>;
using K = ArtifactErrorKind;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::uint16_t kVersions[] = {1, 2};

FeatureSchema schema_named(const char* name) {
  FeatureSchema s{};
  std::memcpy(s.data(), name, std::min(std::strlen(name), s.size()));
  return s;
}
const FeatureSchema kSchema = schema_named("test-embedding-layout-a");

LogisticRegression make_model(std::uint32_t n) {
  LogisticRegression m;
  for (std::uint32_t i = 0; i < n; ++i)
    m.coefficients.push_back(static_cast<float>(static_cast<int>(i % 7) - 3) * 0.125f);
  m.max_iter = 100;
  m.inverse_regularization = 0.5f;
  m.tol = 1e-4f;
  m.fit_intercept = true;
  m.n_features = n;
  m.n_iter = 7;
  m.intercept = -0.75f;
  return m;
}

Bytes build(const LogisticRegression& m, std::uint16_t version,
            const FeatureSchema& schema = kSchema) {
  auto bytes = write_artifact(m, schema, version);
  EXPECT_TRUE(bytes) << bytes.error().message();
  return bytes ? *bytes : Bytes{};
}

// Offset of the logistic body in each format.
std::size_t body_offset(std::uint16_t version) { return version == 1 ? 44 : 68; }

std::uint32_t get_u32(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t get_u16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
void put_u16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_f32(Bytes& b, std::size_t at, float v) { put_u32(b, at, std::bit_cast<std::uint32_t>(v)); }

// The reader's verdict: "ok" or the error text.
std::string verdict(const Bytes& b, const FeatureSchema& schema = kSchema) {
  const auto m = LogisticRegression::from_artifact(b, schema);
  return m ? "ok" : m.error().message();
}
std::string hex(const Sha256Digest& d) {
  std::string s;
  for (auto byte : d) {
    s += "0123456789abcdef"[byte >> 4];
    s += "0123456789abcdef"[byte & 15];
  }
  return s;
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(hex(sha256(abc)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ArtifactError, Messages) {
  const struct {
    ArtifactError error;
    const char* text;
  } cases[] = {
      {ArtifactError::of(K::Truncated), "model artifact is truncated"},
      {ArtifactError::of(K::InvalidMagic), "model artifact has invalid magic"},
      {ArtifactError::with_value(K::UnsupportedVersion, 3), "unsupported model artifact version 3"},
      {ArtifactError::with_value(K::UnsupportedPayloadVersion, 65535),
       "unsupported model payload version 65535"},
      {ArtifactError::with_value(K::UnsupportedFlags, 0x1a),
       "unsupported required artifact flags 1a"},
      {ArtifactError::with_value(K::UnsupportedFlags, 0xBEEF),
       "unsupported required artifact flags beef"},
      {ArtifactError::with_value(K::UnsupportedKind, 2), "unsupported model artifact kind 2"},
      {ArtifactError::of(K::ChecksumMismatch), "model artifact checksum mismatch"},
      {ArtifactError::of(K::FeatureSchemaMismatch), "model artifact feature schema mismatch"},
      {ArtifactError::of(K::InvalidPayload), "model artifact payload is invalid"},
      {ArtifactError::of(K::TrailingBytes), "model artifact contains trailing bytes"},
      {ArtifactError::too_large(4000112, 4000108),
       "model artifact size 4000112 exceeds limit 4000108"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(Artifact, RoundTripsInBothVersions) {
  const LogisticRegression model = make_model(48);
  for (const auto version : kVersions) {
    SCOPED_TRACE(version);
    const Bytes bytes = build(model, version);
    const auto back = LogisticRegression::from_artifact(bytes, kSchema);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->n_features, 48u);
    EXPECT_EQ(back->fit_intercept, true);
    EXPECT_EQ(back->inverse_regularization, 0.5f);
    EXPECT_EQ(back->max_iter, 100u);
    EXPECT_EQ(back->tol, 1e-4f);
    EXPECT_EQ(back->n_iter, 7u);
    EXPECT_EQ(back->intercept, -0.75f);
    EXPECT_EQ(back->coefficients, model.coefficients);
    // The model read back writes the same bytes.
    EXPECT_EQ(build(*back, version), bytes);
  }
  // Both versions hold the same model.
  const auto v1 = LogisticRegression::from_artifact(build(model, 1), kSchema);
  const auto v2 = LogisticRegression::from_artifact(build(model, 2), kSchema);
  ASSERT_TRUE(v1 && v2);
  EXPECT_EQ(v1->coefficients, v2->coefficients);
  EXPECT_EQ(v1->intercept, v2->intercept);
}

TEST(Artifact, Layout) {
  LogisticRegression model = make_model(39);
  model.fit_intercept = false;
  model.intercept = 0.0f;
  // Version 1: 108 + 4 * count bytes, so 264 for 39 features and 300 for 48.
  const Bytes v1 = build(model, 1);
  ASSERT_EQ(v1.size(), 264u);
  EXPECT_EQ(build(make_model(48), 1).size(), 300u);
  EXPECT_EQ(std::string(v1.begin(), v1.begin() + 8), "BREVANIX");
  EXPECT_EQ(get_u16(v1, 8), 1);
  EXPECT_EQ(get_u16(v1, 10), 1);
  EXPECT_TRUE(std::equal(kSchema.begin(), kSchema.end(), v1.begin() + 12));
  EXPECT_EQ(get_u32(v1, 44), 39u);                            // n_features
  EXPECT_EQ(get_u32(v1, 48), 0u);                             // fit_intercept
  EXPECT_EQ(std::bit_cast<float>(get_u32(v1, 52)), 0.5f);     // C
  EXPECT_EQ(get_u32(v1, 56), 100u);                           // max_iter
  EXPECT_EQ(std::bit_cast<float>(get_u32(v1, 60)), 1e-4f);    // tol
  EXPECT_EQ(get_u32(v1, 64), 7u);                             // n_iter
  EXPECT_EQ(get_u32(v1, 72), 39u);                            // count
  EXPECT_EQ(std::bit_cast<float>(get_u32(v1, 76)), -0.375f);  // first coefficient
  const Bytes content(v1.begin(), v1.end() - 32);
  const auto digest = sha256(content);
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), v1.end() - 32));

  // Version 2: 60-byte header, payload t = 8 + 32 + 4 * count, checksum.
  const Bytes v2 = build(model, 2);
  const std::uint32_t t = 8 + 32 + 4 * 39;
  ASSERT_EQ(v2.size(), 92u + t);
  EXPECT_EQ(get_u16(v2, 8), 2);
  EXPECT_EQ(get_u16(v2, 10), 1);
  EXPECT_EQ(get_u16(v2, 12), 1);  // payload version
  EXPECT_EQ(get_u16(v2, 14), 0);  // required flags
  EXPECT_EQ(get_u32(v2, 16), t);
  EXPECT_EQ(get_u32(v2, 20), 1u);
  EXPECT_EQ(get_u32(v2, 24), 1u);
  EXPECT_TRUE(std::equal(kSchema.begin(), kSchema.end(), v2.begin() + 28));
  EXPECT_EQ(get_u16(v2, 60), 1);      // section kind
  EXPECT_EQ(get_u16(v2, 62), 1);      // section version
  EXPECT_EQ(get_u32(v2, 64), t - 8);  // section length
  // The body is the same bytes in both versions.
  EXPECT_TRUE(std::equal(v1.begin() + 44, v1.end() - 32, v2.begin() + 68, v2.end() - 32));
}

TEST(Artifact, FlippingAnyByteBreaksTheChecksum) {
  for (const auto version : kVersions) {
    const Bytes good = build(make_model(48), version);
    for (std::size_t i = 0; i < good.size(); ++i) {
      for (const std::uint8_t mask : {0x01, 0x80}) {
        Bytes bad = good;
        bad[i] ^= mask;
        EXPECT_EQ(verdict(bad), "model artifact checksum mismatch")
            << "version " << version << " byte " << i;
      }
    }
  }
}

TEST(Artifact, OtherSchemaIsRefused) {
  for (const auto version : kVersions) {
    const Bytes bytes = build(make_model(48), version, schema_named("another-layout"));
    EXPECT_EQ(verdict(bytes), "model artifact feature schema mismatch");
    EXPECT_EQ(verdict(bytes, schema_named("another-layout")), "ok");
  }
}

// A header field set to a value (u16 or u32 at an offset), the artifact
// resealed, and the text the reader gives.
struct FieldCase {
  std::uint16_t version;
  std::size_t offset;
  int width;  // 2 or 4 bytes
  std::uint32_t value;
  const char* text;
};

void check_field_cases(std::span<const FieldCase> cases, const LogisticRegression& model) {
  for (const auto& c : cases) {
    Bytes bytes = build(model, c.version);
    if (c.width == 2)
      put_u16(bytes, c.offset, static_cast<std::uint16_t>(c.value));
    else
      put_u32(bytes, c.offset, c.value);
    seal_artifact(bytes);
    EXPECT_EQ(verdict(bytes), c.text)
        << "version " << c.version << " offset " << c.offset << " value " << c.value;
  }
}

TEST(Artifact, HeaderChecks) {
  const FieldCase cases[] = {
      {1, 0, 4, 0x56455263, "model artifact has invalid magic"},  // "cREV"
      {1, 4, 4, 0x58494E42, "model artifact has invalid magic"},  // "ANIX" -> "BNIX"
      {2, 6, 2, 0x5869, "model artifact has invalid magic"},      // "BREVANiX"
      {1, 8, 2, 0, "unsupported model artifact version 0"},
      {1, 8, 2, 3, "unsupported model artifact version 3"},
      {2, 8, 2, 65535, "unsupported model artifact version 65535"},
      {1, 10, 2, 2, "unsupported model artifact kind 2"},
      {2, 10, 2, 0, "unsupported model artifact kind 0"},
      {2, 12, 2, 2, "unsupported model payload version 2"},
      {2, 14, 2, 0x1a, "unsupported required artifact flags 1a"},
      {2, 14, 2, 0x8000, "unsupported required artifact flags 8000"},
      {2, 20, 4, 0, "model artifact payload is invalid"},
      {2, 20, 4, 2, "model artifact payload is invalid"},
      {2, 24, 4, 0x101, "model artifact payload is invalid"},
      {2, 60, 2, 2, "model artifact payload is invalid"},    // section kind
      {2, 62, 2, 3, "unsupported model payload version 3"},  // section version
  };
  check_field_cases(cases, make_model(48));
}

TEST(Artifact, FirstFailureWins) {
  // Problems stacked on one artifact, each case adding one ahead of the
  // others; the reader names the earliest check.
  const LogisticRegression model = make_model(48);
  Bytes v1 = build(model, 1, schema_named("other"));
  put_u32(v1, 44 + 4, 7);  // fit_intercept 7
  seal_artifact(v1);
  EXPECT_EQ(verdict(v1), "model artifact feature schema mismatch");
  put_u16(v1, 10, 9);
  seal_artifact(v1);
  EXPECT_EQ(verdict(v1), "unsupported model artifact kind 9");
  put_u16(v1, 8, 7);
  seal_artifact(v1);
  EXPECT_EQ(verdict(v1), "unsupported model artifact version 7");
  v1[0] = 'X';
  seal_artifact(v1);
  EXPECT_EQ(verdict(v1), "model artifact has invalid magic");
  v1.back() ^= 1;
  EXPECT_EQ(verdict(v1), "model artifact checksum mismatch");

  Bytes v2 = build(model, 2, schema_named("other"));
  put_u32(v2, 16, get_u32(v2, 16) + 4);  // payload length off
  seal_artifact(v2);
  EXPECT_EQ(verdict(v2), "model artifact feature schema mismatch");
  const std::pair<std::size_t, std::uint32_t> steps[] = {
      {24, 2}, {20, 2}, {14, 1}, {12, 5}, {10, 4}};
  const char* texts[] = {"model artifact payload is invalid", "model artifact payload is invalid",
                         "unsupported required artifact flags 1",
                         "unsupported model payload version 5",
                         "unsupported model artifact kind 4"};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto [offset, value] = steps[i];
    if (offset >= 20)
      put_u32(v2, offset, value);
    else
      put_u16(v2, offset, static_cast<std::uint16_t>(value));
    seal_artifact(v2);
    EXPECT_EQ(verdict(v2), texts[i]) << "offset " << offset;
  }
}

TEST(Artifact, BodyChecks) {
  // Offsets within the logistic body; the same cases hold in both versions.
  const struct {
    std::size_t offset;
    bool is_float;
    float f;
    std::uint32_t u;
    const char* text;
  } cases[] = {
      {0, false, 0, 0, "model artifact payload is invalid"},  // n_features 0
      {4, false, 0, 2, "model artifact payload is invalid"},  // fit_intercept 2
      {4, false, 0, 0, "ok"},                                 // fit_intercept 0
      {8, true, 0.0f, 0, "model artifact payload is invalid"},
      {8, true, -1.0f, 0, "model artifact payload is invalid"},
      {8, true, kNaN, 0, "model artifact payload is invalid"},
      {8, true, kInf, 0, "model artifact payload is invalid"},
      {8, true, 1e-30f, 0, "ok"},
      {12, false, 0, 0, "model artifact payload is invalid"},  // max_iter 0
      {12, false, 0, 7, "ok"},                                 // max_iter == n_iter
      {12, false, 0, 6, "model artifact payload is invalid"},  // max_iter < n_iter
      {16, true, 0.0f, 0, "model artifact payload is invalid"},
      {16, true, -kInf, 0, "model artifact payload is invalid"},
      {16, true, kNaN, 0, "model artifact payload is invalid"},
      {20, false, 0, 0, "model artifact payload is invalid"},    // n_iter 0
      {20, false, 0, 1, "ok"},                                   // n_iter 1
      {20, false, 0, 101, "model artifact payload is invalid"},  // n_iter > max_iter
      {24, true, kNaN, 0, "model artifact payload is invalid"},
      {24, true, kInf, 0, "model artifact payload is invalid"},
      {24, true, -3.0e38f, 0, "ok"},
      {28, false, 0, 47, "model artifact payload is invalid"},  // 47 coefficients, 48 features
      {28, false, 0, 49, "model artifact payload is invalid"},
      {32, true, kNaN, 0, "model artifact payload is invalid"},            // first coefficient
      {32 + 4 * 47, true, -kInf, 0, "model artifact payload is invalid"},  // last coefficient
  };
  for (const auto version : kVersions) {
    for (const auto& c : cases) {
      Bytes bytes = build(make_model(48), version);
      const std::size_t at = body_offset(version) + c.offset;
      if (c.is_float)
        put_f32(bytes, at, c.f);
      else
        put_u32(bytes, at, c.u);
      seal_artifact(bytes);
      EXPECT_EQ(verdict(bytes), c.text) << "version " << version << " body offset " << c.offset;
    }
  }
}

TEST(Artifact, FeatureCountLimits) {
  // n_features and coefficient count agree in every case.
  const struct {
    std::uint32_t count;
    const char* text;
  } cases[] = {
      {1, "ok"},
      {kMaxFeatures, "model artifact is truncated"},  // in range, but the coefficients are missing
      {kMaxFeatures + 1, "model artifact payload is invalid"},
      {0xFFFFFFFFu, "model artifact payload is invalid"},
  };
  for (const auto version : kVersions) {
    for (const auto& c : cases) {
      Bytes bytes = build(make_model(1), version);
      put_u32(bytes, body_offset(version), c.count);
      put_u32(bytes, body_offset(version) + 28, c.count);
      seal_artifact(bytes);
      EXPECT_EQ(verdict(bytes), c.text) << "version " << version << " count " << c.count;
    }
  }
}

TEST(Artifact, EveryTruncationIsRefused) {
  // Inputs too short to hold a checksum.
  for (std::size_t n = 0; n < 32; ++n)
    EXPECT_EQ(verdict(Bytes(n, 0)), "model artifact is truncated") << n;
  // Every proper prefix of an artifact's content, sealed with a valid
  // checksum, ends inside a header field, a fixed body field or the
  // coefficients.
  for (const auto version : kVersions) {
    const Bytes good = build(make_model(3), version);
    for (std::size_t n = 0; n + 32 < good.size(); ++n) {
      Bytes cut(good.begin(), good.begin() + n);
      cut.resize(n + 32);
      seal_artifact(cut);
      EXPECT_EQ(verdict(cut), "model artifact is truncated")
          << "version " << version << " prefix " << n;
    }
  }
}

// A version-2 artifact whose payload and section lengths agree with a body
// of `body` bytes (the first bytes of a one-feature body).
Bytes v2_with_body(std::size_t body) {
  const Bytes full = build(make_model(1), 2);
  Bytes b(full.begin(), full.begin() + 68 + std::min<std::size_t>(body, full.size() - 100));
  b.resize(68 + body, 0);
  put_u32(b, 16, static_cast<std::uint32_t>(8 + body));
  put_u32(b, 64, static_cast<std::uint32_t>(body));
  b.resize(b.size() + 32);
  seal_artifact(b);
  return b;
}

TEST(Artifact, ShortBodiesAreTruncated) {
  // Consistent lengths that leave a fixed field or the coefficient outside
  // the body: the read stops at the body's end, never in the checksum.
  for (std::size_t body = 0; body < 36; ++body)
    EXPECT_EQ(verdict(v2_with_body(body)), "model artifact is truncated") << body;
  EXPECT_EQ(verdict(v2_with_body(36)), "ok");
  EXPECT_EQ(verdict(v2_with_body(40)), "model artifact contains trailing bytes");
}

TEST(Artifact, ShortPayloads) {
  // Payloads of t < 8 bytes with consistent total lengths: each check of
  // the section header happens only once its bytes are there.
  const struct {
    std::uint32_t t;
    std::uint16_t section_kind;
    std::uint16_t section_version;
    const char* text;
  } cases[] = {
      {0, 1, 1, "model artifact is truncated"},
      {1, 1, 1, "model artifact is truncated"},
      {2, 1, 1, "model artifact is truncated"},
      {2, 2, 1, "model artifact payload is invalid"},
      {3, 1, 1, "model artifact is truncated"},
      {4, 1, 1, "model artifact is truncated"},
      {4, 1, 9, "unsupported model payload version 9"},
      {7, 1, 1, "model artifact is truncated"},
      {7, 3, 9, "model artifact payload is invalid"},
  };
  for (const auto& c : cases) {
    Bytes b = build(make_model(1), 2);
    b.resize(60 + 8);
    put_u16(b, 60, c.section_kind);
    put_u16(b, 62, c.section_version);
    b.resize(60 + c.t);
    put_u32(b, 16, c.t);
    b.resize(b.size() + 32);
    seal_artifact(b);
    EXPECT_EQ(verdict(b), c.text) << "t " << c.t;
  }
}

TEST(Artifact, LengthFieldsAreCheckedIn64Bits) {
  const Bytes good = build(make_model(2), 2);
  const std::uint32_t t = get_u32(good, 16);
  const struct {
    std::size_t offset;
    std::uint32_t value;
    const char* text;
  } cases[] = {
      {16, t + 4, "model artifact is truncated"},
      {16, t - 4, "model artifact contains trailing bytes"},
      // 92 + t wraps to 0 (and to 91) in 32 bits, which would read as "longer".
      {16, 0xFFFFFFA4u, "model artifact is truncated"},
      {16, 0xFFFFFFFFu, "model artifact is truncated"},
      {64, t - 8 + 4, "model artifact is truncated"},
      {64, t - 8 - 4, "model artifact contains trailing bytes"},
      {64, 0xFFFFFFFFu, "model artifact is truncated"},
      {64, 0, "model artifact contains trailing bytes"},
  };
  for (const auto& c : cases) {
    Bytes b = good;
    put_u32(b, c.offset, c.value);
    seal_artifact(b);
    EXPECT_EQ(verdict(b), c.text) << "offset " << c.offset << " value " << c.value;
  }
  // A section length below 4 with a payload that agrees: truncated.
  for (std::uint32_t v = 0; v < 4; ++v)
    EXPECT_EQ(verdict(v2_with_body(v)), "model artifact is truncated");
}

TEST(Artifact, TrailingBytes) {
  // Version 1: four bytes after the last coefficient, inside the checksummed part.
  Bytes v1 = build(make_model(4), 1);
  v1.insert(v1.end() - 32, {0, 0, 0, 0});
  seal_artifact(v1);
  EXPECT_EQ(verdict(v1), "model artifact contains trailing bytes");
  // Version 2: bytes after the payload that its length does not count.
  Bytes v2 = build(make_model(4), 2);
  v2.insert(v2.end() - 32, {0});
  seal_artifact(v2);
  EXPECT_EQ(verdict(v2), "model artifact contains trailing bytes");
}

TEST(ArtifactWriter, Refusals) {
  for (const std::uint16_t version : {0, 3, 65535}) {
    const auto out = write_artifact(make_model(2), kSchema, version);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), ArtifactError::with_value(K::UnsupportedVersion, version));
  }
  LogisticRegression huge = make_model(1);
  huge.coefficients.assign(kMaxFeatures + 1, 0.0f);
  huge.n_features = kMaxFeatures + 1;
  const auto v1 = write_artifact(huge, kSchema, 1);
  ASSERT_FALSE(v1);
  EXPECT_EQ(v1.error().message(), "model artifact size 4000112 exceeds limit 4000108");
  const auto v2 = write_artifact(huge, kSchema, 2);
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().message(), "model artifact size 4000136 exceeds limit 4000132");
  // The largest model the reader accepts is written and read back.
  huge.coefficients.pop_back();
  huge.n_features = kMaxFeatures;
  const auto largest = write_artifact(huge, kSchema, 2);
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), 4000132u);
  EXPECT_EQ(verdict(*largest), "ok");
}

// ---- prediction ----

double logistic(double z) { return 1.0 / (1.0 + std::exp(-z)); }

std::array<float, 48> features_of(float v) {
  std::array<float, 48> x;
  x.fill(v);
  return x;
}

TEST(LogisticPredict, MatchesTheLogisticOfTheLinearScore) {
  const LogisticRegression m = make_model(48);
  std::array<float, 48> x;
  double z = m.intercept;
  for (std::size_t i = 0; i < 48; ++i) {
    x[i] = static_cast<float>(i) / 48.0f - 0.3f;
    z += static_cast<double>(m.coefficients[i]) * x[i];
  }
  const auto p = m.predict_positive_proba(x);
  ASSERT_TRUE(p);
  EXPECT_NEAR(*p, logistic(z), 1e-6);
  // Zero features leave the intercept alone.
  const auto p0 = m.predict_positive_proba(features_of(0.0f));
  ASSERT_TRUE(p0);
  EXPECT_NEAR(*p0, logistic(-0.75), 1e-7);
}

TEST(LogisticPredict, ExtremeScoresStayInRange) {
  for (const float intercept : {-1e30f, -100.0f, -88.0f, 88.0f, 100.0f, 1e30f}) {
    LogisticRegression m = make_model(48);
    m.intercept = intercept;
    const auto p = m.predict_positive_proba(features_of(0.0f));
    ASSERT_TRUE(p) << intercept;
    EXPECT_TRUE(*p >= 0.0f && *p <= 1.0f) << intercept;
    EXPECT_NEAR(*p, logistic(intercept), 1e-7) << intercept;
  }
}

TEST(LogisticPredict, Failures) {
  const auto p39 = make_model(39).predict_positive_proba(features_of(0.0f));
  ASSERT_FALSE(p39);
  EXPECT_EQ(p39.error().message(), "expected 39 features, got 48");

  auto x = features_of(1.0f);
  x[7] = kNaN;
  x[9] = kInf;
  const auto nonfinite = make_model(48).predict_positive_proba(x);
  ASSERT_FALSE(nonfinite);
  EXPECT_EQ(nonfinite.error().message(), "feature at row 0, column 7 is not finite");

  // Finite weights and features whose sum overflows.
  LogisticRegression big = make_model(48);
  big.coefficients.assign(48, 3e38f);
  const auto overflow = big.predict_positive_proba(features_of(1.0f));
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(), "prediction for row 0 is not finite");
}

TEST(LogisticPredict, SumsOverTheWeightsAndFeaturesItHas) {
  // A model built by hand with fewer or more weights than its 48 features
  // sums over the first min(weights, 48) terms.
  const struct {
    std::vector<float> weights;
    double z;
  } cases[] = {
      {{1.0f, 2.0f}, 1.5},
      {std::vector<float>(50, 0.25f), 48 * 0.125},
  };
  for (const auto& c : cases) {
    LogisticRegression m = make_model(48);
    m.coefficients = c.weights;
    m.intercept = 0.0f;
    const auto p = m.predict_positive_proba(features_of(0.5f));
    ASSERT_TRUE(p);
    EXPECT_NEAR(*p, logistic(c.z), 1e-7) << c.weights.size();
  }
}

}  // namespace
