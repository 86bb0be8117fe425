#pragma once
// The speech recognition adapter: the only place that talks to the recogniser.
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace sonotrim::retakes {

struct Word {
  std::string word;  // trimmed, never empty
  double start = 0.0;
  double end = 0.0;
  bool operator==(const Word&) const = default;
};

struct Segment {
  double start = 0.0;
  double end = 0.0;
  std::string text;
  std::vector<Word> words;  // empty when word timestamps were not requested
  bool operator==(const Segment&) const = default;
};

// What one whole-file recognition produced: its words, the recogniser's text when the file went
// whole (empty when it was recognised in chunks), and the token-to-word telemetry record of its
// last conversion (a diagnostics record, null when unknown).
struct Recognition {
  bool chunked = false;
  std::vector<Word> words;
  std::string text;
  Json telemetry;
};

// The named decoding parameters. Only model_name, word_timestamps and onnx_providers have an
// effect; the others are accepted for callers that set them.
struct TranscribeParams {
  Json device;
  Json compute_type;
  Json language;
  Json task;
  Json beam_size;  // 5 for words, 1 for segments when null
  double temperature = 0.0;
  bool vad_filter = true;
  Json vad_parameters;
  bool condition_on_previous_text = false;
  Json batch_size;
  bool use_batched = true;
  Json compression_ratio_threshold;
  Json log_prob_threshold;
  Json no_speech_threshold;
  bool drop_thresholds = false;
  bool word_timestamps = false;
  Json onnx_providers;  // reported in the start breadcrumb only
  // Reuse (and store) the result of an earlier recognition of the same audio with the same model,
  // language and chunking. Callers that recognise short pieces they cut themselves turn it off.
  bool use_result_cache = true;
};

std::vector<Word> transcribe_words(const std::string& audio_path, const std::string& model_name,
                                   const TranscribeParams& params = {});
std::vector<Segment> transcribe_segments(const std::string& audio_path, const std::string& model_name,
                                         const TranscribeParams& params = {});
// Copy of the last token-to-word telemetry record, or null before the first conversion.
Json get_last_onnx_telemetry();

Json word_to_json(const Word& word);
Json segment_to_json(const Segment& segment);
Json words_to_json(const std::vector<Word>& words);
Json segments_to_json(const std::vector<Segment>& segments);
// Reads records as segments_to_json writes them ({start, end, text, words: [{word, start, end}]},
// other members ignored); nothing when a record is not such an object, a time is not a finite
// number or a text is not a text.
std::optional<std::vector<Segment>> segments_from_json(const Json& records);

// Counters of the result cache in this process: {"hits", "misses"}.
Json get_transcript_cache_stats();

// Clears the model cache, the last telemetry and the result cache counters (tests only).
void reset_for_tests();

}  // namespace sonotrim::retakes
