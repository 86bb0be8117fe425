#include "analysis/pipeline_pass1.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "analysis/audio_detect.hpp"
#include "analysis/segmentation.hpp"
#include "analysis/transcript.hpp"
#include "common/appdirs.hpp"
#include "common/cache_dir.hpp"
#include "common/chunk_seams.hpp"
#include "common/content_digest.hpp"
#include "common/files.hpp"
#include "common/json_write.hpp"
#include "common/loose.hpp"
#include "common/numbers.hpp"
#include "common/progress.hpp"
#include "common/sha1.hpp"
#include "common/text.hpp"
#include "lexicon/lexicon.hpp"
#include "speech/ctc/recognizer.hpp"
#include "speech/speech.hpp"

namespace sonotrim::analysis {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using retakes::Segment;
using retakes::Word;

constexpr double kLowMemoryChunkCap = 8.0;
constexpr double kSegmentMergeTolerance = 0.2;
constexpr std::size_t kCacheFileLimit = 5;
// A seam may move this far (at most this share of the chunk length) to reach a pause.
constexpr double kSeamSearchSeconds = 1.5;
constexpr double kSeamSearchShare = 0.1;
// The recogniser reports word times in output frames of 40 ms from the start of its audio.
constexpr double kOutputFrameSeconds = 0.04;
// A word that ends within this of a chunk's audio edge may go on beyond it.
constexpr double kClipSlackSeconds = 2.0 * kOutputFrameSeconds;
// A seam that a word runs across is recognised again in a window this far to either side; words
// whose middle lies within the margin of the window's ends keep the chunks' readings.
constexpr double kSeamRepairSeconds = 3.0;
constexpr double kSeamRepairMarginSeconds = 1.0;
// Segments on both sides of a seam closer than this are one segment, as the adapter splits them.
constexpr double kSegmentGapSeconds = 0.8;

double elapsed_ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

long long whole_ms(double ms) {
  return static_cast<long long>(std::llround(ms));
}

// The words report when there are no words to de-duplicate.
Json empty_word_dedupe() {
  return Json{{"enabled", true},
              {"rawCount", 0},
              {"dedupedCount", 0},
              {"droppedCount", 0},
              {"duplicateSamples", Json::array()}};
}

Json fresh_counters() {
  return Json{{"ffmpegChunkExtractCalls", 0}, {"ffmpegChunkExtractFailures", 0},
              {"waveChunkExtractCalls", 0},   {"waveChunkExtractFailures", 0},
              {"ffmpegFallbackCount", 0},     {"chunkAsrCalls", 0},
              {"offsetSegmentsCount", 0},     {"offsetWordsCount", 0}};
}

// Adds to a counter; one that is not there yet starts at 0.
void count(Json& counters, const char* key, long long by = 1) {
  const Json& now = common::member(counters, key);
  counters[key] = (now.is_number() ? now.get<long long>() : 0) + by;
}

// Rebuilds a segment's times and text from its words.
void refit_segment(Segment& segment) {
  std::vector<std::string> texts;
  for (const Word& word : segment.words) texts.push_back(word.word);
  segment.start = segment.words.front().start;
  segment.end = segment.words.back().end;
  segment.text = common::trim(common::join(texts, " "));
}

// Keeps the words of a segment (in mixdown seconds) that chunk `index` owns and moves the others
// to `unowned`; false when nothing of the segment is left. A segment without words is owned by
// the chunk that holds its middle.
bool keep_owned_part(Segment& segment, const std::vector<common::ChunkSpan>& spans, std::size_t index,
                     std::vector<Word>& unowned) {
  if (segment.words.empty()) return common::chunk_owns_word(spans, index, segment.start, segment.end);
  std::vector<Word> owned;
  for (const Word& word : segment.words) {
    if (common::chunk_owns_word(spans, index, word.start, word.end)) {
      owned.push_back(word);
    } else {
      unowned.push_back(word);
    }
  }
  if (owned.empty()) return false;
  if (owned.size() == segment.words.size()) return true;
  segment.words = std::move(owned);
  refit_segment(segment);
  return true;
}

double word_length(const Word& word) {
  return word.end - word.start;
}

// The owned segments of consecutive chunks as one list. Where a word without a pause lay across
// a seam, both chunks may hold a piece of it: of two words that overlap across the seam the
// longer (the whole one) stays. Segments that meet at a seam with less than the segment gap
// between them become one, as if the audio had been recognised in one piece.
Segments join_chunk_segments(std::vector<Segments>& per_chunk) {
  Segments joined;
  for (Segments& chunk : per_chunk) {
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      Segment& segment = chunk[i];
      if (i == 0 && !joined.empty() && !joined.back().words.empty() && !segment.words.empty()) {
        std::vector<Word>& left_words = joined.back().words;
        std::vector<Word>& right_words = segment.words;
        while (!left_words.empty() && !right_words.empty() &&
               left_words.back().end > right_words.front().start) {
          if (word_length(right_words.front()) > word_length(left_words.back())) {
            left_words.pop_back();
          } else {
            right_words.erase(right_words.begin());
          }
        }
        if (left_words.empty()) {
          joined.pop_back();
        } else {
          refit_segment(joined.back());
        }
        if (right_words.empty()) continue;
        refit_segment(segment);
        if (!joined.empty() && !joined.back().words.empty()) {
          Segment& last = joined.back();
          if (segment.start - last.end <= kSegmentGapSeconds) {
            for (Word& word : right_words) last.words.push_back(std::move(word));
            refit_segment(last);
            continue;
          }
        }
      }
      joined.push_back(std::move(segment));
    }
  }
  return joined;
}

