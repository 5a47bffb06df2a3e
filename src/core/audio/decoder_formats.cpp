// The audio containers and codecs of the FFmpeg this process runs with, for
// `tavren formats` and decoder_formats(): FFmpeg says which codecs are audio
// but not which demuxers read audio files, nor every container's usual
// extensions, so both are completed from the tables here.
#include "core/audio/decode.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavren {

namespace {

std::vector<std::string> split_extensions(const char* list) {
  std::vector<std::string> out;
  if (list == nullptr) return out;
  std::string item;
  for (const char* c = list;; ++c) {
    if (*c == ',' || *c == '\0') {
      if (!item.empty()) out.push_back(item);
      item.clear();
      if (*c == '\0') break;
    } else {
      item += *c;
    }
  }
  return out;
}

// Demuxers that read no audio files and are not named after a muxer that
// says so: images, video elementary streams, subtitles and captions, text
// art, playlists (which the readers do not follow) and network sessions.
// FFmpeg states no media type for a demuxer, so these are named here.
constexpr std::string_view kNotAudio[] = {
    "adf",         "alias_pix",  "anm",       "aqtitle",     "av1",       "bin",
    "bitpacked",   "brender_pix", "cdg",      "concat",      "dfa",       "dvbsub",
    "dvbtxt",      "flic",       "frm",       "idf",         "imf",       "ingenient",
    "ipu",         "iv8",        "mcc",       "mjpeg_2000",  "mpegvideo", "mpl2",
    "mpsub",       "msnwctcp",   "msp",       "nc",          "pjs",       "realtext",
    "rtp",         "rtsp",       "sami",      "sap",         "sdp",       "ser",
    "stl",         "subviewer",  "subviewer1", "tedcaptions", "tty",      "txd",
    "v210",        "v210x",      "vobsub",    "vplayer",     "xbin",
};

// Usual extensions of containers whose demuxer and muxer list none (or not
// all). Raw streams without a header (PCM, G.726, ...) have none.
struct KnownExtensions {
  std::string_view demuxer;
  std::string_view extensions;
};
constexpr KnownExtensions kMoreExtensions[] = {
    {"4xm", "4xm"},         {"act", "act"},          {"apc", "apc"},
    {"argo_asf", "asf"},    {"argo_brp", "brp"},     {"asf_o", "asf,wma,wmv"},
    {"avs", "avs"},         {"bethsoftvid", "vid"},  {"bfi", "bfi"},
    {"bink", "bik,bk2"},    {"c93", "c93"},          {"cine", "cine"},
    {"dsf", "dsf"},         {"dsicin", "cin"},       {"dxa", "dxa"},
    {"gdv", "gdv"},         {"hcom", "hcom"},        {"hnm", "hnm"},
    {"idcin", "cin"},       {"iff", "iff,8svx,16sv,maud"},
    {"ipmovie", "mve"},     {"iss", "iss"},          {"jv", "jv"},
    {"libgme", "ay,gbs,gym,hes,kss,nsf,nsfe,sap,spc,vgm,vgz"},
    {"loas", "loas,latm"},  {"lxf", "lxf"},          {"mlv", "mlv"},
    {"mm", "mm"},           {"mpc8", "mpc"},         {"mpegtsraw", "ts"},
    {"mtv", "mtv"},         {"mv", "mv"},            {"nsv", "nsv"},
    {"nuv", "nuv"},         {"ogg", "oga,opus,spx"}, {"paf", "paf"},
    {"pmp", "pmp"},         {"pp_bnk", "bnk"},       {"psxstr", "str"},
    {"pva", "pva"},         {"qcp", "qcp"},          {"r3d", "r3d"},
    {"rl2", "rl2"},         {"rpl", "rpl"},          {"scd", "scd"},
    {"smk", "smk"},         {"smush", "san,snm"},    {"sol", "sol"},
    {"thp", "thp"},         {"tiertexseq", "seq"},   {"tmv", "tmv"},
    {"vividas", "viv"},     {"vmd", "vmd"},          {"wav", "wave"},
    {"wc3movie", "mve"},    {"wsvqa", "vqa"},        {"wve", "wve"},
    {"xa", "xa"},           {"xwma", "xwma"},
};

// The demuxer's first name ("mov" of "mov,mp4,m4a,3gp,3g2,mj2").
std::string_view first_name(std::string_view names) { return names.substr(0, names.find(',')); }

// Whether a demuxer reads files that can hold audio: not one of kNotAudio,
// not an image pipe, not a container whose muxer of the same name takes no
// audio codec.
bool carries_audio(const AVInputFormat* f, const AVOutputFormat* muxer) {
  const std::string_view name = f->name;
  if (std::find(std::begin(kNotAudio), std::end(kNotAudio), name) != std::end(kNotAudio))
    return false;
  if (name.ends_with("_pipe")) return false;  // the image demuxers of image2pipe
  return muxer == nullptr || muxer->audio_codec != AV_CODEC_ID_NONE;
}

// `list` ("a,b,c") added to `out`, each extension once.
void add_extensions(std::vector<std::string>& out, const char* list) {
  for (std::string& e : split_extensions(list))
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(std::move(e));
}

void sort_by_name(std::vector<FormatEntry>& v) {
  std::sort(v.begin(), v.end(),
            [](const FormatEntry& a, const FormatEntry& b) { return a.name < b.name; });
  // Several decoders can share a codec's name (a native one and a library
  // wrapper); a codec is listed once.
  v.erase(std::unique(v.begin(), v.end(),
                      [](const FormatEntry& a, const FormatEntry& b) { return a.name == b.name; }),
          v.end());
}

}  // namespace

DecoderFormats decoder_formats() {
  DecoderFormats out;
  void* it = nullptr;
  while (const AVInputFormat* f = av_demuxer_iterate(&it)) {
    if (f->name == nullptr) continue;
    const std::string first(first_name(f->name));
    const AVOutputFormat* muxer = av_guess_format(first.c_str(), nullptr, nullptr);
    if (muxer != nullptr && (muxer->name == nullptr || first != muxer->name)) muxer = nullptr;
    if (!carries_audio(f, muxer)) continue;
    // The demuxer's own extensions, then its muxer's, then ours.
    std::vector<std::string> extensions;
    add_extensions(extensions, f->extensions);
    if (muxer != nullptr) add_extensions(extensions, muxer->extensions);
    for (const KnownExtensions& k : kMoreExtensions)
      if (k.demuxer == first) add_extensions(extensions, std::string(k.extensions).c_str());
    out.containers.push_back({f->name, f->long_name ? f->long_name : "", std::move(extensions)});
  }
  it = nullptr;
  while (const AVCodec* c = av_codec_iterate(&it)) {
    if (c->type != AVMEDIA_TYPE_AUDIO || !av_codec_is_decoder(c)) continue;
    const AVCodecDescriptor* desc = avcodec_descriptor_get(c->id);
    const char* name = desc != nullptr && desc->name != nullptr ? desc->name : c->name;
    const char* text = desc != nullptr && desc->long_name != nullptr ? desc->long_name
                       : c->long_name != nullptr                     ? c->long_name
                                                                     : "";
    out.codecs.push_back({name, text, {}});
  }
  sort_by_name(out.containers);
  sort_by_name(out.codecs);
  return out;
}

}  // namespace tavren
