#pragma once
// The pass-1 transcription stage: one transcript of the mixdown, with word timestamps, for
// every speech feature of the run (retakes, censor, filler words). Long audio is recognised in
// overlapping chunks; the transcript is kept in a small on-disk cache keyed by the audio content
// and the recognition settings.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "analysis/analysis_types.hpp"
#include "common/json.hpp"
#include "common/pcm_wav.hpp"

namespace sonotrim::analysis {

// Transcribes the mixdown when a speech feature is on. Switches the features off in `state` when
// recognition fails, adds its warnings and counts the words into the filler diagnostics.
StageOutcome<Pass1Result> run_pass1_stage(const AnalysisSettings& settings, const SilenceResult& silence,
                                          RunState& state);

// Whether each component that pass 1 and the retake stage rely on can be used in this runtime.
struct SpeechComponents {
  std::optional<std::string> recogniser_error;  // why the recogniser runtime cannot be made available
  bool cleaner = false;                         // the semantic retake cleaner
  bool embedding_backend = false;               // the semantic embedding backend
};
// Probes the recogniser runtime and reports which of the other components are wired in.
SpeechComponents speech_components();

// The reason the run cannot transcribe, or nothing when every needed component is there.
std::optional<std::string> missing_pass1_component(const SpeechComponents& components, bool retake_enabled);

// Label of the first speech feature that is on: "Retakes", "Censor" or "Filler Killer".
std::string pass1_feature_label(bool retake_enabled, bool censor_enabled);

// The arguments of one recognition besides the audio path.
struct Pass1Request {
  std::string model_name;
  Json onnx_providers = Json::array();  // list of texts
  Json language;
  bool word_timestamps = true;
};
Pass1Request build_pass1_request(const AnalysisSettings& settings);

// Recognises one audio file and gives its segments (seconds from the file's start, with their
// words). Throws on failure.
using RecogniserEntry = std::function<Segments(const std::string& audio_path, const Pass1Request& request)>;
// The speech adapter's transcribe_segments behind the entry signature.
Segments recognise_with_adapter(const std::string& audio_path, const Pass1Request& request);

struct ChunkPlan {
  double requested = 20.0;  // the asked chunk length
  double effective = 20.0;  // after the low-memory cap
  double min_length = 5.0;
  double overlap = 0.6;
};
// Chunk lengths from the settings; the low-memory profiles and switches cap a chunk at 8 s.
ChunkPlan build_pass1_chunk_plan(const AnalysisSettings& settings);

struct ChunkedRecognition {
  Segments segments;  // merged, in mixdown seconds
  Json chunk_report;  // chunks, segments, modes, timingsMs, counters
};
// Recognises the input chunk by chunk through one temporary WAV: frames are copied directly from
// a mono plain PCM WAV, anything else (and every chunk after a failed copy) is cut by FFmpeg.
// Without planned chunks the whole input is recognised in one call. Recognition failures propagate.
ChunkedRecognition transcribe_segments_with_chunking(const std::string& ffmpeg, const std::string& input,
                                                     std::optional<double> total_duration,
                                                     double chunk_length, double min_length, double overlap,
                                                     const RecogniserEntry& recognise,
                                                     const Pass1Request& request);

// The input as a source of raw frames when it is a mono, uncompressed PCM WAV with frames.
std::optional<common::PcmWavReader> open_native_wav_chunk_source(const std::string& path);
// Writes [start, start + length) seconds of the source as a WAV of the same format. False when
// the span is empty, nothing could be read or the file could not be written.
bool extract_audio_segment_native_wav(common::PcmWavReader& source, double start, double length,
                                      common::PcmWavRewriter& output);

struct WordDedupe {
  Json words = Json::array();
  Json report;  // enabled, rawCount, dedupedCount, droppedCount, duplicateSamples
};
// Removes the second recognition of a word said in a chunk overlap: of two neighbouring words
// with the same normalised text whose spans overlap by at least `ratio_min` of the shorter one,
// the shorter (at equal length the earlier) stays.
WordDedupe dedupe_overlapping_pass1_words(const Json& words, double ratio_min = 0.35,
                                          std::size_t sample_limit = 8);

// Transcript cache: APPDATA (else home)/SonoTrim/cache/pass1, one "<key hash>.json" per entry.
std::filesystem::path pass1_cache_dir();
struct Pass1CacheDescriptor {
  std::string key_text;  // sorted members, no blanks, non-ASCII escaped
  std::string key_hash;  // SHA-1 of key_text
  std::filesystem::path file;
  std::string content_sha1;  // the digest of the input the key was made for
};
// Nothing when the input cannot be examined or read for its digest (the cache is then bypassed).
std::optional<Pass1CacheDescriptor> build_pass1_cache_descriptor(const std::string& input,
                                                                 const Pass1Request& request,
                                                                 const ChunkPlan& plan,
                                                                 bool chunking_enabled);
// The entry when the file holds a JSON object of schema version 1 with a `segments` list;
// nothing for a missing, unreadable or malformed file. The stage also refuses an entry whose
// segments are not segment records.
std::optional<Json> read_pass1_cache_entry(const std::filesystem::path& file);
// Writes the entry atomically (temporary file, disk sync, rename); throws on failure.
void write_pass1_cache_entry(const std::filesystem::path& file, const Json& entry);
// Keeps `keep` and the newest other ".json" files, `limit` in all; failures are ignored.
void prune_pass1_cache_files(const std::filesystem::path& dir, const std::filesystem::path& keep,
                             std::size_t limit = 5);

// The stage with its components and recogniser given (tests).
StageOutcome<Pass1Result> run_pass1_stage_with(const AnalysisSettings& settings, const SilenceResult& silence,
                                               RunState& state, const SpeechComponents& components,
                                               const RecogniserEntry& recognise);

}  // namespace sonotrim::analysis