double word_middle(const Word& word) {
  return (word.start + word.end) / 2.0;
}

// Replaces the words of `segments` whose middle lies in [lo, hi) by those of `heard` (the
// segments of one more recognition of the stretch around a seam, in mixdown seconds). Segments
// left without words go; a heard segment joins a neighbour less than the segment gap away.
void replace_words_in_stretch(Segments& segments, std::vector<Word>& unowned, const Segments& heard,
                              double lo, double hi) {
  auto inside = [&](const Word& word) {
    const double middle = word_middle(word);
    return middle >= lo && middle < hi;
  };
  auto drop_inside = [&](std::vector<Word>& words) { std::erase_if(words, inside); };
  Segments out;
  for (Segment& segment : segments) {
    if (segment.words.empty()) {
      out.push_back(std::move(segment));
      continue;
    }
    drop_inside(segment.words);
    if (segment.words.empty()) continue;
    refit_segment(segment);
    out.push_back(std::move(segment));
  }
  drop_inside(unowned);
  for (const Segment& segment : heard) {
    std::vector<Word> taken;
    for (const Word& word : segment.words) {
      if (inside(word)) taken.push_back(word);
    }
    if (taken.empty()) continue;
    Segment piece = segment;
    piece.words = std::move(taken);
    refit_segment(piece);
    // Into the segment it overlaps or follows within the gap, else one of its own, in time order.
    const double start = piece.start;
    std::size_t at = 0;
    while (at < out.size() && out[at].start <= start) ++at;
    if (at > 0 && start - out[at - 1].end <= kSegmentGapSeconds) {
      Segment& host = out[at - 1];
      for (const Word& word : piece.words) host.words.push_back(word);
      std::stable_sort(host.words.begin(), host.words.end(),
                       [](const Word& a, const Word& b) { return word_middle(a) < word_middle(b); });
      refit_segment(host);
      continue;
    }
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), std::move(piece));
  }
  // A segment now less than the gap before the next one takes it in, as one recognition would.
  Segments merged;
  for (Segment& segment : out) {
    if (!merged.empty() && !segment.words.empty()) {
      const double end = merged.back().end;
      const double start = segment.start;
      const bool near_stretch = end >= lo - kSegmentGapSeconds && start <= hi + kSegmentGapSeconds;
      if (near_stretch && start - end <= kSegmentGapSeconds) {
        for (Word& word : segment.words) merged.back().words.push_back(std::move(word));
        refit_segment(merged.back());
        continue;
      }
    }
    merged.push_back(std::move(segment));
  }
  segments = std::move(merged);
}

// Puts back the words that neither chunk at a seam owned but no kept word overlaps (one reading
// of a word timed across the seam differently by the two chunks), each into the segment it
// falls in or follows, or as a segment of its own before the first.
void rescue_unowned_words(Segments& segments, const std::vector<Word>& unowned) {
  std::vector<std::pair<double, double>> kept, candidates;
  for (const Segment& segment : segments) {
    for (const Word& word : segment.words) kept.emplace_back(word.start, word.end);
  }
  for (const Word& word : unowned) candidates.emplace_back(word.start, word.end);
  for (const std::size_t i : common::rescued_words(kept, candidates)) {
    const Word& word = unowned[i];
    Segment* host = nullptr;
    for (Segment& segment : segments) {
      if (segment.start <= word.start) host = &segment;
    }
    if (!host) {
      segments.insert(segments.begin(), Segment{word.start, word.end, word.word, {word}});
      continue;
    }
    std::vector<Word>& words = host->words;
    std::size_t at = 0;
    while (at < words.size() && words[at].start <= word.start) ++at;
    words.insert(words.begin() + static_cast<std::ptrdiff_t>(at), word);
    refit_segment(*host);
  }
}

// The report of a transcript recognised in one call ("direct" or "internal_fallback").
Json one_call_report(const Segments& segments, const char* mode) {
  const auto n = static_cast<long long>(segments.size());
  return Json{{"chunks", n > 0 ? 1 : 0}, {"segments", n}, {"chunkExtractMode", mode}};
}

// A stored chunk report as a cache hit reports it: no time spent, no work counted.
Json cached_chunk_report(const Json& stored, const Segments& segments) {
  if (!stored.is_object()) {
    return Json{
        {"chunks", 1}, {"segments", static_cast<long long>(segments.size())}, {"chunkExtractMode", "cache"}};
  }
  Json report = stored;
  if (report.contains("timingsMs") && report["timingsMs"].is_object()) {
    report["timingsMs"] =
        Json{{"chunkExtract", 0}, {"chunkAsr", 0}, {"chunkOffset", 0}, {"segmentDedupe", 0}};
  }
  if (report.contains("counters") && report["counters"].is_object()) {
    for (auto& item : report["counters"].items()) {
      if (item.value().is_number()) item.value() = 0;
    }
  }
  return report;
}

// How the transcript of this run was made, as the cache entry records it.
struct Strategy {
  std::string strategy = "external";
  std::string primary = "external";
  bool fallback_used = false;
  Json fallback_reason;  // text or null
  Json primary_error;    // text or null
};

Strategy strategy_from_entry(const Json& entry) {
  Strategy s;
  auto text_or = [&](const char* key, const std::string& fallback) {
    const Json& v = common::member(entry, key);
    return v.is_string() ? v.get<std::string>() : fallback;
  };
  s.strategy = text_or("pass1ChunkingStrategy", s.strategy);
  s.primary = text_or("pass1ChunkingPrimaryStrategy", s.primary);
  s.fallback_used = common::truthy(common::member(entry, "pass1ChunkingFallbackUsed"));
  s.fallback_reason = common::member(entry, "pass1ChunkingFallbackReason");
  s.primary_error = common::member(entry, "pass1ChunkingPrimaryError");
  return s;
}

