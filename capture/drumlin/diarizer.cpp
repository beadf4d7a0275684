/*
 * Turns audio into speaker-labelled time segments. parse_parameters checks a strict JSON parameter
 * file; FrameAnalyzer takes samples in chunks and keeps, for each frame, its energy in dB and a
 * row of cepstral coefficients; diarize reads those arrays to find speech runs, cuts them into
 * windows, merges windows bottom-up into speakers and joins them into segments; segments_json
 * renders the result. All audio must be pushed before diarize runs, and the same Parameters must
 * reach both, since features are indexed as frame times cepstra. Stats holds Gaussian sufficient
 * statistics, so clusters merge by adding sums instead of revisiting frames.
 */
#include "diarizer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>

#include "json.hpp"

namespace drumlin {
namespace {

namespace sj = session_core::json;
using session_core::json::Json;

// The schema value the file must carry exactly.
constexpr std::string_view kSchema = "drumlin-parameters/1";

// Returns nullopt for an absent key, a non-number, NaN or infinity, so range checks only see
// finite values.
std::optional<double> finite_number(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// Mel scale and its inverse; e.g. 700 Hz maps to 2595 * log10(2), about 781 mel.
double hz_to_mel(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }
double mel_to_hz(double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); }

// Sufficient statistics of a full-covariance Gaussian over feature frames:
// the count, the sum and the upper triangle of the sum of outer products.
struct Stats {
  double count = 0;
  std::vector<double> sum;
  std::vector<double> scatter;  // dims x dims, row-major; only j >= i is kept

  explicit Stats(std::size_t dims = 0) : sum(dims, 0.0), scatter(dims * dims, 0.0) {}
  std::size_t dims() const { return sum.size(); }
  void add(const double* row) {
    count += 1;
    const std::size_t n = dims();
    for (std::size_t i = 0; i < n; ++i) {
      sum[i] += row[i];
      // Only the upper triangle (j >= i) is accumulated; log_det reads nothing else.
      for (std::size_t j = i; j < n; ++j) scatter[i * n + j] += row[i] * row[j];
    }
  }
  // Adding counts and sums gives the exact statistics of the union of both frame sets; both sides
  // must have the same dims.
  void merge(const Stats& other) {
    count += other.count;
    for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += other.sum[i];
    for (std::size_t i = 0; i < scatter.size(); ++i) scatter[i] += other.scatter[i];
  }
  // The log determinant of the maximum-likelihood covariance, by Cholesky.
  // A small ridge keeps a cluster of few or flat frames finite.
  double log_det() const {
    const std::size_t n = dims();
    std::vector<double> c(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i; j < n; ++j) {
        // Covariance from sums, E[xy] - E[x]E[y], mirrored into a full matrix; count must be
        // non-zero, which diarize ensures by giving every cluster at least one frame.
        const double v = scatter[i * n + j] / count - (sum[i] / count) * (sum[j] / count);
        c[i * n + j] = v;
        c[j * n + i] = v;
      }
      c[i * n + i] += 1e-6;
    }
    double total = 0;
    for (std::size_t j = 0; j < n; ++j) {
      double d = c[j * n + j];
      // Cholesky: the pivot is the diagonal minus the squares of row j of L so far; rounding can
      // make it non-positive or NaN, and the clamp to 1e-12 keeps sqrt and log finite.
      for (std::size_t k = 0; k < j; ++k) d -= c[j * n + k] * c[j * n + k];
      if (!(d > 1e-12)) d = 1e-12;
      const double root = std::sqrt(d);
      c[j * n + j] = root;
      // log det of L Lᵀ is twice the sum of log L's diagonal.
      total += 2.0 * std::log(root);
      for (std::size_t i = j + 1; i < n; ++i) {
        double v = c[i * n + j];
        for (std::size_t k = 0; k < j; ++k) v -= c[i * n + k] * c[j * n + k];
        // Column j of L is written in place below the diagonal; the upper part is left stale but
        // never read again.
        c[i * n + j] = v / root;
      }
    }
    return total;
  }
};

struct Window {
  std::size_t first = 0;  // frame indices, inclusive
  std::size_t last = 0;
  // Index into the runs vector, used to tell window neighbours in one run from those across a
  // pause.
  std::size_t run = 0;    // the speech run it belongs to
};

}  // namespace

