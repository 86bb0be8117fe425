/*
 * Checks the first recognition pass from chunk planning to cached transcript. The early tests take
 * the helpers alone: chunk ranges, merging of repeats, and cutting WAV frames. The Pass1Stage
 * tests run the whole stage on synthetic speech whose word times are known, with a counting
 * wrapper round the recogniser, so the number of calls tells a cache hit from a chunked pass or a
 * single fallback call. The fixture points APPDATA at a temporary directory, which gives every
 * test a cache of its own. Failures are judged by what the stage returns and by the warnings and
 * switches it leaves in the run state.
 */
#include "analysis/pipeline_pass1.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "analysis/audio_detect.hpp"
#include "analysis/segmentation.hpp"
#include "analysis/transcript.hpp"
#include "common/files.hpp"
#include "common/json_write.hpp"
#include "common/pcm_wav.hpp"
#include "common/process.hpp"
#include "speech/speech_adapter.hpp"
#include "support/scoped_env.hpp"
#include "support/tone_speech.hpp"

namespace sonotrim::analysis {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::ToneSpeech;

// ---- chunk plan and merges -------------------------------------------------------------------

TEST(ChunkPlan, CoversTheWholeMixdown) {
  struct Case {
    // An empty total stands for a mixdown of unknown length, which cannot be divided, so no ranges
    // are expected for it.
    std::optional<double> total;
    double chunk, overlap, min;
    Ranges expected;
  };
  // The step is chunk minus overlap, here 20 - 0.6 = 19.4 s. At 41 s a third chunk would run from
  // 38.8 to 41, only 2.2 s and below the minimum of 5, so the second is stretched to the end. At
  // 47 s that tail is 8.2 s and stands alone. A chunk length of 0 gives one range over everything.
  // In the last row the step would be negative, so 0.1 s is used.
  const Case cases[] = {
      // The short tail after the second chunk joins it instead of going untranscribed.
      {41.0, 20.0, 0.6, 5.0, {{0.0, 20.0}, {19.4, 41.0}}},
      {47.0, 20.0, 0.6, 5.0, {{0.0, 20.0}, {19.4, 39.4}, {38.8, 47.0}}},
      {20.0, 20.0, 0.6, 5.0, {{0.0, 20.0}}},
      {4.0, 20.0, 0.6, 5.0, {}},  // shorter than the minimum: recognised in one call
      {std::nullopt, 20.0, 0.6, 5.0, {}},
      {0.0, 20.0, 0.6, 5.0, {}},
      {12.0, 0.0, 0.6, 5.0, {{0.0, 12.0}}},
      // A negative overlap counts as none; the step never drops below 0.1 s.
      {10.0, 5.0, -1.0, 1.0, {{0.0, 5.0}, {5.0, 10.0}}},
      {0.25, 0.1, 0.5, 0.04, {{0.0, 0.1}, {0.1, 0.2}, {0.2, 0.25}}},
  };
  for (const Case& c : cases) {
    const Ranges got = build_chunk_ranges(c.total, c.chunk, c.overlap, c.min);
    // Stops the test on a wrong count, since the loop below indexes both lists. The -1 in the
    // message marks an unknown total.
    ASSERT_EQ(got.size(), c.expected.size()) << c.total.value_or(-1);
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Starts are sums of steps such as 19.4 + 19.4, so they are compared within a rounding
      // tolerance.
      EXPECT_NEAR(got[i].start, c.expected[i].start, 1e-9) << c.total.value_or(-1) << " #" << i;
      EXPECT_NEAR(got[i].end, c.expected[i].end, 1e-9) << c.total.value_or(-1) << " #" << i;
    }
  }
}

TEST(ChunkPlan, LowMemoryCapsTheChunkAndBoundsMinimumAndOverlap) {
  struct Case {
    Json options;
    Json memory_profile;
    double duration;
    ChunkPlan expected;
  };
  // The expected values are requested, effective, min_length and overlap, in that order. Low
  // memory lowers 20 s to 8 s but leaves 6 s alone, so 8 is a ceiling and not a replacement. The
  // requested length is kept next to the effective one. In the last row the 2 s chunk pulls the
  // minimum down from 5 to 2 and the overlap from 0.6 to 0.4.
  const Case cases[] = {
      {Json::object(), nullptr, 20.0, {20.0, 20.0, 5.0, 0.6}},
      {Json::object(), "low", 20.0, {20.0, 8.0, 5.0, 0.6}},
      {Json::object(), "silence_only", 6.0, {6.0, 6.0, 5.0, 0.6}},
      {{{"retakeLowMemoryMode", "yes"}}, nullptr, 20.0, {20.0, 8.0, 5.0, 0.6}},
      {{{"retakeLowMemoryFallback", true}}, nullptr, 20.0, {20.0, 8.0, 5.0, 0.6}},
      {{{"retakeLowMemoryMode", 1}}, nullptr, 20.0, {20.0, 20.0, 5.0, 0.6}},  // numbers are not switches
      {Json::object(), nullptr, 2.0, {2.0, 2.0, 2.0, 0.4}},
  };
  for (const Case& c : cases) {
    AnalysisSettings settings;
    settings.options = c.options;
    // The profile is the second way to ask for low memory; the switches in the options are the
    // first. The table tries each of them without the other.
    settings.runtime_profile = {{"memoryProfile", c.memory_profile}};
    settings.retake_chunk_duration = c.duration;
    settings.retake_chunk_overlap = 0.6;
    settings.retake_chunk_min = 5.0;
    const ChunkPlan plan = build_pass1_chunk_plan(settings);
    EXPECT_DOUBLE_EQ(plan.requested, c.expected.requested) << c.options << c.memory_profile;
    EXPECT_DOUBLE_EQ(plan.effective, c.expected.effective) << c.options << c.memory_profile;
    EXPECT_DOUBLE_EQ(plan.min_length, c.expected.min_length) << c.options << c.memory_profile;
    EXPECT_DOUBLE_EQ(plan.overlap, c.expected.overlap) << c.options << c.memory_profile;
  }
}

// Builds a segment without words, enough for merging, which goes by the times and the text.
retakes::Segment segment(double start, double end, const std::string& text) {
  return {start, end, text, {}};
}

TEST(SegmentMerge, DropsOverlapRepeatsAndKeepsTheLaterEnd) {
  // The input is out of order on purpose: the merge has to sort by start before it can compare
  // neighbours. Seven segments go in, one repeat of "Один два" and one of "три" fall out, and five
  // stay.
  const Segments segments = {
      segment(5.0, 6.0, "три"),      segment(1.0, 2.0, "Один два"), segment(1.15, 2.4, " один ДВА "),
      segment(1.3, 2.0, "один два"), segment(5.1, 5.5, "три"),      segment(8.0, 8.5, " "),
      segment(8.1, 8.6, " ")};
  // With a tolerance of 0.2 s, the start at 1.15 is 0.15 s from the kept 1.0 and is a repeat once
  // case and outer blanks are ignored. The start at 1.3 is measured against the kept 1.0, not
  // against the dropped 1.15, or a chain of close starts could swallow real repetitions.
  const Segments merged = dedupe_segments(segments, 0.2);
  ASSERT_EQ(merged.size(), 5u) << retakes::segments_to_json(merged);
  EXPECT_EQ(merged[0], segment(1.0, 2.4, "Один два"));  // the repeat's later end, the first's text
  EXPECT_EQ(merged[1], segment(1.3, 2.0, "один два"));  // 0.3 s after the kept start: a new segment
  EXPECT_EQ(merged[2], segment(5.0, 6.0, "три"));       // the repeat ends earlier: end unchanged
  EXPECT_EQ(merged[3].start, 8.0);                      // empty texts are never repeats
  EXPECT_EQ(merged[4].start, 8.1);
}

