#include "speech/speech_adapter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "common/chunk_seams.hpp"
#include "common/content_digest.hpp"
#include "common/ffmpeg.hpp"
#include "common/files.hpp"
#include "common/loose.hpp"
#include "common/mono_source.hpp"
#include "common/numbers.hpp"
#include "common/pcm_wav.hpp"
#include "common/progress.hpp"
#include "common/text.hpp"
#include "speech/ctc/recognizer.hpp"
#include "speech/recognition_cache.hpp"

namespace sonotrim::retakes {

namespace fs = std::filesystem;
using platform::asr::TimestampedRecognizer;

namespace {

constexpr double kChunkOverlapSeconds = 0.3;
// Audio up to the recogniser's chunk length plus this goes whole; a seam may lengthen a chunk's
// core up to that sum.
constexpr double kChunkingSlackSeconds = 2.0;
// A seam may move this far from its planned place to reach a pause.
constexpr double kSeamSearchSeconds = 1.0;
// The recogniser reports token times in output frames of 40 ms from the start of its audio.
constexpr double kOutputFrameSeconds = 0.04;
// A word that ends within this of a chunk's audio edge may go on beyond it.
constexpr double kClipSlackSeconds = 2.0 * kOutputFrameSeconds;
// A seam that a word runs across is recognised again in a window this far to either side; words
// whose middle lies within the margin of the window's ends keep the chunks' readings.
constexpr double kSeamRepairSeconds = 3.0;
constexpr double kSeamRepairMarginSeconds = 1.0;
constexpr double kDefaultTokenSeconds = 0.04;
constexpr double kMinTokenSeconds = 0.02;
constexpr double kMaxTokenSeconds = 0.12;
constexpr double kSegmentGapSeconds = 0.8;
constexpr std::size_t kSegmentMinWords = 1;
constexpr std::size_t kWordExamples = 10;
constexpr const char* kWordStartMarker = "\u2581";
constexpr const char* kTempDirPrefix = "sotrim_asr_";
constexpr const char* kChunkFileName = "chunk.wav";

bool is_blank_token(const std::string& text) {
  static const char* const kBlanks[] = {"", "<blank>", "<pad>", "<s>", "</s>", "[PAD]", "[UNK]"};
  return std::any_of(std::begin(kBlanks), std::end(kBlanks), [&](const char* b) { return text == b; });
}

struct AdapterState {
  std::map<std::string, std::shared_ptr<TimestampedRecognizer>> models;
  Json last_telemetry;  // null before the first token-to-word conversion
};

AdapterState& adapter_state() {
  static AdapterState state;
  return state;
}

// ---- breadcrumbs ---------------------------------------------------------------------------

using Fields = std::vector<std::pair<std::string, Json>>;

void breadcrumb(const std::string& stage, Fields fields) {
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string line = "[SOTrim][retakes] " + stage;
  for (const auto& [name, value] : fields) {
    std::string text;
    try {
      text = common::plain_text(value);
    } catch (const std::exception&) {
      text = "<unprintable>";
    }
    line += " | " + name + "=" + text;
  }
  line += '\n';
  // Standard error only; a failed write is not an error of the recognition.
  common::write_stderr_line(line);
}

// ---- model cache -----------------------------------------------------------------------------

std::string resolve_model_name(const std::string& model_name) {
  std::string name = common::trim(model_name);
  return name.empty() ? std::string(platform::asr::kDefaultModelName) : name;
}

std::shared_ptr<TimestampedRecognizer> load_model(const std::string& model_name) {
  const std::string name = resolve_model_name(model_name);
  const std::vector<std::string> providers{platform::asr::kCpuProvider};
  const Json providers_text = common::join(providers, ",");
  auto& models = adapter_state().models;
  if (auto it = models.find(name); it != models.end()) {
    breadcrumb("model_cache_hit", {{"model", name}, {"providers", providers_text}});
    return it->second;
  }
  breadcrumb("model_cache_miss", {{"model", name}, {"providers", providers_text}});
  breadcrumb("import_recognizer_start", {{"model", name}});
  platform::asr::RecognizerRuntime* runtime = nullptr;
  try {
    runtime = &platform::asr::import_recognizer();
  } catch (const std::exception& error) {
    breadcrumb("import_recognizer_fail", {{"model", name}, {"error", error.what()}});
    throw std::runtime_error(std::string("The speech recogniser runtime is not available: ") + error.what());
  }
  breadcrumb("import_recognizer_ok", {{"model", name}});
  breadcrumb("load_model_start", {{"model", name}, {"providers", providers_text}});
  auto model = runtime->load_model(name, providers);
  breadcrumb("load_model_ok", {{"model", name}, {"providers", providers_text}});
  breadcrumb("with_timestamps_start", {{"model", name}});
  auto recognizer = model->with_timestamps();
  if (!recognizer) throw std::runtime_error("the recogniser model " + name + " has no timestamp variant");
  breadcrumb("with_timestamps_ok", {{"model", name}});
  models[name] = recognizer;
  breadcrumb("model_cache_store", {{"model", name}});
  return recognizer;
}

// ---- token-to-word assembly ------------------------------------------------------------------

// The median of the positive steps between neighbouring finite timestamps, clamped; 0.04 when
// there is none.
double median_positive_step(const std::vector<double>& timestamps, std::size_t n) {
  if (n < 2) return kDefaultTokenSeconds;
  std::vector<double> steps;
  for (std::size_t i = 1; i < n; ++i) {
    const double a = timestamps[i - 1];
    const double b = timestamps[i];
    if (std::isfinite(a) && std::isfinite(b) && b - a > 0.0) steps.push_back(b - a);
  }
  if (steps.empty()) return kDefaultTokenSeconds;
  std::sort(steps.begin(), steps.end());
  const std::size_t mid = steps.size() / 2;
  const double median = steps.size() % 2 ? steps[mid] : (steps[mid - 1] + steps[mid]) / 2.0;
  return std::clamp(median, kMinTokenSeconds, kMaxTokenSeconds);
}

// Drops words with bad times or empty texts; sorts by (start, end) when the order is broken.
std::vector<Word> sanitize_words(const std::vector<Word>& candidates) {
  std::vector<Word> kept;
  bool out_of_order = false;
  for (const Word& item : candidates) {
    if (!std::isfinite(item.start) || !std::isfinite(item.end) || item.end < item.start) continue;
    std::string text = common::trim(item.word);
    if (text.empty()) continue;
    if (!kept.empty()) {
      const Word& last = kept.back();
      if (item.start < last.start || (item.start == last.start && item.end < last.end)) out_of_order = true;
    }
    kept.push_back(Word{std::move(text), item.start, item.end});
  }
  if (out_of_order) {
    std::stable_sort(kept.begin(), kept.end(), [](const Word& a, const Word& b) {
      return a.start < b.start || (a.start == b.start && a.end < b.end);
    });
  }
  return kept;
}

std::vector<Word> tokens_to_words(const std::vector<std::string>& tokens,
                                  const std::vector<double>& timestamps) {
  Json& telemetry = adapter_state().last_telemetry;
  if (tokens.empty() || timestamps.empty()) {
    telemetry = Json{{"tokensTotal", 0},
                     {"timestampsTotal", 0},
                     {"blanksDropped", 0},
                     {"wordsBuilt", 0},
                     {"wordExamples", Json::array()}};
    return {};
  }
  const std::size_t n = std::min(tokens.size(), timestamps.size());
  const double dt_default = median_positive_step(timestamps, n);

  std::vector<Word> built;
  std::string buffer;
  bool has_pieces = false;
  std::optional<double> word_start;
  std::optional<double> last_end;
  long long blanks_dropped = 0;
  auto end_word = [&] {
    if (has_pieces && word_start && last_end) {
      std::string text = common::trim(buffer);
      if (!text.empty()) built.push_back(Word{std::move(text), *word_start, *last_end});
    }
    buffer.clear();
    has_pieces = false;
    word_start.reset();
    last_end.reset();
  };

  for (std::size_t i = 0; i < n; ++i) {
    std::string text = tokens[i];
    const double start = timestamps[i];
    if (!std::isfinite(start)) continue;  // a token without a usable time is skipped entirely
    double end = start + dt_default;
    if (i + 1 < n) {
      if (const double next = timestamps[i + 1]; std::isfinite(next) && next > start) end = next;
    }
    text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
    if (is_blank_token(text)) {
      ++blanks_dropped;  // a blank does not end the word: pieces around it join
      continue;
    }
    bool starts_word = false;
    if (common::starts_with(text, kWordStartMarker)) {
      starts_word = true;
      text.erase(0, std::char_traits<char>::length(kWordStartMarker));
    }
    if (common::trim(text).empty()) {
      ++blanks_dropped;  // a space token separates words
      end_word();
      continue;
    }
    if (starts_word && has_pieces) end_word();
    if (!word_start) word_start = start;
    buffer += text;
    has_pieces = true;
    last_end = end;
  }
  end_word();

  std::vector<Word> words = sanitize_words(built);
  Json examples = Json::array();
  for (std::size_t i = 0; i < words.size() && i < kWordExamples; ++i)
    examples.push_back(word_to_json(words[i]));
  telemetry = Json{{"tokensTotal", tokens.size()},        {"timestampsTotal", timestamps.size()},
                   {"blanksDropped", blanks_dropped},     {"wordsBuilt", words.size()},
                   {"wordExamples", std::move(examples)}, {"dtDefault", common::round_to(dt_default, 4)}};
  return words;
}

// ---- recognition -----------------------------------------------------------------------------

Recognition recognize_direct(TimestampedRecognizer& recognizer, const std::string& path) {
  common::ProgressStage progress("recognize", "chunks", 1);
  platform::asr::Recognition result = recognizer.recognize(path);
  progress.advance();
  Recognition out;
  out.words = tokens_to_words(result.tokens, result.timestamps);
  out.text = std::move(result.text);
  return out;
}

// The audio to cut chunks from: the file itself when it is a mono plain PCM WAV, else the file
// decoded once to 16 kHz mono; a plain PCM WAV that cannot be decoded is cut as it is.
std::optional<common::PcmWavReader> chunk_source(const std::string& path, double chunk_seconds) {
  if (common::is_mono_pcm_wav(path)) return common::PcmWavReader::open(path);
  // A PCM WAV short enough to go whole is not decoded at all.
  if (const auto duration = common::pcm_wav_duration(path);
      duration && *duration <= chunk_seconds + kChunkingSlackSeconds) {
    return std::nullopt;
  }
  try {
    if (const auto ffmpeg = common::find_ffmpeg(std::nullopt)) {
      if (const auto mono = common::mono_source(*ffmpeg, path)) {
        if (auto reader = common::PcmWavReader::open(mono->wav)) return reader;
      }
    }
  } catch (const std::exception&) {
    // FFmpeg could not be started: the file's own frames are cut when it is a PCM WAV.
  }
  return common::PcmWavReader::open(path);
}

// Planned chunks start every chunk length less the overlap; each planned seam lies in the
// middle of an overlap and is moved to the quietest short window near it.
struct ChunkGrid {
  std::vector<double> planned_starts{0.0};
  std::vector<double> seams;
  std::vector<common::ChunkSpan> spans;
};

ChunkGrid plan_chunk_grid(common::PcmWavReader& reader, double duration, double chunk_seconds,
                          std::uint64_t chunk_frames, std::uint64_t overlap_frames) {
  const double rate = reader.format().frame_rate;
  const std::uint64_t total = reader.frame_count();
  ChunkGrid grid;
  std::vector<double> planned;
  for (std::uint64_t position = 0; position + chunk_frames < total;) {
    position += chunk_frames - overlap_frames;
    grid.planned_starts.push_back(static_cast<double>(position) / rate);
    planned.push_back((static_cast<double>(position) + overlap_frames / 2.0) / rate);
  }
  const double max_core =
      chunk_seconds + kChunkingSlackSeconds - 2.0 * kChunkOverlapSeconds - kOutputFrameSeconds;
  grid.seams = common::place_chunk_seams(&reader, planned, kSeamSearchSeconds, max_core);
  grid.spans = common::chunk_spans(0.0, duration, grid.seams, kChunkOverlapSeconds, grid.planned_starts,
                                   kOutputFrameSeconds);
  return grid;
}

// Recognises stretches of the mixdown through one chunk file.
struct SpanRecognizer {
  TimestampedRecognizer& recognizer;
  common::PcmWavReader& reader;
  const fs::path& chunk_path;

