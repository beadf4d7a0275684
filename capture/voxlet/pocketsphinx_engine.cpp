#include "pocketsphinx_engine.hpp"

#include <fcntl.h>
#include <pocketsphinx.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "fsx.hpp"

#ifndef VOXLET_MODEL_DIR
#error "VOXLET_MODEL_DIR must name the system package's pocketsphinx model directory"
#endif
#ifndef VOXLET_POCKETSPHINX_VERSION
#define VOXLET_POCKETSPHINX_VERSION "unknown"
#endif

namespace voxlet {

namespace {

constexpr std::string_view kSupportedLocale = "en-US";

struct ConfigDeleter {
  void operator()(cmd_ln_t* config) const { cmd_ln_free_r(config); }
};
struct DecoderDeleter {
  void operator()(ps_decoder_t* decoder) const { ps_free(decoder); }
};

std::unexpected<HelperError> engine_failure(std::string text) {
  return std::unexpected(HelperError{HelperError::Kind::Platform, std::move(text)});
}

// Fillers (<s>, </s>, <sil>, [NOISE]...) mark silence and noise, not words.
bool is_filler(std::string_view word) {
  return word.empty() || word.front() == '<' || word.front() == '[' || word.front() == '+';
}

// "read(2)" is the dictionary's second pronunciation of "read".
std::string base_word(std::string_view word) {
  if (word.size() > 3 && word.back() == ')') {
    const auto open = word.rfind('(');
    if (open != std::string_view::npos && open > 0 &&
        std::all_of(word.begin() + static_cast<std::ptrdiff_t>(open) + 1, word.end() - 1,
                    [](unsigned char c) { return std::isdigit(c) != 0; })) {
      return std::string(word.substr(0, open));
    }
  }
  return std::string(word);
}

// The final result of the utterance the decoder has just ended, which began
// `offset` seconds into the file and lasted `duration` seconds.
EngineResult utterance_result(ps_decoder_t* decoder, double frame_rate, double offset, double duration) {
  EngineResult result;
  bool first = true;
  for (ps_seg_t* seg = ps_seg_iter(decoder); seg != nullptr; seg = ps_seg_next(seg)) {
    const char* word = ps_seg_word(seg);
    if (word == nullptr || is_filler(word)) continue;
    int start_frame = 0;
    int end_frame = 0;
    ps_seg_frames(seg, &start_frame, &end_frame);
    // A word occupies its frames inclusively: the last one ends a frame later.
    const double start = offset + std::min(start_frame / frame_rate, duration);
    const double end = offset + std::min((end_frame + 1) / frame_rate, duration);
    if (!first) result.runs.push_back(TextRun{" ", std::nullopt});
    result.runs.push_back(TextRun{base_word(word), TimeRange{start, end}});
    if (first) result.range.start = start;
    result.range.end = end;
    first = false;
  }
  return result;
}

std::string os_release_value(const std::string& text, std::string_view key) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string_view line(text.data() + pos, eol - pos);
    pos = eol + 1;
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string_view value = line.substr(key.size() + 1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      out += value[i];
    }
    return out;
  }
  return "";
}

}  // namespace

PocketsphinxEngine::PocketsphinxEngine(AssetStore store, ModelSource model_source,
                                       std::filesystem::path os_release)
    : store_(std::move(store)), source_(std::move(model_source)), os_release_(std::move(os_release)) {}

ModelSource PocketsphinxEngine::system_model_source() {
  const std::filesystem::path dir = VOXLET_MODEL_DIR;
  return ModelSource{dir / "en-us", dir / "en-us.lm.bin", dir / "cmudict-en-us.dict"};
}

// BCP-47 tags compare without regard to case; "en_US" is the POSIX spelling.
std::optional<std::string> PocketsphinxEngine::supported_locale(std::string_view requested) const {
  std::string folded(requested);
  std::transform(folded.begin(), folded.end(), folded.begin(), [](unsigned char c) {
    return c == '_' ? '-' : static_cast<char>(std::tolower(c));
  });
  if (folded == "en-us") return std::string(kSupportedLocale);
  return std::nullopt;
}

std::vector<std::string> PocketsphinxEngine::installed_locales() const {
  if (store_.installed(std::string(kSupportedLocale))) return {std::string(kSupportedLocale)};
  return {};
}

std::expected<bool, HelperError> PocketsphinxEngine::install_assets(const std::string& locale) {
  if (!supported_locale(locale)) return false;
  // Without the system package's model there is nothing to install from.
  std::error_code ec;
  if (!std::filesystem::is_directory(source_.acoustic_model, ec) ||
      !std::filesystem::is_regular_file(source_.language_model, ec) ||
      !std::filesystem::is_regular_file(source_.dictionary, ec)) {
    return false;
  }
  if (auto installed = store_.install(std::string(kSupportedLocale), source_); !installed) {
    return std::unexpected(installed.error());
  }
  return true;
}

struct PocketsphinxEngine::Recogniser {
  std::unique_ptr<cmd_ln_t, ConfigDeleter> config;
  std::unique_ptr<ps_decoder_t, DecoderDeleter> decoder;
  double frame_rate = 100;
  std::string receipt_sha256;  // of the verified assets it was built from
};

PocketsphinxEngine::~PocketsphinxEngine() = default;