Json word(const std::string& text, double start, double end) {
  return {{"word", text}, {"start", start}, {"end", end}};
}

TEST(WordDedupe, KeepsOneWordOfEachOverlapPair) {
  const Json words = Json::array({
      word("ёлка", 1.00, 1.40), word("Елка", 1.05, 1.30),  // same token; the shorter stays
      word("да", 2.00, 2.30), word("да", 1.90, 2.20),      // equal length: the earlier stays
      word("мир", 3.00, 3.40), word("мир", 3.30, 3.70),    // 0.1 of 0.4 overlaps: both stay
      word("нет", 4.00, 4.00), word("нет", 4.00, 4.30),    // no span: not compared
      word("три", 5.00, 5.30), word("два", 5.00, 5.30),    // other tokens
  });
  // 0.35 is the overlap ratio that makes two equal tokens duplicates and 1 is the number of
  // samples to report. The two "да" share 0.2 s of 0.3 s, about 0.67, and are merged; the two
  // "мир" share 0.1 of 0.4, which is 0.25, and are kept.
  const WordDedupe out = dedupe_overlapping_pass1_words(words, 0.35, 1);
  std::vector<std::string> texts;
  for (const Json& w : out.words) texts.push_back(w["word"]);
  EXPECT_EQ(texts, (std::vector<std::string>{"Елка", "да", "мир", "мир", "нет", "нет", "три", "два"}));
  // The lengths of the two "да" differ by about 4e-16 in doubles, with the earlier one longer.
  // Keeping the earlier therefore needs a length comparison that ignores rounding error.
  EXPECT_EQ(out.words[1]["start"], 1.90);
  EXPECT_EQ(out.report["rawCount"], 10);
  EXPECT_EQ(out.report["dedupedCount"], 8);
  EXPECT_EQ(out.report["droppedCount"], 2);
  ASSERT_EQ(out.report["duplicateSamples"].size(), 1u);  // capped at the limit
  // The ratio is taken over the shorter word: 0.25 s shared of 0.25 s gives 1.0, where the longer
  // one would give 0.625. The normalised word shows "ё" folded to "е", which is what makes the two
  // spellings equal.
  EXPECT_EQ(out.report["duplicateSamples"][0], (Json{{"word", "Елка"},
                                                     {"normalizedWord", "елка"},
                                                     {"overlapRatio", 1.0},
                                                     {"kept", {{"start", 1.05}, {"end", 1.3}}},
                                                     {"dropped", {{"start", 1.0}, {"end", 1.4}}}}));
}

// ---- native chunk source ---------------------------------------------------------------------

std::string ffmpeg() {
  // Looked up once for the whole test program. If nothing is found the bare name is used, so the
  // error appears when a command is run.
  static const std::string path = find_ffmpeg(std::nullopt).value_or("ffmpeg");
  return path;
}

// Has to return void because ASSERT_EQ leaves the function with a plain return. A failed command
// is recorded and ends this helper, while the calling test carries on.
void run_ffmpeg(const std::vector<std::string>& args) {
  // -nostdin keeps FFmpeg from reading the terminal of the test run, and -y lets it overwrite
  // files without asking.
  std::vector<std::string> argv = {ffmpeg(), "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = common::run_process(argv);
  ASSERT_EQ(result.exit_code, 0) << result.err;
}

// The native cutter replaces an FFmpeg call per chunk, so its output must hold the same samples;
// otherwise recognition would depend on the kind of input.
TEST(NativeChunkSource, CopiesTheSameFramesThatFfmpegCuts) {
  common::TempDir dir;
  const fs::path wav = dir.path() / "mix.wav";
  run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=330:sample_rate=16000:duration=3", "-ac", "1", "-c:a",
              "pcm_s16le", wav.string()});
  auto source = open_native_wav_chunk_source(wav.string());
  ASSERT_TRUE(source.has_value());
  const fs::path native = dir.path() / "native.wav";
  const fs::path cut = dir.path() / "cut.wav";
  // One rewriter serves all the cuts below, each replacing the contents of the same file.
  common::PcmWavRewriter native_out(native);
  // A longer chunk first: the shorter one written over it must leave no trailing bytes.
  ASSERT_TRUE(extract_audio_segment_native_wav(*source, 0.0, 2.0, native_out));
  ASSERT_TRUE(extract_audio_segment_native_wav(*source, 1.25, 0.5, native_out));
  // A 44-byte header plus 0.5 s at 16000 frames of 2 bytes. The earlier 2 s cut had 64000 bytes of
  // samples, so a file that was not shortened would be larger.
  EXPECT_EQ(fs::file_size(native), 44u + 16000u);
  ASSERT_EQ(extract_audio_segment(ffmpeg(), wav.string(), 1.25, 0.5, cut.string()).exit_code, 0);

  auto a = common::PcmWavReader::open(native);
  auto b = common::PcmWavReader::open(cut);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->format().channels, 1);
  EXPECT_EQ(a->format().sample_width, b->format().sample_width);
  EXPECT_EQ(a->format().frame_rate, b->format().frame_rate);
  ASSERT_EQ(a->frame_count(), 8000u);
  ASSERT_EQ(b->frame_count(), 8000u);
  // The start at 1.25 s is frame 20000 exactly, so neither cutter has to round and the bytes can
  // be compared directly.
  EXPECT_EQ(a->read_frames(0, 8000), b->read_frames(0, 8000));

  // Spans are clamped to the file; an empty span fails.
  ASSERT_TRUE(extract_audio_segment_native_wav(*source, 2.5, 5.0, native_out));
  // The input is 3 s long, so 5 s from 2.5 s is shortened to 0.5 s, or 8000 frames. The start at
  // 3.5 s lies past the end and leaves nothing to copy.
  EXPECT_EQ(common::PcmWavReader::open(native)->frame_count(), 8000u);
  EXPECT_FALSE(extract_audio_segment_native_wav(*source, 3.5, 1.0, native_out));
  EXPECT_FALSE(extract_audio_segment_native_wav(*source, 1.0, 0.0, native_out));
}