Json providers_list(const Json& providers) {
  if (providers.is_null()) return Json::array();
  if (!providers.is_array()) return Json::array({common::plain_text(providers)});
  Json out = Json::array();
  for (const Json& p : providers) out.push_back(p.is_string() ? p : Json(common::plain_text(p)));
  return out;
}

}  // namespace

// ---- components ------------------------------------------------------------------------------

SpeechComponents speech_components() {
  SpeechComponents components;
  try {
    platform::asr::import_recognizer();
  } catch (const std::exception& error) {
    components.recogniser_error =
        std::string("The speech recogniser runtime is not available: ") + error.what();
  }
  // The retake cleaner and the embedding backend are linked into this runtime.
  components.cleaner = true;
  components.embedding_backend = true;
  return components;
}

std::optional<std::string> missing_pass1_component(const SpeechComponents& components, bool retake_enabled) {
  if (components.recogniser_error) return components.recogniser_error;
  if (retake_enabled && !components.cleaner) return "semantic retake cleaner is not available";
  if (retake_enabled && !components.embedding_backend) return "semantic embedding backend is not available";
  return std::nullopt;
}

std::string pass1_feature_label(bool retake_enabled, bool censor_enabled) {
  if (retake_enabled) return "Retakes";
  if (censor_enabled) return "Censor";
  return "Filler Killer";
}

// ---- request and chunk plan ------------------------------------------------------------------

Pass1Request build_pass1_request(const AnalysisSettings& settings) {
  Pass1Request request;
  const Json& model = settings.retake_model;
  request.model_name = model.is_null() ? std::string() : common::plain_text(model);
  request.onnx_providers = providers_list(Json(settings.retake_onnx_providers));
  request.language = settings.retake_language;
  request.word_timestamps = true;
  return request;
}

Segments recognise_with_adapter(const std::string& audio_path, const Pass1Request& request) {
  retakes::TranscribeParams params;
  params.language = request.language;
  params.onnx_providers = request.onnx_providers;
  params.word_timestamps = request.word_timestamps;
  params.use_result_cache = false;  // chunks are scratch files; pass 1 keeps its own transcript cache
  return retakes::transcribe_segments(audio_path, request.model_name, params);
}

ChunkPlan build_pass1_chunk_plan(const AnalysisSettings& settings) {
  const Json& options = settings.options;
  const Json& profile = settings.runtime_profile;
  const Json& memory = common::member(profile, "memoryProfile");
  const std::string memory_profile =
      memory.is_string() ? common::lower(common::trim(memory.get<std::string>())) : "";
  const bool low_memory = memory_profile == "low" || memory_profile == "ultra_low" ||
                          memory_profile == "silence_only" ||
                          common::to_bool(common::member(options, "retakeLowMemoryMode"), false) ||
                          common::to_bool(common::member(options, "retakeLowMemoryFallback"), false);
  ChunkPlan plan;
  plan.requested = settings.retake_chunk_duration;
  plan.effective = low_memory ? std::min(plan.requested, kLowMemoryChunkCap) : plan.requested;
  plan.min_length = std::min(settings.retake_chunk_min, plan.effective);
  plan.overlap = std::min(settings.retake_chunk_overlap, 0.2 * plan.effective);
  return plan;
}

// ---- chunked recognition ---------------------------------------------------------------------

std::optional<common::PcmWavReader> open_native_wav_chunk_source(const std::string& path) {
  auto reader = common::PcmWavReader::open(path);
  if (!reader) return std::nullopt;
  const auto& format = reader->format();
  if (format.channels != 1 || format.sample_width <= 0 || format.frame_rate <= 0 ||
      reader->frame_count() == 0) {
    return std::nullopt;
  }
  return reader;
}

