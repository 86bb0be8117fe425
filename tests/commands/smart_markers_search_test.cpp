/*
 * Tests the marker search stage by stage on hand-made data, so the expected numbers can be worked
 * out on paper. Options go through merging and reading, segments become cleaned words, and words
 * become overlapping text windows. Those windows are represented by small candidates in the
 * ranking, picking and marker tests, which supply their own vectors and scores. The tests of the
 * command itself stop at the answers and exceptions that come before transcription, so they need
 * no speech model.
 */
#include "commands/smart_markers_search.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/files.hpp"

namespace sonotrim::smart_markers_search {
namespace {

// Runs both option steps in the order the tests rely on: the merge fills in missing keys, then the
// read converts types and applies the ranges.
MarkerOptions options_with(const Json& overrides) {
  return read_options(merge_options(overrides));
}

TEST(SmartMarkersOptions, DefaultsConversionsAndClamps) {
  const MarkerOptions defaults = options_with(Json::object());
  EXPECT_EQ(defaults.top_n, 5);
  EXPECT_DOUBLE_EQ(defaults.min_score, 0.45);
  EXPECT_EQ(defaults.language, "ru");
  EXPECT_EQ(defaults.model, "gigaam-v3-ctc");
  EXPECT_EQ(defaults.providers, Json::array({"CPUExecutionProvider"}));

  // Numbers are cut to whole ones and then held in 1 to 50, so 7.9 gives 7 and 80 gives 50. A
  // string counts only if it holds a whole number: "3" is accepted, while "2.5" and "x" fall back
  // to the default 5.
  const std::pair<Json, long long> top_n[] = {{0, 1}, {80, 50}, {"3", 3}, {"2.5", 5}, {7.9, 7}, {"x", 5}};
  for (const auto& [value, expected] : top_n) {
    EXPECT_EQ(options_with({{"smartMarkersTopN", value}}).top_n, expected) << value.dump();
  }
  // An out-of-range number moves to the nearest bound instead of the default, also when it arrives
  // as text: "0.1" is parsed and then raised to 0.5. A blank language, an empty model name and an
  // empty provider list have no nearest bound and take the defaults.
  const MarkerOptions clamped = options_with({{"smartMarkersMinScore", -3},
                                              {"smartMarkersWindowSec", 99},
                                              {"smartMarkersStepSec", "0.1"},
                                              {"smartMarkersWindowMinWords", 0},
                                              {"smartMarkersMaxCandidates", 1},
                                              {"smartMarkersDedupeIou", 2},
                                              {"smartMarkersMaxDurationSec", 500},
                                              {"smartMarkersLanguage", "  "},
                                              {"retakeModel", ""},
                                              {"retakeOnnxProviders", Json::array()}});
  EXPECT_DOUBLE_EQ(clamped.min_score, -1.0);
  EXPECT_DOUBLE_EQ(clamped.window_sec, 30.0);
  EXPECT_DOUBLE_EQ(clamped.step_sec, 0.5);
  EXPECT_EQ(clamped.window_min_words, 1);
  EXPECT_EQ(clamped.max_candidates, 10);
  EXPECT_DOUBLE_EQ(clamped.dedupe_iou, 1.0);
  EXPECT_DOUBLE_EQ(clamped.max_duration_sec, 120.0);
  EXPECT_EQ(clamped.language, "ru");
  EXPECT_EQ(clamped.model, "gigaam-v3-ctc");
  EXPECT_EQ(clamped.providers, Json::array({"CPUExecutionProvider"}));
}

TEST(SmartMarkersTranscript, NormalizesSegmentsAndDropsRepeatedWords) {
  const std::vector<retakes::Segment> segments = {
      {1.0, 2.5, "", {{" b ", 2.0, 2.5}, {"a", 1.0, 1.5}, {"", 3.0, 3.5}, {"bad", 4.0, 4.0}}},
      {5.0, 5.0, "dropped: empty range", {}},
      {6.0, 7.0, "  ", {}},
      {8.0, 9.0, " c ", {{"a", 1.03, 1.54}, {"c", 8.0, 8.5}}},
  };
  // The first segment has no text of its own, so its text is rebuilt from its words. The last has
  // both, and there its own trimmed text "c" wins over the "a c" that its words would give.
  const auto normalized = normalize_segments(segments);
  ASSERT_EQ(normalized.size(), 2u);
  EXPECT_DOUBLE_EQ(normalized[0].start, 1.0);
  EXPECT_DOUBLE_EQ(normalized[0].end, 2.5);
  EXPECT_EQ(normalized[0].text, "a b");  // the valid words in time order
  ASSERT_EQ(normalized[0].words.size(), 2u);
  EXPECT_EQ(normalized[1].text, "c");

  // "a" at 1.03-1.54 repeats "a" at 1.0-1.5 (both ends within 0.05 s).
  const auto words = collect_words(normalized);
  std::vector<std::string> texts;
  for (const auto& w : words) texts.push_back(w.word);
  // The second "a" differs by 0.03 s at the start and 0.04 s at the end, so it is taken as the
  // same spoken word although it comes from another segment.
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "c"}));
}

