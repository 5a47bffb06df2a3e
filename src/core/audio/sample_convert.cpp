// Decoded FFmpeg frames to 32-bit floats, with the channel mix applied in
// the same pass.
#include "core/audio/sample_convert.hpp"

extern "C" {
#include <libavutil/samplefmt.h>
}

#include <cstdint>

namespace tavren::av {
namespace {

// Sample conversions to float, as libswresample does them.
struct ConvU8 {
  float operator()(std::uint8_t v) const { return static_cast<float>(int{v} - 128) * (1.0f / 128); }
};
struct ConvS16 {
  float operator()(std::int16_t v) const { return static_cast<float>(v) * (1.0f / 32768); }
};
struct ConvS32 {
  float operator()(std::int32_t v) const { return static_cast<float>(v) * (1.0f / 2147483648.0f); }
};
struct ConvS64 {
  float operator()(std::int64_t v) const {
    return static_cast<float>(v) * (1.0f / 9223372036854775808.0f);
  }
};
struct ConvFlt {
  float operator()(float v) const { return v; }
};
struct ConvDbl {
  float operator()(double v) const { return static_cast<float>(v); }
};

// Appends one decoded frame to `out` in a single pass: conversion, and for
// Mean/First the reduction to one sample per frame. Mean sums the channels
// in channel order and divides by the channel count.
template <class T, class Conv>
void append_frame(const AVFrame* f, bool planar, std::size_t channels, ChannelMix mix,
                  std::vector<float>& out) {
  const Conv conv{};
  const auto n = static_cast<std::size_t>(f->nb_samples);
  const std::size_t base = out.size();
  const auto plane = [f](std::size_t c) { return reinterpret_cast<const T*>(f->extended_data[c]); };

  if (mix == ChannelMix::Interleaved || channels == 1) {
    out.resize(base + n * channels);
    float* dst = out.data() + base;
    if (!planar || channels == 1) {
      const T* src = plane(0);
      for (std::size_t i = 0; i < n * channels; ++i) dst[i] = conv(src[i]);
    } else {
      for (std::size_t c = 0; c < channels; ++c) {
        const T* src = plane(c);
        for (std::size_t i = 0; i < n; ++i) dst[i * channels + c] = conv(src[i]);
      }
    }
    return;
  }

  out.resize(base + n);
  float* dst = out.data() + base;
  if (mix == ChannelMix::First) {
    const T* src = plane(0);
    const std::size_t step = planar ? 1 : channels;
    for (std::size_t i = 0; i < n; ++i) dst[i] = conv(src[i * step]);
    return;
  }
  const float count = static_cast<float>(channels);
  if (planar) {
    // Channel by channel over the whole frame; the additions per output
    // sample still happen in channel order.
    const T* first = plane(0);
    for (std::size_t i = 0; i < n; ++i) dst[i] = conv(first[i]);
    for (std::size_t c = 1; c < channels; ++c) {
      const T* src = plane(c);
      for (std::size_t i = 0; i < n; ++i) dst[i] += conv(src[i]);
    }
    for (std::size_t i = 0; i < n; ++i) dst[i] /= count;
  } else {
    const T* src = plane(0);
    for (std::size_t i = 0; i < n; ++i) {
      const T* frame = src + i * channels;
      float sum = conv(frame[0]);
      for (std::size_t c = 1; c < channels; ++c) sum += conv(frame[c]);
      dst[i] = sum / count;
    }
  }
}

}  // namespace

bool append_converted(const AVFrame* f, std::size_t channels, ChannelMix mix,
                      std::vector<float>& out) {
  const auto fmt = static_cast<AVSampleFormat>(f->format);
  const bool planar = av_sample_fmt_is_planar(fmt) != 0;
  switch (fmt) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_U8P:
      append_frame<std::uint8_t, ConvU8>(f, planar, channels, mix, out);
      return true;
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P:
      append_frame<std::int16_t, ConvS16>(f, planar, channels, mix, out);
      return true;
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S32P:
      append_frame<std::int32_t, ConvS32>(f, planar, channels, mix, out);
      return true;
    case AV_SAMPLE_FMT_S64:
    case AV_SAMPLE_FMT_S64P:
      append_frame<std::int64_t, ConvS64>(f, planar, channels, mix, out);
      return true;
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP:
      append_frame<float, ConvFlt>(f, planar, channels, mix, out);
      return true;
    case AV_SAMPLE_FMT_DBL:
    case AV_SAMPLE_FMT_DBLP:
      append_frame<double, ConvDbl>(f, planar, channels, mix, out);
      return true;
    default:
      return false;
  }
}

}  // namespace tavren::av
