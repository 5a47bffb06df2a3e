// What decoding tolerated: MPEG audio frame lengths and the bytes between
// frames, the report's texts and tolerance, a WAV data chunk that declares
// more than the file holds, and the batch classification of refused files.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/audio/decoded.hpp"
#include "core/audio/load.hpp"
#include "core/audio/mpeg_frame.hpp"
#include "core/audio/wav.hpp"
#include "core/error.hpp"

namespace tavren {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> header(std::uint32_t h) {
  return {static_cast<std::uint8_t>(h >> 24), static_cast<std::uint8_t>(h >> 16),
          static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h)};
}

// Frame lengths by the standard's formulas: 144 * bitrate / rate (+ padding)
// for layers II and III of MPEG-1, 72 * ... for layer III of MPEG-2 and
// 2.5, 4 * (12 * bitrate / rate + padding) for layer I.
TEST(MpegFrame, LengthsFromTheHeader) {
  struct Case {
    std::uint32_t header;
    std::uint32_t bytes;
  };
  const Case cases[] = {
      {0xFFFB9000, 417},  // MPEG-1 layer III, 128 kbit/s, 44.1 kHz
      {0xFFFB9200, 418},  // the same with the padding bit
      {0xFFFB9400, 384},  // 128 kbit/s at 48 kHz
      {0xFFF38000, 208},  // MPEG-2 layer III, 64 kbit/s, 22.05 kHz
      {0xFFE38800, 576},  // MPEG-2.5 layer III, 64 kbit/s, 8 kHz: 72 * 64000 / 8000
      {0xFFFDA400, 576},  // MPEG-1 layer II, 192 kbit/s, 48 kHz
      {0xFFFF1000, 32},   // MPEG-1 layer I, 32 kbit/s, 44.1 kHz: 4 * (12 * 32000 / 44100)
  };
  for (const Case& c : cases) {
    const auto h = header(c.header);
    EXPECT_EQ(av::mpeg_audio_frame_bytes(h), c.bytes) << std::hex << c.header;
  }
  for (std::uint32_t bad : {0x00000000u, 0xFFFB0000u /* free format */,
                            0xFFFBF000u /* bit rate 15 */, 0xFFFB9C00u /* rate 3 */,
                            0xFFEB9000u /* reserved version */, 0xFFF99000u /* layer 0 */}) {
    const auto h = header(bad);
    EXPECT_FALSE(av::mpeg_audio_frame_bytes(h)) << std::hex << bad;
  }
  const auto short_header = header(0xFFFB9000);
  EXPECT_FALSE(av::mpeg_audio_frame_bytes(std::span(short_header).first(3)));
}

TEST(MpegFrame, BytesBeyondEachFrameCountExceptAfterTheLast) {
  std::vector<std::uint8_t> frame = header(0xFFFB9400);  // 384 bytes
  frame.resize(384);
  std::vector<std::uint8_t> glued = frame;  // a frame with 100 bytes of garbage after it
  glued.resize(484, 0x11);
  const std::vector<std::uint8_t> junk(50, 0x22);  // no frame header at all
  std::vector<std::uint8_t> led = junk;             // garbage in front of a frame
  led.insert(led.end(), frame.begin(), frame.end());
  std::vector<std::uint8_t> tail = frame;
  tail.resize(384 + 128, 0x33);  // trailing tags after the last frame

  av::SkippedBytes s;
  s.add(frame);
  s.add(glued);
  s.add(junk);
  s.add(led);
  s.add(frame);
  s.add(tail);
  EXPECT_EQ(s.total(), 200u);
  EXPECT_EQ(av::beyond_frame(led), 50u);
  EXPECT_EQ(av::beyond_frame(junk), 50u);
  std::vector<std::uint8_t> free_format = header(0xFFFB0000);
  free_format.resize(1000);
  EXPECT_EQ(av::beyond_frame(free_format), 0u);
}