// Decides which inputs can be cut by copying frames. The others have to be decoded by FFmpeg
// first, so accepting one of them here would feed the recogniser samples in the wrong layout.
TEST(NativeChunkSource, OnlyMonoPcmWavFilesWithFrames) {
  common::TempDir dir;
  ToneSpeech speech;
  // At least one word is needed: without frames the mono files would be turned down for being
  // empty, like the one further down.
  speech.word("да");
  struct Case {
    const char* name;
    int channels;
    int bits;
    bool native;
  };
  for (const Case& c : {Case{"mono16.wav", 1, 16, true}, Case{"mono8.wav", 1, 8, true},
                        Case{"mono24.wav", 1, 24, true}, Case{"stereo.wav", 2, 16, false}}) {
    const fs::path path = dir.path() / c.name;
    speech.write_wav(path.string(), c.channels, c.bits);
    EXPECT_EQ(open_native_wav_chunk_source(path.string()).has_value(), c.native) << c.name;
  }
  const fs::path empty = dir.path() / "empty.wav";
  ToneSpeech().write_wav(empty.string());
  EXPECT_FALSE(open_native_wav_chunk_source(empty.string()).has_value());
  const fs::path flac = dir.path() / "mix.flac";
  run_ffmpeg({"-i", (dir.path() / "mono16.wav").string(), flac.string()});
  EXPECT_FALSE(open_native_wav_chunk_source(flac.string()).has_value());
  const fs::path floats = dir.path() / "float.wav";
  // Mono and WAV like the accepted files, so the float sample format alone is what turns it down.
  run_ffmpeg({"-i", (dir.path() / "mono16.wav").string(), "-c:a", "pcm_f32le", floats.string()});
  EXPECT_FALSE(open_native_wav_chunk_source(floats.string()).has_value());
}

// ---- the stage on the tiny recogniser --------------------------------------------------------

// Speech recognised in 3 s chunks that overlap by 0.6 s: "да" lies inside the overlap of the
// first two chunks, so both recognise it.
ToneSpeech overlap_speech() {
  ToneSpeech speech;
  // Chunks of 3 s with 0.6 s overlap are [0, 3], [2.4, 5.4] and [4.8, 7]. "да" is placed at 2.45
  // to fall between 2.4 and 3, and the end at 7.0 is repeated as total_duration in context(), so
  // the two have to change together.
  speech.until(1.30)
      .word("один")
      .until(2.45)
      .word("да")
      .until(3.20)
      .word("три")
      .until(5.50)
      .word("мир")
      .until(7.0);
  return speech;
}

class Pass1Stage : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two resets act on state outside the fixture. A new fixture object per test does not
    // clear that state, and what an earlier test left there could otherwise change the result.
    retakes::reset_for_tests();
    reset_mono_sources();
    overlap_speech().write_wav(wav_.string());
  }

  // The run as the driver and the silence stage leave it, and the stage's result.
  struct Pass1Run {
    AnalysisSettings settings;
    SilenceResult silence;
    RunState state;
    Pass1Result result;

    // Runs the stage on this run's members and stores the result even when the stage fails. An
    // empty return means that the analysis goes on; a value is the complete answer for the caller.
    std::optional<Json> run_with(const SpeechComponents& components, const RecogniserEntry& recognise) {
      auto outcome = run_pass1_stage_with(settings, silence, state, components, recognise);
      result = std::move(outcome.result);
      return outcome.failure;
    }
  };

  // Builds a run in which the named features are on and the others off, with filler alone as the
  // default. The settings suit the 7 s test speech; tests with longer audio change the chunk
  // lengths and the total duration afterwards.
  Pass1Run context(const fs::path& input, Json features = {{"filler", true}}) const {
    Pass1Run ctx;
    AnalysisSettings& s = ctx.settings;
    s.input_file = input.string();
    s.max_logging = false;
    s.retake_enabled = features.value("retake", false);
    s.censor_enabled = features.value("censor", false);
    s.filler_enabled = features.value("filler", false);
    // Decides how filler ends when there are no words: without the acoustic detector the run
    // fails, with it the run continues on sound alone.
    s.filler_fail_fast = true;
    s.filler_acoustic_enabled = features.value("acoustic", false);
    s.runtime_profile = {{"memoryProfile", nullptr}};
    s.retake_model = testing::tiny_asr_model_dir();
    s.retake_onnx_providers = {"CPUExecutionProvider"};
    s.retake_language = "ru";
    s.retake_chunk_enabled = true;
    s.retake_chunk_duration = 3.0;
    s.retake_chunk_overlap = 0.6;
    s.retake_chunk_min = 0.5;
    ctx.silence.ffmpeg_path = ffmpeg();
    ctx.silence.total_duration = 7.0;
    // Taken from the settings, so it has to come after the feature switches are set. Changing a
    // switch in ctx.settings later does not reach this state.
    ctx.state = initial_run_state(s);
    // Two counters exist before the stage starts. The stage updates the words count and adds the
    // raw and deduplicated counts.
    ctx.state.filler_diagnostics = {{"textRanges", 0}, {"pass1WordsCount", 0}};
    return ctx;
  }

  // The real recogniser, counting its calls.
  std::optional<Json> run(Pass1Run& ctx) {
    // Wraps the real adapter so that calls_ tells where a transcript came from: 0 for the cache, 3
    // for the three chunks, 1 for a single call over the whole input.
    RecogniserEntry counting = [this](const std::string& path, const Pass1Request& request) {
      ++calls_;
      return recognise_with_adapter(path, request);
    };
    return ctx.run_with(speech_components(), counting);
  }

  std::vector<fs::path> cache_files() const {
    std::vector<fs::path> files;
    std::error_code ec;
    // With the error code a directory that does not exist yields an empty range and no exception,
    // so "no cache directory" and "no entries" look alike to the tests.
    for (const auto& entry : fs::directory_iterator(app_data_.path() / "SonoTrim" / "cache" / "pass1", ec)) {
      files.push_back(entry.path());
    }
    return files;
  }

  static std::vector<std::string> texts(const Json& words) {
    std::vector<std::string> out;
    for (const Json& w : words) out.push_back(w["word"]);
    return out;
  }

  common::TempDir dir_;
  common::TempDir app_data_;
  // Depends on app_data_ above it, whose path it reads while being constructed. The reverse order
  // of destruction also lets go of the variable before the directory.
  ScopedEnv env_{"APPDATA", app_data_.path().string()};
  fs::path wav_ = dir_.path() / "mix.wav";
  int calls_ = 0;
};