// Word i covers i to i + 0.5 s, which leaves half a second of silence after it. The last word
// therefore ends at count - 0.5, for example at 29.5 s for thirty words.
std::vector<WorkWord> evenly_spaced(int count) {
  std::vector<WorkWord> words;
  for (int i = 0; i < count; ++i)
    words.push_back({double(i), i + 0.5, std::string("w").append(std::to_string(i))});
  return words;
}

TEST(SmartMarkersWindows, CursorWalkBuildsWindowsOnce) {
  MarkerOptions options;
  options.window_sec = 2.0;
  options.step_sec = 1.0;
  options.window_min_words = 2;
  // Words [i, i + 0.5]: the window at cursor c holds the words that end after c and start before
  // c + 2, i.e. words c and c + 1; the last cursor (7) has one word only.
  auto windows = build_window_candidates(evenly_spaced(8), options);
  ASSERT_EQ(windows.size(), 7u);
  for (std::size_t i = 0; i < windows.size(); ++i) {
    EXPECT_DOUBLE_EQ(windows[i].start, double(i));
    // The second word of window i starts at i + 1 and lasts 0.5 s, and the window ends with that
    // word, not at cursor + 2.
    EXPECT_DOUBLE_EQ(windows[i].end, i + 1.5);
    EXPECT_EQ(windows[i].word_count, 2);
    EXPECT_EQ(windows[i].source, "window");
  }
  EXPECT_EQ(windows[0].text, "w0 w1");

  // A half step reaches every range twice; each range is kept once.
  options.step_sec = 0.5;
  // Cursors 0.5 and 1.0 both select w1 and w2: w0 ends exactly at 0.5 and so no longer counts at
  // the first of them.
  EXPECT_EQ(build_window_candidates(evenly_spaced(8), options).size(), 7u);

  // Thirty words need 30 steps; a cap of 10 spreads the windows over all of them with a step of
  // 29.5 / 10 s instead of stopping after the tenth word.
  options.step_sec = 1.0;
  options.max_candidates = 10;
  WindowSpacing spacing;
  const auto spread = build_window_candidates(evenly_spaced(30), options, &spacing);
  EXPECT_TRUE(spacing.spread);
  EXPECT_DOUBLE_EQ(spacing.step_sec, 2.95);
  ASSERT_EQ(spread.size(), 10u);
  EXPECT_DOUBLE_EQ(spread.front().start, 0.0);
  // With cursors at multiples of 2.95 the tenth stands at 26.55 s and holds w27 and w28, which
  // gives an end of 28.5 s.
  EXPECT_GE(spread.back().end, 27.5);  // the last window reaches the end of the transcript
  // Below the cap the configured step stands.
  options.max_candidates = 40;
  // Thirty cursors fit under the cap of 40, and the last one sees only w29, so 29 windows remain.
  // The spacing object still holds the result of the spread run, so the call has to write both
  // fields again.
  EXPECT_EQ(build_window_candidates(evenly_spaced(30), options, &spacing).size(), 29u);
  EXPECT_FALSE(spacing.spread);
  EXPECT_DOUBLE_EQ(spacing.step_sec, 1.0);

  // Too few words in every window: no windows (the command falls back to segments).
  options.window_min_words = 3;
  EXPECT_TRUE(build_window_candidates(evenly_spaced(8), options).empty());
}