std::expected<Parameters, std::string> parse_parameters(std::string_view bytes) {
  auto parsed = sj::parse_strict(bytes);
  if (!parsed || !parsed->is_object()) return std::unexpected("the parameter file is not a JSON object");
  const Json& root = *parsed;
  // A false from require_keys is reported as the file having keys other than these seventeen.
  if (!sj::require_keys(root, {"schema", "sample_rate", "frame_seconds", "hop_seconds", "fft_size", "mel_bands",
                               "cepstra", "low_hz", "high_hz", "speech_floor_db", "speech_margin_db",
                               "min_speech_seconds", "bridge_seconds", "window_seconds", "max_windows",
                               "bic_penalty", "max_speakers"})) {
    return std::unexpected("the parameter file has other keys than expected");
  }
  auto schema = sj::get_string(root, "schema");
  if (!schema || *schema != kSchema) return std::unexpected("the parameter file has another schema");
  Parameters p;
  // Range-checked as a u64 before narrowing; every upper bound used fits in 32 bits, so the cast
  // loses nothing.
  const auto whole = [&](const char* key, std::uint32_t& out, std::uint64_t low, std::uint64_t high) {
    auto value = sj::get_u64(root, key);
    if (!value || *value < low || *value > high) return false;
    out = static_cast<std::uint32_t>(*value);
    return true;
  };
  const auto real = [&](const char* key, double& out, double low, double high) {
    auto value = finite_number(root, key);
    if (!value || *value < low || *value > high) return false;
    out = *value;
    return true;
  };
  if (!whole("sample_rate", p.sample_rate, 8000, 48000) || !whole("fft_size", p.fft_size, 64, 8192) ||
      !whole("mel_bands", p.mel_bands, 4, 128) || !whole("cepstra", p.cepstra, 1, 127) ||
      !whole("max_windows", p.max_windows, 2, 4096) || !whole("max_speakers", p.max_speakers, 1, 8) ||
      !real("frame_seconds", p.frame_seconds, 0.005, 0.2) || !real("hop_seconds", p.hop_seconds, 0.001, 0.2) ||
      !real("low_hz", p.low_hz, 0, 24000) || !real("high_hz", p.high_hz, 1, 24000) ||
      !real("speech_floor_db", p.speech_floor_db, -150, 0) ||
      !real("speech_margin_db", p.speech_margin_db, 0, 150) ||
      !real("min_speech_seconds", p.min_speech_seconds, 0, 60) ||
      !real("bridge_seconds", p.bridge_seconds, 0, 60) || !real("window_seconds", p.window_seconds, 0.05, 600) ||
      !real("bic_penalty", p.bic_penalty, 0, 100)) {
    return std::unexpected("a parameter is missing or out of range");
  }
  // Cross-field rules: analyze_frame reads DCT outputs 1..cepstra, so cepstra must stay below
  // mel_bands; high_hz may not pass Nyquist; a frame must fit the FFT, e.g. 0.025 s * 16000 = 400
  // <= 512.
  if (p.cepstra >= p.mel_bands || p.low_hz >= p.high_hz || p.high_hz > p.sample_rate / 2.0 ||
      p.frame_seconds * p.sample_rate > p.fft_size) {
    return std::unexpected("the parameters contradict each other");
  }
  return p;
}