  // The words recognised in [audio_start, audio_end) of the mixdown, in mixdown seconds; nothing
  // when its frames cannot be read.
  std::optional<std::vector<Word>> operator()(double audio_start, double audio_end) const {
    const double rate = reader.format().frame_rate;
    const auto first = static_cast<std::uint64_t>(std::llround(audio_start * rate));
    const auto last =
        std::min(reader.frame_count(), static_cast<std::uint64_t>(std::llround(audio_end * rate)));
    if (last <= first) return std::vector<Word>{};
    const std::string frames = reader.read_frames(first, last - first);
    if (frames.empty()) return std::nullopt;
    common::write_pcm_wav(chunk_path, reader.format(), frames);
    const double offset = static_cast<double>(first) / rate;
    std::vector<Word> heard = recognize_direct(recognizer, chunk_path.string()).words;
    for (Word& word : heard) {
      word.start += offset;
      word.end += offset;
    }
    return heard;
  }
};

// Without a pause at the seam both chunks may hold a piece of one word: of two words that overlap
// across the seam (the new chunk's words start at `seam_start`) the whole (longer) one stays.
void keep_whole_word_at_seam(std::vector<Word>& words, std::size_t seam_start) {
  while (seam_start > 0 && seam_start < words.size() && words[seam_start - 1].end > words[seam_start].start) {
    const double left = words[seam_start - 1].end - words[seam_start - 1].start;
    const double right = words[seam_start].end - words[seam_start].start;
    words.erase(words.begin() + static_cast<std::ptrdiff_t>(right > left ? seam_start - 1 : seam_start));
    if (right > left) --seam_start;
  }
}

// What the chunks heard: the words each chunk owns, those heard in a chunk's padding that its
// neighbour owns, and the seams that a word longer than the padding runs across.
struct ChunkWords {
  std::vector<Word> words;
  std::vector<Word> unowned;
  std::set<std::size_t> clipped_seams;
};

ChunkWords recognize_chunk_words(const SpanRecognizer& recognize_span,
                                 const std::vector<common::ChunkSpan>& spans) {
  ChunkWords out;
  common::ProgressStage progress("recognize", "chunks", static_cast<long long>(spans.size()));
  for (std::size_t index = 0; index < spans.size(); ++index) {
    const std::optional<std::vector<Word>> heard =
        recognize_span(spans[index].audio_start, spans[index].audio_end);
    if (!heard) break;
    const std::size_t seam_start = out.words.size();  // the first word of this chunk
    for (Word word : *heard) {
      if (const auto seam =
              common::seam_clipped_by_word(spans, index, word.start, word.end, kClipSlackSeconds))
        out.clipped_seams.insert(*seam);
      if (common::chunk_owns_word(spans, index, word.start, word.end)) {
        out.words.push_back(std::move(word));
      } else {
        out.unowned.push_back(std::move(word));
      }
    }
    progress.advance();
    keep_whole_word_at_seam(out.words, seam_start);
  }
  return out;
}

// A word longer than the padding across a seam without a pause was heard whole by neither chunk:
// the stretch around that seam is recognised once more in one piece, on the chunk grid, and its
// words replace those of both chunks there.
void repair_clipped_seams(const SpanRecognizer& recognize_span, const ChunkGrid& grid, double duration,
                          ChunkWords& heard_words) {
  for (const std::size_t seam_index : heard_words.clipped_seams) {
    const double seam = grid.seams[seam_index];
    const double planned = grid.planned_starts[seam_index + 1];
    double window_start = std::max(0.0, seam - kSeamRepairSeconds);
    window_start =
        planned + std::floor((window_start - planned) / kOutputFrameSeconds + 1e-6) * kOutputFrameSeconds;
    if (window_start < 0.0)
      window_start = planned - std::floor(planned / kOutputFrameSeconds + 1e-6) * kOutputFrameSeconds;
    const double window_end = std::min(duration, seam + kSeamRepairSeconds);
    const std::optional<std::vector<Word>> heard = recognize_span(window_start, window_end);
    if (!heard) continue;
    // Words whose middle lies this far inside the window are heard whole in it.
    const double lo = window_start > 0.0 ? window_start + kSeamRepairMarginSeconds : 0.0;
    const double hi = window_end < duration ? window_end - kSeamRepairMarginSeconds : duration;
    auto inside = [&](const Word& word) {
      const double middle = (word.start + word.end) / 2.0;
      return middle >= lo && middle < hi;
    };
    std::vector<Word>& words = heard_words.words;
    std::vector<Word>& unowned = heard_words.unowned;
    words.erase(std::remove_if(words.begin(), words.end(), inside), words.end());
    unowned.erase(std::remove_if(unowned.begin(), unowned.end(), inside), unowned.end());
    for (const Word& word : *heard) {
      if (inside(word)) words.push_back(word);
    }
  }
}

// Recognises long audio in chunks through one reused temporary file. Seams sit in the quietest
// short window near each planned seam, every chunk hears `kChunkOverlapSeconds` beyond its seams,
// and a word belongs to the chunk that holds its middle, so every word comes once, whole.
// Nothing when the file is not chunked (no readable audio, or short enough to go whole).
std::optional<std::vector<Word>> recognize_chunked(TimestampedRecognizer& recognizer,
                                                   const std::string& path) {
  const double chunk_seconds = recognizer.chunk_seconds();
  auto reader = chunk_source(path, chunk_seconds);
  if (!reader || reader->format().frame_rate <= 0 || reader->frame_count() == 0) return std::nullopt;
  const double rate = reader->format().frame_rate;
  const double duration = static_cast<double>(reader->frame_count()) / rate;
  if (duration <= chunk_seconds + kChunkingSlackSeconds) return std::nullopt;
  const auto chunk_frames = static_cast<std::uint64_t>(std::floor(chunk_seconds * rate));
  const auto overlap_frames = static_cast<std::uint64_t>(std::floor(kChunkOverlapSeconds * rate));
  if (chunk_frames == 0 || chunk_frames <= overlap_frames) return std::nullopt;
  const ChunkGrid grid = plan_chunk_grid(*reader, duration, chunk_seconds, chunk_frames, overlap_frames);

  common::TempDir dir(kTempDirPrefix);  // removed on every path, also when a chunk fails
  const fs::path chunk_path = dir.path() / kChunkFileName;
  const SpanRecognizer recognize_span{recognizer, *reader, chunk_path};
  ChunkWords heard = recognize_chunk_words(recognize_span, grid.spans);
  repair_clipped_seams(recognize_span, grid, duration, heard);
  // Words that neither chunk at a seam owned and no kept word overlaps come back.
  std::vector<std::pair<double, double>> kept_spans, unowned_spans;
  for (const Word& word : heard.words) kept_spans.emplace_back(word.start, word.end);
  for (const Word& word : heard.unowned) unowned_spans.emplace_back(word.start, word.end);
  for (const std::size_t i : common::rescued_words(kept_spans, unowned_spans))
    heard.words.push_back(heard.unowned[i]);
  return sanitize_words(heard.words);  // sorts rescued words into place
}

std::vector<Segment> split_segments(const std::vector<Word>& words, double gap, std::size_t min_words) {
  std::vector<Segment> segments;
  std::vector<std::vector<Word>> groups;
  for (const Word& word : words) {
    if (groups.empty() || word.start - groups.back().back().end > gap) groups.emplace_back();
    groups.back().push_back(word);
  }
  for (auto& group : groups) {
    if (group.size() < min_words) continue;
    Segment segment;
    segment.start = group.front().start;
    segment.end = group.back().end;
    if (!(segment.end > segment.start)) continue;
    std::vector<std::string> texts;
    for (const Word& word : group) texts.push_back(word.word);
    segment.text = common::trim(common::join(texts, " "));
    segment.words = std::move(group);
    segments.push_back(std::move(segment));
  }
  return segments;
}

bool audio_missing(const std::string& audio_path) {
  std::error_code ec;
  return audio_path.empty() || !fs::exists(audio_path, ec);
}

Fields start_fields(const std::string& model_name, const std::string& audio_path,
                    const TranscribeParams& params) {
  return {{"model", model_name},
          {"audio", audio_path},
          {"providers_requested", params.onnx_providers},
          {"providers_effective", platform::asr::kCpuProvider}};
}

// Every recognition is cached unless the caller recognises audio that is its own scratch (pass-1
// chunks, recheck windows): even a short file saves the model load on a hit.
bool worth_caching(const std::string&, const TranscribeParams& params) {
  return params.use_result_cache;
}

// The recognition from the result cache when this audio was recognised before with the same
// parameters (no model load), else recognised now (chunked when the file allows) and stored.
Recognition recognize_file_cached(const std::string& audio_path, const std::string& model_name,
                                  const TranscribeParams& params, const char* chunked_stage,
                                  const char* skip_stage, const char* direct_stage) {
  // Taken before the digest: a mixdown re-rendered while it is read must not leave a transcript
  // of mixed or foreign audio, least of all in the cache under the old content's digest.
  const auto identity = common::file_identity(audio_path);
  std::optional<RecognitionCacheKey> key;
  if (worth_caching(audio_path, params)) {
    key = recognition_cache_key(audio_path, resolve_model_name(model_name), params.language);
  }
  if (key) {
    if (auto cached = read_cached_recognition(*key)) {
      adapter_state().last_telemetry = cached->telemetry;
      breadcrumb("transcript_cache_hit", {{"model", model_name}, {"words", cached->words.size()}});
      return std::move(*cached);
    }
  }
  auto recognizer = load_model(model_name);
  Recognition out;
  if (auto chunked = recognize_chunked(*recognizer, audio_path)) {
    out.chunked = true;
    out.words = std::move(*chunked);
    breadcrumb(chunked_stage, {{"model", model_name}, {"words", out.words.size()}});
  } else {
    if (skip_stage) breadcrumb(skip_stage, {{"model", model_name}});
    out = recognize_direct(*recognizer, audio_path);
    breadcrumb(direct_stage, {{"model", model_name}, {"words", out.words.size()}});
  }
  common::check_file_unchanged(audio_path, identity, key ? key->content_sha1 : std::string());
  out.telemetry = adapter_state().last_telemetry;
  if (key) store_cached_recognition(*key, out);
  return out;
}

}  // namespace

std::vector<Word> transcribe_words(const std::string& audio_path, const std::string& model_name,
                                   const TranscribeParams& params) {
  if (audio_missing(audio_path)) {
    breadcrumb("transcribe_words_skip_missing_audio", {{"model", model_name}, {"audio", audio_path}});
    return {};
  }
  breadcrumb("transcribe_words_start", start_fields(model_name, audio_path, params));
  return recognize_file_cached(audio_path, model_name, params, "transcribe_words_chunked_ok", nullptr,
                               "transcribe_words_direct_ok")
      .words;
}

std::vector<Segment> transcribe_segments(const std::string& audio_path, const std::string& model_name,
                                         const TranscribeParams& params) {
  if (audio_missing(audio_path)) {
    breadcrumb("transcribe_segments_skip_missing_audio", {{"model", model_name}, {"audio", audio_path}});
    return {};
  }
  breadcrumb("transcribe_segments_start", start_fields(model_name, audio_path, params));
  const Recognition recognized =
      recognize_file_cached(audio_path, model_name, params, "transcribe_segments_chunked_ok",
                            "transcribe_segments_chunked_skip", "transcribe_segments_direct_ok");
  std::vector<Segment> segments = split_segments(recognized.words, kSegmentGapSeconds, kSegmentMinWords);
  const std::string text = common::trim(recognized.text);
  if (segments.empty() && !text.empty()) {
    if (const auto duration = common::pcm_wav_duration(audio_path); duration && *duration > 0.0) {
      segments.push_back(Segment{0.0, *duration, text, {}});
    }
  }
  if (!params.word_timestamps) {
    for (Segment& segment : segments) segment.words.clear();
  }
  breadcrumb("transcribe_segments_done", {{"model", model_name}, {"segments", segments.size()}});
  return segments;
}

Json get_last_onnx_telemetry() {
  return adapter_state().last_telemetry;
}

Json word_to_json(const Word& word) {
  return Json{{"word", word.word}, {"start", word.start}, {"end", word.end}};
}

Json segment_to_json(const Segment& segment) {
  return Json{{"start", segment.start},
              {"end", segment.end},
              {"text", segment.text},
              {"words", words_to_json(segment.words)}};
}

Json words_to_json(const std::vector<Word>& words) {
  Json out = Json::array();
  for (const Word& word : words) out.push_back(word_to_json(word));
  return out;
}

Json segments_to_json(const std::vector<Segment>& segments) {
  Json out = Json::array();
  for (const Segment& segment : segments) out.push_back(segment_to_json(segment));
  return out;
}

namespace {

std::optional<double> finite_time(const Json& record, const char* key) {
  const auto found = record.find(key);
  if (found == record.end() || !found->is_number()) return std::nullopt;
  const double value = found->get<double>();
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<Word> word_from_json(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  const auto text = record.find("word");
  const auto start = finite_time(record, "start");
  const auto end = finite_time(record, "end");
  if (text == record.end() || !text->is_string() || !start || !end) return std::nullopt;
  return Word{text->get<std::string>(), *start, *end};
}

std::optional<Segment> segment_from_json(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  const auto start = finite_time(record, "start");
  const auto end = finite_time(record, "end");
  const auto text = record.find("text");
  const auto words = record.find("words");
  if (!start || !end || text == record.end() || !text->is_string()) return std::nullopt;
  Segment segment{*start, *end, text->get<std::string>(), {}};
  if (words == record.end()) return segment;
  if (!words->is_array()) return std::nullopt;
  for (const Json& item : *words) {
    std::optional<Word> word = word_from_json(item);
    if (!word) return std::nullopt;
    segment.words.push_back(std::move(*word));
  }
  return segment;
}

}  // namespace

std::optional<std::vector<Segment>> segments_from_json(const Json& records) {
  if (!records.is_array()) return std::nullopt;
  std::vector<Segment> segments;
  segments.reserve(records.size());
  for (const Json& record : records) {
    std::optional<Segment> segment = segment_from_json(record);
    if (!segment) return std::nullopt;
    segments.push_back(std::move(*segment));
  }
  return segments;
}

Json get_transcript_cache_stats() {
  return recognition_cache_stats();
}

void reset_for_tests() {
  adapter_state().models.clear();
  adapter_state().last_telemetry = nullptr;
  reset_recognition_cache_stats();
  common::reset_mono_sources();
}

}  // namespace sonotrim::retakes