// The index is the candidate's place in the unsorted list. It also goes into the text, so index 0
// has the text "t0", and the tests use it to tell candidates apart after reordering.
ScoredCandidate scored(double start, double end, double score, std::size_t index) {
  return {{start, end, std::string("t").append(std::to_string(index)), "window", 4}, index, score};
}

TEST(SmartMarkersPicking, PrefersNonOverlappingThenFillsUpByScore) {
  // The shared part is 4 to 10, 6 s long, and the union is 0 to 14.
  EXPECT_DOUBLE_EQ(interval_iou(0, 10, 4, 14), 6.0 / 14.0);
  EXPECT_DOUBLE_EQ(interval_iou(0, 10, 2, 8), 0.6);
  // Ranges that only touch share no time and do not count as overlapping.
  EXPECT_DOUBLE_EQ(interval_iou(0, 1, 1, 2), 0.0);

  // b overlaps a with IoU 0.6; d is below the minimum score.
  const std::vector<ScoredCandidate> ranked = {scored(0, 10, 0.9, 0), scored(2, 8, 0.8, 1),
                                               scored(20, 25, 0.7, 2), scored(30, 35, 0.2, 3)};
  MarkerOptions options;
  options.min_score = 0.45;
  options.dedupe_iou = 0.45;
  options.top_n = 2;
  Picks picks = pick_candidates(ranked, options);
  // The count is of candidates that reached the minimum score, not of those removed: 0.9, 0.8 and
  // 0.7 pass 0.45.
  EXPECT_EQ(picks.filtered, 3u);
  ASSERT_EQ(picks.picked.size(), 2u);
  EXPECT_EQ(picks.picked[0].index, 0u);
  // Index 1 scores higher than index 2 but overlaps the first pick by 0.6, above the limit of
  // 0.45, so the lower score takes the second place.
  EXPECT_EQ(picks.picked[1].index, 2u);

  // With room for more, the passed-over overlap comes back after the non-overlapping picks.
  options.top_n = 5;
  picks = pick_candidates(ranked, options);
  ASSERT_EQ(picks.picked.size(), 3u);
  EXPECT_EQ(picks.picked[2].index, 1u);

  // No score reaches 0.95. The minimum score is firm: the free places are not filled with weaker
  // candidates.
  options.min_score = 0.95;
  picks = pick_candidates(ranked, options);
  EXPECT_EQ(picks.filtered, 0u);
  EXPECT_TRUE(picks.picked.empty());
}

TEST(SmartMarkersRanking, SortsByScoreKeepingCandidateOrderOnTies) {
  const std::vector<Candidate> candidates = {
      {0, 1, "a", "window", 4}, {1, 2, "b", "window", 4}, {2, 3, "c", "window", 4}, {3, 4, "d", "window", 4}};
  // Vectors match candidates by position. Against the query {1, 0} the second and fourth score 1
  // and the first scores 0; the third has no vector at all.
  const std::vector<EmbeddingVector> vectors = {{0, 1}, {1, 0}, {}, {1, 0}};
  const auto ranked = rank_candidates(candidates, vectors, {1, 0});
  std::vector<std::size_t> order;
  for (const auto& r : ranked) order.push_back(r.index);
  EXPECT_EQ(order, (std::vector<std::size_t>{1, 3, 0, 2}));
  // The candidate without a vector is kept with score 0. It ties with candidate 0, and the
  // original order puts it last.
  EXPECT_DOUBLE_EQ(ranked[3].score, 0.0);
}