FrameAnalyzer::FrameAnalyzer(const Parameters& parameters) : parameters_(parameters) {
  // E.g. 0.025 s at 16000 Hz gives 400 samples and a hop of 160; the hop is at least 1 so push
  // always advances.
  frame_length_ = static_cast<std::size_t>(std::lround(parameters.frame_seconds * parameters.sample_rate));
  hop_ = std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(parameters.hop_seconds * parameters.sample_rate)));
  const std::size_t n = parameters.fft_size;
  const std::size_t bins = n / 2 + 1;
  window_.resize(frame_length_);
  for (std::size_t i = 0; i < frame_length_; ++i) {
    // Hamming window; the parameter bounds give at least 40 samples per frame, so the divisor is
    // never zero.
    window_[i] = 0.54 - 0.46 * std::cos(2 * std::numbers::pi * static_cast<double>(i) /
                                        static_cast<double>(frame_length_ - 1));
  }
  // Triangular filters spaced evenly on the mel scale.
  const double low = hz_to_mel(parameters.low_hz);
  const double high = hz_to_mel(parameters.high_hz);
  // mel_bands + 2 edges: band b rises from edge b to b+1 and falls to b+2, so 24 bands need 26
  // edges.
  std::vector<double> edges(parameters.mel_bands + 2);
  for (std::size_t i = 0; i < edges.size(); ++i) {
    edges[i] = mel_to_hz(low + (high - low) * static_cast<double>(i) / static_cast<double>(edges.size() - 1));
  }
  mel_weights_.assign(parameters.mel_bands, std::vector<double>(bins, 0.0));
  for (std::size_t band = 0; band < parameters.mel_bands; ++band) {
    for (std::size_t bin = 0; bin < bins; ++bin) {
      // Bin frequency, e.g. bin 1 is 16000 / 512 = 31.25 Hz.
      const double hz = static_cast<double>(bin) * parameters.sample_rate / static_cast<double>(n);
      const double rise = (hz - edges[band]) / (edges[band + 1] - edges[band]);
      const double fall = (edges[band + 2] - hz) / (edges[band + 2] - edges[band + 1]);
      mel_weights_[band][bin] = std::max(0.0, std::min(rise, fall));
    }
  }
  fft_in_ = fftw_alloc_real(n);
  fft_out_ = fftw_alloc_complex(bins);
  dct_in_ = fftw_alloc_real(parameters.mel_bands);
  dct_out_ = fftw_alloc_real(parameters.mel_bands);
  // A real-to-complex FFT of n samples gives n/2 + 1 bins; FFTW_ESTIMATE plans without trial runs
  // that would overwrite the buffers.
  fft_plan_ = fftw_plan_dft_r2c_1d(static_cast<int>(n), fft_in_, fft_out_, FFTW_ESTIMATE);
  // REDFT10 is FFTW's DCT-II, turning log band energies into cepstra.
  dct_plan_ = fftw_plan_r2r_1d(static_cast<int>(parameters.mel_bands), dct_in_, dct_out_, FFTW_REDFT10,
                               FFTW_ESTIMATE);
}

FrameAnalyzer::~FrameAnalyzer() {
  // Releases the plans and buffers made in the constructor; copying is deleted, so each is freed
  // by one object.
  fftw_destroy_plan(fft_plan_);
  fftw_destroy_plan(dct_plan_);
  fftw_free(fft_in_);
  fftw_free(fft_out_);
  fftw_free(dct_in_);
  fftw_free(dct_out_);
}

void FrameAnalyzer::push(std::span<const float> samples) {
  // Counts every sample, including those still waiting in pending_.
  samples_seen_ += samples.size();
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  std::size_t offset = 0;
  // Frames start hop_ apart and each needs frame_length_ samples; e.g. frame 400, hop 160, 1000
  // pending: frames at 0, 160, 320, 480 and 600, offset ends at 800 and 200 samples wait for the
  // next push.
  while (pending_.size() - offset >= frame_length_) {
    analyze_frame(pending_.data() + offset);
    offset += hop_;
  }
  // The min keeps the erase inside the buffer when offset has passed its end.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(std::min(offset, pending_.size())));
}

