// Cut lists of an analysis through the built binary: a talk with silences, a retake, a bleep and a
// filler, at the NTSC rate with a drop-frame start timecode. The three files must describe the kept
// program the answer's keptRanges name, frame for frame. With SONOTRIM_CUT_LIST_KEEP_DIR set the
// files and the answer are copied there, for scripts/check_cut_lists.sh to read with OpenTimelineIO.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/json_write.hpp"
#include "common/text.hpp"
#include "support/run_binary.hpp"
#include "support/scoped_env.hpp"
#include "support/test_audio.hpp"
#include "support/tone_speech.hpp"

namespace sonotrim {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::ToneSpeech;
using testing_support::run_sonotrim;

constexpr double kStart = 10.0;  // where the mixdown starts on the host's timeline

Json analyse(const fs::path& mixdown, const Json& body) {
  const auto run = run_sonotrim({"analysis", mixdown.string(), common::dump_stdout(body)});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.answer.is_object()) << run.out << run.err;
  return run.answer;
}

// Every cut of the answer, in host seconds, merged into one sorted union.
std::vector<std::pair<double, double>> all_cuts(const Json& answer) {
  std::vector<std::pair<double, double>> cuts;
  for (const char* key : {"silenceRanges", "retakeRanges", "fillerRanges"}) {
    for (const Json& r : answer[key]) cuts.emplace_back(r[0].get<double>(), r[1].get<double>());
  }
  std::sort(cuts.begin(), cuts.end());
  std::vector<std::pair<double, double>> merged;
  for (const auto& c : cuts) {
    if (!merged.empty() && c.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, c.second);
    } else {
      merged.push_back(c);
    }
  }
  return merged;
}

class CutLists : public ::testing::Test {
 protected:
  common::TempDir dir_;
  ScopedEnv appdata_{"APPDATA", dir_.path().string()};
};

// keptRanges is what the cuts leave of the analysis range: no overlap with any cut, and kept
// plus cut time is the whole analysis.
void check_kept_ranges(const Json& answer) {
  const Json& kept = answer["keptRanges"];
  ASSERT_GE(kept.size(), 3u) << answer.dump();
  const double duration = answer["summary"]["analysisDurationSeconds"].get<double>();
  const auto cuts = all_cuts(answer);
  double kept_total = 0.0, cut_total = 0.0;
  for (const Json& k : kept) {
    kept_total += k[1].get<double>() - k[0].get<double>();
    for (const auto& c : cuts) {
      EXPECT_LE(std::min(c.second, k[1].get<double>()), std::max(c.first, k[0].get<double>()) + 1e-6);
    }
  }
  for (const auto& c : cuts) cut_total += std::min(c.second, kStart + duration) - std::max(c.first, kStart);
  EXPECT_NEAR(kept_total + cut_total, duration, 1e-5);
}

// How the host's sequence counts frames: the NTSC rate with drop-frame timecode from one hour,
// and the 25 fps default from zero.
struct Timing {
  const char* label;
  Json timebase;  // null: the payload gives none
  double fps;
  long long start_frame;
  const char* fcm;
  const char* first_record;
  const char* frame_duration;
};

