// File readers: WAV through libsndfile (read_wav, read_wav_header) and the
// general FFmpeg decoder (decode_file). Fixtures are written at test time:
// WAV, FLAC, MP3 and Ogg files with libsndfile, AAC files with the `ffmpeg`
// tool (those tests are skipped when it is missing).
#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>
#include <sndfile.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/audio/decode.hpp"
#include "core/audio/load.hpp"
#include "core/audio/wav.hpp"

namespace tavren {
namespace {

namespace fs = std::filesystem;

constexpr double kPi = 3.14159265358979323846;

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Writes interleaved samples with libsndfile. Integer samples are handed over
// left-justified in 32 bits, as sf_writef_int expects.
template <class T>
void write_sound(const std::string& path, int format, int channels, int rate,
                 const std::vector<T>& samples,
                 std::vector<std::pair<int, const char*>> strings = {}) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
  for (const auto& [id, text] : strings) sf_set_string(f, id, text);
  const sf_count_t frames = static_cast<sf_count_t>(samples.size()) / channels;
  sf_count_t written = 0;
  if constexpr (std::is_same_v<T, int>) {
    written = sf_writef_int(f, samples.data(), frames);
  } else if constexpr (std::is_same_v<T, float>) {
    written = sf_writef_float(f, samples.data(), frames);
  } else {
    written = sf_writef_double(f, samples.data(), frames);
  }
  EXPECT_EQ(written, frames) << sf_strerror(f);
  sf_close(f);
}

// A deterministic tone as `bits`-bit integers, each channel at its own pitch.
std::vector<std::int32_t> tone(int channels, int frames, int rate, int bits) {
  std::vector<std::int32_t> out(static_cast<std::size_t>(channels * frames));
  const double amp = 0.6 * std::ldexp(1.0, bits - 1);
  for (int i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      const double hz = 440.0 * (c + 1);
      out[static_cast<std::size_t>(i * channels + c)] =
          static_cast<std::int32_t>(std::lround(amp * std::sin(2 * kPi * hz * i / rate)));
    }
  }
  return out;
}

std::vector<int> left_justify(const std::vector<std::int32_t>& v, int bits) {
  std::vector<int> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    out[i] = static_cast<int>(static_cast<std::uint32_t>(v[i]) << (32 - bits));
  }
  return out;
}

// A 16-bit tone ready for sf_writef_int.
std::vector<int> pcm16(int channels, int frames, int rate) {
  return left_justify(tone(channels, frames, rate, 16), 16);
}

std::vector<float> scaled(const std::vector<std::int32_t>& v, int bits) {
  std::vector<float> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    out[i] = static_cast<float>(static_cast<double>(v[i]) / std::ldexp(1.0, bits - 1));
  }
  return out;
}

// Samples compared bit for bit, so -0.0 and NaN payloads count too.
::testing::AssertionResult same_samples(const std::vector<float>& got,
                                        const std::vector<float>& want) {
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure() << "size " << got.size() << " != " << want.size();
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::memcmp(&got[i], &want[i], sizeof(float)) != 0) {
      return ::testing::AssertionFailure() << "sample " << i << ": " << got[i] << " != " << want[i];
    }
  }
  return ::testing::AssertionSuccess();
}

bool have_ffmpeg() {
  static const bool ok = std::system("ffmpeg -version > /dev/null 2>&1") == 0;
  return ok;
}

// An ID3v2.4 tag of UTF-8 text frames; a key "TXXX:desc" becomes a user text
// frame with that description.
std::string id3v2_tag(const std::vector<std::pair<std::string, std::string>>& frames) {
  auto syncsafe = [](std::size_t n) {
    std::string s(4, '\0');
    for (int i = 3; i >= 0; --i) {
      s[static_cast<std::size_t>(i)] = static_cast<char>(n & 0x7F);
      n >>= 7;
    }
    return s;
  };
  std::string body;
  for (const auto& [key, value] : frames) {
    std::string id = key.substr(0, 4);
    std::string content(1, '\x03');  // UTF-8
    if (key.size() > 5 && key.starts_with("TXXX:")) content += key.substr(5) + '\0';
    content += value;
    body += id + syncsafe(content.size()) + std::string(2, '\0') + content;
  }
  return std::string("ID3\x04\x00\x00", 6) + syncsafe(body.size()) + body;
}

// A 128-byte ID3v1 tag.
std::string id3v1_tag(const std::string& title, const std::string& artist,
                      const std::string& year) {
  auto field = [](const std::string& s, std::size_t n) {
    std::string f = s.substr(0, n);
    f.resize(n, '\0');
    return f;
  };
  return "TAG" + field(title, 30) + field(artist, 30) + field("", 30) + field(year, 4) +
         field("", 30) + std::string(1, '\xFF');
}

class AudioReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tavren-readers-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

// ---------------------------------------------------------------------------
// WAV

struct IntWavCase {
  int subtype;
  int bits;
};

TEST_F(AudioReaders, WavIntegerSamplesScaleByBitDepth) {
  const IntWavCase cases[] = {
      {SF_FORMAT_PCM_U8, 8},
      {SF_FORMAT_PCM_16, 16},
      {SF_FORMAT_PCM_24, 24},
      {SF_FORMAT_PCM_32, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("bits " + std::to_string(c.bits));
    const auto max = static_cast<std::int32_t>((std::int64_t{1} << (c.bits - 1)) - 1);
    const std::int32_t min = -max - 1;
    // Extremes, neighbours of zero and odd values, as four stereo frames so
    // channel order shows.
    const std::vector<std::int32_t> ints = {min, max, -1, 1, 0, max / 3, min + 1, 5};
    const std::string p = path("int" + std::to_string(c.bits) + ".wav");
    write_sound(p, SF_FORMAT_WAV | c.subtype, 2, 22050, left_justify(ints, c.bits));

    auto wav = read_wav(p);
    ASSERT_TRUE(wav) << wav.error().message();
    EXPECT_EQ(wav->channels, 2u);
    EXPECT_EQ(wav->source_channels, 2u);
    EXPECT_EQ(wav->sample_rate, 22050u);
    EXPECT_TRUE(same_samples(wav->samples, scaled(ints, c.bits)));

    auto header = read_wav_header(p);
    ASSERT_TRUE(header) << header.error().message();
    EXPECT_EQ(header->samples, ints.size());
    EXPECT_EQ(header->channels, 2u);
    EXPECT_EQ(header->sample_rate, 22050u);

    // FFmpeg decodes the same file to the same floats.
    auto dec = decode_file(p, false);
    ASSERT_TRUE(dec) << dec.error().message();
    EXPECT_TRUE(same_samples(dec->audio.samples, wav->samples));
    EXPECT_EQ(dec->audio.sample_rate, 22050u);
  }
}

TEST_F(AudioReaders, WavFloatSamplesAreKeptAsStored) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> floats = {0.1f, -0.75f, 1.5f, -2.0f, 1e-30f, -0.0f, inf, 0.333f};
  const std::vector<double> doubles = {0.1, -0.75, 1.0 / 3.0, 2.5, -1e-5, 0.0};
  std::vector<float> doubles_as_float;
  for (double d : doubles) doubles_as_float.push_back(static_cast<float>(d));

  const std::string pf = path("f32.wav");
  const std::string pd = path("f64.wav");
  write_sound(pf, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 8000, floats);
  write_sound(pd, SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 2, 8000, doubles);
  const std::pair<std::string, const std::vector<float>*> cases[] = {{pf, &floats},
                                                                     {pd, &doubles_as_float}};
  for (const auto& [p, want] : cases) {
    SCOPED_TRACE(p);
    auto wav = read_wav(p);
    ASSERT_TRUE(wav) << wav.error().message();
    EXPECT_TRUE(same_samples(wav->samples, *want));
    auto dec = decode_file(p, false);
    ASSERT_TRUE(dec) << dec.error().message();
    EXPECT_TRUE(same_samples(dec->audio.samples, *want));
  }
}

TEST_F(AudioReaders, ChannelMixOnBothReaders) {
  // Three 16-bit channels; Mean adds in channel order and divides by 3.
  const std::vector<std::int32_t> ints = {1000,  3000,  -7,    -2000,  2000,   11,
                                          32767, 32767, 32767, -32768, -32768, 1};
  const std::string p = path("three.wav");
  write_sound(p, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 3, 16000, left_justify(ints, 16));
  const std::vector<float> f = scaled(ints, 16);
  std::vector<float> mean, first;
  for (std::size_t i = 0; i < f.size(); i += 3) {
    mean.push_back(((f[i] + f[i + 1]) + f[i + 2]) / 3.0f);
    first.push_back(f[i]);
  }

  struct MixCase {
    ChannelMix mix;
    const std::vector<float>* want;
    std::uint32_t channels;
  };
  const MixCase cases[] = {{ChannelMix::Interleaved, &f, 3},
                           {ChannelMix::Mean, &mean, 1},
                           {ChannelMix::First, &first, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mix));
    auto wav = read_wav(p, c.mix);
    ASSERT_TRUE(wav) << wav.error().message();
    EXPECT_TRUE(same_samples(wav->samples, *c.want));
    EXPECT_EQ(wav->channels, c.channels);
    EXPECT_EQ(wav->source_channels, 3u);
    EXPECT_EQ(wav->frames(), 4u);

    auto dec = decode_file(p, false, c.mix);
    ASSERT_TRUE(dec) << dec.error().message();
    EXPECT_TRUE(same_samples(dec->audio.samples, *c.want));
    EXPECT_EQ(dec->audio.channels, c.channels);
    EXPECT_EQ(dec->audio.source_channels, 3u);
  }
}

