// drumlin's analysis: speech found by frame energy, cepstral features per
// frame (FFTW for the transforms), and speaker clusters merged bottom-up
// while the Bayesian information criterion of full-covariance Gaussians
// favours one model over two. Full covariances follow a voice's cepstra
// closely enough that one voice keeps merging as its cluster grows, where
// diagonal ones stopped merging once clusters held a minute of speech.
//
// Every tunable value comes from the parameter file ("drumlin-parameters/1"),
// the model the application pins and downloads; nothing here is tuned in code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fftw3.h>

namespace drumlin {

struct Parameters {
  std::uint32_t sample_rate = 16000;
  double frame_seconds = 0.025;
  double hop_seconds = 0.01;
  std::uint32_t fft_size = 512;
  std::uint32_t mel_bands = 24;
  std::uint32_t cepstra = 12;  // c1..cN; c0 (loudness) is left out
  double low_hz = 80;
  double high_hz = 7600;
  double speech_floor_db = -55;   // frames quieter than this are never speech
  double speech_margin_db = 35;   // ... nor those this far below the loud frames
  double min_speech_seconds = 0.2;
  double bridge_seconds = 0.3;    // pauses shorter than this stay inside speech
  double window_seconds = 1.0;    // the first clusters: this much speech each
  std::uint32_t max_windows = 256;
  double bic_penalty = 1.0;
  std::uint32_t max_speakers = 8;
};

// Reads the parameter file; the error names the first rule that failed.
std::expected<Parameters, std::string> parse_parameters(std::string_view bytes);

// Per-frame analysis of the audio, built incrementally so that a long
// recording is never held in memory whole.
class FrameAnalyzer {
 public:
  explicit FrameAnalyzer(const Parameters& parameters);
  ~FrameAnalyzer();
  FrameAnalyzer(const FrameAnalyzer&) = delete;
  FrameAnalyzer& operator=(const FrameAnalyzer&) = delete;

  // Feeds samples scaled to [-1, 1].
  void push(std::span<const float> samples);
  std::size_t frames() const { return energy_db_.size(); }
  std::uint64_t samples_seen() const { return samples_seen_; }
  const std::vector<double>& energy_db() const { return energy_db_; }
  // frames() rows of `cepstra` values each.
  const std::vector<double>& features() const { return features_; }

 private:
  void analyze_frame(const float* frame);

  Parameters parameters_;
  std::size_t frame_length_ = 0;
  std::size_t hop_ = 0;
  std::vector<float> pending_;
  std::vector<double> window_;
  std::vector<std::vector<double>> mel_weights_;  // per band, over the spectrum bins
  double* fft_in_ = nullptr;
  fftw_complex* fft_out_ = nullptr;
  double* dct_in_ = nullptr;
  double* dct_out_ = nullptr;
  fftw_plan fft_plan_ = nullptr;
  fftw_plan dct_plan_ = nullptr;
  std::uint64_t samples_seen_ = 0;
  std::vector<double> energy_db_;
  std::vector<double> features_;
};

struct Segment {
  double start = 0;
  double end = 0;
  std::size_t speaker = 0;  // 0-based, numbered by first appearance
};

// Speech segments with their speakers, in time order; `duration` bounds the
// segment ends.
std::vector<Segment> diarize(const FrameAnalyzer& analysis, const Parameters& parameters, double duration);

// {"segments":[{"start","end","speaker"}]} with speakers "speaker_0", ...
std::string segments_json(const std::vector<Segment>& segments);

}  // namespace drumlin