// Follows one transcript through a first run that recognises and stores it and a second run that
// is answered from the stored entry.
TEST_F(Pass1Stage, ChunkedRecognitionOfAMonoWavAndItsCacheEntry) {
  Pass1Run ctx = context(wav_);
  ASSERT_FALSE(run(ctx).has_value()) << Json(ctx.state.warnings);
  EXPECT_EQ(Json(ctx.state.warnings), Json::array());
  EXPECT_EQ(texts(ctx.result.words), (std::vector<std::string>{"один", "да", "три", "мир"}));
  const auto spoken = overlap_speech().spoken();
  // The start times are checked against the synthetic speech, which shows that each chunk's own
  // times were shifted back to mixdown time.
  for (std::size_t i = 0; i < spoken.size(); ++i) {
    EXPECT_NEAR(ctx.result.words[i]["start"].get<double>(), spoken[i].start, 0.05) << spoken[i].word;
  }
  // "да" lies in the planned overlap; only the chunk that owns it gives it.
  EXPECT_EQ(ctx.result.word_dedupe["rawCount"], 4);
  EXPECT_EQ(ctx.result.word_dedupe["droppedCount"], 0);
  EXPECT_EQ(ctx.state.filler_diagnostics["pass1WordsCount"], 4);
  EXPECT_EQ(ctx.state.filler_diagnostics["pass1WordsRawCount"], 4);
  EXPECT_EQ(ctx.state.filler_diagnostics["pass1WordsDedupedCount"], 4);

  const Json& report = ctx.result.chunk_debug;
  EXPECT_EQ(report["chunks"], 3);  // [0, 3], [2.4, 5.4], [4.8, 7]
  EXPECT_EQ(report["segments"], ctx.result.segments.size());
  EXPECT_EQ(report["chunkingMode"], "external");
  EXPECT_EQ(report["chunkExtractMode"], "wave");
  // The whole object is compared, so an extra or absent counter fails. The number of segments
  // depends on how the recogniser groups words, so that value is taken from the report itself.
  EXPECT_EQ(report["counters"], (Json{{"ffmpegChunkExtractCalls", 0},
                                      {"ffmpegChunkExtractFailures", 0},
                                      {"waveChunkExtractCalls", 3},
                                      {"waveChunkExtractFailures", 0},
                                      {"ffmpegFallbackCount", 0},
                                      {"chunkAsrCalls", 3},
                                      {"offsetSegmentsCount", report["counters"]["offsetSegmentsCount"]},
                                      {"offsetWordsCount", 7}}));  // words heard in the padding too
  EXPECT_EQ(calls_, 3);
  // Seams are planned in the middle of each overlap and move at most 0.3 s (a tenth of a chunk).
  ASSERT_EQ(report["seams"].size(), 2u);
  // The middle of the overlap between 2.4 and 3.0. The second seam lies between 4.8 and 5.4.
  EXPECT_EQ(report["seams"][0]["plannedSec"], 2.7);
  EXPECT_EQ(report["seams"][1]["plannedSec"], 5.1);
  for (const Json& seam : report["seams"]) {
    EXPECT_LE(std::abs(seam["placedSec"].get<double>() - seam["plannedSec"].get<double>()), 0.3 + 1e-9);
  }

  const auto files = cache_files();
  ASSERT_EQ(files.size(), 1u);
  const Json entry = Json::parse(common::read_file(files[0]));
  const std::string text = common::read_file(files[0]);
  // Parsing and writing the entry again gives the same bytes, so the file is in compact form with
  // its keys in the order listed below.
  EXPECT_EQ(text, common::dump_compact(entry));
  std::vector<std::string> keys;
  for (const auto& item : entry.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "schemaVersion", "keyHash", "createdAtEpochMs", "segments", "chunkDebug",
                      "pass1ChunkingStrategy", "pass1ChunkingPrimaryStrategy", "pass1ChunkingFallbackUsed",
                      "pass1ChunkingFallbackReason", "pass1ChunkingPrimaryError", "onnxTelemetry"}));
  // The file name repeats the hash stored inside, which ties an entry to the key it was written
  // for.
  EXPECT_EQ(files[0].filename(), entry["keyHash"].get<std::string>() + ".json");
  EXPECT_EQ(entry["segments"], retakes::segments_to_json(ctx.result.segments));
  EXPECT_EQ(entry["pass1ChunkingStrategy"], "external");
  EXPECT_EQ(entry["onnxTelemetry"], nullptr);  // only with maxLogging

  // The same audio under another name, with other cut options, is answered from the cache.
  const fs::path copy = dir_.path() / "renamed copy.wav";
  fs::copy_file(wav_, copy);
  Pass1Run again = context(copy);
  // A threshold for cutting does not change what is recognised, so it must not be part of the
  // cache key.
  again.settings.options = {{"thresholdDb", -20}};
  calls_ = 0;
  ASSERT_FALSE(run(again).has_value());
  EXPECT_EQ(calls_, 0);
  EXPECT_EQ(again.result.segments, ctx.result.segments);
  EXPECT_EQ(again.result.words, ctx.result.words);
  // The stored report would show the work of the first run. On a hit the timings and counters are
  // set to zero because this run did none of it, while the extraction mode is kept as stored.
  EXPECT_EQ(again.result.chunk_debug["timingsMs"],
            (Json{{"chunkExtract", 0}, {"chunkAsr", 0}, {"chunkOffset", 0}, {"segmentDedupe", 0}}));
  for (const auto& item : again.result.chunk_debug["counters"].items())
    EXPECT_EQ(item.value(), 0) << item.key();
  EXPECT_EQ(again.result.chunk_debug["chunkExtractMode"], "wave");
  EXPECT_EQ(cache_files().size(), 1u);
  EXPECT_EQ(common::read_file(files[0]), text);  // a hit leaves the entry as it was
}

// A key that is too narrow returns a wrong transcript, one that is too wide recognises the same
// audio again. The test changes one ingredient at a time and expects another hash, or the same one
// for a mere rename.
TEST_F(Pass1Stage, TheCacheKeyFollowsContentModelAndChunkPlan) {
  Pass1Run ctx = context(wav_);
  const Pass1Request request = build_pass1_request(ctx.settings);
  const ChunkPlan plan = build_pass1_chunk_plan(ctx.settings);
  const auto base = build_pass1_cache_descriptor(wav_.string(), request, plan, true);
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(base->key_hash.size(), 40u);
  EXPECT_EQ(base->file, pass1_cache_dir() / (base->key_hash + ".json"));
  EXPECT_EQ(pass1_cache_dir(), app_data_.path() / "SonoTrim" / "cache" / "pass1");
  const Json key = Json::parse(base->key_text);
  // The key text is already in the canonical form of dump_key. The hash needs that: the same
  // values written in another order would give another file name.
  EXPECT_EQ(base->key_text, common::dump_key(key));
  EXPECT_EQ(key["input"]["size"], fs::file_size(wav_));
  // The language, model and providers are stored as requested, so a change in the request is a
  // miss even if it would lead to the same recogniser.
  EXPECT_EQ(key["asr"], (Json{{"language", "ru"},
                              {"modelName", testing::tiny_asr_model_dir()},
                              {"onnxProvidersRequested", {"CPUExecutionProvider"}},
                              {"wordTimestamps", true}}));
  EXPECT_EQ(key["chunking"], (Json{{"effectiveChunkSec", 3.0},
                                   {"enabled", true},
                                   {"minChunkSec", 0.5},
                                   {"overlapSec", 0.6},
                                   {"requestedChunkSec", 3.0}}));

  const fs::path renamed = dir_.path() / "другое имя.wav";
  fs::copy_file(wav_, renamed);
  // The same bytes under another path give the same hash, so the path takes no part in the key.
  EXPECT_EQ(build_pass1_cache_descriptor(renamed.string(), request, plan, true)->key_hash, base->key_hash);

  ToneSpeech other;
  other.word("нет").until(7.0);
  const fs::path changed = dir_.path() / "changed.wav";
  other.write_wav(changed.string());
  // Both files end at 7.0 s and have the same size. This makes sure that the different hash below
  // comes from the contents and not from the size.
  ASSERT_EQ(fs::file_size(changed), fs::file_size(wav_));
  EXPECT_NE(build_pass1_cache_descriptor(changed.string(), request, plan, true)->key_hash, base->key_hash);

  Pass1Request model = request;
  model.model_name = "gigaam-v3-ctc";
  Pass1Request language = request;
  language.language = "en";
  Pass1Request providers = request;
  providers.onnx_providers = Json::array({"CUDAExecutionProvider"});
  ChunkPlan longer = plan;
  // Both lengths are raised together, as for a plan without a memory cap. The key holds the
  // requested and the effective length.
  longer.requested = longer.effective = 4.0;
  ChunkPlan overlap = plan;
  overlap.overlap = 0.5;
  for (const auto& [r, p, chunking] :
       {std::tuple{model, plan, true}, std::tuple{language, plan, true}, std::tuple{providers, plan, true},
        std::tuple{request, longer, true}, std::tuple{request, overlap, true},
        std::tuple{request, plan, false}}) {
    EXPECT_NE(build_pass1_cache_descriptor(wav_.string(), r, p, chunking)->key_hash, base->key_hash);
  }
  // Without a readable regular file there is nothing to identify the audio by, so no descriptor is
  // made. An absent file, an empty path and a directory are reported this way and not by an
  // exception.
  EXPECT_FALSE(build_pass1_cache_descriptor((dir_.path() / "absent.wav").string(), request, plan, true));
  EXPECT_FALSE(build_pass1_cache_descriptor("", request, plan, true));
  EXPECT_FALSE(build_pass1_cache_descriptor(dir_.path().string(), request, plan, true));
}