// The three files describe the kept program: one clip per kept range that lasts a frame or more,
// at the sequence's rate and timecode. With SONOTRIM_CUT_LIST_KEEP_DIR they are kept for the
// OpenTimelineIO check.
void check_lists(const Timing& t, const Json& answer, const fs::path& otio, const fs::path& fcpxml,
                 const fs::path& edl) {
  const auto frame_of = [&](double seconds) { return std::llround(seconds * t.fps); };
  Json kept = Json::array();
  for (const Json& k : answer["keptRanges"]) {
    if (frame_of(k[1].get<double>() - kStart) > frame_of(k[0].get<double>() - kStart)) kept.push_back(k);
  }
  // OpenTimelineIO: one audio track, one clip per kept range, source ranges in mixdown frames.
  const Json timeline = Json::parse(common::read_file(otio));
  EXPECT_EQ(timeline["OTIO_SCHEMA"], "Timeline.1");
  EXPECT_NEAR(timeline["global_start_time"]["value"].get<double>(), static_cast<double>(t.start_frame), 0.5);
  const Json& track = timeline["tracks"]["children"][0];
  EXPECT_EQ(track["kind"], "Audio");
  std::vector<Json> clips;
  for (const Json& item : track["children"]) {
    if (item["OTIO_SCHEMA"] == "Clip.2") clips.push_back(item);
  }
  ASSERT_EQ(clips.size(), kept.size());
  std::size_t reasons_seen = 0;
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const Json& range = clips[i]["source_range"];
    EXPECT_NEAR(range["start_time"]["rate"].get<double>(), t.fps, 1e-9);
    const double start = range["start_time"]["value"].get<double>();
    const double duration = range["duration"]["value"].get<double>();
    EXPECT_EQ(start, frame_of(kept[i][0].get<double>() - kStart)) << i;
    EXPECT_EQ(start + duration, frame_of(kept[i][1].get<double>() - kStart)) << i;
    const Json& meta = clips[i]["metadata"]["sonotrim"];
    if (meta["cutBefore"].is_object()) reasons_seen += meta["cutBefore"]["reasons"].size();
  }
  EXPECT_GE(reasons_seen, 3u) << "silence, retake and filler cuts are named on the clips";
  std::string marker_names;
  for (const Json& m : track["markers"]) marker_names += m["name"].get<std::string>() + ";";
  EXPECT_NE(marker_names.find("retake cut"), std::string::npos) << marker_names;
  EXPECT_NE(marker_names.find("filler cut"), std::string::npos) << marker_names;
  EXPECT_NE(marker_names.find("bleep"), std::string::npos) << marker_names;

  // FCPXML: one asset-clip per kept range; its start is the source frame as a rational time.
  const std::string fcp = common::read_file(fcpxml);
  EXPECT_NE(fcp.find(std::string("frameDuration=\"") + t.frame_duration + "\""), std::string::npos);
  const std::regex asset_clip(R"re(<asset-clip [^>]*start="(\d+)(?:/(\d+))?s")re");
  std::vector<long long> fcp_starts;
  for (auto it = std::sregex_iterator(fcp.begin(), fcp.end(), asset_clip); it != std::sregex_iterator();
       ++it) {
    const double denominator = (*it)[2].matched ? std::stod((*it)[2].str()) : 1.0;
    fcp_starts.push_back(std::llround(std::stod((*it)[1].str()) / denominator * t.fps));
  }
  ASSERT_EQ(fcp_starts.size(), kept.size()) << fcp;
  for (std::size_t i = 0; i < kept.size(); ++i)
    EXPECT_EQ(fcp_starts[i], frame_of(kept[i][0].get<double>() - kStart)) << i;

  // EDL: one event per kept range, the record side butted from the start timecode.
  const std::string list = common::read_file(edl);
  EXPECT_NE(list.find(std::string("FCM: ") + t.fcm + "\n"), std::string::npos) << list;
  const std::regex event(R"re((\d{3})\s+AX\s+AA\s+C\s+(\S+) (\S+) (\S+) (\S+))re");
  std::vector<std::smatch> events;
  for (auto it = std::sregex_iterator(list.begin(), list.end(), event); it != std::sregex_iterator(); ++it) {
    events.push_back(*it);
  }
  ASSERT_EQ(events.size(), kept.size()) << list;
  EXPECT_EQ(events.front()[4].str(), t.first_record);
  for (std::size_t i = 1; i < events.size(); ++i)
    EXPECT_EQ(events[i][4].str(), events[i - 1][5].str()) << list;

  if (const char* keep = std::getenv("SONOTRIM_CUT_LIST_KEEP_DIR"); keep && *keep) {
    const fs::path out = fs::path(keep) / t.label;
    fs::create_directories(out);
    for (const fs::path& file : {otio, fcpxml, edl})
      fs::copy_file(file, out / file.filename(), fs::copy_options::overwrite_existing);
    common::write_file_atomic(out / "answer.json", answer.dump(2));
    Json mixdown_kept = Json::array();
    for (const Json& k : kept)
      mixdown_kept.push_back({k[0].get<double>() - kStart, k[1].get<double>() - kStart});
    common::write_file_atomic(
        out / "expected.json",
        Json({{"fps", t.fps}, {"dropFrame", t.start_frame != 0}, {"keptMixdownRanges", mixdown_kept}})
            .dump(2));
  }
}