bool extract_audio_segment_native_wav(common::PcmWavReader& source, double start, double length,
                                      common::PcmWavRewriter& output) {
  const double rate = source.format().frame_rate;
  const double frames = static_cast<double>(source.frame_count());
  auto frame_at = [&](double seconds) {
    const double frame = std::nearbyint(seconds * rate);
    return static_cast<std::uint64_t>(std::clamp(std::isfinite(frame) ? frame : 0.0, 0.0, frames));
  };
  const std::uint64_t first = frame_at(start);
  const std::uint64_t last = frame_at(start + length);
  if (last <= first) return false;
  try {
    const std::string data = source.read_frames(first, last - first);
    if (data.empty()) return false;
    output.write(source.format(), data);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

namespace {

// The milliseconds each phase of a chunked recognition took.
struct ChunkTimings {
  double plan = 0.0, extract = 0.0, asr = 0.0, offset = 0.0, dedupe = 0.0;
};

// Where the chunks meet: the planned seams (the middles of the planned overlaps), the seams moved
// to the nearest pause, and the audio and owned span of each chunk.
struct SeamLayout {
  std::vector<double> planned;
  std::vector<double> seams;
  std::vector<double> planned_starts;
  std::vector<common::ChunkSpan> spans;
  Json report = Json::array();  // planned and placed seam times
};

// Seams move from the middle of each planned overlap to the nearest pause, so that no word is
// cut in two; each chunk's audio reaches `overlap` beyond its seams.
SeamLayout place_seams(const Ranges& chunks, common::PcmWavReader* source, double chunk_length,
                       double overlap) {
  SeamLayout layout;
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i)
    layout.planned.push_back((chunks[i].end + chunks[i + 1].start) / 2);
  const double radius = std::min(kSeamSearchSeconds, kSeamSearchShare * chunk_length);
  layout.seams = common::place_chunk_seams(source, layout.planned, radius, chunk_length + radius);
  for (const Range& chunk : chunks) layout.planned_starts.push_back(chunk.start);
  layout.spans = common::chunk_spans(chunks.front().start, chunks.back().end, layout.seams,
                                     std::max(0.0, overlap), layout.planned_starts, kOutputFrameSeconds);
  for (std::size_t i = 0; i < layout.seams.size(); ++i) {
    layout.report.push_back(Json{{"plannedSec", common::round_to(layout.planned[i], 3)},
                                 {"placedSec", common::round_to(layout.seams[i], 3)}});
  }
  return layout;
}

// One chunked recognition of the input: where its chunks are cut from, the one chunk file, and
// the counters and timings it reports.
class ChunkRun {
 public:
  ChunkRun(const std::string& ffmpeg, const std::string& input, const RecogniserEntry& recognise,
           const Pass1Request& request, Json& counters, ChunkTimings& timings)
      : ffmpeg_(ffmpeg),
        input_(input),
        recognise_(recognise),
        request_(request),
        counters_(counters),
        timings_(timings) {}

  // Chunks are cut by frame copy from the input when it is a mono PCM WAV, else from the input
  // decoded once to 16 kHz mono; only when that decode fails is each chunk cut by FFmpeg.
  void open_source() {
    const auto phase = Clock::now();
    source_ = open_native_wav_chunk_source(input_);
    mode_ = source_ ? "wave" : "ffmpeg";
    if (!source_) {
      std::optional<MonoSource> mono = mono_source(ffmpeg_, input_);
      if (!mono || mono->decoded_now) count(counters_, "ffmpegDecodeCalls");
      if (!mono) count(counters_, "ffmpegDecodeFailures");
      if (mono) source_ = open_native_wav_chunk_source(mono->wav.string());
    }
    timings_.extract += elapsed_ms(phase);
  }
  // The frame source that seams are placed on, when there is one.
  common::PcmWavReader* source() { return source_ ? &*source_ : nullptr; }
  const std::string& mode() const { return mode_; }

  // Native copies rewrite the chunk file in place; it is closed before the file is removed.
  void open_chunk_file() {
    if (source_) native_out_.emplace(chunk_file_.path());
  }
  void close_source() {
    source_.reset();
    native_out_.reset();
  }

  // Cuts [audio_start, audio_start + length) of the input into the chunk file.
  bool cut_chunk(double audio_start, double length) {
    const auto phase = Clock::now();
    bool ready = false;
    if (source_) {
      count(counters_, "waveChunkExtractCalls");
      ready = extract_audio_segment_native_wav(*source_, audio_start, length, *native_out_);
      if (!ready) {
        // The file cannot be read frame by frame after all: FFmpeg cuts this and every later chunk.
        count(counters_, "waveChunkExtractFailures");
        count(counters_, "ffmpegFallbackCount");
        mode_ = "mixed";
        close_source();
      }
    }
    if (!ready) {
      count(counters_, "ffmpegChunkExtractCalls");
      const auto cut =
          extract_audio_segment(ffmpeg_, input_, audio_start, length, chunk_file_.path().string());
      if (cut.exit_code != 0) {
        count(counters_, "ffmpegChunkExtractFailures");
        timings_.extract += elapsed_ms(phase);
        return false;
      }
    }
    timings_.extract += elapsed_ms(phase);
    return true;
  }

  // The chunk file's segments with their times moved to mixdown seconds.
  Segments recognise_chunk(double audio_start) {
    count(counters_, "chunkAsrCalls");
    auto phase = Clock::now();
    Segments segments = recognise_(chunk_file_.path().string(), request_);
    timings_.asr += elapsed_ms(phase);
    phase = Clock::now();
    for (Segment& segment : segments) {
      for (Word& word : segment.words) {
        word.start += audio_start;
        word.end += audio_start;
        count(counters_, "offsetWordsCount");
      }
      segment.start += audio_start;
      segment.end += audio_start;
      count(counters_, "offsetSegmentsCount");
    }
    timings_.offset += elapsed_ms(phase);
    return segments;
  }

  Json& counters() { return counters_; }
  ChunkTimings& timings() { return timings_; }

 private:
  const std::string& ffmpeg_;
  const std::string& input_;
  const RecogniserEntry& recognise_;
  const Pass1Request& request_;
  Json& counters_;
  ChunkTimings& timings_;
  std::string mode_;
  std::optional<common::PcmWavReader> source_;
  common::TempFile chunk_file_{".wav"};  // one file for every chunk, removed on every path
  std::optional<common::PcmWavRewriter> native_out_;
};

// What the chunks heard: each chunk's owned segments, the words heard in a chunk's padding that
// its neighbour owns, and the seams that a word longer than the padding runs across.
struct ChunkHearing {
  std::vector<Segments> per_chunk;
  std::vector<Word> unowned;
  std::set<std::size_t> clipped_seams;
};

ChunkHearing recognise_chunks(ChunkRun& run, const std::vector<common::ChunkSpan>& spans) {
  ChunkHearing heard;
  heard.per_chunk.assign(spans.size(), Segments());
  common::ProgressStage progress("transcribe", "chunks", static_cast<long long>(spans.size()));
  for (std::size_t index = 0; index < spans.size(); ++index) {
    const common::ChunkSpan& chunk = spans[index];
    const double length = chunk.audio_end - chunk.audio_start;
    if (!(length > 0.0)) continue;
    if (!run.cut_chunk(chunk.audio_start, length)) continue;
    Segments segments = run.recognise_chunk(chunk.audio_start);
    progress.advance();
    for (Segment& segment : segments) {
      for (const Word& word : segment.words) {
        if (const auto seam =
                common::seam_clipped_by_word(spans, index, word.start, word.end, kClipSlackSeconds))
          heard.clipped_seams.insert(*seam);
      }
      if (keep_owned_part(segment, spans, index, heard.unowned))
        heard.per_chunk[index].push_back(std::move(segment));
    }
  }
  return heard;
}

// A word longer than the padding across a seam without a pause was heard whole by neither chunk:
// the stretch around that seam is recognised once more in one piece, on the chunk grid, and its
// words replace those of both chunks there.
void repair_clipped_seams(ChunkRun& run, const SeamLayout& layout, const Range& whole,
                          const std::set<std::size_t>& clipped_seams, Segments& joined,
                          std::vector<Word>& unowned) {
  for (const std::size_t seam_index : clipped_seams) {
    const double seam = layout.seams[seam_index];
    const double planned_start = layout.planned_starts[seam_index + 1];
    double window_start = std::max(whole.start, seam - kSeamRepairSeconds);
    window_start = planned_start + std::floor((window_start - planned_start) / kOutputFrameSeconds + 1e-6) *
                                       kOutputFrameSeconds;
    if (window_start < whole.start) window_start += kOutputFrameSeconds;
    const double window_end = std::min(whole.end, seam + kSeamRepairSeconds);
    if (!(window_end > window_start) || !run.cut_chunk(window_start, window_end - window_start)) continue;
    count(run.counters(), "seamRepairCalls");
    const Segments heard = run.recognise_chunk(window_start);
    const auto phase = Clock::now();
    const double lo = window_start > whole.start ? window_start + kSeamRepairMarginSeconds : whole.start;
    const double hi = window_end < whole.end ? window_end - kSeamRepairMarginSeconds : whole.end;
    replace_words_in_stretch(joined, unowned, heard, lo, hi);
    run.timings().dedupe += elapsed_ms(phase);
  }
}

Json chunk_report(std::size_t chunks, std::size_t segments, const std::string& mode, const ChunkTimings& t,
                  double total_ms, Json counters) {
  return Json{{"chunks", static_cast<long long>(chunks)},
              {"segments", static_cast<long long>(segments)},
              {"chunkingMode", "external"},
              {"chunkExtractMode", mode},
              {"timingsMs",
               {{"buildChunkRanges", whole_ms(t.plan)},
                {"chunkExtract", whole_ms(t.extract)},
                {"chunkAsr", whole_ms(t.asr)},
                {"chunkOffset", whole_ms(t.offset)},
                {"segmentDedupe", whole_ms(t.dedupe)},
                {"total", whole_ms(total_ms)}}},
              {"counters", std::move(counters)}};
}

}  // namespace

ChunkedRecognition transcribe_segments_with_chunking(const std::string& ffmpeg, const std::string& input,
                                                     std::optional<double> total_duration,
                                                     double chunk_length, double min_length, double overlap,
                                                     const RecogniserEntry& recognise,
                                                     const Pass1Request& request) {
  const auto started = Clock::now();
  Json counters = fresh_counters();
  ChunkTimings timings;
  auto phase = Clock::now();
  const Ranges chunks = build_chunk_ranges(total_duration, chunk_length, overlap, min_length);
  timings.plan = elapsed_ms(phase);

  ChunkedRecognition result;
  if (chunks.empty()) {
    count(counters, "chunkAsrCalls");
    phase = Clock::now();
    result.segments = recognise(input, request);
    timings.asr = elapsed_ms(phase);
    result.chunk_report =
        chunk_report(0, result.segments.size(), "direct", timings, elapsed_ms(started), std::move(counters));
    return result;
  }

  ChunkRun run(ffmpeg, input, recognise, request, counters, timings);
  run.open_source();
  phase = Clock::now();
  const SeamLayout layout = place_seams(chunks, run.source(), chunk_length, overlap);
  timings.plan += elapsed_ms(phase);

  run.open_chunk_file();
  ChunkHearing heard = recognise_chunks(run, layout.spans);
  phase = Clock::now();
  Segments joined = join_chunk_segments(heard.per_chunk);
  timings.dedupe += elapsed_ms(phase);
  repair_clipped_seams(run, layout, {chunks.front().start, chunks.back().end}, heard.clipped_seams, joined,
                       heard.unowned);
  run.close_source();
  phase = Clock::now();
  rescue_unowned_words(joined, heard.unowned);
  result.segments = dedupe_segments(joined, kSegmentMergeTolerance);
  timings.dedupe += elapsed_ms(phase);
  const std::string mode = run.mode();
  result.chunk_report = chunk_report(chunks.size(), result.segments.size(), mode, timings,
                                     elapsed_ms(started), std::move(counters));
  result.chunk_report["seams"] = layout.report;
  return result;
}

// ---- word de-duplication ---------------------------------------------------------------------

WordDedupe dedupe_overlapping_pass1_words(const Json& words, double ratio_min, std::size_t sample_limit) {
  WordDedupe out;
  struct Timed {
    double start = 0.0;
    double end = 0.0;
  };
  auto timed = [](const Json& word) -> std::optional<Timed> {
    const auto start = common::read_fraction(common::member(word, "start"));
    const auto end = common::read_fraction(common::member(word, "end"));
    if (!start || !end || !(*end > *start)) return std::nullopt;
    return Timed{*start, *end};
  };
  auto rounded_span = [](const Timed& t) {
    return Json{{"start", common::round_to(t.start, 6)}, {"end", common::round_to(t.end, 6)}};
  };

  Json samples = Json::array();
  long long raw = 0;
  long long dropped = 0;
  std::string last_token;  // normalised text of the last kept word
  if (words.is_array()) {
    for (const Json& word : words) {
      ++raw;
      const std::string token = common::lexicon_entry_form(common::member(word, "word"));
      if (!out.words.empty()) {
        const Json& last = out.words.back();
        const auto a = timed(last);
        const auto b = timed(word);
        if (a && b && !token.empty() && token == last_token) {
          const double overlap = std::min(a->end, b->end) - std::max(a->start, b->start);
          const double shorter = std::min(a->end - a->start, b->end - b->start);
          const double ratio = overlap / shorter;
          if (ratio >= ratio_min) {
            const double len_a = a->end - a->start;
            const double len_b = b->end - b->start;
            bool keep_new = false;
            if (std::abs(len_a - len_b) > 1e-9) {
              keep_new = len_b < len_a;
            } else {
              keep_new = b->start < a->start;
            }
            const Json& kept = keep_new ? word : last;
            const Timed kept_t = keep_new ? *b : *a;
            const Timed dropped_t = keep_new ? *a : *b;
            if (samples.size() < sample_limit) {
              samples.push_back(Json{{"word", kept["word"]},
                                     {"normalizedWord", token},
                                     {"overlapRatio", common::round_to(ratio, 6)},
                                     {"kept", rounded_span(kept_t)},
                                     {"dropped", rounded_span(dropped_t)}});
            }
            if (keep_new) out.words.back() = word;
            ++dropped;
            continue;
          }
        }
      }
      out.words.push_back(word);
      last_token = token;
    }
  }
  out.report = Json{{"enabled", true},
                    {"rawCount", raw},
                    {"dedupedCount", static_cast<long long>(out.words.size())},
                    {"droppedCount", dropped},
                    {"duplicateSamples", std::move(samples)}};
  return out;
}

// ---- transcript cache ------------------------------------------------------------------------

fs::path pass1_cache_dir() {
  return common::app_data_dir() / "SonoTrim" / "cache" / "pass1";
}

std::optional<Pass1CacheDescriptor> build_pass1_cache_descriptor(const std::string& input,
                                                                 const Pass1Request& request,
                                                                 const ChunkPlan& plan,
                                                                 bool chunking_enabled) {
  if (input.empty()) return std::nullopt;
  std::uintmax_t size = 0;
  std::string digest;
  try {
    std::error_code ec;
    if (!fs::is_regular_file(input, ec)) return std::nullopt;
    size = fs::file_size(input, ec);
    if (ec) return std::nullopt;
    digest = common::file_content_sha1(input);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const Json key = {{"schemaVersion", 1},
                    {"input", {{"size", static_cast<long long>(size)}, {"contentSha1", digest}}},
                    {"asr",
                     {{"modelName", request.model_name},
                      {"language", request.language},
                      {"wordTimestamps", true},
                      {"onnxProvidersRequested", request.onnx_providers}}},
                    {"chunking",
                     {{"enabled", chunking_enabled},
                      {"requestedChunkSec", plan.requested},
                      {"effectiveChunkSec", plan.effective},
                      {"minChunkSec", plan.min_length},
                      {"overlapSec", plan.overlap}}}};
  Pass1CacheDescriptor descriptor;
  descriptor.key_text = common::dump_key(key);
  descriptor.key_hash = common::sha1_hex(descriptor.key_text);
  descriptor.file = pass1_cache_dir() / (descriptor.key_hash + ".json");
  descriptor.content_sha1 = digest;
  return descriptor;
}

std::optional<Json> read_pass1_cache_entry(const fs::path& file) {
  try {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    Json entry = common::parse_json_or_discarded(common::read_file(file));
    if (entry.is_discarded() || !entry.is_object()) return std::nullopt;
    const Json& version = common::member(entry, "schemaVersion");
    const auto number = common::read_fraction(version);
    if (version.is_boolean() || !number || *number != 1.0) return std::nullopt;
    if (!common::member(entry, "segments").is_array()) return std::nullopt;
    return entry;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void write_pass1_cache_entry(const fs::path& file, const Json& entry) {
  common::write_file_atomic(file, common::dump_compact(entry), "pass1");
}

void prune_pass1_cache_files(const fs::path& dir, const fs::path& keep, std::size_t limit) {
  common::prune_cache_dir(dir, keep, limit);
}

// ---- the stage -------------------------------------------------------------------------------

StageOutcome<Pass1Result> run_pass1_stage(const AnalysisSettings& settings, const SilenceResult& silence,
                                          RunState& state) {
  // The recogniser runtime is only probed when a speech feature is on: default runs never load it.
  const bool needed = state.retake_enabled || state.censor_enabled || state.filler_enabled;
  return run_pass1_stage_with(settings, silence, state, needed ? speech_components() : SpeechComponents{},
                              recognise_with_adapter);
}

namespace {

// The pass-1 transcript: its segments, the report of how they were recognised and the chunking
// strategy that made them.
struct Pass1Transcript {
  Segments segments;
  Json chunk_debug = nullptr;
  Strategy strategy;
};

// The stored transcript of this input and request, when the cache holds one with segments.
std::optional<Json> cached_pass1_entry(const std::optional<Pass1CacheDescriptor>& cache,
                                       Pass1Transcript& transcript) {
  if (!cache) return std::nullopt;
  auto entry = read_pass1_cache_entry(cache->file);
  if (!entry) return std::nullopt;
  std::optional<Segments> segments = retakes::segments_from_json((*entry)["segments"]);
  if (!segments || segments->empty()) return std::nullopt;
  transcript.segments = std::move(*segments);
  transcript.chunk_debug = cached_chunk_report(common::member(*entry, "chunkDebug"), transcript.segments);
  transcript.strategy = strategy_from_entry(*entry);
  return entry;
}

// Chunked recognition; when it throws, or plans chunks and gives no segment, the whole input is
// recognised in one call and the report records why.
void recognise_chunked_with_fallback(const AnalysisSettings& settings, const SilenceResult& silence,
                                     const ChunkPlan& plan, const RecogniserEntry& recognise,
                                     const Pass1Request& request, Pass1Transcript& transcript) {
  const std::string& input = settings.input_file;
  std::optional<std::pair<std::string, Json>> fallback;  // reason, primary error
  Json fallback_calls;
  try {
    ChunkedRecognition chunked =
        transcribe_segments_with_chunking(silence.ffmpeg_path, input, silence.total_duration, plan.effective,
                                          plan.min_length, plan.overlap, recognise, request);
    const long long calls = chunked.chunk_report["counters"]["chunkAsrCalls"].get<long long>();
    if (chunked.segments.empty() && chunked.chunk_report["chunks"].get<long long>() > 0) {
      fallback.emplace(calls == 0 ? "external_no_chunk_asr_calls" : "external_empty_segments", nullptr);
      fallback_calls = calls;
    } else {
      transcript.segments = std::move(chunked.segments);
      transcript.chunk_debug = std::move(chunked.chunk_report);
    }
  } catch (const std::exception& error) {
    fallback.emplace("external_exception", error.what());
  }
  if (!fallback) return;
  Strategy& strategy = transcript.strategy;
  strategy.strategy = "internal_fallback";
  strategy.fallback_used = true;
  strategy.fallback_reason = fallback->first;
  strategy.primary_error = fallback->second;
  Json record = {{"used", true},
                 {"reason", fallback->first},
                 {"primaryError", fallback->second},
                 {"primaryStrategy", "external"},
                 {"fallbackStrategy", "internal"}};
  if (!fallback_calls.is_null()) record["chunkAsrCalls"] = fallback_calls;
  transcript.segments = recognise(input, request);
  transcript.chunk_debug = one_call_report(transcript.segments, "internal_fallback");
  transcript.chunk_debug["fallback"] = std::move(record);
}

// Recognises the input chunked (with its fallback) or in one call; recognition failures propagate.
void recognise_pass1(const AnalysisSettings& settings, const SilenceResult& silence, const ChunkPlan& plan,
                     const RecogniserEntry& recognise, const Pass1Request& request,
                     Pass1Transcript& transcript) {
  if (settings.retake_chunk_enabled) {
    recognise_chunked_with_fallback(settings, silence, plan, recognise, request, transcript);
    return;
  }
  transcript.strategy.strategy = "direct";
  transcript.strategy.primary = "direct";
  transcript.segments = recognise(settings.input_file, request);
  transcript.chunk_debug = one_call_report(transcript.segments, "direct");
}

// The recogniser's telemetry for maximum logging: the stored one on a cache hit.
Json pass1_telemetry(const AnalysisSettings& settings, const Pass1Request& request, bool from_cache,
                     const Json& cached_entry) {
  if (!settings.max_logging || common::trim(request.model_name).empty()) return nullptr;
  if (from_cache) return common::member(cached_entry, "onnxTelemetry");
  try {
    return retakes::get_last_onnx_telemetry();
  } catch (const std::exception&) {
    return nullptr;
  }
}

void store_pass1_transcript(const Pass1CacheDescriptor& cache, const Pass1Transcript& transcript,
                            const Json& telemetry) {
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const Strategy& strategy = transcript.strategy;
  const Json entry = {{"schemaVersion", 1},
                      {"keyHash", cache.key_hash},
                      {"createdAtEpochMs", static_cast<long long>(now_ms)},
                      {"segments", retakes::segments_to_json(transcript.segments)},
                      {"chunkDebug", transcript.chunk_debug},
                      {"pass1ChunkingStrategy", strategy.strategy},
                      {"pass1ChunkingPrimaryStrategy", strategy.primary},
                      {"pass1ChunkingFallbackUsed", strategy.fallback_used},
                      {"pass1ChunkingFallbackReason", strategy.fallback_reason},
                      {"pass1ChunkingPrimaryError", strategy.primary_error},
                      {"onnxTelemetry", telemetry}};
  try {
    write_pass1_cache_entry(cache.file, entry);
    prune_pass1_cache_files(cache.file.parent_path(), cache.file, kCacheFileLimit);
  } catch (const std::exception&) {
    // A cache that cannot be written only costs the next run its recognition.
  }
}

// A mixdown re-rendered while it was decoded gives a transcript of other audio: an error, and
// nothing for the cache.
std::optional<std::string> input_changed_error(const AnalysisSettings& settings, const RunState& state,
                                               const std::optional<Pass1CacheDescriptor>& cache) {
  if (!state.input_identity) return std::nullopt;
  try {
    common::check_file_unchanged(settings.input_file, state.input_identity,
                                 cache ? cache->content_sha1 : std::string());
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
  return std::nullopt;
}

// The de-duplicated words of the segments, counted in the filler diagnostics.
WordDedupe pass1_words(const Segments& segments, RunState& state) {
  WordDedupe words = dedupe_overlapping_pass1_words(collect_segment_words(segments));
  if (words.words.empty()) words.report = empty_word_dedupe();
  Json& diagnostics = state.filler_diagnostics;
  if (!diagnostics.is_object()) diagnostics = Json::object();
  const auto word_count = static_cast<long long>(words.words.size());
  const long long deduped = words.report["dedupedCount"].get<long long>();
  diagnostics["pass1WordsCount"] = word_count;
  diagnostics["pass1WordsRawCount"] = words.report["rawCount"];
  diagnostics["pass1WordsDedupedCount"] = deduped != 0 ? deduped : word_count;
  return words;
}

}  // namespace

// The stage: without its components a filler-only run with the acoustic pass goes on without a
// transcript; else the transcript comes from the cache or is recognised (and stored), and a
// recognition failure turns the speech features off. The words are de-duplicated last.
StageOutcome<Pass1Result> run_pass1_stage_with(const AnalysisSettings& settings, const SilenceResult& silence,
                                               RunState& state, const SpeechComponents& components,
                                               const RecogniserEntry& recognise) {
  StageOutcome<Pass1Result> outcome;
  bool retake_enabled = state.retake_enabled;
  bool censor_enabled = state.censor_enabled;
  bool filler_enabled = state.filler_enabled;
  if (!retake_enabled && !censor_enabled && !filler_enabled) return outcome;
  std::vector<std::string>& warnings = state.warnings;
  const bool acoustic = settings.filler_acoustic_enabled;
  const bool fail_fast = settings.filler_fail_fast;
  // The features as they stood before any stage ran.
  const bool retake_requested = settings.retake_enabled;
  const bool censor_requested = settings.censor_enabled;
  const bool filler_requested = settings.filler_enabled;
  const bool filler_only = filler_requested && !retake_requested && !censor_requested;
  auto failure = [&](const std::string& message) {
    outcome.failure = Json{{"ok", false}, {"message", message}, {"warnings", warnings}};
    return outcome;
  };

  Pass1Transcript transcript;
  std::optional<std::string> retake_error;
  bool from_cache = false;
  Json cached_entry;
  std::optional<Pass1CacheDescriptor> cache;
  const bool cache_enabled =
      common::to_bool(common::member(settings.options, "retakePass1CacheEnabled"), true);
  bool transcribed = false;  // false when a missing component left the run without recognition
  Pass1Request request = build_pass1_request(settings);

  if (auto missing = missing_pass1_component(components, retake_enabled)) {
    const std::string text =
        pass1_feature_label(retake_enabled, censor_enabled) + " enabled but dependency missing: " + *missing;
    warnings.push_back(text);
    if (retake_requested || censor_requested || (filler_requested && !acoustic)) return failure(text);
    // Filler removal alone with its acoustic pass: go on without a transcript.
    transcript.chunk_debug = Json{{"chunks", 0}, {"segments", 0}};
  } else {
    transcribed = true;
    const ChunkPlan plan = build_pass1_chunk_plan(settings);
    if (cache_enabled) {
      cache = build_pass1_cache_descriptor(settings.input_file, request, plan, settings.retake_chunk_enabled);
      if (auto entry = cached_pass1_entry(cache, transcript)) {
        from_cache = true;
        cached_entry = std::move(*entry);
      }
    }
    if (!from_cache) {
      try {
        recognise_pass1(settings, silence, plan, recognise, request, transcript);
      } catch (const std::exception& error) {
        const std::string text =
            pass1_feature_label(retake_enabled, censor_enabled) + " pass-1 failed: " + error.what();
        retake_error = text;
        warnings.push_back(text);
        if (filler_only) {
          if (fail_fast && !acoustic) return failure(text);
          warnings.push_back("filler_pass1_failed");
        }
        transcript.segments.clear();
        transcript.chunk_debug = Json{{"chunks", 0}, {"segments", 0}};
        retake_enabled = false;
        censor_enabled = false;
        filler_enabled = filler_requested && acoustic;
      }
      transcript.segments = dedupe_segments(transcript.segments, kSegmentMergeTolerance);
      if (auto changed = input_changed_error(settings, state, cache)) return failure(*changed);
    }
  }

  if (transcribed && filler_enabled && transcript.segments.empty()) {
    if (fail_fast && !acoustic) {
      warnings.push_back("filler_pass1_empty");
      return failure("Filler Killer pass-1 produced no transcript segments");
    }
    warnings.push_back("filler_pass1_empty");
    if (!acoustic) filler_enabled = false;
  }

  const Json telemetry = pass1_telemetry(settings, request, from_cache, cached_entry);
  if (cache_enabled && cache && !from_cache && !transcript.segments.empty()) {
    store_pass1_transcript(*cache, transcript, telemetry);
  }
  WordDedupe words = pass1_words(transcript.segments, state);

  state.retake_enabled = retake_enabled;
  state.censor_enabled = censor_enabled;
  state.filler_enabled = filler_enabled;
  Pass1Result& out = outcome.result;
  out.error = std::move(retake_error);
  out.segments = std::move(transcript.segments);
  out.words = std::move(words.words);
  out.word_dedupe = std::move(words.report);
  out.chunk_debug = std::move(transcript.chunk_debug);
  return outcome;
}

}  // namespace sonotrim::analysis
