/*
 * Runs the subtitles command on synthetic speech and checks how recognised words become cues,
 * where the answer goes and how failures are told. The fixture supplies one three-word recording
 * and a request builder, and tests that need other speech write over the same path or use a
 * temporary folder of their own. Each request goes to run_sonotrim as JSON text, and the parsed
 * answer is compared with the known word times, with files the command wrote or with an expected
 * error code. In the answer, "segments" holds the recognised words and "subtitleSegments" the cues
 * built from them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "support/ffmpeg_subtitles.hpp"
#include "support/run_binary.hpp"
#include "support/scoped_env.hpp"
#include "support/tone_speech.hpp"

namespace sonotrim {
namespace {

using testing::ToneSpeech;
using testing_support::run_sonotrim;

// "один" 0.00-0.56, "два" 1.06-1.48, "три" 2.18-2.60: pauses of 0.5 s and 0.7 s, one segment.
class SubtitlesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ToneSpeech speech;
    // The pauses come out 0.14 s longer than the silences requested, as a word brings a short gap
    // of its own: 0.36 + 0.14 = 0.5 s and 0.56 + 0.14 = 0.7 s. Changing these values moves the
    // pauses across the profile limits tested below.
    speech.word("один").silence(0.36).word("два").silence(0.56).word("три");
    speech.write_wav(wav_.string());
  }

  // Only the model and the profile are set; with no runtimeTransport the answer comes on standard
  // output.
  Json payload(const std::string& profile) const {
    return {{"options", {{"subtitleModel", testing::tiny_asr_model_dir()}, {"subtitleProfile", profile}}},
            {"mixdown", {{"path", wav_.string()}}}};
  }

  // Has to stay above appdata_ and wav_, whose initialisers use its path.
  common::TempDir dir_;
  // The result caches live under APPDATA: each test starts with empty ones.
  sonotrim::testing::ScopedEnv appdata_{"APPDATA", (dir_.path() / "appdata").string()};
  std::filesystem::path wav_ = dir_.path() / "mix.wav";
};

TEST_F(SubtitlesE2E, EachProfileShapesTheSameWordsDifferently) {
  // Holds the profile as sent, the name the answer must report, the cue texts and the number of
  // merges. The sent names include stray blanks and capitals, which must be ignored, and an
  // unknown name, which must fall back to balanced.
  struct Case {
    const char* profile;
    const char* used;
    std::vector<std::string> texts;
    long long merged;
  };
  const Case cases[] = {
      // Both pauses exceed 0.4 s; the first cue is too short and merges with the second.
      {"compact", "compact", {"Один два", "Три"}, 1},
      // Only the 0.7 s pause exceeds 0.6 s.
      {" Balanced", "balanced", {"Один два", "Три"}, 0},
      // No pause exceeds 0.85 s.
      {"READABLE ", "readable", {"Один два три"}, 0},
      {"cinema", "balanced", {"Один два", "Три"}, 0},
  };
  // The cases share one recording and one cache folder, so later runs can reuse the transcript of
  // the first. What differs between them is the shaping of cues.
  for (const Case& c : cases) {
    const auto run = run_sonotrim({"subtitles", payload(c.profile).dump()});
    ASSERT_EQ(run.status, 0);
    const Json& answer = run.answer;
    ASSERT_EQ(answer["ok"], true) << run.out;
    EXPECT_EQ(answer["profile"], c.used);
    ASSERT_EQ(answer["subtitleSegments"].size(), c.texts.size()) << c.profile << run.out;
    for (std::size_t i = 0; i < c.texts.size(); ++i) {
      EXPECT_EQ(answer["subtitleSegments"][i]["text"], c.texts[i]) << c.profile;
    }
    EXPECT_NEAR(answer["subtitleSegments"][0]["start"].get<double>(), 0.0, 0.05);
    EXPECT_EQ(answer["metrics"]["mergedCount"], c.merged) << c.profile;
    EXPECT_EQ(answer["metrics"]["segmentCount"], c.texts.size());
    EXPECT_EQ(answer["metrics"]["droppedCount"], 0);
    // The profile leaves the recognised speech alone: one segment with three words, however many
    // cues are made of it.
    EXPECT_EQ(answer["segments"].size(), 1u);
    EXPECT_EQ(answer["segments"][0]["words"].size(), 3u);
    EXPECT_EQ(answer["model"], testing::tiny_asr_model_dir());
    EXPECT_EQ(answer["language"], "ru");
    EXPECT_EQ(answer["warnings"], Json::array());
    EXPECT_EQ(answer["transportMeta"],
              Json({{"mode", "stdout"}, {"protocol", "subtitles_stdout_v1"}, {"transportProfile", "full"}}));
  }
}

TEST_F(SubtitlesE2E, AWordAcrossTheRecognisersChunkSeamComesOnceAndWhole) {
  // 30 s is recognised in 25 s chunks with a seam planned at 24.85 s, inside "переговоры"; the
  // speech has only short pauses. Every word is in the cues once, whole, in time order.
  const ToneSpeech speech = testing::speech_across_seam(24.85, 30.0);
  // Written as 48 kHz stereo with 16-bit samples.
  speech.write_wav(wav_.string(), 2, 16, 48000);
  const auto run = run_sonotrim({"subtitles", payload("balanced").dump()});
  ASSERT_EQ(run.answer["ok"], true) << run.out;
  std::vector<std::string> expected;
  for (const auto& word : speech.spoken()) expected.push_back(word.word);
  std::vector<std::string> got;
  // Starts below zero so that a first word at 0.0 s still passes the strict comparison.
  double last_start = -1.0;
  std::size_t i = 0;
  for (const Json& segment : run.answer["segments"]) {
    for (const Json& word : segment["words"]) {
      got.push_back(word["word"]);
      EXPECT_GT(word["start"].get<double>(), last_start);
      last_start = word["start"].get<double>();
      // i counts words across all segments. The bound keeps a surplus word from reading past the
      // spoken list; the comparison of got with expected then reports it.
      if (i < speech.spoken().size()) {
        EXPECT_NEAR(last_start, speech.spoken()[i].start, 0.05) << i;
        EXPECT_NEAR(word["end"].get<double>(), speech.spoken()[i].end, 0.05) << i;
      }
      ++i;
    }
  }
  // A word recognised on both sides of the seam would appear twice here, and one cut by the seam
  // would appear in pieces.
  EXPECT_EQ(got, expected);
  std::string cues;
  for (const Json& cue : run.answer["subtitleSegments"]) cues += cue["text"].get<std::string>() + " ";
  // The search is in lower case, so it also relies on the word not opening a cue, where its first
  // letter would be a capital.
  EXPECT_NE(cues.find("переговоры"), std::string::npos) << cues;
}

TEST_F(SubtitlesE2E, AnalysisRangeLimitsTheTimeline) {
  Json request = payload("balanced");
  request["mixdown"]["analysisRange"] = {{"startSeconds", 0}, {"endSeconds", 99}};
  // The end is given as text, and must be read as a number: 5.3 - 3 = 2.3 s of timeline. The
  // nested range would allow 99 s and cut nothing.
  request["analysisRange"] = {{"startSeconds", 3}, {"endSeconds", "5.3"}};  // preferred: 2.3 s
  const auto run = run_sonotrim({"subtitles", request.dump()});
  ASSERT_EQ(run.answer["ok"], true) << run.out;
  // The range is echoed as it was sent, with the end still a string.
  EXPECT_EQ(run.answer["analysisRange"], request["analysisRange"]);
  const Json& cues = run.answer["subtitleSegments"];
  ASSERT_EQ(cues.size(), 2u);
  // "три" lasts from 2.18 to 2.60 s, so its cue is cut at 2.3. Cue times count from the start of
  // the mixdown; the range start of 3 is not added.
  EXPECT_NEAR(cues[1]["end"].get<double>(), 2.3, 1e-9);
  // The limit cut the last cue short, so the answer says so.
  EXPECT_EQ(run.answer["warnings"],
            Json::array({"Subtitle timeline was clamped to analysis duration to avoid overflow."}));
}

TEST_F(SubtitlesE2E, AWordSaidAfterTheAnalysedRangeNeverEntersACue) {
  // "три" starts at 1.92 s, after the analysed second; the first cue "Мы да" (0.8 s) is shorter
  // than the profile's minimum, and before the merge took "три" into it.
  ToneSpeech speech;
  // With the 0.14 s gap after a word, "мы" lasts from 0.10 to 0.38 s and "да" from 0.62 to 0.90 s,
  // which gives the 0.8 s cue.
  speech.silence(0.1).word("мы").silence(0.1).word("да").until(1.92).word("три");
  speech.write_wav(wav_.string());
  Json request = payload("balanced");
  request["analysisRange"] = {{"startSeconds", 0}, {"endSeconds", 1.0}};
  const auto run = run_sonotrim({"subtitles", request.dump()});
  ASSERT_EQ(run.answer["ok"], true) << run.out;
  const Json& cues = run.answer["subtitleSegments"];
  ASSERT_EQ(cues.size(), 1u) << cues;
  EXPECT_EQ(cues[0]["text"], "Мы да");
  EXPECT_LE(cues[0]["end"].get<double>(), 1.0);
  // The warning is expected even though "да" ends at about 0.90 s, inside the limit of 1.0 s.
  EXPECT_EQ(run.answer["warnings"],
            Json::array({"Subtitle timeline was clamped to analysis duration to avoid overflow."}));
}

TEST_F(SubtitlesE2E, FileTransportWritesTheAnswerAndPrintsTheEnvelope) {
  // Neither "new" nor "dir" exists yet, so the command has to create both.
  const std::string out = (dir_.path() / "new" / "dir" / "subs.json").string();
  Json request = payload("readable");
  request["runtimeTransport"] = {{"mode", " File "}, {"outputJsonPath", out}, {"transportProfile", "lite"}};
  const auto run = run_sonotrim({"subtitles", request.dump()});
  ASSERT_EQ(run.status, 0);
  // The whole object is compared, so any extra member printed in the envelope fails the test. The
  // cues themselves are found only in the result file.
  EXPECT_EQ(run.answer, Json({{"ok", true},
                              {"transport", "file"},
                              {"protocol", "subtitles_file_v1"},
                              {"resultPath", out},
                              {"transportProfile", "lite"},
                              {"profile", "readable"}}))
      << run.out;
  const Json file = Json::parse(common::read_file(out));
  EXPECT_EQ(file["subtitleSegments"][0]["text"], "Один два три");
  EXPECT_EQ(file["transportMeta"]["protocol"], "subtitles_file_v1");
  EXPECT_EQ(file["transportMeta"]["resultPath"], out);
  // No temporary file is left beside the result.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator(dir_.path() / "new" / "dir")) {
    ++entries;
  }
  // The folder was made for this run, so a count of one means subs.json alone.
  EXPECT_EQ(entries, 1u);

  // A file request without a path is answered on standard output.
  request["runtimeTransport"] = {{"mode", "file"}, {"outputJsonPath", "  "}};
  // A path of blanks counts as no path, and the request is served on standard output instead of
  // being refused.
  EXPECT_EQ(run_sonotrim({"subtitles", request.dump()}).answer["transportMeta"]["mode"], "stdout");
}

TEST_F(SubtitlesE2E, FailuresAreAnsweredOnStdoutWithExitZero) {
  // A regular file used as a folder name: creating anything beneath it fails.
  const auto blocker = dir_.path() / "blocker";
  common::write_file_atomic(blocker, "x");
  Json unwritable = payload("balanced");
  unwritable["runtimeTransport"] = {{"mode", "file"}, {"outputJsonPath", (blocker / "subs.json").string()}};

  const auto not_audio = dir_.path() / "notes.txt";
  common::write_file_atomic(not_audio, "not audio at all");
  Json bad_audio = payload("balanced");
  bad_audio["mixdown"]["path"] = not_audio.string();

  Json missing_model = payload("balanced");
  // Names a folder that was never created, so loading the model fails.
  missing_model["options"]["subtitleModel"] = (dir_.path() / "no-model").string() + "-x";

  // Pairs a request with its expected code. In the third, the path is a number and counts as
  // absent, and the odd options list does not change the code. The last is not JSON at all.
  const std::pair<std::string, std::string> cases[] = {
      {unwritable.dump(), "transport_write_failed"},
      {bad_audio.dump(), "transcribe_failed"},
      {R"({"options": [1], "mixdown": {"path": 42}})", "missing_mixdown"},
      {"{oops", "invalid_payload"},
  };
  for (const auto& [request, code] : cases) {
    const auto run = run_sonotrim({"subtitles", request});
    EXPECT_EQ(run.status, 0) << request;
    ASSERT_TRUE(run.answer.is_object()) << run.out;
    EXPECT_EQ(run.answer["ok"], false) << run.out;
    EXPECT_EQ(run.answer["code"], code) << run.out;
    // Holds for the failed file write too, although that request asked for file transport.
    EXPECT_FALSE(run.answer.contains("transportMeta"));
  }
  const auto unwritable_run = run_sonotrim({"subtitles", unwritable.dump()});
  // Only the start of the message is fixed; the cause that follows depends on the system.
  EXPECT_EQ(unwritable_run.answer["message"].get<std::string>().rfind(
                "Failed to write subtitles transport file: ", 0),
            0u);
  const auto model_run = run_sonotrim({"subtitles", missing_model.dump()});
  EXPECT_EQ(model_run.answer["code"], "transcribe_failed") << model_run.out;
  EXPECT_EQ(model_run.answer["message"].get<std::string>().rfind("Transcription failed: ", 0), 0u);

  // A payload that is not an object is reported by the front door.
  const auto list = run_sonotrim({"subtitles", "[1]"});
  // Valid JSON of the wrong kind exits with 1, unlike the broken text "{oops" above, which the
  // command answers itself with exit status 0.
  EXPECT_EQ(list.status, 1);
  EXPECT_EQ(list.answer["code"], "runtime_dispatch_error");
}

// Cues written as SRT and WebVTT and read back by FFmpeg cue by cue: "Один два", "Кот дом" (the
// short "кот" merges with the next cue) and "Мир".
TEST(SubtitleFilesE2E, SrtAndVttHoldEveryCue) {
  common::TempDir dir;
  const std::filesystem::path wav = dir.path() / "mix.wav";
  ToneSpeech speech;
  // Silences of 1 s are longer than the pause limit of any profile, so "один" and "два", spoken
  // with no added silence, are the only words joined by the pause rule.
  speech.silence(0.2)
      .words({"один", "два"})
      .silence(1.0)
      .word("кот")
      .silence(1.0)
      .word("дом")
      .silence(1.0)
      .word("мир");
  speech.write_wav(wav.string());
  // The folder "out" does not exist beforehand, while the VTT path is sent with blanks around it.
  // The answer must list both paths trimmed, and both files must be there to read.
  const std::filesystem::path srt = dir.path() / "out" / "cues.srt";
  const std::filesystem::path vtt = dir.path() / "cues.vtt";
  const Json request = {{"options", {{"subtitleModel", testing::tiny_asr_model_dir()}}},
                        {"mixdown", {{"path", wav.string()}}},
                        {"srtPath", srt.string()},
                        {"vttPath", " " + vtt.string() + " "}};
  const auto run = run_sonotrim({"subtitles", request.dump()});
  ASSERT_EQ(run.answer["ok"], true) << run.out;
  const Json& cues = run.answer["subtitleSegments"];
  ASSERT_EQ(cues.size(), 3u) << run.out;
  // The written paths close the answer.
  EXPECT_EQ(std::prev(run.answer.end()).key(), "subtitleFiles");
  EXPECT_EQ(run.answer["subtitleFiles"], Json({{"srt", srt.string()}, {"vtt", vtt.string()}}));

  // The format's signature line, a blank line and the number of the first cue have to open the
  // file.
  EXPECT_EQ(common::read_file(vtt).rfind("WEBVTT\n\n1\n", 0), 0u);
  for (const auto& path : {srt, vtt}) {
    const auto read = testing::read_cues_with_ffmpeg(path.string());
    ASSERT_EQ(read.size(), cues.size()) << path;
    for (std::size_t i = 0; i < read.size(); ++i) {
      // Both formats store times in whole milliseconds, so a time may move by up to 0.001 s; the
      // rest of the tolerance absorbs floating-point error.
      EXPECT_NEAR(read[i].start, cues[i]["start"].get<double>(), 0.0011) << path << " cue " << i;
      EXPECT_NEAR(read[i].end, cues[i]["end"].get<double>(), 0.0011) << path << " cue " << i;
      EXPECT_EQ(read[i].text, cues[i]["text"]) << path << " cue " << i;
    }
  }

  // With file transport the result file and the envelope list them too.
  Json to_file = request;
  const std::string result = (dir.path() / "result.json").string();
  to_file["runtimeTransport"] = {{"mode", "file"}, {"outputJsonPath", result}};
  const auto file_run = run_sonotrim({"subtitles", to_file.dump()});
  EXPECT_EQ(file_run.answer["subtitleFiles"], run.answer["subtitleFiles"]) << file_run.out;
  const Json file = Json::parse(common::read_file(result));
  // Sorted keys would put "transportMeta" after "subtitleFiles", so this check depends on Json
  // keeping the order of insertion.
  EXPECT_EQ(std::prev(file.end()).key(), "subtitleFiles");

  // Without a request the answer has no such member.
  Json plain = request;
  // Both paths must go: one alone would still bring the member back with a single entry.
  plain.erase("srtPath");
  plain.erase("vttPath");
  EXPECT_FALSE(run_sonotrim({"subtitles", plain.dump()}).answer.contains("subtitleFiles"));
}

// An unwritable subtitle file is a warning naming it; the answer and the other file still come.
TEST(SubtitleFilesE2E, UnwritableSubtitlePathIsAWarningAndTheOtherFileIsWritten) {
  common::TempDir dir;
  const std::filesystem::path wav = dir.path() / "mix.wav";
  ToneSpeech speech;
  speech.word("один");
  speech.write_wav(wav.string());
  common::write_file_atomic(dir.path() / "blocker", "x");
  const std::string bad = (dir.path() / "blocker" / "cues.srt").string();
  const std::filesystem::path vtt = dir.path() / "cues.vtt";
  const Json request = {{"options", {{"subtitleModel", testing::tiny_asr_model_dir()}}},
                        {"mixdown", {{"path", wav.string()}}},
                        {"srtPath", bad},
                        {"vttPath", vtt.string()}};
  const auto run = run_sonotrim({"subtitles", request.dump()});
  // A subtitle file that cannot be written does not fail the request, unlike an unwritable result
  // file of the file transport, which turns "ok" false.
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.answer["ok"], true) << run.out;
  EXPECT_EQ(run.answer["subtitleFiles"], Json({{"vtt", vtt.string()}})) << run.out;
  // The first letter is left out of the search because the cue begins with a capital: "Один".
  EXPECT_NE(common::read_file(vtt).find("дин"), std::string::npos);
  ASSERT_EQ(run.answer["warnings"].size(), 1u) << run.out;
  EXPECT_EQ(
      run.answer["warnings"][0].get<std::string>().rfind("subtitle_file_failed: srtPath: " + bad + ": ", 0),
      0u)
      << run.out;
}

// With subtitleMaskCensored the cues show a censored word as its first letter and asterisks;
// without it (the default) the word stands in full.
TEST(SubtitleFilesE2E, MaskCensoredWordsKeepsTheFirstLetter) {
  common::TempDir dir;
  const std::filesystem::path wav = dir.path() / "mix.wav";
  ToneSpeech speech;
  speech.words({"потом", "бля", "спать"});
  speech.write_wav(wav.string());
  const std::filesystem::path srt = dir.path() / "cues.srt";
  // Both rounds write to the same SRT path, so the masked round also shows that an existing file
  // is replaced.
  for (const bool mask : {false, true}) {
    const Json request = {
        {"options", {{"subtitleModel", testing::tiny_asr_model_dir()}, {"subtitleMaskCensored", mask}}},
        {"mixdown", {{"path", wav.string()}}},
        {"srtPath", srt.string()}};
    const auto run = run_sonotrim({"subtitles", request.dump()});
    ASSERT_EQ(run.answer["ok"], true) << run.out;
    std::string cues;
    for (const Json& cue : run.answer["subtitleSegments"]) cues += cue["text"].get<std::string>() + "\n";
    const std::string file = common::read_file(srt);
    EXPECT_NE(cues.find("отом"), std::string::npos) << cues;  // the first word of a cue is capitalised
    // Each round checks both forms: the unwanted one must be absent and the wanted one present.
    // The searched word stands between two others, so its first letter stays in lower case.
    EXPECT_EQ(cues.find(mask ? "бля" : "б**"), std::string::npos) << cues;
    EXPECT_NE(cues.find(mask ? "б**" : "бля"), std::string::npos) << cues;
    // The mask has to reach the written file as well as the cues in the answer.
    EXPECT_NE(file.find(mask ? "б**" : "бля"), std::string::npos) << file;
  }
}

}  // namespace
}  // namespace sonotrim