void FrameAnalyzer::analyze_frame(const float* frame) {
  double power = 0;
  for (std::size_t i = 0; i < frame_length_; ++i) power += static_cast<double>(frame[i]) * frame[i];
  // Mean-square energy in dB; the 1e-12 floor turns digital silence into -120 dB instead of
  // -infinity.
  energy_db_.push_back(10.0 * std::log10(power / static_cast<double>(frame_length_) + 1e-12));

  const std::size_t n = parameters_.fft_size;
  // Clears the previous frame and zero-pads the samples from frame_length_ up to fft_size.
  std::fill(fft_in_, fft_in_ + n, 0.0);
  // Pre-emphasis restarts at zero in each frame, so it never reaches into the samples before the
  // frame.
  double previous = 0;
  for (std::size_t i = 0; i < frame_length_; ++i) {
    const double sample = static_cast<double>(frame[i]);
    fft_in_[i] = (sample - 0.97 * previous) * window_[i];  // pre-emphasis, then the window
    previous = sample;
  }
  fftw_execute(fft_plan_);
  const std::size_t bins = n / 2 + 1;
  for (std::size_t band = 0; band < parameters_.mel_bands; ++band) {
    double sum = 0;
    for (std::size_t bin = 0; bin < bins; ++bin) {
      const double weight = mel_weights_[band][bin];
      // Bins outside a band's triangle have zero weight and are skipped.
      if (weight == 0.0) continue;
      sum += weight * (fft_out_[bin][0] * fft_out_[bin][0] + fft_out_[bin][1] * fft_out_[bin][1]);
    }
    // The 1e-10 keeps the log of an empty band finite.
    dct_in_[band] = std::log(sum + 1e-10);
  }
  fftw_execute(dct_plan_);
  // FFTW's DCT-II is unnormalised (2x the sum); scaled to the orthonormal form.
  const double scale = std::sqrt(2.0 / parameters_.mel_bands) / 2.0;
  // c0 is skipped and exactly cepstra values are appended, so frame f's row starts at f * cepstra;
  // e.g. 24 bands give a scale of sqrt(1/12) / 2, about 0.144.
  for (std::size_t c = 1; c <= parameters_.cepstra; ++c) features_.push_back(dct_out_[c] * scale);
}