TEST(SmartMarkersMarkers, TimelineRangeTitleAndComment) {
  // The third argument shifts the range onto the timeline, 5 + 120 = 125, and the last one is the
  // longest allowed duration. The score is rounded to six decimals in its own field and to three
  // in the comment.
  Json marker = build_marker(scored(5.0, 9.0, 0.87654321, 0), "найди это", 120.0, 14.0);
  EXPECT_EQ(marker["startSeconds"], 125.0);
  EXPECT_EQ(marker["endSeconds"], 129.0);
  EXPECT_EQ(marker["score"], 0.876543);
  EXPECT_EQ(marker["comment"], "Query: найди это\nScore: 0.877\nFragment: t0");
  EXPECT_EQ(marker["source"], "window");

  // 20 s is cut to the maximum; an empty range becomes 0.02 s; a range before the timeline start
  // is dropped.
  EXPECT_EQ(build_marker(scored(1.0, 21.0, 0.5, 0), "q", 0.0, 14.0)["endSeconds"], 15.0);
  EXPECT_EQ(build_marker(scored(3.0, 3.0, 0.5, 0), "q", 0.0, 14.0)["endSeconds"], 3.02);
  // The shift by -5 gives -4 to -3, entirely before zero. The caller has to expect a null value
  // here.
  EXPECT_TRUE(build_marker(scored(1.0, 2.0, 0.5, 0), "q", -5.0, 14.0).is_null());

  // The string constructor that repeats a char cannot repeat a Cyrillic letter, which takes two
  // bytes in UTF-8.
  const auto repeat = [](const std::string& unit, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out.append(unit);
    return out;
  };
  // Whitespace runs become one blank, and the limit is 68 characters, not bytes. A longer text
  // keeps 65 characters plus three dots, so 70 letters end as 65 + 3 = 68.
  const std::pair<std::string, std::string> titles[] = {
      {"", "Smart Marker"},
      {"  a \n b  ", "a b"},
      {repeat("x", 68), repeat("x", 68)},
      // The cut falls right after a blank, which is trimmed before the dots.
      {repeat("x", 64).append(" yyyyyy"), repeat("x", 64).append("...")},
      {repeat("ж", 70), repeat("ж", 65).append("...")},
  };
  for (const auto& [text, title] : titles) EXPECT_EQ(marker_title(text), title) << text;

  // A line that begins with one of the comment's own labels, in English or Russian and in either
  // case, gets "Text: " in front so that it does not read as a separate field. A label further
  // inside the line changes nothing.
  const std::pair<std::string, std::string> lines[] = {
      {"Score: high", "Text: Score: high"},
      {"ЗАПРОС: что-то", "Text: ЗАПРОС: что-то"},
      {"  фрагмент:\tx", "Text: фрагмент: x"},
      {"the score: 1", "the score: 1"},
  };
  for (const auto& [text, line] : lines) EXPECT_EQ(clean_comment_line(text), line) << text;
}

TEST(SmartMarkersRun, FailureAnswersBeforeTranscription) {
  EXPECT_EQ(run(nullptr), Json::parse(R"({"ok": false, "message": "Missing payload argument."})"));
  const std::string bad = "{not json";
  // Searching backwards from position 0 makes this a prefix test; the rest of the message is left
  // open.
  EXPECT_EQ(run(&bad)["message"].get<std::string>().rfind("Invalid payload: ", 0), 0u);

  // The file has to exist, so that the blank query is the only reason for the first case to fail.
  const common::TempFile audio(".wav");
  const std::pair<Json, std::string> cases[] = {
      {{{"query", "   "}, {"mixdown", {{"path", audio.path().string()}}}}, "Empty search query."},
      {{{"query", "q"}}, "Mixdown audio not found."},
      {{{"query", "q"}, {"mixdown", {{"path", "/nonexistent/mix.wav"}}}}, "Mixdown audio not found."},
  };
  for (const auto& [payload, message] : cases) {
    const std::string text = payload.dump();
    const Json answer = run(&text);
    EXPECT_EQ(answer["ok"], false) << text;
    EXPECT_EQ(answer["message"], message) << text;
  }
  // Text that is not JSON gets an answer, but valid JSON of the wrong shape throws: here a list as
  // payload and a string in place of the mixdown object.
  for (const std::string text : {"[1, 2]", R"({"query": "q", "mixdown": "mix.wav"})"}) {
    EXPECT_THROW(run(&text), std::runtime_error) << text;
  }
}

}  // namespace
}  // namespace sonotrim::smart_markers_search