TEST_F(Pass1Stage, AnUnusableCacheEntryIsAMissAndIsReplaced) {
  Pass1Run first = context(wav_);
  ASSERT_FALSE(run(first).has_value());
  const auto files = cache_files();
  ASSERT_EQ(files.size(), 1u);
  const std::string good = common::read_file(files[0]);
  // Each text breaks one thing: cut-off JSON, a top level that is no object, another schema
  // version around a well-formed segment, segments that are no array, an empty list, two malformed
  // records and an empty file. The empty list counts as a miss because empty transcripts are not
  // stored.
  const std::string bad_entries[] = {
      "{\"schemaVersion\":1,\"segments\":[",
      "[]",
      "{\"schemaVersion\":2,\"segments\":[{\"start\":0,\"end\":1,\"text\":\"x\",\"words\":[]}]}",
      "{\"schemaVersion\":1,\"segments\":{}}",
      "{\"schemaVersion\":1,\"segments\":[]}",
      // Segment records that are not segments: a time that is text, a word without its end.
      "{\"schemaVersion\":1,\"segments\":[{\"start\":\"0\",\"end\":1,\"text\":\"x\",\"words\":[]}]}",
      "{\"schemaVersion\":1,\"segments\":[{\"start\":0,\"end\":1,\"text\":\"x\",\"words\":[{\"word\":\"x\","
      "\"start\":0}]}]}",
      "",
  };
  for (const std::string& bad : bad_entries) {
    {
      // The stream lives in its own block so that it is closed, and its bytes are on disk, before
      // the stage reads the file.
      std::ofstream out(files[0], std::ios::binary | std::ios::trunc);
      out << bad;
    }
    Pass1Run ctx = context(wav_);
    calls_ = 0;
    ASSERT_FALSE(run(ctx).has_value()) << bad;
    // Three calls mean a full chunked pass: no part of the broken entry was used, and the stage
    // did not give up either.
    EXPECT_EQ(calls_, 3) << bad;
    EXPECT_EQ(ctx.result.segments, first.result.segments) << bad;
    const Json rewritten = Json::parse(common::read_file(files[0]));
    EXPECT_EQ(rewritten["segments"], retakes::segments_to_json(first.result.segments)) << bad;
  }
  // The last round has just replaced the empty file with a good entry, so this read succeeds. An
  // absent file and a directory give an empty result.
  EXPECT_TRUE(read_pass1_cache_entry(files[0]).has_value());
  EXPECT_FALSE(read_pass1_cache_entry(dir_.path() / "absent.json").has_value());
  EXPECT_FALSE(read_pass1_cache_entry(dir_.path()).has_value());

  // With the cache switched off nothing is read or written.
  fs::remove(files[0]);
  Pass1Run off = context(wav_);
  // The switch is given as text, so this also covers "off" being understood as false.
  off.settings.options = {{"retakePass1CacheEnabled", "off"}};
  ASSERT_FALSE(run(off).has_value());
  EXPECT_TRUE(cache_files().empty());
}

TEST_F(Pass1Stage, AnUnwritableCacheDirectoryOnlyCostsTheCache) {
  const fs::path blocker = dir_.path() / "not a directory";
  { std::ofstream(blocker) << "x"; }
  // Covers the fixture's own setting for this test. The path is a regular file, so no directory
  // can be created below it and storing the transcript has to fail.
  ScopedEnv appdata("APPDATA", blocker.string());
  Pass1Run ctx = context(wav_);
  ASSERT_FALSE(run(ctx).has_value());
  EXPECT_EQ(Json(ctx.state.warnings), Json::array());
  EXPECT_EQ(ctx.result.words.size(), 4u);
}

TEST(Pass1CachePrune, KeepsTheNewFileAndTheNewestOthers) {
  common::TempDir dir;
  const auto now = fs::file_time_type::clock::now();
  std::vector<fs::path> files;
  for (int i = 0; i < 7; ++i) {
    // The capital extension checks that it is compared without regard to case. If entry3 were not
    // counted, entry2 would be among the four newest others and survive.
    files.push_back(dir.path() / ("entry" + std::to_string(i) + (i == 3 ? ".JSON" : ".json")));
    std::ofstream(files.back()) << "{}";
    // The stamps are set by hand, an hour apart from 10 hours ago for entry0 to 4 hours ago for
    // entry6. Files written in one loop could otherwise share a time.
    fs::last_write_time(files.back(), now - std::chrono::hours(10 - i));  // entry6 is the newest
  }
  const fs::path other = dir.path() / "notes.txt";
  std::ofstream(other) << "x";
  // The file just written is the oldest by its time stamp and still stays.
  prune_pass1_cache_files(dir.path(), files[0], 5);
  std::vector<bool> present;
  for (const auto& f : files) present.push_back(fs::exists(f));
  EXPECT_EQ(present, (std::vector<bool>{true, false, false, true, true, true, true}));
  EXPECT_TRUE(fs::exists(other));
  prune_pass1_cache_files(dir.path(), files[6], 5);  // at the limit: nothing goes
  EXPECT_EQ(std::count(present.begin(), present.end(), true), 5);
  prune_pass1_cache_files(dir.path() / "absent", files[0], 5);  // no directory: no failure
}

TEST_F(Pass1Stage, ASixthAnalysisPrunesTheOldestEntry) {
  std::vector<fs::path> seen;
  for (int i = 0; i < 6; ++i) {
    Pass1Run ctx = context(wav_);
    // The minimum runs from 0.5 to 1.0 s. The last chunk, 4.8 to 7, is 2.2 s long, so the ranges
    // stay the same and the plan alone makes six different keys.
    ctx.settings.retake_chunk_min = 0.5 + 0.1 * i;  // another chunk plan, another key
    ASSERT_FALSE(run(ctx).has_value());
    for (const fs::path& f : cache_files()) {
      // Each run adds one file, so the path not seen before is the entry just written. The order
      // of seen is therefore the order of the runs.
      if (std::find(seen.begin(), seen.end(), f) == seen.end()) {
        seen.push_back(f);
        // Dates run i back to 10 - i hours ago, which makes the first entry clearly the oldest.
        // When the sixth is stored, it and the four newest others stay and seen[0] is removed.
        fs::last_write_time(f, fs::file_time_type::clock::now() - std::chrono::hours(10 - i));
      }
    }
  }
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(cache_files().size(), 5u);
  EXPECT_FALSE(fs::exists(seen[0]));
}