TEST_F(AudioReaders, WavWithCompressedEncodingIsRefused) {
  const std::pair<int, const char*> cases[] = {{SF_FORMAT_ULAW, "ulaw"},
                                               {SF_FORMAT_ALAW, "alaw"},
                                               {SF_FORMAT_IMA_ADPCM, "ima"},
                                               {SF_FORMAT_MS_ADPCM, "ms"},
                                               {SF_FORMAT_GSM610, "gsm"}};
  const std::vector<int> silence(8000, 0);
  for (const auto& [subtype, name] : cases) {
    SCOPED_TRACE(name);
    const std::string p = path(std::string(name) + ".wav");
    write_sound(p, SF_FORMAT_WAV | subtype, 1, 8000, silence);
    for (const auto& err : {read_wav(p).error(), read_wav_header(p).error()}) {
      EXPECT_EQ(err.kind(), ErrorKind::AudioFile);
      EXPECT_TRUE(err.text().starts_with(p + ": unsupported WAV sample encoding")) << err.text();
    }
  }
  // Other containers libsndfile could read are not WAV files either.
  const std::string flac = path("really-flac.wav");
  write_sound(flac, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 8000, silence);
  auto err = read_wav(flac).error();
  EXPECT_EQ(err.kind(), ErrorKind::AudioFile);
  EXPECT_EQ(err.text(), flac + ": not a RIFF WAVE file");
}

TEST_F(AudioReaders, WavHeaderSizesAreNotTrusted) {
  const std::vector<std::int32_t> ints = tone(2, 1000, 8000, 16);
  const std::string p = path("pcm.wav");
  write_sound(p, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 8000, left_justify(ints, 16));
  const std::string bytes = read_bytes(p);
  const std::size_t data = bytes.find("data");
  ASSERT_NE(data, std::string::npos);

  // Cut inside the data: the frames that are there come back.
  const std::string cut = path("cut.wav");
  write_bytes(cut, bytes.substr(0, data + 8 + 300 * 4 + 2));
  // A data chunk claiming 4 GiB in a 4 KiB file.
  std::string forged = bytes;
  forged.replace(data + 4, 4, "\xF0\xFF\xFF\xFF", 4);
  const std::string big = path("forged.wav");
  write_bytes(big, forged);

  const std::pair<std::string, std::size_t> cases[] = {{cut, 300}, {big, 1000}};
  const std::vector<float> all = scaled(ints, 16);
  for (const auto& [file, frames] : cases) {
    SCOPED_TRACE(file);
    auto wav = read_wav(file);
    ASSERT_TRUE(wav) << wav.error().message();
    ASSERT_EQ(wav->frames(), frames);
    const std::vector<float> want(all.begin(), all.begin() + 2 * frames);
    EXPECT_TRUE(same_samples(wav->samples, want));
  }
}

// ---------------------------------------------------------------------------
// Errors shared by both readers

TEST_F(AudioReaders, MissingFileIsAnAudioFileError) {
  const std::string p = path("absent.wav");
  EXPECT_EQ(read_wav(p).error().kind(), ErrorKind::AudioFile);
  EXPECT_EQ(read_wav_header(p).error().kind(), ErrorKind::AudioFile);
  const std::string mp3 = path("absent.mp3");
  auto dec = decode_file(mp3, true);
  ASSERT_FALSE(dec);
  EXPECT_EQ(dec.error().kind(), ErrorKind::AudioFile);
  EXPECT_EQ(dec.error().text(), mp3 + ": " + std::strerror(ENOENT));
  auto dir = decode_file(dir_.string(), false);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind(), ErrorKind::AudioFile);
}