TEST_F(CutLists, EveryCutKindGivesOneClipPerKeptRangeInAllThreeFormats) {
  ToneSpeech speech;
  speech.silence(0.5).words({"мы", "идем", "домой"}).silence(1.2);
  speech.words({"мы", "идем", "домой"}).silence(1.2);
  speech.words({"потом", "бля", "э", "спать"}).silence(1.0);
  const fs::path mixdown = dir_.path() / "talk.wav";
  speech.write_wav(mixdown.string());

  const Timing timings[] = {
      {"ntsc",
       {{"fps", 29.97}, {"startTimecode", "01:00:00;00"}},
       30000.0 / 1001.0,
       107892,
       "DROP FRAME",
       "01:00:00;00",
       "1001/30000s"},
      {"pal", nullptr, 25.0, 0, "NON-DROP FRAME", "00:00:00:00", "1/25s"},
  };
  for (const Timing& t : timings) {
    SCOPED_TRACE(t.label);
    const fs::path lists = dir_.path() / t.label;
    const fs::path otio = lists / "talk.otio";
    const fs::path fcpxml = lists / "talk.fcpxml";
    const fs::path edl = lists / "talk.edl";
    Json options = {{"removeRetakes", true},
                    {"censor", true},
                    {"fillerKiller", true},
                    {"fillerAcousticEnabled", false},
                    {"retakeModel", testing::tiny_asr_model_dir()},
                    {"retakeSemanticModel", testing::tiny_encoder_dir()}};
    if (!t.timebase.is_null()) options["timebase"] = t.timebase;
    const Json body = {{"analysisRange", {{"startSeconds", kStart}}},
                       {"otioPath", otio.string()},
                       {"fcpxmlPath", fcpxml.string()},
                       {"edlPath", edl.string()},
                       {"options", options}};
    const Json answer = analyse(mixdown, body);
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    for (const char* key : {"silenceRanges", "retakeRanges", "censorRanges", "fillerRanges"}) {
      ASSERT_FALSE(answer[key].empty()) << key << " " << answer.dump();
    }
    EXPECT_EQ(
        answer["cutListFiles"],
        Json({{"otioPath", otio.string()}, {"fcpxmlPath", fcpxml.string()}, {"edlPath", edl.string()}}));
    check_kept_ranges(answer);
    check_lists(t, answer, otio, fcpxml, edl);
  }
}

// One unwritable cut list is a warning naming it; the answer and the other lists still come.
TEST_F(CutLists, AnUnwritableListIsAWarningAndTheOthersAreWritten) {
  const fs::path mixdown = dir_.path() / "tone.wav";
  test::make_tone_silence_wav(mixdown, {{true, 1.0}, {false, 1.0}, {true, 1.0}});
  const fs::path blocker = dir_.path() / "file";
  common::write_file_atomic(blocker, "x");
  const fs::path edl = dir_.path() / "ok.edl";
  const Json answer =
      analyse(mixdown, {{"otioPath", (blocker / "a.otio").string()}, {"edlPath", edl.string()}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["cutListFiles"], Json({{"edlPath", edl.string()}}));
  EXPECT_TRUE(fs::exists(edl));
  bool named = false;
  for (const Json& w : answer["warnings"])
    named = named || common::starts_with(w.get<std::string>(), "cut_list_failed: otioPath: ");
  EXPECT_TRUE(named) << answer["warnings"].dump();
  // 25 fps and 00:00:00:00 without a timebase: two kept ranges around the silence.
  const std::string list = common::read_file(edl);
  EXPECT_NE(list.find("FCM: NON-DROP FRAME"), std::string::npos) << list;
  EXPECT_NE(list.find("001  AX       AA     C        00:00:00:00"), std::string::npos) << list;
  EXPECT_EQ(answer["keptRanges"].size(), 2u) << answer.dump();
}

}  // namespace
}  // namespace sonotrim
