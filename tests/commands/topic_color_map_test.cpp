/*
 * Tests how a transcript is divided into coloured topics. Segments with vectors are collected in
 * sliding windows, and the distance between neighbouring windows shows where the subject changes.
 * Distances above a threshold become boundaries, which snap to segment edges and cut the timeline
 * into topics; short or surplus topics are then merged and written as records. The stages are
 * tested separately with two-component vectors and then together through detect_topics. The
 * command tests end before transcription.
 */
#include "commands/topic_color_map.hpp"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>

#include "common/files.hpp"

namespace sonotrim::topic_color_map {
namespace {

// The index is left alone here; normalize_segments is what numbers the segments in real use.
TopicSegment seg(double start, double end, EmbeddingVector vector, const std::string& text = "текст") {
  TopicSegment s;
  s.start = start;
  s.end = end;
  s.text = text;
  s.vector = std::move(vector);
  return s;
}

// The value at position i gets the time 10 * (i + 1), so a boundary time in the tables names its
// distance: 40 is the fourth value.
std::vector<DistanceEntry> series(const std::vector<double>& values) {
  std::vector<DistanceEntry> out;
  for (std::size_t i = 0; i < values.size(); ++i)
    out.push_back({i + 1, values[i], 10.0 * static_cast<double>(i + 1)});
  return out;
}

Topic topic(double start, double end, double confidence = 0.0, std::vector<double> scores = {}) {
  Topic t;
  t.start = start;
  t.end = end;
  t.confidence = confidence;
  t.boundary_scores = std::move(scores);
  return t;
}

// Two unit vectors at right angles: the cosine similarity is 1 between equal ones and 0 between
// the two, which gives distances of 0 and 1.
const EmbeddingVector kA = {1.0, 0.0};
const EmbeddingVector kB = {0.0, 1.0};

TEST(TopicOptions, MergedValuesAreReadAndClamped) {
  TopicOptions o = read_options(merge_options(Json::object()));
  EXPECT_EQ(o.language, "ru");
  EXPECT_DOUBLE_EQ(o.window_sec, 35.0);
  EXPECT_EQ(o.max_topics, 12);
  EXPECT_EQ(o.palette, (std::vector<long long>{7, 9, 5, 11, 13, 2, 6, 10}));
  EXPECT_EQ(o.model, "gigaam-v3-ctc");

  // Numbers outside a range move to its bound, 1 to 5 for the window and "500" to 60 for the step,
  // while null and unreadable text take the default. In the palette "x" is left out and -2 is
  // raised to 0.
  o = read_options(merge_options({{"topicLanguage", "  "},
                                  {"topicWindowSec", 1},
                                  {"topicStepSec", "500"},
                                  {"topicMinDurationSec", "abc"},
                                  {"topicSensitivity", nullptr},
                                  {"topicMaxTopics", 3.9},
                                  {"topicPalette", Json::array({3, "x", -2})},
                                  {"retakeModel", ""},
                                  {"retakeOnnxProviders", Json::array()}}));
  EXPECT_EQ(o.language, "ru");
  EXPECT_DOUBLE_EQ(o.window_sec, 5.0);
  EXPECT_DOUBLE_EQ(o.step_sec, 60.0);
  EXPECT_DOUBLE_EQ(o.min_duration_sec, 90.0);
  EXPECT_DOUBLE_EQ(o.sensitivity, 1.35);
  EXPECT_EQ(o.max_topics, 3);
  EXPECT_EQ(o.palette, (std::vector<long long>{3, 0}));
  EXPECT_EQ(o.model, "gigaam-v3-ctc");
  EXPECT_EQ(o.providers, Json::array({"CPUExecutionProvider"}));

  // Fractions are treated differently by type: the number 3.9 above is cut to 3, but the text
  // "3.5" is not a whole number and gives the default 12. The bounds are 1 and 64.
  const std::pair<Json, long long> max_topics[] = {{"3.5", 12}, {" 4 ", 4}, {100, 64}, {0, 1}, {"x", 12}};
  for (const auto& [value, expected] : max_topics) {
    EXPECT_EQ(read_options(merge_options({{"topicMaxTopics", value}})).max_topics, expected) << value.dump();
  }
  // A palette with no usable entry, or one that is not a list, is replaced by the eight default
  // colours, so a colour can always be chosen.
  EXPECT_EQ(read_options(merge_options({{"topicPalette", Json::array({"x"})}})).palette.size(), 8u);
  EXPECT_EQ(read_options(merge_options({{"topicPalette", "4"}})).palette.size(), 8u);
}

TEST(TopicSegments, NormalisationFillsFromWordsAndDropsUnusable) {
  const std::vector<retakes::Segment> transcript = {
      {5.0, 6.0, " позже ", {}},
      {2.0, 3.0, "", {{"два", 2.5, 3.0}, {"один", 2.0, 2.4}, {" ", 3.0, 3.5}, {"плохо", 4.0, 3.9}}},
      {7.0, 7.0, "нет длины", {}},
      {8.0, 9.0, " ", {}},
  };
  // The second input segment starts first and takes its text from its words in time order, without
  // the blank one and the one that ends before it starts.
  const auto segments = normalize_segments(transcript);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_DOUBLE_EQ(segments[0].start, 2.0);
  EXPECT_DOUBLE_EQ(segments[0].end, 3.0);
  EXPECT_EQ(segments[0].text, "один два");
  // Numbers are given after sorting and dropping, so they have no holes and follow the order in
  // time.
  EXPECT_EQ(segments[0].index, 0u);
  EXPECT_EQ(segments[1].text, "позже");
  EXPECT_EQ(segments[1].index, 1u);
}

TEST(TopicVectors, MeanUsesTheFirstDimensionAndUnitLength) {
  const EmbeddingVector other = {1.0, 1.0, 1.0};
  const EmbeddingVector empty;
  // The empty vector is skipped, so kA is the first to set the number of components. The later
  // vector with three components does not change it.
  const EmbeddingVector mean = mean_vector({&empty, &kA, &other, &kB});
  ASSERT_EQ(mean.size(), 2u);
  EXPECT_NEAR(mean[0], std::sqrt(0.5), 1e-12);
  EXPECT_NEAR(mean[1], std::sqrt(0.5), 1e-12);
  const EmbeddingVector minus_a = {-1.0, 0.0};
  // Opposite vectors cancel to length zero. Such a mean has no direction and cannot be scaled to
  // unit length, so the result is empty.
  EXPECT_TRUE(mean_vector({&kA, &minus_a}).empty());
  EXPECT_TRUE(mean_vector({&empty}).empty());
}

TEST(TopicBoundaries, ThresholdIsMedianPlusSensitivityTimesIqr) {
  struct Case {
    const char* name;
    std::vector<double> distances;
    double sensitivity;
    double threshold;
    std::vector<std::pair<double, double>> boundaries;  // (time, confidence)
  };
  // Quartiles are interpolated. For the clear jump the sorted values have median 0.11 and
  // quartiles 0.10 and 0.125, so the threshold is 0.11 + 1.35 * 0.025 = 0.14375. Confidence is the
  // share of the way from the threshold to the largest distance: with threshold 6 and maximum 12 a
  // distance of 8 gets 2 / 6. Without distances the threshold is 1.
  const Case cases[] = {
      {"no distances", {}, 1.35, 1.0, {}},
      // Equal distances: IQR 0, every change is a boundary with confidence 0.
      {"no jump", {0.2, 0.2, 0.2}, 1.35, 0.2, {{10, 0}, {20, 0}, {30, 0}}},
      {"one clear jump", {0.10, 0.12, 0.11, 0.9, 0.13, 0.09, 0.10}, 1.35, 0.14375, {{40, 1.0}}},
      // 0, 1, 2, 3, 4: median 2, IQR 2; the value at the threshold counts, with confidence 0.
      {"tie at threshold", {0, 1, 2, 3, 4}, 1.0, 4.0, {{50, 0.0}}},
      {"tie below the top", {0, 2, 4, 6, 8}, 0.5, 6.0, {{40, 0.0}, {50, 1.0}}},
      {"partial confidence", {0, 2, 4, 6, 8, 12}, 0.2, 6.0, {{40, 0.0}, {50, 1.0 / 3.0}, {60, 1.0}}},
      // Negative distances count as 0.
      {"negative", {-0.5, 0.0, 0.0}, 1.0, 0.0, {{10, 0}, {20, 0}, {30, 0}}},
  };
  for (const Case& c : cases) {
    const BoundaryDetection got = detect_boundaries(series(c.distances), c.sensitivity);
    EXPECT_NEAR(got.threshold, c.threshold, 1e-12) << c.name;
    ASSERT_EQ(got.boundaries.size(), c.boundaries.size()) << c.name;
    for (std::size_t i = 0; i < c.boundaries.size(); ++i) {
      EXPECT_DOUBLE_EQ(got.boundaries[i].time, c.boundaries[i].first) << c.name;
      EXPECT_NEAR(got.boundaries[i].confidence, c.boundaries[i].second, 1e-9) << c.name;
    }
  }
  // The -1 is raised to 0 before the statistics, so the values are 0, 0.4 and 0.8. The quartiles
  // 0.2 and 0.6 then give an IQR of 0.4.
  const BoundaryDetection stats = detect_boundaries(series({0.4, -1.0, 0.8}), 1.0);
  EXPECT_DOUBLE_EQ(stats.min, 0.0);
  EXPECT_DOUBLE_EQ(stats.max, 0.8);
  EXPECT_DOUBLE_EQ(stats.median, 0.4);
  EXPECT_DOUBLE_EQ(stats.iqr, 0.4);
}

TEST(TopicBoundaries, SnappingPicksTheNearestEdgeAndKeepsTheStrongerOfNeighbours) {
  const std::vector<TopicSegment> segments = {seg(0, 10, kA), seg(10.01, 20, kA), seg(30, 40, kB)};
  // 9.9 and 10.2 snap to 10 and 10.01: one boundary stays, the one with the larger distance.
  // 25 lies between the edges 20 and 30: the first edge wins.
  auto got = snap_boundaries({{10.2, 0.7, 0.5}, {25.0, 0.3, 0.1}, {9.9, 0.5, 0.2}}, segments);
  // The input is not in time order, but the result is. 10.2 is 0.19 s from the edge 10.01 and 0.20
  // s from 10, so it goes to the former, and its distance of 0.7 beats the 0.5 of its neighbour.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_DOUBLE_EQ(got[0].time, 10.01);
  EXPECT_DOUBLE_EQ(got[0].distance, 0.7);
  EXPECT_DOUBLE_EQ(got[1].time, 20.0);
  // On equal distances the earlier kept boundary stays.
  got = snap_boundaries({{9.9, 0.5, 0.2}, {10.2, 0.5, 0.9}}, segments);
  ASSERT_EQ(got.size(), 1u);
  // Only the distance decides between neighbours. The second boundary has the higher confidence,
  // 0.9 against 0.2, and still loses.
  EXPECT_DOUBLE_EQ(got[0].time, 10.0);
}

TEST(TopicBuilding, TopicsBetweenCutPointsCarryTheirBoundaryScores) {
  // The boundary at 150 lies past the end at 100. It is pulled back to the end rather than
  // dropped, so its score 1.0 still counts for the last topic. The start of the timeline has no
  // score, which leaves the first topic with one.
  auto topics = build_topics({{30, 0.9, 0.4}, {60, 0.9, 0.8}, {150, 0.9, 1.0}}, 0, 100);
  ASSERT_EQ(topics.size(), 3u);
  EXPECT_EQ(topics[0].boundary_scores, (std::vector<double>{0.4}));
  EXPECT_EQ(topics[1].boundary_scores, (std::vector<double>{0.4, 0.8}));
  // The confidence is the mean of the scores on both sides, (0.4 + 0.8) / 2.
  EXPECT_DOUBLE_EQ(topics[1].confidence, 0.6);
  EXPECT_EQ(topics[2].boundary_scores, (std::vector<double>{0.8, 1.0}));
  EXPECT_DOUBLE_EQ(topics[2].end, 100.0);
  // Points within 0.02 s merge and spans under 0.2 s give no topic.
  topics = build_topics({{0.01, 0.9, 0.5}, {50.1, 0.9, 0.5}}, 0, 50.2);
  // The point at 0.01 falls together with the start. The rest from 50.1 to 50.2 is only 0.1 s long
  // and is left out, so the topics need not reach the end of the timeline.
  ASSERT_EQ(topics.size(), 1u);
  EXPECT_DOUBLE_EQ(topics[0].end, 50.1);
  // Nothing left: one topic over the timeline with confidence 0.
  topics = build_topics({}, 0, 0.1);
  // The whole timeline is shorter than the smallest span, and one topic is still returned so that
  // later steps have something to work on.
  ASSERT_EQ(topics.size(), 1u);
  EXPECT_DOUBLE_EQ(topics[0].confidence, 0.0);
  // A timeline without length is the exception and gives no topics.
  EXPECT_TRUE(build_topics({}, 5, 5).empty());
}

TEST(TopicMerging, ShortTopicsJoinTheirMoreSimilarNeighbour) {
  // Close to kB (cosine about 0.98) and far from kA (about 0.2), so the 10 s topic should join the
  // one on its right.
  const EmbeddingVector near_b = {0.2, 0.98};
  const std::vector<TopicSegment> segments = {seg(0, 100, kA), seg(100, 110, near_b), seg(110, 200, kB),
                                              seg(200, 290, kA)};
  std::vector<Topic> topics = {topic(0, 100, 0.1, {0.1}), topic(100, 110, 0.7, {0.7}),
                               topic(110, 200, 0.3, {0.3}), topic(200, 290)};
  merge_short_topics(topics, segments, 90.0);
  // The topics from 110 to 200 and from 200 to 290 last exactly 90 s and count as long enough;
  // only the one in the middle is merged.
  ASSERT_EQ(topics.size(), 3u);
  EXPECT_DOUBLE_EQ(topics[1].start, 100.0);
  EXPECT_DOUBLE_EQ(topics[1].end, 200.0);
  // The joined topic keeps the larger of 0.7 and 0.3 instead of a new mean, while the score lists
  // are put together from left to right.
  EXPECT_DOUBLE_EQ(topics[1].confidence, 0.7);
  EXPECT_EQ(topics[1].boundary_scores, (std::vector<double>{0.7, 0.3}));

  // The first merges with the second, the last with the one before, equal similarity goes left.
  const struct {
    std::vector<Topic> topics;
    std::vector<std::pair<double, double>> expected;
  } cases[] = {
      {{topic(0, 10), topic(10, 200), topic(200, 300)}, {{0, 200}, {200, 300}}},
      {{topic(0, 100), topic(100, 200), topic(200, 210)}, {{0, 100}, {100, 210}}},
      {{topic(0, 95), topic(95, 100), topic(100, 200)}, {{0, 100}, {100, 200}}},
  };
  // One segment covers the whole timeline, so the topics have the same vector and similarity
  // cannot decide. Only the rules of position remain.
  const std::vector<TopicSegment> flat = {seg(0, 300, kA)};
  for (const auto& c : cases) {
    // The merge changes the list in place, and the table is const, so it works on a copy.
    std::vector<Topic> t = c.topics;
    merge_short_topics(t, flat, 90.0);
    ASSERT_EQ(t.size(), c.expected.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
      EXPECT_DOUBLE_EQ(t[i].start, c.expected[i].first);
      EXPECT_DOUBLE_EQ(t[i].end, c.expected[i].second);
    }
  }

  // A timeline shorter than the minimum ends as one topic.
  std::vector<Topic> all_short = {topic(0, 10), topic(10, 20), topic(20, 30)};
  merge_short_topics(all_short, flat, 90.0);
  ASSERT_EQ(all_short.size(), 1u);
  EXPECT_DOUBLE_EQ(all_short[0].end, 30.0);
}

// Values that are equal by mathematics follow the rules for equal values whatever order they are
// computed in: a mean does not depend on the order of its vectors, a short topic between two
// neighbours over the same segments in mirrored order merges left, and distances that differ
// only by rounding are all boundaries.
TEST(TopicTies, ValuesEqualByMathematicsFollowTheTieRules) {
  // The fixed seed repeats the same engine output on each run. The normal distribution is not
  // specified bit for bit, so another standard library may draw other vectors; the checks do not
  // depend on particular values.
  std::mt19937 rng(24);
  std::normal_distribution<double> normal;
  const auto random_vector = [&] {
    EmbeddingVector v(32);
    for (double& x : v) x = normal(rng);
    return v;
  };
  for (int draw = 0; draw < 200; ++draw) {
    const EmbeddingVector x = random_vector(), y = random_vector(), w = random_vector(), z = random_vector();
    // The comparison is exact on purpose. Plain addition of doubles can differ in the last digit
    // when the order changes, and that would be enough to upset a tie.
    ASSERT_EQ(mean_vector({&x, &y, &w}), mean_vector({&w, &x, &y})) << "draw " << draw;
    // The left neighbour holds x and y, the right one y and x. Their means are equal, so the short
    // topic in the middle is equally similar to both whatever z is.
    const std::vector<TopicSegment> segments = {seg(0, 50, x), seg(50, 100, y), seg(100, 110, z),
                                                seg(110, 160, y), seg(160, 210, x)};
    std::vector<Topic> topics = {topic(0, 100), topic(100, 110), topic(110, 210)};
    merge_short_topics(topics, segments, 90.0);
    ASSERT_EQ(topics.size(), 2u);
    // Joining left extends the first topic to 110; joining right would leave its end at 100.
    ASSERT_DOUBLE_EQ(topics[0].end, 110.0) << "draw " << draw << " merged right";
  }
  // Taken literally, the threshold would lie about 1e-14 above 0.3, so only the second value would
  // pass, with confidence 1. The comparison needs a tolerance to treat the four as equal, as in
  // the "no jump" case.
  const BoundaryDetection noisy = detect_boundaries(series({0.3, 0.3 + 2e-14, 0.3 - 1e-14, 0.3}), 1.35);
  ASSERT_EQ(noisy.boundaries.size(), 4u);
  for (const Boundary& b : noisy.boundaries) EXPECT_NEAR(b.confidence, 0.0, 1e-4);
}

TEST(TopicMerging, CountReductionJoinsTheMostSimilarPair) {
  const EmbeddingVector near_a = {0.95, 0.31};
  const std::vector<TopicSegment> segments = {seg(0, 100, kB), seg(100, 200, kA), seg(200, 300, near_a),
                                              seg(300, 400, kB)};
  std::vector<Topic> topics = {topic(0, 100), topic(100, 200), topic(200, 300), topic(300, 400)};
  reduce_topic_count(topics, segments, 3);
  // The two middle topics are joined. The first and last have identical vectors but are not
  // neighbours, and joining them would not give one continuous span.
  ASSERT_EQ(topics.size(), 3u);
  EXPECT_DOUBLE_EQ(topics[1].start, 100.0);
  EXPECT_DOUBLE_EQ(topics[1].end, 300.0);
  // The count is binding: topics are joined until one is left, however different they are.
  reduce_topic_count(topics, segments, 1);
  EXPECT_EQ(topics.size(), 1u);
}

TEST(TopicRecords, ColoursNumbersTimelineAndSampleText) {
  std::vector<Topic> topics;
  // The confidence of 1.5 is out of range on purpose, to show that records hold at most 1.
  for (int i = 0; i < 10; ++i) topics.push_back(topic(10.0 * i, 10.0 * i + 10, 1.5));
  topics[1].end = topics[1].start;  // invalid: skipped, but uses up number 2
  // The cut at 217 characters falls into the double blank, which is trimmed before "...".
  const std::string long_text = std::string(203, 'a') + "  bbbb";
  const std::vector<TopicSegment> segments = {seg(0, 5, kA, "первый\nкусок"), seg(5, 10, kA, long_text),
                                              seg(9, 10, kA, "третий"), seg(9.5, 10, kA, "четвёртый")};
  const std::vector<long long> palette = {7, 9, 5, 11, 13, 2, 6, 10};
  const Json records = topic_records(topics, segments, 60.0, palette);
  ASSERT_EQ(records.size(), 9u);
  EXPECT_EQ(records[0]["topicId"], 1);
  // Numbers come from the position in the topic list, so after the skipped second topic the next
  // record is number 3. The colour follows the same number: the third palette entry is 5.
  EXPECT_EQ(records[1]["topicId"], 3);
  EXPECT_EQ(records[7]["topicId"], 9);
  EXPECT_EQ(records[7]["colorIndex"], 7);  // the ninth topic starts the palette again
  EXPECT_EQ(records[1]["colorIndex"], 5);
  // The topic starts at 0, and the timeline offset of 60 s is added only when the record is
  // written.
  EXPECT_DOUBLE_EQ(records[0]["startSeconds"].get<double>(), 60.0);
  EXPECT_DOUBLE_EQ(records[0]["confidence"].get<double>(), 1.0);
  EXPECT_EQ(records[0]["markerTitle"], "Topic 1");

  // The first segment and the joining blank take 13 characters and the letters 203, so character
  // 217 is the first of the two blanks. The line break inside the text is kept here.
  EXPECT_EQ(records[0]["sampleText"], "первый\nкусок " + std::string(203, 'a') + "...");
  // In the comment the line break becomes a blank, which keeps the fragment on one line, and the
  // confidence has three decimals.
  EXPECT_EQ(records[0]["markerComment"],
            "Topic: 1\nConfidence: 1.000\nFragment: первый кусок " + std::string(203, 'a') + "...");
  // No segment lies between 20 and 30 s, so the sample is empty, but the topic still gets its
  // record.
  EXPECT_EQ(records[1]["sampleText"], "");
}

TEST(TopicDetection, WindowsFindTheJumpBetweenTwoSubjects) {
  // Windows of 15 s every 10 s: [0,15] {0,1}, [10,25] {1}, [20,35] nothing, [30,45] {2}, [40,50] {2}.
  const std::vector<TopicSegment> segments = {seg(0, 10, kA), seg(10, 20, kA), seg(40, 50, kB)};
  const auto windows = build_windows(segments, 15.0, 10.0);
  // The window over the silence is left out, so the windows on both sides of it become neighbours
  // and can be compared.
  ASSERT_EQ(windows.size(), 4u);
  EXPECT_EQ(windows[0].segment_indexes, (std::vector<std::size_t>{0, 1}));
  EXPECT_DOUBLE_EQ(windows[0].center, 7.5);
  // The last window is cut at the end of the transcript, so its centre is the middle of 40 to 50,
  // not of a full 15 s.
  EXPECT_DOUBLE_EQ(windows[3].center, 45.0);
  const auto distances = distance_series(windows);
  ASSERT_EQ(distances.size(), 3u);
  EXPECT_NEAR(distances[1].distance, 1.0, 1e-12);
  // The boundary lies at the start of the kB segment, not halfway between the centres of the two
  // windows, 17.5 and 37.5.
  EXPECT_DOUBLE_EQ(distances[1].boundary, 40.0);

  TopicOptions options;
  options.window_sec = 15.0;
  // The second topic lasts only 10 s. The minimum has to be below that, or the merge of short
  // topics would remove the change being tested.
  options.min_duration_sec = 5.0;
  const TopicDetection found = detect_topics(segments, options, 0.0);
  ASSERT_EQ(found.topics.size(), 2u);
  // The first topic reaches up to the boundary and so includes the silence from 20 to 40 s.
  EXPECT_DOUBLE_EQ(found.topics[0]["endSeconds"].get<double>(), 40.0);
  EXPECT_DOUBLE_EQ(found.topics[1]["confidence"].get<double>(), 1.0);
  EXPECT_EQ(found.topics[1]["sampleText"], "текст");

  // The limit on the count outweighs the clear change of subject, and the two topics are joined.
  options.max_topics = 1;
  EXPECT_EQ(detect_topics(segments, options, 0.0).topics.size(), 1u);
}

TEST(TopicDetection, OneSegmentIsOneTopicWithoutConfidence) {
  // One segment gives one window and therefore no distances, which explains the threshold of 1 and
  // the confidence of 0. The offset of 60 s moves the range from 3 to 8 onto 63 to 68.
  const TopicDetection found = detect_topics({seg(3, 8, kA, "одна фраза")}, TopicOptions{}, 60.0);
  ASSERT_EQ(found.topics.size(), 1u);
  const Json& t = found.topics[0];
  EXPECT_DOUBLE_EQ(t["startSeconds"].get<double>(), 63.0);
  EXPECT_DOUBLE_EQ(t["endSeconds"].get<double>(), 68.0);
  EXPECT_DOUBLE_EQ(t["confidence"].get<double>(), 0.0);
  EXPECT_EQ(t["colorIndex"], 7);
  EXPECT_EQ(found.windows, 1u);
  EXPECT_DOUBLE_EQ(found.detection.threshold, 1.0);
}

TEST(TopicCommand, FailureAnswersBeforeTranscription) {
  EXPECT_EQ(run(nullptr), Json({{"ok", false}, {"message", "Missing payload argument."}}));
  const std::string bad = "nope";
  EXPECT_EQ(run(&bad)["message"].get<std::string>().rfind("Invalid payload: ", 0), 0u);
  common::TempDir dir;
  const std::string missing = Json{{"mixdown", {{"path", (dir.path() / "x.wav").string()}}}}.dump();
  // The whole object is compared, so an additional key in the answer would fail the test as well.
  EXPECT_EQ(run(&missing), Json({{"ok", false}, {"message", "Mixdown audio not found."}}));
  // The last payload has no mixdown either. That it throws instead of giving the answer above
  // shows that the shape of the range is checked before the audio is looked for.
  for (const std::string payload : {"[]", R"({"mixdown": 5})", R"({"analysisRange": "0-10"})"}) {
    EXPECT_THROW(run(&payload), std::runtime_error) << payload;
  }
}

}  // namespace
}  // namespace sonotrim::topic_color_map