TEST_F(Pass1Stage, InputsThatFfmpegCuts) {
  ToneSpeech speech = overlap_speech();
  const fs::path stereo = dir_.path() / "stereo.wav";
  speech.write_wav(stereo.string(), 2);
  const fs::path flac = dir_.path() / "mix.flac";
  run_ffmpeg({"-i", wav_.string(), flac.string()});
  // Both inputs are turned down by the native reader, one for its two channels and the other for
  // its format, and must still give the same words as the mono WAV.
  for (const fs::path& input : {stereo, flac}) {
    Pass1Run ctx = context(input);
    ASSERT_FALSE(run(ctx).has_value()) << input;
    EXPECT_EQ(texts(ctx.result.words), (std::vector<std::string>{"один", "да", "три", "мир"})) << input;
    // One FFmpeg run decodes the whole input; every chunk is a frame copy of that.
    EXPECT_EQ(ctx.result.chunk_debug["chunkExtractMode"], "ffmpeg");
    EXPECT_EQ(ctx.result.chunk_debug["counters"]["ffmpegDecodeCalls"], 1);
    EXPECT_EQ(ctx.result.chunk_debug["counters"]["ffmpegChunkExtractCalls"], 0);
    EXPECT_EQ(ctx.result.chunk_debug["counters"]["waveChunkExtractCalls"], 3);
  }
}

TEST_F(Pass1Stage, ALongWordAcrossThePlannedSeamComesOnceAndWhole) {
  // 41 s in the default plan: chunks [0, 20] and [19.4, 41], seam planned at 19.7 s, inside
  // "переговоры". The seam moves to a pause; each word is given by one chunk, whole.
  const ToneSpeech speech = testing::speech_across_seam(19.7, 41.0);
  const fs::path mono = dir_.path() / "long.wav";
  speech.write_wav(mono.string());
  const fs::path stereo = dir_.path() / "long48k.wav";
  speech.write_wav(stereo.string(), 2, 16, 48000);
  // The second file reaches the same plan through decoding from 48 kHz stereo. Its seam has to be
  // found in the decoded audio, not in the file's own frames.
  for (const auto& [input, mode] : {std::pair{mono, "wave"}, std::pair{stereo, "ffmpeg"}}) {
    Pass1Run ctx = context(input);
    ctx.settings.retake_chunk_duration = 20.0;
    ctx.settings.retake_chunk_min = 5.0;
    // The plan is made from this duration and not from the file, so it must follow the speech that
    // was written. The 7 s from context() would give a single chunk.
    ctx.silence.total_duration = speech.duration();
    ASSERT_FALSE(run(ctx).has_value()) << input;
    std::vector<std::string> expected;
    for (const auto& word : speech.spoken()) expected.push_back(word.word);
    ASSERT_EQ(texts(ctx.result.words), expected) << input;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_NEAR(ctx.result.words[i]["start"].get<double>(), speech.spoken()[i].start, 0.05) << i;
      EXPECT_NEAR(ctx.result.words[i]["end"].get<double>(), speech.spoken()[i].end, 0.05) << i;
    }
    // The word comes once because of where the seam was placed. A drop here would mean that two
    // readings had been merged afterwards.
    EXPECT_EQ(ctx.result.word_dedupe["droppedCount"], 0);
    const Json& report = ctx.result.chunk_debug;
    EXPECT_EQ(report["chunkExtractMode"], mode);
    EXPECT_EQ(report["chunks"], 2);
    ASSERT_EQ(report["seams"].size(), 1u);
    EXPECT_EQ(report["seams"][0]["plannedSec"], 19.7);
    const double placed = report["seams"][0]["placedSec"].get<double>();
    for (const auto& word : speech.spoken()) {
      // A word's sound runs from its first tone to the end of its separator's tones.
      EXPECT_FALSE(placed > word.start && placed < word.end + 0.08)
          << word.word << " holds the seam " << placed;
    }
  }
}

TEST_F(Pass1Stage, ALongWordAcrossASeamWithoutAPauseIsHeardAgainWhole) {
  // The seam planned at 19.7 s lies in the middle of a 3 s word, with no pause within the seam's
  // search reach: neither chunk hears the word whole, so the stretch around the seam is
  // recognised once more and its reading replaces both.
  const ToneSpeech speech = testing::long_word_across_seam_without_pause(19.7, 41.0);
  const fs::path mono = dir_.path() / "long.wav";
  speech.write_wav(mono.string());
  Pass1Run ctx = context(mono);
  ctx.settings.retake_chunk_duration = 20.0;
  ctx.settings.retake_chunk_min = 5.0;
  ctx.silence.total_duration = speech.duration();
  ASSERT_FALSE(run(ctx).has_value());
  std::vector<std::string> expected;
  for (const auto& word : speech.spoken()) expected.push_back(word.word);
  // The whole list is compared, so a left-over fragment from either chunk fails as surely as a
  // missing word.
  ASSERT_EQ(texts(ctx.result.words), expected);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(ctx.result.words[i]["start"].get<double>(), speech.spoken()[i].start, 0.05) << i;
    EXPECT_NEAR(ctx.result.words[i]["end"].get<double>(), speech.spoken()[i].end, 0.05) << i;
  }
  // One seam, one repair. The counter is absent from the exact list in the chunked test above, so
  // it appears when a repair takes place.
  EXPECT_EQ(ctx.result.chunk_debug["counters"]["seamRepairCalls"], 1);
}