TEST_F(AudioReaders, UnknownContentIsUnsupportedAtProbe) {
  std::string noise(20000, '\0');
  std::uint32_t state = 12345;
  for (char& ch : noise) {
    state = state * 1664525u + 1013904223u;
    ch = static_cast<char>(state >> 24);
  }
  const std::string text = "these are liner notes, not audio\n";
  const std::pair<const char*, std::string> cases[] = {
      {"noise.bin", noise},
      {"noise", noise},
      {"notes.txt", text},
      {"notes.mp3", text},
      {"empty.flac", ""},
      {"empty.mp3", ""},
      {"noise.mp3", noise.substr(0, 600)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const std::string p = path(name);
    write_bytes(p, bytes);
    auto dec = decode_file(p, true);
    ASSERT_FALSE(dec);
    EXPECT_EQ(dec.error().kind(), ErrorKind::UnsupportedFormat) << dec.error().text();
    EXPECT_TRUE(dec.error().text().starts_with(p + " (container='")) << dec.error().text();
    EXPECT_NE(dec.error().text().find("codec='unknown', stage=probe): "), std::string::npos)
        << dec.error().text();
    EXPECT_EQ(read_wav(p).error().kind(), ErrorKind::AudioFile);
  }
}

TEST_F(AudioReaders, UnknownCodecInKnownContainerIsUnsupported) {
  // A WAV header naming format tag 0x1234, which no decoder handles.
  auto le = [](std::uint32_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
  };
  const std::string fmt =
      le(0x1234, 2) + le(1, 2) + le(8000, 4) + le(16000, 4) + le(2, 2) + le(16, 2);
  const std::string body =
      "WAVEfmt " + le(16, 4) + fmt + "data" + le(1000, 4) + std::string(1000, '\0');
  const std::string p = path("odd.wav");
  write_bytes(p, "RIFF" + le(static_cast<std::uint32_t>(body.size()), 4) + body);

  auto dec = decode_file(p, false);
  ASSERT_FALSE(dec);
  EXPECT_EQ(dec.error().kind(), ErrorKind::UnsupportedFormat);
  EXPECT_TRUE(
      dec.error().text().starts_with(p + " (container='wav', codec='unknown', stage=codec-init): "))
      << dec.error().text();
  EXPECT_EQ(read_wav(p).error().kind(), ErrorKind::AudioFile);
}

// ---------------------------------------------------------------------------
// Compressed formats

TEST_F(AudioReaders, LosslessFilesDecodeExactly) {
  const std::pair<int, int> cases[] = {{16, 2}, {24, 1}};  // bits, channels
  for (const auto& [bits, channels] : cases) {
    SCOPED_TRACE("bits " + std::to_string(bits));
    const std::vector<std::int32_t> ints = tone(channels, 44100, 44100, bits);
    const std::string p = path("tone" + std::to_string(bits) + ".flac");
    write_sound(p, SF_FORMAT_FLAC | (bits == 16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24), channels,
                44100, left_justify(ints, bits));
    auto dec = decode_file(p, false);
    ASSERT_TRUE(dec) << dec.error().message();
    EXPECT_FALSE(dec->tags.has_value());
    EXPECT_EQ(dec->audio.sample_rate, 44100u);
    EXPECT_EQ(dec->audio.source_channels, static_cast<std::uint32_t>(channels));
    EXPECT_EQ(dec->audio.frames(), 44100u);  // nothing lost at the end
    EXPECT_TRUE(same_samples(dec->audio.samples, scaled(ints, bits)));
  }
}

// The decoder trims the encoder delay and padding that a lossy file
// declares (LAME header, Opus pre-skip, Ogg granule positions), so a file
// decodes to about the length of its source.
TEST_F(AudioReaders, LossyFilesDecodeToTheirSourceLength) {
  struct LossyCase {
    const char* name;
    int format;
    int rate;
    std::size_t tolerance;  // frames the declared trimming may be off by
  };
  const LossyCase cases[] = {
      {"tone.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, 0},
      {"tone.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, 256},
      {"tone.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000, 960},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = path(c.name);
    write_sound(p, c.format, 2, c.rate, pcm16(2, c.rate, c.rate));
    auto dec = decode_file(p, false, ChannelMix::First);
    ASSERT_TRUE(dec) << dec.error().message();
    EXPECT_EQ(dec->audio.sample_rate, static_cast<std::uint32_t>(c.rate));
    EXPECT_EQ(dec->audio.source_channels, 2u);
    EXPECT_EQ(dec->audio.channels, 1u);
    const std::size_t frames = dec->audio.frames();
    EXPECT_GE(frames + c.tolerance, static_cast<std::size_t>(c.rate));
    EXPECT_LE(frames, static_cast<std::size_t>(c.rate) + c.tolerance);
  }
}

TEST_F(AudioReaders, ChainedStreamMustKeepItsShape) {
  // Ogg chains concatenate complete streams; a link with another channel
  // count or rate cannot be presented as one signal.
  const std::string mono = path("mono.ogg");
  const std::string stereo = path("stereo.ogg");
  const std::string mono48 = path("mono48.ogg");
  constexpr int kVorbis = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
  write_sound(mono, kVorbis, 1, 44100, pcm16(1, 8000, 44100));
  write_sound(stereo, kVorbis, 2, 44100, pcm16(2, 8000, 44100));
  write_sound(mono48, kVorbis, 1, 48000, pcm16(1, 8000, 48000));
  struct ChainCase {
    const char* name;
    std::string second;
    const char* message;  // empty: decodes
  };
  const ChainCase cases[] = {
      {"same.ogg", mono, ""},
      {"channels.ogg", stereo, "stage=decode): channel count changed mid-stream from 1 to 2"},
      {"rate.ogg", mono48, "stage=decode): sample rate changed mid-stream from 44100 to 48000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = path(c.name);
    write_bytes(p, read_bytes(mono) + read_bytes(c.second));
    auto dec = decode_file(p, false);
    if (c.message[0] == '\0') {
      ASSERT_TRUE(dec) << dec.error().message();
      // Both links play whole; the decoder trims each link's edges as the
      // stream's granule positions declare (as FFmpeg's own tools do).
      EXPECT_GE(dec->audio.frames(), 15744u);
      EXPECT_LE(dec->audio.frames(), 16000u);
    } else {
      ASSERT_FALSE(dec);
      EXPECT_EQ(dec.error().kind(), ErrorKind::Decode);
      EXPECT_TRUE(dec.error().text().ends_with(c.message)) << dec.error().text();
      EXPECT_NE(dec.error().text().find("codec='vorbis'"), std::string::npos);
    }
  }
}

TEST_F(AudioReaders, DeclaredLengthDoesNotDriveAllocation) {
  const std::string p = path("long.flac");
  write_sound(p, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 44100, pcm16(1, 4410, 44100));
  std::string bytes = read_bytes(p);
  // STREAMINFO's 36-bit total sample count sits in bytes 21..25 of the file.
  ASSERT_EQ(bytes.substr(0, 4), "fLaC");
  bytes[21] = static_cast<char>((bytes[21] & 0xF0) | 0x0F);
  bytes.replace(22, 4, "\xFF\xFF\xFF\xFF", 4);
  write_bytes(p, bytes);
  auto dec = decode_file(p, false);
  ASSERT_TRUE(dec) << dec.error().message();
  EXPECT_EQ(dec->audio.frames(), 4410u);
}

// ---------------------------------------------------------------------------
// Tags

TEST_F(AudioReaders, LeadingId3v2TakesPrecedenceOverContainerTags) {
  const std::string flac = path("tagged.flac");
  write_sound(flac, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 8000, pcm16(1, 800, 8000),
              {{SF_STR_TITLE, "Vorbis Title"},
               {SF_STR_ARTIST, "Vorbis Artist"},
               {SF_STR_DATE, "1990"},
               {SF_STR_GENRE, "  "}});
  const std::string id3 = id3v2_tag({{"TIT2", "ID3 Title"},
                                     {"TALB", " ID3 Album "},
                                     {"TDRC", "2001-05-01"},
                                     {"TRCK", "03/10"},
                                     {"TCON", "Jazz"},
                                     {"TXXX:ORIGINALYEAR", "1977"}});
  const std::string both = path("both.flac");
  write_bytes(both, id3 + read_bytes(flac));

  auto plain = decode_file(flac, true);
  ASSERT_TRUE(plain) << plain.error().message();
  ASSERT_TRUE(plain->tags);
  EXPECT_EQ(plain->tags->title, "Vorbis Title");
  EXPECT_EQ(plain->tags->year, 1990u);
  EXPECT_EQ(plain->tags->genre, std::nullopt);
  EXPECT_EQ(plain->tags->track_no, std::nullopt);

  auto dec = decode_file(both, true);
  ASSERT_TRUE(dec) << dec.error().message();
  ASSERT_TRUE(dec->tags);
  const TrackTags& t = *dec->tags;
  EXPECT_EQ(t.title, "ID3 Title");
  EXPECT_EQ(t.artist, "Vorbis Artist");  // only in the container's tags
  EXPECT_EQ(t.album, "ID3 Album");
  EXPECT_EQ(t.genre, "Jazz");
  EXPECT_EQ(t.year, 2001u);
  EXPECT_EQ(t.original_year, 1977u);
  EXPECT_EQ(t.track_no, 3u);
  EXPECT_EQ(dec->audio.frames(), 800u);

  auto untagged = decode_file(both, false);
  ASSERT_TRUE(untagged);
  EXPECT_FALSE(untagged->tags.has_value());
}

TEST_F(AudioReaders, TagsFromEachKindOfStore) {
  const std::vector<int> pcm = pcm16(1, 8000, 8000);
  // Ogg keeps Vorbis comments on the stream rather than on the container.
  const std::string ogg = path("tagged.ogg");
  write_sound(
      ogg, SF_FORMAT_OGG | SF_FORMAT_VORBIS, 1, 8000, pcm,
      {{SF_STR_TITLE, "Ogg Title"}, {SF_STR_TRACKNUMBER, "7/12"}, {SF_STR_DATE, "2019-05-01"}});
  // LAME writes ID3v2.3 with a full date in TYER.
  const std::string mp3 = path("tagged.mp3");
  write_sound(mp3, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 1, 8000, pcm,
              {{SF_STR_TITLE, "Lame Title"}, {SF_STR_DATE, "1999-12-31"}});
  // An MP3 with only an ID3v1 tag at the end.
  const std::string bare = path("bare.mp3");
  write_sound(bare, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 1, 8000, pcm);
  const std::string v1 = path("v1.mp3");
  write_bytes(v1, read_bytes(bare) + id3v1_tag("V1 Title", "V1 Artist", "1984"));
  // ID3v2 and ID3v1 disagreeing: the leading tag wins.
  const std::string v2v1 = path("v2v1.mp3");
  write_bytes(v2v1, id3v2_tag({{"TIT2", "V2 Title"}, {"TDRC", "2002"}}) + read_bytes(bare) +
                        id3v1_tag("V1 Title", "V1 Artist", "1984"));

  struct TagCase {
    std::string file;
    const char* title;
    std::optional<std::uint32_t> year;
    std::optional<std::uint32_t> track;
  };
  const TagCase cases[] = {
      {ogg, "Ogg Title", 2019u, 7u},
      {mp3, "Lame Title", 1999u, std::nullopt},
      {v1, "V1 Title", 1984u, std::nullopt},
      {v2v1, "V2 Title", 2002u, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto dec = decode_file(c.file, true, ChannelMix::Mean);
    ASSERT_TRUE(dec) << dec.error().message();
    ASSERT_TRUE(dec->tags);
    EXPECT_EQ(dec->tags->title, c.title);
    EXPECT_EQ(dec->tags->year, c.year);
    EXPECT_EQ(dec->tags->track_no, c.track);
  }
}

// ---------------------------------------------------------------------------
// Recovery

TEST_F(AudioReaders, Mp3AfterJunkIsReadByTheMp3Demuxer) {
  const std::string clean = path("clean.mp3");
  write_sound(clean, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 1, 22050, pcm16(1, 22050, 22050));
  auto ref = decode_file(clean, false);
  ASSERT_TRUE(ref) << ref.error().message();

  // A RIFF/WAVE preamble whose first chunk runs past the end of the file:
  // the prober picks WAV, the WAV demuxer then finds no format chunk.
  const std::string junk("RIFF\xF0\xFF\xFF\xFFWAVEjunk\xF0\xFF\xFF\x7F", 20);
  const std::string as_mp3 = path("junk.mp3");
  const std::string as_bin = path("junk.bin");
  write_bytes(as_mp3, junk + read_bytes(clean));
  write_bytes(as_bin, junk + read_bytes(clean));

  auto dec = decode_file(as_mp3, true);
  ASSERT_TRUE(dec) << dec.error().message();
  EXPECT_EQ(dec->audio.sample_rate, 22050u);
  // The clean file is trimmed to its source by its LAME header. Behind junk
  // that header is not recognised as such: it decodes as one frame of
  // silence, and the encoder delay and padding stay in.
  EXPECT_EQ(ref->audio.frames(), 22050u);
  EXPECT_GE(dec->audio.frames(), ref->audio.frames());
  EXPECT_LE(dec->audio.frames(), ref->audio.frames() + 3 * 1152);

  // Without the extension nothing retries: the WAV failure is reported.
  auto other = decode_file(as_bin, false);
  ASSERT_FALSE(other);
  const std::string want = as_bin + " (container='bin', codec='unknown', stage=probe): ";
  EXPECT_TRUE(other.error().text().starts_with(want)) << other.error().text();
}

// Offsets and lengths of the ADTS frames in `bytes`.
std::vector<std::pair<std::size_t, std::size_t>> adts_frames(const std::string& bytes) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t i = 0;
  while (i + 7 <= bytes.size()) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[i + k]); };
    if (b(0) != 0xFF || (b(1) & 0xF0) != 0xF0) break;
    const std::size_t len = ((b(3) & 0x03u) << 11) | (b(4) << 3) | (b(5) >> 5);
    if (len < 7) break;
    out.emplace_back(i, len);
    i += len;
  }
  return out;
}

TEST_F(AudioReaders, DamagedPacketsAreSkipped) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not available";
  const std::string clean = path("clean.aac");
  const std::string cmd =
      "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:duration=1 "
      "-ac 1 -c:a aac -f adts '" +
      clean + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string bytes = read_bytes(clean);
  const auto frames = adts_frames(bytes);
  ASSERT_GT(frames.size(), 20u);
  // Every second frame keeps its header but loses its payload.
  for (std::size_t k = 1; k < frames.size(); k += 2) {
    const auto [off, len] = frames[k];
    for (std::size_t j = off + 7; j < off + len; ++j) bytes[j] = '\xFF';
  }
  const std::string damaged = path("damaged.aac");
  write_bytes(damaged, bytes);

  auto ref = decode_file(clean, false);
  ASSERT_TRUE(ref) << ref.error().message();
  auto dec = decode_file(damaged, false);
  ASSERT_TRUE(dec) << dec.error().message();
  EXPECT_EQ(dec->audio.sample_rate, ref->audio.sample_rate);
  EXPECT_GT(dec->audio.frames(), 0u);
  EXPECT_LT(dec->audio.frames(), ref->audio.frames());
  EXPECT_EQ(dec->audio.frames() % 1024, 0u);
}

TEST_F(AudioReaders, AllPacketsDamagedFailsAtDecode) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not available";
  const std::string p = path("broken.m4a");
  const std::string cmd =
      "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:duration=1 "
      "-ac 1 -c:a aac '" +
      p + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string bytes = read_bytes(p);
  // Overwrite the whole media data box; the sample tables stay intact.
  bool found = false;
  for (std::size_t i = 0; i + 8 <= bytes.size();) {
    const auto u = [&](std::size_t k) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + k]));
    };
    const std::size_t size = (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
    if (size < 8 || i + size > bytes.size()) break;
    if (bytes.compare(i + 4, 4, "mdat") == 0) {
      for (std::size_t j = i + 8; j < i + size; ++j) bytes[j] = '\xFF';
      found = true;
    }
    i += size;
  }
  ASSERT_TRUE(found);
  write_bytes(p, bytes);

  auto dec = decode_file(p, true);
  ASSERT_FALSE(dec);
  EXPECT_EQ(dec.error().kind(), ErrorKind::Decode);
  EXPECT_TRUE(dec.error().text().starts_with(p + " (container='m4a', codec='aac', stage=decode): "))
      << dec.error().text();
}

