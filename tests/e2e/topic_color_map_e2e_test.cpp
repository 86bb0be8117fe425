/*
 * Runs the binary's topic-color-map command on synthesized speech and checks its JSON answer along
 * with the files it writes. The fixture records the same eight sentences for each test and builds
 * the request; a test changes that request, runs the command and compares the answer with the word
 * times the generator reports. Those times are in the recording's own seconds, while the answer's
 * topics are on a timeline that starts 60 s later, so comparisons add 60.0. Chapters go the other
 * way and drop the offset.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/numbers.hpp"
#include "common/process.hpp"
#include "support/run_binary.hpp"
#include "support/scoped_env.hpp"
#include "support/tone_speech.hpp"

namespace sonotrim {
namespace {

using testing::ToneSpeech;
using testing_support::run_sonotrim;

// Four sentences about a cat, then four about a train, one segment each (about 13 s per subject).
// Repeated sentences give equal distances inside a subject, so every window step counts as a
// boundary; the 10 s shortest topic joins those pieces back into the two subjects.
class TopicColorMapE2E : public ::testing::Test {
 protected:
  // The cat sentences end with a pause and the train sentences begin with one, so sentences of one
  // subject are 1 s apart and the two subjects 2 s apart. Twelve words are spoken per subject:
  // indexes 0 to 11 belong to the cat, 12 to 23 to the train.
  void SetUp() override {
    for (int i = 0; i < 4; ++i) speech_.words({"кот", "спит", "дома"}).silence(1.0);
    for (int i = 0; i < 4; ++i) speech_.silence(1.0).words({"поезд", "идет", "быстро"});
    speech_.write_wav(wav_.string());
  }

  // Options given by a test win over the defaults here key by key, so a test can swap one model or
  // limit and keep the rest.
  Json payload(Json options = Json::object()) const {
    Json merged = {{"retakeModel", testing::tiny_asr_model_dir()},
                   {"retakeSemanticModel", testing::tiny_encoder_dir()},
                   {"topicWindowSec", 5},
                   {"topicStepSec", 2},
                   {"topicMinDurationSec", 10}};
    // The merge is shallow: a key that is present in both takes the whole value from the test.
    merged.update(options);
    return {{"options", merged},
            {"mixdown", {{"path", wav_.string()}, {"analysisRange", {{"startSeconds", 60}}}}}};
  }

  // Must stay the first member: the cache directory and the WAV path below are built from it while
  // the fixture is constructed, and it is destroyed after them.
  common::TempDir dir_;
  // The result caches live under APPDATA: each test starts with empty ones.
  sonotrim::testing::ScopedEnv appdata_{"APPDATA", (dir_.path() / "appdata").string()};
  std::filesystem::path wav_ = dir_.path() / "mix.wav";
  ToneSpeech speech_;
};

TEST_F(TopicColorMapE2E, TwoSubjectsBecomeTwoColouredTopics) {
  const auto run = run_sonotrim({"topic-color-map", payload().dump()});
  // The fatal checks come before the indexing below, since reading a missing element of a const
  // JSON value is undefined.
  ASSERT_EQ(run.status, 0);
  const Json& answer = run.answer;
  ASSERT_EQ(answer["ok"], true) << run.out;
  EXPECT_EQ(answer["message"], "Topic Color Map: topics detected: 2.");
  const Json& topics = answer["topics"];
  ASSERT_EQ(topics.size(), 2u) << run.out;

  const auto& words = speech_.spoken();
  // With 4 x 3 words per subject, index 11 is the last cat word and index 12 the first train word.
  const double last_cat_end = words[11].end;
  const double first_train_start = words[12].start;
  // The topics cover the speech on the host's timeline (60 s offset), split between the subjects.
  EXPECT_NEAR(topics[0]["startSeconds"].get<double>(), 60.0 + words.front().start, 0.05);
  EXPECT_NEAR(topics[1]["endSeconds"].get<double>(), 60.0 + words.back().end, 0.05);
  // The exact place of the split inside the 2 s pause is left open. What matters is that it cuts
  // no word and that the second topic starts exactly where the first ends, leaving no hole.
  const double split = topics[0]["endSeconds"].get<double>();
  EXPECT_GE(split, 60.0 + last_cat_end - 0.05);
  EXPECT_LE(split, 60.0 + first_train_start + 0.05);
  EXPECT_DOUBLE_EQ(topics[1]["startSeconds"].get<double>(), split);

  // The sample holds nine of the subject's twelve words, that is three of its four sentences.
  EXPECT_EQ(topics[0]["sampleText"], "кот спит дома кот спит дома кот спит дома");
  EXPECT_EQ(topics[1]["sampleText"], "поезд идет быстро поезд идет быстро поезд идет быстро");
  // The request names no palette, so these indexes pin the command's default colours.
  EXPECT_EQ(topics[0]["colorIndex"], 7);
  EXPECT_EQ(topics[1]["colorIndex"], 9);
  EXPECT_EQ(topics[1]["topicId"], 2);
  EXPECT_EQ(topics[1]["markerTitle"], "Topic 2");
  EXPECT_GT(topics[1]["confidence"].get<double>(), 0.0);

  const Json& stats = answer["stats"];
  // One segment per sentence: 4 + 4.
  EXPECT_EQ(stats["segmentsTotal"], 8);
  EXPECT_EQ(stats["topicTotal"], 2);
  EXPECT_GE(stats["boundariesTotal"].get<long long>(), 1);
  // A distance lies between two neighbouring windows, so five windows, for example, give four
  // distances.
  EXPECT_EQ(stats["distancesTotal"].get<long long>() + 1, stats["windowsTotal"].get<long long>());
  EXPECT_DOUBLE_EQ(stats["windowSec"].get<double>(), 5.0);
  // Not set in the request, so this is the default limit.
  EXPECT_EQ(stats["maxTopics"], 12);
  EXPECT_EQ(answer["backendDiagnostics"]["selectedBackend"], "sbert");
}

// One topic can result from the limit on their number or from a shortest duration that the
// recording can't fill; both requests must end in a single topic that reaches the end of the
// recording.
TEST_F(TopicColorMapE2E, CountAndDurationLimitsLeaveOneTopic) {
  // The palette mixes a usable index with a string and a negative number: the run must still
  // succeed, and the only topic takes colour 3.
  const Json single_max = payload({{"topicMaxTopics", 1}, {"topicPalette", Json::array({3, "x", -2})}});
  // The default shortest topic (90 s) is longer than the whole recording.
  Json defaults = payload();
  // Without these keys the command falls back to its own window, step and shortest topic.
  for (const char* key : {"topicWindowSec", "topicStepSec", "topicMinDurationSec"})
    defaults["options"].erase(key);
  for (const Json& request : {single_max, defaults}) {
    const auto run = run_sonotrim({"topic-color-map", request.dump()});
    ASSERT_EQ(run.answer["ok"], true) << run.out;
    ASSERT_EQ(run.answer["topics"].size(), 1u) << run.out;
    EXPECT_NEAR(run.answer["topics"][0]["endSeconds"].get<double>(), 60.0 + speech_.duration(), 0.2);
  }
  // Checked apart from the loop because only this request carries a palette.
  EXPECT_EQ(run_sonotrim({"topic-color-map", single_max.dump()}).answer["topics"][0]["colorIndex"], 3);
}

// Silence is a successful answer with no topics, while a missing encoder, an undecodable file and
// an empty path give ok = false, each with its own message.
TEST_F(TopicColorMapE2E, FailureAnswers) {
  ToneSpeech quiet;
  quiet.silence(2.0);
  const auto silent_wav = dir_.path() / "quiet.wav";
  quiet.write_wav(silent_wav.string());
  Json silent = payload();
  silent["mixdown"]["path"] = silent_wav.string();
  const auto none = run_sonotrim({"topic-color-map", silent.dump()});
  EXPECT_EQ(none.answer["ok"], true) << none.out;
  EXPECT_EQ(none.answer["message"], "Topic Color Map: speech segments were not found.");
  EXPECT_EQ(none.answer["topics"], Json::array());
  EXPECT_EQ(none.answer["stats"]["segmentsTotal"], 0);
  EXPECT_TRUE(none.answer["backendDiagnostics"].is_null());

  // This directory is not created, so loading the encoder must fail after the speech has been
  // recognised.
  const auto no_backend = run_sonotrim(
      {"topic-color-map", payload({{"retakeSemanticModel", (dir_.path() / "missing").string()}}).dump()});
  EXPECT_EQ(no_backend.answer["ok"], false) << no_backend.out;
  EXPECT_EQ(no_backend.answer["message"], "Semantic backend unavailable.");
  EXPECT_FALSE(no_backend.answer["backendDiagnostics"]["attempts"].empty());

  const auto not_audio = dir_.path() / "notes.txt";
  common::write_file_atomic(not_audio, "not audio");
  Json bad_audio = payload();
  bad_audio["mixdown"]["path"] = not_audio.string();
  const auto asr = run_sonotrim({"topic-color-map", bad_audio.dump()});
  EXPECT_EQ(asr.answer["ok"], false);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // text after it may vary.
  EXPECT_EQ(asr.answer["message"].get<std::string>().rfind("ASR failed: ", 0), 0u) << asr.out;

  const auto missing = run_sonotrim({"topic-color-map", R"({"mixdown": {"path": ""}})"});
  // The process still exits with 0: this failure is told by the answer, which holds nothing but
  // these two fields.
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.answer, Json({{"ok", false}, {"message", "Mixdown audio not found."}}));
}

// The topics as an OpenTimelineIO timeline (the mixdown after a gap as long as its start on the
// host's timeline, one coloured marker range per topic) and as chapters that FFmpeg itself reads.
TEST_F(TopicColorMapE2E, TopicsAsTimelineMarkersAndChapters) {
  // The output paths sit at the top level of the request, beside the options and the mixdown.
  Json request = payload();
  const std::filesystem::path otio = dir_.path() / "topics.otio";
  const std::filesystem::path vtt = dir_.path() / "chapters.vtt";
  const std::filesystem::path meta = dir_.path() / "chapters.txt";
  request["otioPath"] = otio.string();
  request["chaptersVttPath"] = vtt.string();
  request["chaptersFfmetadataPath"] = meta.string();
  const auto run = run_sonotrim({"topic-color-map", request.dump()});
  ASSERT_EQ(run.answer["ok"], true) << run.out;
  const Json& topics = run.answer["topics"];
  ASSERT_EQ(topics.size(), 2u) << run.out;
  EXPECT_EQ(run.answer["timelineFiles"], Json({{"otioPath", otio.string()},
                                               {"chaptersVttPath", vtt.string()},
                                               {"chaptersFfmetadataPath", meta.string()}}));

  const Json timeline = Json::parse(common::read_file(otio));
  const Json& track = timeline["tracks"]["children"][0];
  ASSERT_EQ(track["children"].size(), 2u);
  EXPECT_EQ(track["children"][0]["OTIO_SCHEMA"], "Gap.1");
  EXPECT_EQ(track["children"][0]["source_range"]["duration"]["value"], 60 * 25);  // starts at 60 s, 25 fps
  EXPECT_EQ(track["children"][1]["OTIO_SCHEMA"], "Clip.2");
  EXPECT_EQ(track["children"][1]["source_range"]["start_time"]["value"], 0);
  ASSERT_EQ(track["markers"].size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const Json& marker = track["markers"][i];
    EXPECT_EQ(marker["name"], topics[i]["markerTitle"]);
    // Markers count frames at 25 fps, rounded to the nearest: a start of 60.5 s gives 1512.5 and
    // so frame 1513.
    EXPECT_EQ(marker["marked_range"]["start_time"]["value"].get<double>(),
              std::round(topics[i]["startSeconds"].get<double>() * 25));
    // For two markers, 1 - i is the index of the other one.
    EXPECT_NE(marker["color"], track["markers"][1 - i]["color"]);
  }

  // Chapters in the mixdown's own seconds.
  const std::string cues = common::read_file(vtt);
  EXPECT_EQ(cues.rfind("WEBVTT", 0), 0u) << cues;
  // The first cue starts at zero although the topic starts at about 60 s in the answer.
  EXPECT_NE(cues.find("00:00:00.000 --> "), std::string::npos) << cues;
  EXPECT_NE(cues.find("Topic 2: "), std::string::npos) << cues;
  const std::filesystem::path chaptered = dir_.path() / "chaptered.mka";
  // Input 1 is the metadata file; global metadata and chapters come from it, the audio from input
  // 0 without encoding.
  const auto mux = common::run_process({"ffmpeg", "-hide_banner", "-nostdin", "-y", "-i", wav_.string(), "-i",
                                        meta.string(), "-map_metadata", "1", "-map_chapters", "1", "-map",
                                        "0", "-c", "copy", chaptered.string()});
  ASSERT_EQ(mux.exit_code, 0) << mux.err;
  // Without an output file FFmpeg prints what it found to standard error and exits with a failure,
  // so only the text is checked.
  const auto probe = common::run_process({"ffmpeg", "-hide_banner", "-nostdin", "-i", chaptered.string()});
  // FFmpeg numbers chapters from zero, so #0:1 is the second topic. A start of 73.5 s in the
  // answer must appear as 13.500000.
  EXPECT_NE(probe.err.find("Chapter #0:1: start " +
                           common::format_fixed(topics[1]["startSeconds"].get<double>() - 60.0, 6)),
            std::string::npos)
      << probe.err;
  EXPECT_NE(probe.err.find("title           : Topic 1: "), std::string::npos) << probe.err;
}

}  // namespace
}  // namespace sonotrim