TEST(DecodeReport, TextsAndTheShortfallTolerance) {
  EXPECT_TRUE(DecodeReport{}.warnings().empty());

  DecodeReport cut;
  cut.declared_sec = 34.0;
  cut.decoded_sec = 18.6789;
  EXPECT_EQ(cut.warnings(), std::vector<std::string>{"ended at 18.68 s of a declared 34.00 s"});

  // Short by less than 0.25 s, or less than 0.5 % of a long file: priming
  // and padding, not damage.
  for (auto [declared, decoded] : {std::pair{34.0, 33.8}, std::pair{600.0, 597.5}}) {
    DecodeReport r;
    r.declared_sec = declared;
    r.decoded_sec = decoded;
    EXPECT_TRUE(r.warnings().empty()) << declared << " " << decoded;
  }
  DecodeReport undeclared;
  undeclared.decoded_sec = 3.0;
  EXPECT_TRUE(undeclared.warnings().empty());

  DecodeReport damage;
  damage.skipped_bytes = 6000;
  damage.damaged_packets = 1;
  damage.decoder_resets = 2;
  EXPECT_EQ(damage.warnings(),
            (std::vector<std::string>{"skipped 6000 bytes of damaged data",
                                      "skipped 1 damaged packet", "decoder reset 2 times"}));
  DecodeReport stray;
  stray.skipped_bytes = kReportedSkippedBytes - 1;
  stray.damaged_packets = 3;
  stray.decoder_resets = 1;
  EXPECT_EQ(stray.warnings(),
            (std::vector<std::string>{"skipped 3 damaged packets", "decoder reset once"}));
}

class CutWav : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("tavren_decode_report_" + std::to_string(::getpid()) + "_" + test->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A 16-bit stereo WAV of `frames` frames at 8 kHz.
  std::string write_wav(const std::string& name, int frames) {
    const std::string path = (dir_ / name).string();
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(f, nullptr);
    std::vector<short> samples(static_cast<std::size_t>(frames) * 2, 1000);
    sf_writef_short(f, samples.data(), frames);
    sf_close(f);
    return path;
  }

  fs::path dir_;
};

TEST_F(CutWav, ADataChunkLongerThanTheFileIsReportedByEveryReader) {
  const std::string whole = write_wav("whole.wav", 8000 * 4);
  const std::uintmax_t size = fs::file_size(whole);
  const std::string cut = (dir_ / "cut.wav").string();
  fs::copy_file(whole, cut);
  fs::resize_file(cut, size / 2);

  auto intact = read_wav(whole);
  ASSERT_TRUE(intact);
  EXPECT_DOUBLE_EQ(intact->report.declared_sec, 4.0);
  EXPECT_TRUE(intact->report.warnings().empty());

  auto wav = read_wav(cut);
  ASSERT_TRUE(wav) << wav.error().message();
  EXPECT_DOUBLE_EQ(wav->report.declared_sec, 4.0);
  EXPECT_NEAR(wav->report.decoded_sec, 2.0, 0.01);
  EXPECT_EQ(wav->report.warnings(),
            std::vector<std::string>{"ended at 2.00 s of a declared 4.00 s"});

  DecodeReport blocks;
  auto shape = read_audio_blocks(
      cut, [](const AudioShape&, std::span<const float>) { return std::optional<TavrenError>(); },
      ChannelMix::Mean, &blocks);
  ASSERT_TRUE(shape);
  EXPECT_EQ(blocks.warnings(), wav->report.warnings());
  auto check = check_decode(cut);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->warnings(), wav->report.warnings());
}

TEST_F(CutWav, ContentThatIsNoAudioIsClassifiedAsDecodeByEitherReader) {
  for (const char* name : {"empty.wav", "empty.mp3", "text.wav", "text.mp3", "text.json"}) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << (std::string(name).starts_with("text") ? "{\"not\": \"audio\"}\n" : "");
    auto r = read_audio(path, ChannelMix::Mean);
    ASSERT_FALSE(r) << name;
    EXPECT_STREQ(r.error().error_kind(), "decode") << name << ": " << r.error().message();
  }
  // The kinds themselves stay the readers' own.
  EXPECT_EQ(read_audio((dir_ / "empty.wav").string(), ChannelMix::Mean).error().kind(),
            ErrorKind::AudioFile);
  EXPECT_EQ(read_audio((dir_ / "empty.mp3").string(), ChannelMix::Mean).error().kind(),
            ErrorKind::UnsupportedFormat);
  // A missing file is still a file error.
  EXPECT_STREQ(read_audio((dir_ / "missing.wav").string(), ChannelMix::Mean).error().error_kind(),
               "io");
}

TEST(TavrenError, ClassifiedAsKeepsKindAndMessage) {
  const TavrenError e = TavrenError::audio_file("x.wav: not a RIFF WAVE file")
                            .classified_as(ErrorKind::Decode);
  EXPECT_EQ(e.kind(), ErrorKind::AudioFile);
  EXPECT_EQ(e.message(), "Audio file error: x.wav: not a RIFF WAVE file");
  EXPECT_STREQ(e.error_kind(), "decode");
}

}  // namespace
}  // namespace tavren