// ---------------------------------------------------------------------------
// Block-wise reading

TEST_F(AudioReaders, BlocksAreExactlyTheWholeRead) {
  struct BlockCase {
    const char* name;
    int format;  // 0: made by the ffmpeg tool from blocks.wav
    int channels;
    int rate;
    int frames;
  };
  const BlockCase cases[] = {
      {"blocks.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, 300000},
      {"blocks6.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 6, 48000, 100000},
      {"blocks.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 44100, 200000},
      {"blocks.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 2, 44100, 200000},
      {"blocks.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 1, 48000, 100000},
      {"blocks.m4a", 0, 2, 44100, 300000},  // AAC with end padding held back
      {"empty.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = path(c.name);
    if (c.format == 0) {
      if (!have_ffmpeg()) continue;
      const std::string cmd = "ffmpeg -v error -y -i " + path("blocks.wav") + " -c:a aac " + p;
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    } else {
      write_sound(p, c.format, c.channels, c.rate, pcm16(c.channels, c.frames, c.rate));
    }
    auto whole = read_audio(p, ChannelMix::Interleaved);
    ASSERT_TRUE(whole) << whole.error().message();
    std::vector<float> joined;
    std::size_t calls = 0;
    auto shape = read_audio_blocks(p, [&](const AudioShape& s, std::span<const float> block) {
      EXPECT_EQ(s.channels, whole->channels);
      EXPECT_EQ(s.sample_rate, whole->sample_rate);
      EXPECT_EQ(s.channel_mask, whole->channel_mask);
      EXPECT_EQ(block.size() % s.channels, 0u);
      joined.insert(joined.end(), block.begin(), block.end());
      ++calls;
      return std::optional<TavrenError>();
    });
    ASSERT_TRUE(shape) << shape.error().message();
    EXPECT_EQ(shape->channels, whole->channels);
    EXPECT_EQ(shape->sample_rate, whole->sample_rate);
    EXPECT_TRUE(same_samples(joined, whole->samples));
    if (c.frames >= 200000) {
      EXPECT_GT(calls, 1u);  // really in blocks
    }
  }
}

// Long tracks of the codecs that allow it are decoded in segments on the
// pool; the samples must be the serial decoder's, bit for bit (the block
// reader decodes serially), with two and with five segments, for both
// channel mixes, and for a file damaged in its middle.
TEST_F(AudioReaders, SegmentedDecodingEqualsTheSerialDecoder) {
  // Tones and noise that change every second: work for every codec tool.
  const int rate = 44100, seconds = 40;
  std::vector<int> pcm(static_cast<std::size_t>(2 * rate * seconds));
  std::uint32_t seed = 12345;
  for (std::size_t i = 0; i < pcm.size() / 2; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.3;
    const double t = static_cast<double>(i) / rate;
    const double level = (i / rate) % 2 == 0 ? 0.6 : 0.2;
    const double l = level * std::sin(2 * M_PI * (220.0 + 30.0 * (i / rate)) * t) + noise;
    const double r = level * std::sin(2 * M_PI * 331.0 * t) - noise;
    pcm[2 * i] = static_cast<int>(std::lround(std::clamp(l, -1.0, 1.0) * 30000.0)) << 16;
    pcm[2 * i + 1] = static_cast<int>(std::lround(std::clamp(r, -1.0, 1.0) * 30000.0)) << 16;
  }
  struct Case {
    const char* name;
    int format;  // 0: AAC made by the ffmpeg tool from seg.wav
    bool segmented;
  };
  const Case cases[] = {
      {"seg.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, true},
      {"seg.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, false},  // packets too large to hold
      {"seg.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, true},
      {"seg.m4a", 0, false},  // noise substitution draws from a running generator
      {"seg.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, false},
  };
  write_sound(path("seg.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, rate, pcm);
  std::vector<std::string> files;
  for (const auto& c : cases) {
    const std::string p = path(c.name);
    if (c.format == 0) {
      if (!have_ffmpeg()) continue;
      const std::string cmd = "ffmpeg -v error -y -i " + path("seg.wav") + " -c:a aac " + p;
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    } else {
      write_sound(p, c.format, 2, c.format == (SF_FORMAT_OGG | SF_FORMAT_OPUS) ? 48000 : rate, pcm);
    }
    EXPECT_EQ(decodes_in_segments(p), c.segmented) << c.name;
    files.push_back(p);
  }
  // The MP3 with 4 KiB of garbage in its middle: damaged frames, then the
  // decoder recovers; the segmented result must still be the serial one.
  std::string bytes = read_bytes(path("seg.mp3"));
  for (std::size_t j = bytes.size() / 2; j < bytes.size() / 2 + 4096; ++j)
    bytes[j] = static_cast<char>(j * 7);
  write_bytes(path("damaged.mp3"), bytes);
  files.push_back(path("damaged.mp3"));

  for (const std::string& p : files) {
    for (const ChannelMix mix : {ChannelMix::Interleaved, ChannelMix::Mean}) {
      SCOPED_TRACE(p + (mix == ChannelMix::Mean ? " mean" : " interleaved"));
      std::vector<float> serial;
      auto shape = read_audio_blocks(
          p,
          [&](const AudioShape&, std::span<const float> block) {
            serial.insert(serial.end(), block.begin(), block.end());
            return std::optional<TavrenError>();
          },
          mix);
      ASSERT_TRUE(shape) << shape.error().message();
      for (const int threads : {2, 5}) {
        oneapi::tbb::task_arena arena(threads);
        arena.execute([&] {
          auto whole = read_audio(p, mix);
          ASSERT_TRUE(whole) << whole.error().message();
          EXPECT_EQ(whole->sample_rate, shape->sample_rate);
          EXPECT_TRUE(same_samples(whole->samples, serial)) << threads << " threads";
        });
      }
    }
  }
}

TEST_F(AudioReaders, ASinkErrorStopsReading) {
  for (const char* name : {"stop.wav", "stop.flac"}) {
    SCOPED_TRACE(name);
    const std::string p = path(name);
    const int format = std::string(name).ends_with(".wav") ? SF_FORMAT_WAV | SF_FORMAT_PCM_16
                                                           : SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    write_sound(p, format, 2, 44100, pcm16(2, 400000, 44100));
    std::size_t calls = 0;
    auto r = read_audio_blocks(p, [&](const AudioShape&, std::span<const float>) {
      ++calls;
      return std::optional<TavrenError>(TavrenError::invalid_audio("enough"));
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Audio validation failed: enough");
    EXPECT_EQ(calls, 1u);
  }
}

}  // namespace
}  // namespace tavren