std::vector<Segment> diarize(const FrameAnalyzer& analysis, const Parameters& parameters, double duration) {
  const std::vector<double>& energy = analysis.energy_db();
  const std::size_t frames = energy.size();
  // Audio shorter than one frame gives no frames and no segments.
  if (frames == 0) return {};
  const std::size_t dims = parameters.cepstra;

  // 1. Speech frames: loud enough in absolute terms and near the loud frames.
  std::vector<double> sorted = energy;
  // The 95th-percentile energy, found on a copy so energy keeps its order; e.g. 200 frames give
  // index 190.
  const std::size_t loud_index = std::min(frames - 1, static_cast<std::size_t>(0.95 * static_cast<double>(frames)));
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(loud_index), sorted.end());
  // E.g. loud frames at -10 dB with margin 35 give -45; at -30 dB the floor of -55 wins.
  const double threshold = std::max(parameters.speech_floor_db, sorted[loud_index] - parameters.speech_margin_db);
  std::vector<bool> speech(frames);
  for (std::size_t i = 0; i < frames; ++i) speech[i] = energy[i] > threshold;

  // 2. Runs of speech: short pauses bridged, short bursts dropped.
  const auto to_frames = [&](double seconds) {
    return static_cast<std::size_t>(std::lround(seconds / parameters.hop_seconds));
  };
  std::vector<std::pair<std::size_t, std::size_t>> runs;  // [first, last]
  for (std::size_t i = 0; i < frames; ++i) {
    if (!speech[i]) continue;
    // Joins when at most bridge-many silent frames lie between; e.g. last speech at 100 with
    // bridge 30 frames: 131 joins, 132 opens a new run.
    if (!runs.empty() && i - runs.back().second <= to_frames(parameters.bridge_seconds) + 1) {
      runs.back().second = i;
    } else {
      runs.emplace_back(i, i);
    }
  }
  std::erase_if(runs, [&](const auto& run) {
    // Runs shorter than min_speech_seconds are dropped, e.g. 0.2 s at a 0.01 s hop is 20 frames;
    // at least one frame is always required.
    return run.second - run.first + 1 < std::max<std::size_t>(1, to_frames(parameters.min_speech_seconds));
  });
  if (runs.empty()) return {};

  // 3. The first clusters: windows of about window_seconds of speech, longer
  //    when the recording would give more than max_windows of them.
  std::size_t speech_frames = 0;
  for (const auto& run : runs) speech_frames += run.second - run.first + 1;
  std::size_t window_frames = std::max<std::size_t>(1, to_frames(parameters.window_seconds));
  // Lengthens windows to at least speech / max_windows frames, e.g. 100000 speech frames and 256
  // windows give 391 frames each instead of 100.
  window_frames = std::max(window_frames, (speech_frames + parameters.max_windows - 1) / parameters.max_windows);
  std::vector<Window> windows;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const auto [first, last] = runs[r];
    const std::size_t length = last - first + 1;
    // Windows per run rounded to nearest, at least one; e.g. a 250-frame run with 100-frame
    // windows gives 3.
    const std::size_t count = std::max<std::size_t>(1, (length + window_frames / 2) / window_frames);
    for (std::size_t w = 0; w < count; ++w) {
      const std::size_t begin = first + length * w / count;
      // Even integer split with no gaps, e.g. 250 frames in 3: 0-82, 83-165 and 166-249 past
      // first.
      const std::size_t end = first + length * (w + 1) / count - 1;
      windows.push_back({begin, end, r});
    }
  }

  std::vector<Stats> clusters;
  std::vector<std::size_t> owner(windows.size());
  for (std::size_t w = 0; w < windows.size(); ++w) {
    Stats stats(dims);
    for (std::size_t f = windows[w].first; f <= windows[w].last; ++f) {
      // Bridged pauses inside a run do not enter the statistics.
      if (speech[f]) stats.add(analysis.features().data() + f * dims);
    }
    // A window that falls wholly inside a bridged pause takes its first frame, so every cluster
    // has a count and log_det never divides by zero.
    if (stats.count == 0) stats.add(analysis.features().data() + windows[w].first * dims);
    clusters.push_back(std::move(stats));
    // owner maps each window to its cluster; they start one to one.
    owner[w] = w;
  }

  // 4. Bottom-up merging: the pair with the lowest criterion first, while it
  //    favours one model, and past that while more than max_speakers remain.
  //    The criterion of every pair is kept and only the merged cluster's
  //    pairs are worked out again, so a long recording costs the square of
  //    its windows once, not at every merge.
  const std::size_t count = clusters.size();
  std::vector<bool> alive(count, true);
  std::vector<double> log_det(count);
  for (std::size_t c = 0; c < count; ++c) log_det[c] = clusters[c].log_det();
  const double dims_d = static_cast<double>(dims);
  // A mean of dims values plus a symmetric covariance, e.g. 12 cepstra give 12 + 78 = 90.
  const double model_parameters = dims_d + dims_d * (dims_d + 1) / 2;
  // How much better two separate full-covariance models explain the frames
  // of a pair than one model of both (the Bayesian information criterion);
  // a merge is taken while this is negative. The penalty counts a model's
  // parameters (a mean and a full covariance), weighted by bic_penalty.
  const auto pair_cost = [&](std::size_t a, std::size_t b) {
    Stats both = clusters[a];
    both.merge(clusters[b]);
    // Each 0.5 * N * log det is a Gaussian log-likelihood up to constants, so a joint model that
    // costs little likelihood compared with the penalty, which grows with log of the pair's frame
    // count, gives a negative value.
    return 0.5 * both.count * both.log_det() - 0.5 * clusters[a].count * log_det[a] -
           0.5 * clusters[b].count * log_det[b] -
           0.5 * parameters.bic_penalty * model_parameters * std::log(both.count);
  };
  // Only the upper triangle (a < b) is used; everything else stays infinite.
  std::vector<double> cost(count * count, std::numeric_limits<double>::infinity());
  for (std::size_t a = 0; a < count; ++a) {
    for (std::size_t b = a + 1; b < count; ++b) cost[a * count + b] = pair_cost(a, b);
  }
  std::size_t living = count;
  while (living > 1) {
    double best = std::numeric_limits<double>::infinity();
    std::size_t best_a = 0, best_b = 0;
    for (std::size_t a = 0; a < count; ++a) {
      if (!alive[a]) continue;
      for (std::size_t b = a + 1; b < count; ++b) {
        if (alive[b] && cost[a * count + b] < best) {
          best = cost[a * count + b];
          best_a = a;
          best_b = b;
        }
      }
    }
    // Stops once the best merge is unfavourable and no more than max_speakers remain; above that
    // count even unfavourable pairs merge, e.g. ten clusters with max 8 and a best cost of 5 still
    // merge.
    if (best >= 0 && living <= parameters.max_speakers) break;
    clusters[best_a].merge(clusters[best_b]);
    // Recomputed from the merged statistics; best_b's statistics stay but are never read again.
    log_det[best_a] = clusters[best_a].log_det();
    alive[best_b] = false;
    --living;
    for (auto& o : owner) {
      // Windows of the absorbed cluster move to the survivor.
      if (o == best_b) o = best_a;
    }
    for (std::size_t c = 0; c < count; ++c) {
      if (!alive[c] || c == best_a) continue;
      const std::size_t a = std::min(c, best_a), b = std::max(c, best_a);
      // Only pairs with best_a change; pairs with dead clusters are skipped by the search.
      cost[a * count + b] = pair_cost(a, b);
    }
  }

  // 5. Segments: consecutive windows of one speaker within a run joined;
  //    speakers numbered by first appearance.
  std::vector<std::size_t> label(clusters.size(), std::numeric_limits<std::size_t>::max());
  std::size_t next_label = 0;
  const double hop = parameters.hop_seconds;
  const double frame = parameters.frame_seconds;
  std::vector<Segment> segments;
  for (std::size_t w = 0; w < windows.size(); ++w) {
    std::size_t& speaker = label[owner[w]];
    if (speaker == std::numeric_limits<std::size_t>::max()) speaker = next_label++;
    // A window ends where the next one of its run starts, so neighbours
    // never overlap; the last one of a run covers its last frame whole.
    const bool last_of_run = w + 1 == windows.size() || windows[w + 1].run != windows[w].run;
    const double start = static_cast<double>(windows[w].first) * hop;
    // Clamped to duration; e.g. a run's last frame 249 at a 0.01 s hop and 0.025 s frame ends at
    // 2.515 s.
    const double end = std::min(duration, last_of_run ? static_cast<double>(windows[w].last) * hop + frame
                                                      : static_cast<double>(windows[w + 1].first) * hop);
    // Drops a window that the clamp to duration leaves empty.
    if (!(end > start)) continue;
    // Joins only the previous window of the same run; the same speaker after a pause starts a new
    // segment.
    if (!segments.empty() && segments.back().speaker == speaker && w > 0 && windows[w - 1].run == windows[w].run) {
      segments.back().end = end;
    } else {
      segments.push_back({start, end, speaker});
    }
  }
  return segments;
}

std::string segments_json(const std::vector<Segment>& segments) {
  Json list = Json::array();
  for (const Segment& segment : segments) {
    // Whole milliseconds, rounded down: stable text, and an end never past
    // the end of the audio.
    const auto ms = [](double seconds) { return std::floor(seconds * 1000.0) / 1000.0; };
    const double start = ms(segment.start);
    const double end = ms(segment.end);
    // Flooring can shrink a short segment to nothing, e.g. 1.2341 to 1.2349 both become 1.234;
    // such segments are left out.
    if (!(end > start)) continue;
    list.push_back(Json{{"start", start}, {"end", end}, {"speaker", "speaker_" + std::to_string(segment.speaker)}});
  }
  Json out = Json::object();
  out["segments"] = std::move(list);
  // A failed write falls back to an empty segment list.
  return sj::write_compact(out).value_or("{\"segments\":[]}");
}

}  // namespace drumlin