TEST_F(Pass1Stage, EachWordComesFromOneChunk) {
  // Silence, so the seams stay where they are planned: 2.7 s and 5.1 s. Chunk audio: [0, 3.3],
  // [2.08, 5.7], [4.48, 7] (padded by the 0.6 s overlap, starts on the 40 ms grid of the plan).
  const fs::path silent = dir_.path() / "silent.wav";
  ToneSpeech().until(7.0).write_wav(silent.string());
  // Chunk audio reaches 0.6 s past a seam on both sides. Seam 2.7 gives an end at 3.3 and a start
  // at 2.1, which the 40 ms grid lowers to 2.08 (52 steps). Seam 5.1 gives 5.7 and 4.5, lowered to
  // 4.48 (112 steps). These must match the plan, or the words below land at other times.
  const double offsets[] = {0.0, 2.08, 4.48};
  // What each chunk hears, in mixdown seconds. At the first seam both chunks own a reading of
  // "мир" (middles 2.68 and 2.72): the longer stays, and the fragment "пер" in the first chunk's
  // padding lies over "переговоры". At the second seam each chunk puts "да" on the other's side
  // (middles 5.15 and 5.08), so neither owns it: the longer reading is kept once.
  const std::vector<std::vector<std::tuple<const char*, double, double>>> heard = {
      {{"один", 1.0, 1.4}, {"мир", 2.6, 2.76}, {"пер", 3.1, 3.3}},
      {{"мир", 2.66, 2.78}, {"переговоры", 2.9, 3.6}, {"да", 5.1, 5.2}},
      {{"да", 5.0, 5.16}, {"три", 6.0, 6.3}},
  };
  std::size_t call = 0;
  RecogniserEntry scripted = [&](const std::string&, const Pass1Request&) {
    // The call number picks the row, which relies on chunks being recognised in order and once
    // each. The table has three rows, and the count is checked after the pass.
    const std::size_t chunk = call++;
    retakes::Segment segment{0.0, 0.0, "x", {}};
    // A recogniser reports times from the start of its chunk, so the offset is taken off here and
    // the code under test has to add it again.
    for (const auto& [text, start, end] : heard[chunk])
      segment.words.push_back({text, start - offsets[chunk], end - offsets[chunk]});
    // Takes the span from the first and last word, so a row needs at least one word and its words
    // in time order.
    segment.start = segment.words.front().start;
    segment.end = segment.words.back().end;
    return Segments{segment};
  };
  // Calls the chunked pass directly, without the stage and its cache: 7 s in total, chunks of 3 s,
  // minimum 0.5 s, overlap 0.6 s.
  const ChunkedRecognition result = transcribe_segments_with_chunking(
      ffmpeg(), silent.string(), 7.0, 3.0, 0.5, 0.6, scripted, build_pass1_request(context(silent).settings));
  ASSERT_EQ(call, 3u);
  const Json words = collect_segment_words(result.segments);
  EXPECT_EQ(texts(words), (std::vector<std::string>{"один", "мир", "переговоры", "да", "три"}));
  // Its length is 0.16 s against 0.12 s for the second chunk's reading. The "да" from 5.0 to 5.16
  // wins in the same way over one of 0.1 s.
  EXPECT_NEAR(words[1]["start"].get<double>(), 2.6, 1e-9);  // the first chunk's own "мир"
  EXPECT_NEAR(words[3]["start"].get<double>(), 5.0, 1e-9);  // the longer "да"
  // Segments are rebuilt from their words; those that meet at a seam within 0.8 s become one.
  ASSERT_EQ(result.segments.size(), 2u) << retakes::segments_to_json(result.segments);
  EXPECT_EQ(result.segments[0].text, "один мир переговоры да");
  EXPECT_NEAR(result.segments[0].end, 5.16, 1e-9);
  // "да" ends at 5.16 and "три" starts at 6.0. The gap of 0.84 s is just over 0.8, so they stay
  // apart, while "мир" and "переговоры" are 0.14 s apart and were joined.
  EXPECT_EQ(result.segments[1].text, "три");
  EXPECT_NEAR(result.segments[1].start, 6.0, 1e-9);
}

TEST_F(Pass1Stage, OneCallWithoutChunkingOrAfterAFailedChunkedPass) {
  struct Case {
    const char* name;
    bool chunking;
    std::string ffmpeg_path;
    fs::path input;
    const char* mode;
    Json reason;
  };
  const fs::path stereo = dir_.path() / "stereo.wav";
  overlap_speech().write_wav(stereo.string(), 2);
  // The two failing cases use the stereo file because a mono WAV is cut without FFmpeg and would
  // not notice the broken path. "internal_fallback" marks a single call after a failed chunked
  // pass, "direct" a single call by choice; the reason is null for the latter.
  const Case cases[] = {
      {"chunking off", false, ffmpeg(), wav_, "direct", nullptr},
      // FFmpeg cannot be started for the stereo input's chunks.
      {"no ffmpeg", true, (dir_.path() / "absent-ffmpeg").string(), stereo, "internal_fallback",
       "external_exception"},
      // FFmpeg runs but cuts nothing, so no chunk reaches the recogniser.
      {"ffmpeg fails", true, "/bin/false", stereo, "internal_fallback", "external_no_chunk_asr_calls"},
  };
  for (const Case& c : cases) {
    Pass1Run ctx = context(c.input);
    ctx.settings.retake_chunk_enabled = c.chunking;
    ctx.silence.ffmpeg_path = c.ffmpeg_path;
    calls_ = 0;
    ASSERT_FALSE(run(ctx).has_value()) << c.name;
    // One call covers the whole input. Neither failure may reach the recogniser before the
    // fallback does.
    EXPECT_EQ(calls_, 1) << c.name;
    EXPECT_EQ(texts(ctx.result.words), (std::vector<std::string>{"один", "да", "три", "мир"})) << c.name;
    const Json& report = ctx.result.chunk_debug;
    EXPECT_EQ(report["chunkExtractMode"], c.mode) << c.name;
    EXPECT_EQ(report["chunks"], 1) << c.name;
    EXPECT_EQ(report["segments"], ctx.result.segments.size()) << c.name;
    EXPECT_EQ(report.contains("fallback"), !c.reason.is_null()) << c.name;
    if (!c.reason.is_null()) {
      EXPECT_EQ(report["fallback"]["reason"], c.reason);
      EXPECT_EQ(report["fallback"]["primaryStrategy"], "external");
      EXPECT_EQ(report["fallback"]["fallbackStrategy"], "internal");
      // An error text exists where starting FFmpeg threw. A pass that ended without any recogniser
      // call has a reason but no error.
      EXPECT_EQ(report["fallback"]["primaryError"].is_string(), c.reason == "external_exception") << c.name;
    }
    ASSERT_EQ(cache_files().size(), 1u);
    const Json entry = Json::parse(common::read_file(cache_files()[0]));
    EXPECT_EQ(entry["pass1ChunkingStrategy"], c.chunking ? "internal_fallback" : "direct") << c.name;
    EXPECT_EQ(entry["pass1ChunkingFallbackReason"], c.reason) << c.name;
    // The second and third cases have the same audio, request and plan. The FFmpeg path takes no
    // part in the key, so an entry left behind would answer the third case without a call.
    fs::remove(cache_files()[0]);
  }
}

TEST_F(Pass1Stage, RecognitionFailuresSwitchTheFeaturesOff) {
  const std::string missing_model = (dir_.path() / "no-model").string();
  struct Case {
    Json features;
    bool fails;
    const char* label;
    std::vector<std::string> extra_warnings;
    bool filler_after;
  };
  // Censor goes before filler in the label. Filler alone has nothing left to do and ends the run.
  // With the acoustic detector it stays on and the missing words are reported by two more
  // warnings.
  const Case cases[] = {
      {{{"censor", true}, {"filler", true}}, false, "Censor", {}, false},
      {{{"filler", true}}, true, "Filler Killer", {}, false},
      {{{"filler", true}, {"acoustic", true}},
       false,
       "Filler Killer",
       {"filler_pass1_failed", "filler_pass1_empty"},
       true},
  };
  for (const Case& c : cases) {
    Pass1Run ctx = context(wav_, c.features);
    ctx.settings.retake_model = missing_model;
    std::optional<Json> result = run(ctx);
    ASSERT_EQ(result.has_value(), c.fails) << c.features;
    // One arm of the conditional is a temporary, so the result is a new Json, kept alive by the
    // reference until the end of the loop body.
    const Json& warnings = c.fails ? (*result)["warnings"] : Json(ctx.state.warnings);
    ASSERT_GE(warnings.size(), 1u);
    const std::string text = warnings[0];
    EXPECT_EQ(text.rfind(std::string(c.label) + " pass-1 failed: ", 0), 0u) << text;
    // The name of the missing model directory must reach the user, since the prefix alone does not
    // tell what to install or correct.
    EXPECT_NE(text.find("no-model"), std::string::npos) << text;
    if (c.fails) {
      EXPECT_EQ(*result, (Json{{"ok", false}, {"message", text}, {"warnings", Json::array({text})}}));
      continue;
    }
    Json expected = Json::array({text});
    for (const auto& w : c.extra_warnings) expected.push_back(w);
    EXPECT_EQ(Json(ctx.state.warnings), expected) << c.features;
    // The result keeps the same text as the first warning, so later steps can see why there are no
    // words.
    EXPECT_EQ(ctx.result.error, text);
    EXPECT_EQ(ctx.state.censor_enabled, false);
    EXPECT_EQ(ctx.state.filler_enabled, c.filler_after);
    EXPECT_TRUE(ctx.result.segments.empty());
    EXPECT_EQ(ctx.result.chunk_debug, (Json{{"chunks", 0}, {"segments", 0}}));
    EXPECT_EQ(ctx.state.filler_diagnostics["pass1WordsDedupedCount"], 0);
  }
  // Checked after all the cases: a failed pass must leave no entry, or the next run would take the
  // failure for a transcript.
  EXPECT_TRUE(cache_files().empty());
}

