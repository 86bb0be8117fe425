// The retake stage with the real cleaner and the tiny encoder over a hand-made transcript.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "analysis/pipeline_retakes.hpp"
#include "embedding/semantic_embed.hpp"

namespace sonotrim::analysis {
namespace {

namespace fs = std::filesystem;

// Lays the words out in order from start, each word_len long and followed by gap, and joins them
// with spaces as the segment text. With the defaults a word begins every 0.5 s, so five words from
// 1.0 end at 3.4. The list must not be empty: with no words the end would fall one gap before the
// start.
Json segment(const std::vector<std::string>& words, double start, double word_len = 0.4, double gap = 0.1) {
  Json out = {{"start", start}, {"end", 0.0}, {"text", ""}, {"words", Json::array()}};
  std::string text;
  double t = start;
  for (const std::string& w : words) {
    out["words"].push_back({{"word", w}, {"start", t}, {"end", t + word_len}});
    text += (text.empty() ? "" : " ") + w;
    t += word_len + gap;
  }
  // The loop steps over a gap after the last word too, so it is taken off again to make the
  // segment end exactly with that word.
  out["end"] = t - gap;
  out["text"] = text;
  return out;
}

TEST(RetakeStageWithCleaner, SentenceSaidTwiceLosesItsFirstTake) {
  semantic_embed::reset_for_tests();
  const std::string model =
      (fs::path(SONOTRIM_SOURCE_DIR) / "tests" / "fixtures" / "embed" / "tiny_roberta_mean_f16").string();
  // The two takes hold the same words and differ only in time, 1.0 to 3.4 and 5.0 to 7.4. The
  // third phrase, 9.0 to 11.4, shares no word with them and must survive.
  const Json first = segment({"сегодня", "мы", "поговорим", "про", "погоду"}, 1.0);
  const Json second = segment({"сегодня", "мы", "поговорим", "про", "погоду"}, 5.0);
  const Json third = segment({"завтра", "будет", "солнечно", "и", "тепло"}, 9.0);
  AnalysisSettings settings;
  settings.options = {
      {"removeRetakes", true}, {"retakeSemanticEnabled", true}, {"retakeSemanticModel", model}};
  settings.retake_enabled = true;
  settings.retake_max_cut_len_sec = 60.0;
  settings.retake_keep_min_sec = 0.01;
  settings.retake_keep_hard_min_sec = 0.2;
  settings.retake_keep_left_pad = 0.12;
  settings.retake_keep_right_pad = 0.24;
  settings.retake_edge_pad = 0.0;
  settings.retake_debug = true;
  settings.retake_diag_budget = {{"sampleLimit", 10}, {"debugChecksLimit", 12}, {"debugMode", true}};
  SilenceResult silence;
  silence.speech_segments = {{0.0, 13.0}};
  silence.total_duration = 13.0;
  Pass1Result pass1;
  pass1.segments = retakes::segments_from_json(Json::array({first, second, third})).value();
  // The state is built from the settings, so retake_enabled has to be set before this call.
  RunState state = initial_run_state(settings);
  const auto outcome = run_retake_stage(settings, silence, pass1, state);
  ASSERT_FALSE(outcome.failure);
  const RetakeResult& result = outcome.result;

  EXPECT_TRUE(state.warnings.empty()) << Json(state.warnings).dump();
  const Json& summary = result.summary;
  std::vector<bool> removed;
  for (const Json& decision : summary["phraseDecisions"]) removed.push_back(decision["removed"].get<bool>());
  // One flag per phrase in transcript order: of two equal takes the later one is kept.
  EXPECT_EQ(removed, (std::vector<bool>{true, false, false}));

  // One cut over the first take, short of its edges only by the keep snapping pad.
  const Ranges& cuts = result.ranges;
  // Fatal on a wrong count, because the lines below index the first cut.
  ASSERT_EQ(cuts.size(), 1u) << ranges_to_json(cuts).dump();
  EXPECT_NEAR(cuts[0].start, first["start"].get<double>(), 0.1);
  EXPECT_NEAR(cuts[0].end, first["end"].get<double>(), 0.1);
  EXPECT_EQ(summary["ranges"], 1);
  EXPECT_EQ(summary["retakeValidation"]["keptOverlapCount"], 0);
  EXPECT_EQ(summary["diagnostics"]["strictInvariants"]["protectedKeepSource"], "words");

  // The kept takes are protected word by word.
  const Ranges& keep = result.protected_keep_ranges;
  ASSERT_FALSE(keep.empty());
  EXPECT_DOUBLE_EQ(keep.front().start, second["start"].get<double>());
  EXPECT_DOUBLE_EQ(keep.back().end, third["end"].get<double>());
  semantic_embed::reset_for_tests();
}

}  // namespace
}  // namespace sonotrim::analysis
