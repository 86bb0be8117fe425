/*
 * Drives the btx-analyze command of the built binary over an original mixdown and a cut copy, then
 * checks its answer, its exit status and the files in the output directory. A Mixdowns object
 * gives each test two synthetic recordings in a temporary directory; its ToneSpeech members
 * remember which word was placed where and so serve as the expected transcript. Payloads go in as
 * JSON text or through a file named after an "@". The tests cover a full run, subtitle files,
 * defaults, refusals before any copying and a failure halfway through. Mixdowns has to stay alive
 * during the run, since it owns the audio.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include "common/files.hpp"
#include "common/text.hpp"
#include "support/ffmpeg_subtitles.hpp"
#include "support/run_binary.hpp"
#include "support/scoped_env.hpp"
#include "support/tone_speech.hpp"

namespace sonotrim {
namespace {

namespace fs = std::filesystem;
using testing::ToneSpeech;
using testing_support::run_sonotrim;

// An original with three words and a cut version without the middle one, both as WAV files.
struct Mixdowns {
  // Must stay the first member: the paths and the APPDATA value below are computed from it, and as
  // the first member it is destroyed last.
  common::TempDir dir;
  // The blank in the name sends a path with a space through the command.
  fs::path orig = dir.path() / "orig source.wav";
  fs::path cut = dir.path() / "cut.wav";
  // The result caches live under APPDATA: each test starts with empty ones.
  sonotrim::testing::ScopedEnv appdata{"APPDATA", (dir.path() / "appdata").string()};
  ToneSpeech orig_speech;
  ToneSpeech cut_speech;

  Mixdowns() {
    // The closing silence is added in the same statements that write the files, so both recordings
    // begin and end with 0.3 s of silence. The cut drops "мир" and the 0.5 s pause, which puts its
    // two words next to each other.
    orig_speech.silence(0.3).word("привет").word("мир").silence(0.5).word("снова");
    cut_speech.silence(0.3).word("привет").word("снова");
    orig_speech.silence(0.3).write_wav(orig.string());
    cut_speech.silence(0.3).write_wav(cut.string());
  }
};

// Taking a Json parameter lets callers pass a braced member list directly, which has no dump() of
// its own.
std::string payload_text(const Json& payload) {
  return payload.dump();
}

// Compares recognised words with the spoken ones in order, allowing 50 ms at each edge. The fatal
// size check keeps the indexing in range, but it only leaves this helper; the calling test carries
// on.
void expect_words(const Json& words, const ToneSpeech& speech) {
  ASSERT_EQ(words.size(), speech.spoken().size()) << words.dump();
  for (std::size_t i = 0; i < words.size(); ++i) {
    EXPECT_EQ(words[i]["word"], speech.spoken()[i].word);
    EXPECT_NEAR(words[i]["start"].get<double>(), speech.spoken()[i].start, 0.05);
    EXPECT_NEAR(words[i]["end"].get<double>(), speech.spoken()[i].end, 0.05);
  }
}

TEST(BtxAnalyzeE2E, TranscribesBothCopiesAndWritesEveryFile) {
  Mixdowns mix;
  // An old modification time on the source, which the copy must keep.
  struct timespec times[2] = {{1500000000, 0}, {1600000000, 0}};
  // utimensat takes the access time first and the modification time second, so 1600000000 is the
  // value the copy must show later.
  ASSERT_EQ(::utimensat(AT_FDCWD, mix.orig.c_str(), times, 0), 0);
  // Neither "new" nor "out" exists yet, so the command has to create both levels.
  const fs::path out = mix.dir.path() / "new" / "out";
  const Json stt = {{"model", testing::tiny_asr_model_dir()}, {"onnxProviders", {"CPUExecutionProvider"}}};
  const Json payload = {{"outDir", out.string()},
                        {"stamp", "take1"},
                        {"origPath", mix.orig.string()},
                        {"cutPath", mix.cut.string()},
                        {"stt", stt},
                        {"sequenceName", "Эпизод 1"},
                        {"mode", "retakes"},
                        {"analysisOptions", {{"retakeEnabled", true}}}};
  const auto run = run_sonotrim({"btx-analyze", payload_text(payload)});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const Json& answer = run.answer;
  // Output names are the directory, "btx_", the stamp and a suffix, so the stamp "take1" gives
  // btx_take1_orig.wav and its siblings.
  const std::string base = (out / "btx_take1").string();
  const Json files = {{"origWav", base + "_orig.wav"}, {"origJson", base + "_orig.json"},
                      {"origTxt", base + "_orig.txt"}, {"cutWav", base + "_cut.wav"},
                      {"cutJson", base + "_cut.json"}, {"cutTxt", base + "_cut.txt"}};
  const Json expected_meta = {{"ok", true},
                              {"stamp", "take1"},
                              {"sequenceName", "Эпизод 1"},
                              {"mode", "retakes"},
                              {"origPath", mix.orig.string()},
                              {"cutPath", mix.cut.string()},
                              {"analysisOptions", {{"retakeEnabled", true}}},
                              {"stt", stt},
                              {"files", files}};
  // The answer is the stored metadata plus two members, the output directory and the cache counts.
  // The metadata file is compared with the shorter object below, so neither may leak into it.
  Json expected_answer = expected_meta;
  expected_answer["outDir"] = out.string();
  // Both copies are new to the result cache: each is recognised and stored.
  expected_answer["transcriptCache"] = {{"hits", 0}, {"misses", 2}};
  EXPECT_EQ(answer, expected_answer);
  EXPECT_NE(run.out.find("\"sequenceName\": \"Эпизод 1\""), std::string::npos);

  const std::string meta_text = common::read_file(base + "_meta.json");
  EXPECT_EQ(Json::parse(meta_text), expected_meta);
  // Fixes what parsing cannot show: two-space indentation, and "ok" and "stamp" as the first
  // members in that order.
  EXPECT_TRUE(common::starts_with(meta_text, "{\n  \"ok\": true,\n  \"stamp\": \"take1\""));
  EXPECT_NE(meta_text.find("Эпизод 1"), std::string::npos);

  // The WAV files are compared byte for byte, so the command must copy them without re-encoding.
  EXPECT_EQ(common::read_file(base + "_orig.wav"), common::read_file(mix.orig));
  EXPECT_EQ(common::read_file(base + "_cut.wav"), common::read_file(mix.cut));
  struct stat copy_info {};
  ASSERT_EQ(::stat((base + "_orig.wav").c_str(), &copy_info), 0);
  EXPECT_EQ(copy_info.st_mtim.tv_sec, 1600000000);

  const std::string orig_json = common::read_file(base + "_orig.json");
  EXPECT_TRUE(common::starts_with(orig_json, "{\n  \"words\": [\n    {\n")) << orig_json;
  EXPECT_NE(orig_json.find("привет"), std::string::npos);
  expect_words(Json::parse(orig_json)["words"], mix.orig_speech);
  expect_words(Json::parse(common::read_file(base + "_cut.json"))["words"], mix.cut_speech);

  // One "start-end<TAB>word" line per word with three decimals.
  const Json words = Json::parse(orig_json)["words"];
  // The expected text is rebuilt from the JSON numbers, so both files must carry the same times. A
  // word from 0.3 to 0.75 becomes "0.300-0.750", a tab and the word. The buffer holds only the
  // numbers; the word is appended outside it, so its length does not matter.
  std::string expected_txt;
  for (const auto& word : words) {
    char line[128];
    std::snprintf(line, sizeof line, "%.3f-%.3f\t", word["start"].get<double>(), word["end"].get<double>());
    expected_txt += line + word["word"].get<std::string>() + "\n";
  }
  EXPECT_EQ(common::read_file(base + "_orig.txt"), expected_txt);
}

// Subtitle files of both transcripts; one that cannot be written is skipped like the word files.
TEST(BtxAnalyzeE2E, SubtitleFilesOfBothTranscripts) {
  Mixdowns mix;
  const fs::path out = mix.dir.path() / "out";
  // A regular file where a directory is needed: cut.srt below it cannot be created, whatever
  // rights the test runs with.
  common::write_file_atomic(mix.dir.path() / "blocker", "x");
  const Json payload = {{"outDir", out.string()},
                        {"origPath", mix.orig.string()},
                        {"cutPath", mix.cut.string()},
                        {"stt", {{"model", testing::tiny_asr_model_dir()}}},
                        {"origSrtPath", (out / "orig.srt").string()},
                        {"origVttPath", (out / "orig.vtt").string()},
                        {"cutSrtPath", (mix.dir.path() / "blocker" / "cut.srt").string()},
                        {"cutVttPath", (out / "subs" / "cut.vtt").string()}};
  const auto run = run_sonotrim({"btx-analyze", payload_text(payload)});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // Position matters here: "subtitleFiles" has to stand directly before the last member of the
  // answer.
  EXPECT_EQ(std::prev(run.answer.end(), 2).key(), "subtitleFiles");
  // The subtitle that could not be written is left out of the object instead of being listed as
  // null, and the run still exits with 0.
  EXPECT_EQ(run.answer["subtitleFiles"], Json({{"origSrt", (out / "orig.srt").string()},
                                               {"origVtt", (out / "orig.vtt").string()},
                                               {"cutVtt", (out / "subs" / "cut.vtt").string()}}));
  EXPECT_NE(
      run.err.find("[SOTrim][btx] unable to write " + (mix.dir.path() / "blocker" / "cut.srt").string()),
      std::string::npos);
  // The metadata file keeps its members.
  EXPECT_FALSE(Json::parse(common::read_file(out / "btx_btx_meta.json")).contains("subtitleFiles"));

  // Balanced cues: in the original the short "Снова" stays alone after the 0.5 s pause, in the cut
  // both words fit one cue.
  const std::pair<fs::path, std::string> expected[] = {{out / "orig.srt", "Привет мир|Снова"},
                                                       {out / "orig.vtt", "Привет мир|Снова"},
                                                       {out / "subs" / "cut.vtt", "Привет снова"}};
  // Joining the cue texts with "|" lets one comparison check the wording, the number of cues and
  // where they split. Reading them back through FFmpeg also shows that another program can parse
  // both formats.
  for (const auto& [path, texts] : expected) {
    const auto cues = testing::read_cues_with_ffmpeg(path.string());
    std::string read;
    for (const auto& cue : cues) read += (read.empty() ? "" : "|") + cue.text;
    EXPECT_EQ(read, texts) << path;
    ASSERT_FALSE(cues.empty());
    // Both recordings open with 0.3 s of silence, so the first cue starts there in every file. The
    // fatal check above keeps cues[0] from reading an empty list.
    EXPECT_NEAR(cues[0].start, 0.3, 0.05) << path;
  }
}

TEST(BtxAnalyzeE2E, PayloadFileDefaultStampAndNoTextFiles) {
  Mixdowns mix;
  const fs::path out = mix.dir.path() / "out";
  const fs::path payload_file = mix.dir.path() / "payload.json";
  // An empty stamp counts as none and becomes "btx", hence the doubled prefix in btx_btx_orig.wav.
  // The sequence name, mode and analysis options are absent on purpose, to show their defaults.
  common::write_file_atomic(
      payload_file, payload_text({{"outDir", out.string()},
                                  {"stamp", ""},
                                  {"origPath", mix.orig.string()},
                                  {"cutPath", mix.cut.string()},
                                  {"stt", {{"model", testing::tiny_asr_model_dir()}, {"writeTxt", false}}}}));
  const auto run = run_sonotrim({"btx-analyze", "@" + payload_file.string()});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.answer["stamp"], "btx");
  EXPECT_EQ(run.answer["sequenceName"], "");
  EXPECT_EQ(run.answer["mode"], "");
  EXPECT_EQ(run.answer["analysisOptions"], Json::object());
  // With writeTxt off, the text entries are expected as null, and no .txt file may appear on disk.
  EXPECT_EQ(run.answer["files"]["origTxt"], nullptr);
  EXPECT_EQ(run.answer["files"]["cutTxt"], nullptr);
  EXPECT_TRUE(fs::exists(out / "btx_btx_orig.wav"));
  EXPECT_TRUE(fs::exists(out / "btx_btx_cut.json"));
  EXPECT_TRUE(fs::exists(out / "btx_btx_meta.json"));
  EXPECT_FALSE(fs::exists(out / "btx_btx_orig.txt"));
  EXPECT_FALSE(fs::exists(out / "btx_btx_cut.txt"));
}

TEST(BtxAnalyzeE2E, FailuresAnswerWithMessageAndExitOne) {
  Mixdowns mix;
  const fs::path out = mix.dir.path() / "out";
  // cut.wav is a regular file, so no directory can be created beneath it.
  const std::string blocked = (mix.dir.path() / "cut.wav" / "sub").string();
  struct Case {
    std::string argument;
    std::string message;
  };
  // The rows follow the order of the checks: payload argument, JSON, output directory, original,
  // cut. An earlier failure hides later ones, so "{}" reports the directory although both mixdowns
  // are missing too.
  const Case cases[] = {
      {"@", "Invalid payload file path."},
      {"@" + (mix.dir.path() / "absent.json").string(), "Unable to read payload file."},
      {"--payload-file", "Missing payload file path."},
      {"{not json", "Invalid payload JSON."},
      {"{}", "Unable to create output directory."},
      {payload_text({{"outDir", blocked}}), "Unable to create output directory."},
      {payload_text({{"outDir", out.string()}, {"cutPath", mix.cut.string()}}),
       "Original mixdown not found."},
      {payload_text({{"outDir", out.string()}, {"origPath", mix.orig.string()}, {"cutPath", "/no/such.wav"}}),
       "Cut mixdown not found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    const auto run = run_sonotrim({"btx-analyze", c.argument});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.answer, Json({{"ok", false}, {"message", c.message}})) << run.out;
  }
  // The missing cut is found after the output directory exists and before anything is copied.
  EXPECT_TRUE(fs::is_directory(out));
  EXPECT_TRUE(fs::is_empty(out));

  // Valid JSON that is not an object takes another path than the table above: same exit status,
  // but an answer with a code.
  const auto not_object = run_sonotrim({"btx-analyze", "[1, 2]"});
  EXPECT_EQ(not_object.status, 1);
  EXPECT_EQ(not_object.answer["code"], "runtime_dispatch_error");
}

TEST(BtxAnalyzeE2E, FailedCutRecognitionKeepsTheOriginalsFiles) {
  Mixdowns mix;
  // Replaces the cut with text. The file still exists, so the run passes the existence check and
  // fails only when the cut is transcribed.
  common::write_file_atomic(mix.cut, "this is not audio");
  const fs::path out = mix.dir.path() / "out";
  const auto run =
      run_sonotrim({"btx-analyze", payload_text({{"outDir", out.string()},
                                                 {"stamp", "../../escape"},
                                                 {"origPath", mix.orig.string()},
                                                 {"cutPath", mix.cut.string()},
                                                 {"stt", {{"model", testing::tiny_asr_model_dir()}}}})});
  // The original is finished before the cut is recognised, so its JSON and text survive the
  // failure. The cut has been copied by then, but has no transcript, and the metadata file is not
  // written.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.answer["ok"], false);
  EXPECT_EQ(run.answer["message"], "Failed to transcribe cut mixdown.");
  EXPECT_FALSE(run.answer["trace"].get<std::string>().empty());
  // Path separators in the stamp never lead outside the output directory.
  EXPECT_TRUE(fs::exists(out / "btx_.._.._escape_orig.json"));
  // Each slash of the stamp turns into an underscore while the dots stay, so "../../escape"
  // becomes ".._.._escape", a plain part of a file name.
  EXPECT_TRUE(fs::exists(out / "btx_.._.._escape_orig.txt"));
  EXPECT_TRUE(fs::exists(out / "btx_.._.._escape_cut.wav"));
  EXPECT_FALSE(fs::exists(out / "btx_.._.._escape_cut.json"));
  EXPECT_FALSE(fs::exists(out / "btx_.._.._escape_meta.json"));
  EXPECT_FALSE(fs::exists(mix.dir.path() / "escape_orig.json"));
}

}  // namespace
}  // namespace sonotrim