std::expected<std::unique_ptr<PocketsphinxEngine::Recogniser>, HelperError> PocketsphinxEngine::build(
    const std::string& locale) const {
  auto model = store_.installed(locale);
  if (!model) return std::unexpected(HelperError{HelperError::Kind::Unavailable, model.error()});

  // Every utterance is normalised by its own cepstral mean and decoded frame
  // by frame, without the recogniser's own silence removal: its running mean
  // and its noise estimate would carry what one utterance heard into the
  // next. This also keeps frame numbers equal to time. The search keeps the
  // recogniser's own limits, as the worker's decoder does: capping the active
  // HMMs saves CPU but loses words on varied speech.
  auto built = std::make_unique<Recogniser>();
  built->config.reset(cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model->acoustic_model.c_str(), "-lm",
                                  model->language_model.c_str(), "-dict", model->dictionary.c_str(), "-cmn",
                                  "batch", "-remove_silence", "no", "-logfn", "/dev/null", nullptr));
  if (!built->config) return engine_failure("the recogniser rejected its configuration");
  built->decoder.reset(ps_init(built->config.get()));
  if (!built->decoder) return engine_failure("the recogniser could not load its model");
  built->frame_rate = cmd_ln_int32_r(built->config.get(), "-frate");
  built->receipt_sha256 = model->receipt_sha256;
  return built;
}

std::expected<void, HelperError> PocketsphinxEngine::prepare(const std::string& locale) {
  auto built = build(locale);
  if (!built) return std::unexpected(built.error());
  prepared_ = std::move(*built);
  prepared_locale_ = locale;
  return {};
}

std::expected<std::vector<EngineResult>, HelperError> PocketsphinxEngine::analyze(
    ValidatedAudio& audio, const std::string& locale, const std::vector<SampleRange>& utterances) {
  // A prepared recogniser has decoded nothing when a serving process forks a
  // transcription from it, and every utterance below starts a new stream, so
  // it hears exactly what one built here would.
  std::unique_ptr<Recogniser> own;
  Recogniser* recogniser = prepared_ && prepared_locale_ == locale ? prepared_.get() : nullptr;
  if (recogniser == nullptr) {
    auto built = build(locale);
    if (!built) return std::unexpected(built.error());
    own = std::move(*built);
    recogniser = own.get();
  }
  ps_decoder_t* const decoder = recogniser->decoder.get();
  const double frame_rate = recogniser->frame_rate;

  // One utterance at a time: memory holds the model and one utterance, however
  // long the file is.
  std::vector<std::int16_t> samples;
  std::vector<EngineResult> results;
  for (const SampleRange& utterance : utterances) {
    if (auto moved = audio.seek(utterance.start); !moved) return std::unexpected(moved.error());
    samples.resize(static_cast<std::size_t>(utterance.end - utterance.start));
    std::size_t have = 0;
    while (have < samples.size()) {
      auto got = audio.read(samples.data() + have, samples.size() - have);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) break;  // the file ended before its declared data did
      have += *got;
    }
    if (have == 0) continue;
    // A new stream, so the front end's noise estimate starts afresh instead of
    // from what the utterances before this one heard; no quiet needs decoding
    // ahead of the utterance for that.
    if (ps_start_stream(decoder) < 0 || ps_start_utt(decoder) < 0 ||
        ps_process_raw(decoder, samples.data(), have, FALSE, TRUE) < 0 || ps_end_utt(decoder) < 0) {
      return engine_failure("the recogniser failed on the audio");
    }
    EngineResult result = utterance_result(decoder, frame_rate,
                                           static_cast<double>(utterance.start) / ValidatedAudio::kSampleRate,
                                           static_cast<double>(have) / ValidatedAudio::kSampleRate);
    if (!result.runs.empty()) results.push_back(std::move(result));
  }
  return results;
}

std::string PocketsphinxEngine::os_version() const {
  std::string name;
  if (auto fd = session_core::fsx::open_at(AT_FDCWD, os_release_.native(), O_RDONLY)) {
    if (auto text = session_core::fsx::read_up_to(fd->get(), 64 * 1024)) {
      name = os_release_value(*text, "PRETTY_NAME");
      if (name.empty()) {
        name = os_release_value(*text, "NAME");
        const std::string version = os_release_value(*text, "VERSION");
        if (!name.empty() && !version.empty()) name += " " + version;
      }
    }
  }
  utsname uts{};
  const std::string kernel = ::uname(&uts) == 0 ? std::string(uts.release) : std::string();
  if (name.empty()) name = "Linux";
  return kernel.empty() ? name : name + " (Linux " + kernel + ")";
}

std::string PocketsphinxEngine::engine_version() const {
  return "pocketsphinx " VOXLET_POCKETSPHINX_VERSION " on " + os_version();
}

std::string PocketsphinxEngine::model_identity(const std::string& locale) const {
  // A prepared recogniser names the assets it was built from, verified then.
  std::string receipt;
  if (prepared_ && prepared_locale_ == locale) {
    receipt = prepared_->receipt_sha256;
  } else {
    auto model = store_.installed(locale);
    receipt = model ? model->receipt_sha256 : std::string("unverified");
  }
  return "pocketsphinx en-us acoustic model, language model and dictionary for " + locale +
         "; private copy, asset receipt sha256 " + receipt;
}

std::string PocketsphinxEngine::timing_granularity() const {
  return "pocketsphinx word segments in 10 ms frames, each utterance decoded alone; "
         "process_seconds includes WAV open and validation";
}

}  // namespace voxlet