// Recognition that works but finds nothing is not a failure: censoring stays on without a warning,
// while filler, which needs words, complains.
TEST_F(Pass1Stage, SilenceGivesNoSegments) {
  const fs::path quiet = dir_.path() / "quiet.wav";
  ToneSpeech().until(7.0).write_wav(quiet.string());
  Pass1Run censor = context(quiet, {{"censor", true}});
  ASSERT_FALSE(run(censor).has_value());
  EXPECT_EQ(Json(censor.state.warnings), Json::array());
  // All three chunks were recognised and gave nothing, so the pass tried the single call as well.
  // The reason separates this from a pass in which no chunk was recognised.
  EXPECT_EQ(censor.result.chunk_debug["fallback"]["reason"], "external_empty_segments");
  EXPECT_EQ(censor.result.chunk_debug["fallback"]["chunkAsrCalls"], 3);
  EXPECT_EQ(censor.state.censor_enabled, true);
  EXPECT_TRUE(cache_files().empty());  // an empty transcript is not stored

  Pass1Run filler = context(quiet, {{"filler", true}});
  // The message is a sentence for the user and the warning a code, unlike the failures above,
  // where one text serves as both.
  EXPECT_EQ(run(filler), (Json{{"ok", false},
                               {"message", "Filler Killer pass-1 produced no transcript segments"},
                               {"warnings", {"filler_pass1_empty"}}}));
  Pass1Run both = context(quiet, {{"censor", true}, {"filler", true}, {"acoustic", true}});
  ASSERT_FALSE(run(both).has_value());
  EXPECT_EQ(Json(both.state.warnings), Json::array({"filler_pass1_empty"}));
  EXPECT_EQ(both.state.filler_enabled, true);
}

TEST_F(Pass1Stage, MissingComponents) {
  // The fields are the recogniser's error, then whether the cleaner and the embedding backend are
  // present. An empty error means that the recogniser is available.
  SpeechComponents no_runtime{"The speech recogniser runtime is not available: libonnxruntime.so.1 missing",
                              true, true};
  // Stands in for the recogniser where it must not be reached. ADD_FAILURE marks the test as
  // failed without leaving the function, so a value still has to be returned.
  RecogniserEntry never = [](const std::string&, const Pass1Request&) -> Segments {
    ADD_FAILURE() << "recognition without a recogniser";
    return {};
  };
  const std::string cause = *no_runtime.recogniser_error;
  struct Case {
    Json features;
    SpeechComponents components;
    std::string message;  // empty: the run goes on
  };
  // The two retake rows have a working recogniser and lack one part each, which ties each message
  // to its part. The last row goes on because the acoustic detector needs no recogniser.
  const Case cases[] = {
      {{{"censor", true}}, no_runtime, "Censor enabled but dependency missing: " + cause},
      {{{"filler", true}}, no_runtime, "Filler Killer enabled but dependency missing: " + cause},
      {{{"retake", true}},
       SpeechComponents{std::nullopt, false, true},
       "Retakes enabled but dependency missing: semantic retake cleaner is not available"},
      {{{"retake", true}},
       SpeechComponents{std::nullopt, true, false},
       "Retakes enabled but dependency missing: semantic embedding backend is not available"},
      {{{"filler", true}, {"acoustic", true}}, no_runtime, ""},
  };
  for (const Case& c : cases) {
    Pass1Run ctx = context(wav_, c.features);
    std::optional<Json> result = ctx.run_with(c.components, never);
    if (!c.message.empty()) {
      EXPECT_EQ(result, (Json{{"ok", false}, {"message", c.message}, {"warnings", {c.message}}}));
      continue;
    }
    ASSERT_FALSE(result.has_value());
    // One warning, without the two codes that follow a failed recognition: a missing component is
    // found before the pass starts.
    EXPECT_EQ(Json(ctx.state.warnings),
              Json::array({"Filler Killer enabled but dependency missing: " + cause}));
    EXPECT_EQ(ctx.state.filler_enabled, true);
    EXPECT_TRUE(ctx.result.segments.empty());
    EXPECT_EQ(ctx.result.word_dedupe["rawCount"], 0);
    EXPECT_EQ(ctx.result.chunk_debug, (Json{{"chunks", 0}, {"segments", 0}}));
    // The two seeded counters and the two added by the stage. They are written even though nothing
    // was recognised, so readers of the diagnostics find the same members.
    EXPECT_EQ(ctx.state.filler_diagnostics, (Json{{"textRanges", 0},
                                                  {"pass1WordsCount", 0},
                                                  {"pass1WordsRawCount", 0},
                                                  {"pass1WordsDedupedCount", 0}}));
  }
  // This runtime has every component: the recogniser, the cleaner and the embedding backend.
  const SpeechComponents here = speech_components();
  EXPECT_EQ(here.recogniser_error, std::nullopt);
  // The second argument asks for the retake parts as well. With it, a missing cleaner is reported
  // even though the recogniser is fine.
  EXPECT_EQ(missing_pass1_component(here, false), std::nullopt);
  EXPECT_EQ(missing_pass1_component(here, true), std::nullopt);
  SpeechComponents without_cleaner = here;
  without_cleaner.cleaner = false;
  EXPECT_EQ(missing_pass1_component(without_cleaner, true), "semantic retake cleaner is not available");

  // All features off: nothing to transcribe.
  Pass1Run off = context(wav_, Json::object());
  // The runtime is missing here too, but no feature needs it, so its absence is neither an error
  // nor a warning.
  EXPECT_FALSE(off.run_with(no_runtime, never).has_value());
  EXPECT_EQ(Json(off.state.warnings), Json::array());
  EXPECT_EQ(off.result.words, Json::array());
}

TEST_F(Pass1Stage, TelemetryIsStoredWithMaxLogging) {
  Pass1Run ctx = context(wav_);
  ctx.settings.max_logging = true;
  // Without maxLogging the stored member is null, as the chunked test shows. It is read back from
  // the file here, so the numbers must have been collected before the entry was written.
  ASSERT_FALSE(run(ctx).has_value());
  const Json entry = Json::parse(common::read_file(cache_files().at(0)));
  ASSERT_TRUE(entry["onnxTelemetry"].is_object()) << entry["onnxTelemetry"];
  EXPECT_GT(entry["onnxTelemetry"]["tokensTotal"].get<long long>(), 0);
}

}  // namespace
}  // namespace sonotrim::analysis
