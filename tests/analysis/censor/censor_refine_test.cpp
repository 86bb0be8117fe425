/*
 * Feeds hand-built JSON hits to the censor refinement and checks the three things it returns:
 * refined hits, time ranges and diagnostics. Hits from `root_hit` and `exact_hit` point into a
 * word list by `sourceIndex`, and `refine` hands both on with empty ffmpeg and input paths, so the
 * passes that need audio cannot run there. `CensorLowEnergyTest` calls `refine_censor_hits`
 * directly instead, on a generated WAV that its tests share and only read. Many expected numbers
 * follow from the fixed spacing of the word lists, so a change there shifts results in several
 * tests.
 */
#include "analysis/censor/censor_refine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/files.hpp"
#include "support/test_audio.hpp"

namespace sa = sonotrim::analysis;
using sonotrim::Json;

namespace {

// Builds a root-match hit whose members agree with each other: `dur` is computed from the two
// times, `rule` from the mode, and `matchedExact` stays null. The default root fits "сукин" in
// contains mode; a caller with another word passes a root that occurs in it.
Json root_hit(const std::string& word, double start, double end, long long index,
              const std::string& root = "сук", const std::string& mode = "contains") {
  // Each inner pair starts with a string, which is what turns this brace list into an object and
  // not an array.
  return Json{{"word", word},
              {"normalizedWord", word},
              {"start", start},
              {"end", end},
              {"dur", end - start},
              {"matchType", "root"},
              {"matchMode", mode},
              {"matchedRoot", root},
              {"matchedExact", nullptr},
              {"rule", "root:" + mode},
              {"sourceIndex", index}};
}

// The counterpart of `root_hit`: `matchedExact` repeats the word and `matchedRoot` is null, so a
// transcript word agrees with this hit only if it reads the same once normalised.
Json exact_hit(const std::string& word, double start, double end, long long index) {
  return Json{{"word", word},         {"normalizedWord", word}, {"start", start},
              {"end", end},           {"dur", end - start},     {"matchType", "exact"},
              {"matchMode", "exact"}, {"matchedRoot", nullptr}, {"matchedExact", word},
              {"rule", "exact"},      {"sourceIndex", index}};
}

// A transcript entry carries just text and times. Its position in the array is its identity, and
// that position is what a hit's `sourceIndex` refers to.
Json word(const std::string& text, double start, double end) {
  return Json{{"word", text}, {"start", start}, {"end", end}};
}

// Transcript of ten words, 0.5 s apart, 0.3 s long; hits are placed on some of them.
Json transcript() {
  // Word i covers [0.5i, 0.5i + 0.3], so index 4 is [2.0, 2.3] and the last word ends at 4.8. Hits
  // meant to sit on a word use these times; "слово0" to "слово9" match none of the censored words,
  // so tests that need a lexical match overwrite the text.
  Json words = Json::array();
  for (int i = 0; i < 10; ++i)
    words.push_back(word(std::string("слово").append(std::to_string(i)), i * 0.5, i * 0.5 + 0.3));
  return words;
}

Json refine(const Json& hits, const Json& options, const Json& words, std::optional<double> total = 10.0) {
  return sa::refine_censor_hits(hits, options, "", "", total, 1.2, words);
}

// Gives the expected ranges the JSON shape of the result, an array of [start, end] pairs, so that
// a whole result can be compared at once, including its order.
Json ranges(std::initializer_list<std::pair<double, double>> items) {
  Json out = Json::array();
  for (const auto& [s, e] : items) out.push_back(Json::array({s, e}));
  return out;
}

TEST(CensorRefine, NoUsableHits) {
  // Three ways for a hit to be unusable: no length, a start given as text, and an entry that is
  // not an object. They are dropped before counting, hence `inputHitCount` 0 for three inputs.
  const Json bad =
      Json::array({Json{{"start", 1.0}, {"end", 1.0}}, Json{{"start", "1"}, {"end", 2.0}}, Json(5)});
  const Json result = refine(bad, Json::object(), transcript());
  EXPECT_EQ(result["hits"], Json::array());
  EXPECT_EQ(result["ranges"], Json::array());
  // The comparison is against the complete record: with nothing to refine each pass reports just
  // that it is off, and there is no `tokenAwareMerge` member at all.
  EXPECT_EQ(result["diagnostics"], Json::parse(R"({"version": "censor_refine_v5", "inputHitCount": 0,
      "rangeOffset": {"enabled": false}, "suspiciousLongPolicy": {"enabled": false},
      "timingUncertainty": {"enabled": false}, "localRealign": {"enabled": false},
      "rescueAlign": {"enabled": false}, "acousticLowEnergyFilter": {"enabled": false},
      "mergeGapSec": 0.0, "outputHitCount": 0, "rawRangesCount": 0, "finalRangesCount": 0})"));
}

TEST(CensorRefine, DefaultsKeepRangesAnnotateAndMergeOnlyTouching) {
  // The texts at indices 3 to 5 are replaced so that each hit agrees with its source word.
  // Otherwise a lexical mismatch would be added to the reasons checked below.
  Json words = transcript();
  words[3]["word"] = "сукин";
  words[4]["word"] = "хер";
  words[5]["word"] = "хер";
  // Hits on words 3 and 4 touch after word 3 is recognised long; word 5 stands apart. Out of order.
  const Json hits = Json::array(
      {exact_hit("хер", 2.5, 2.8, 5), exact_hit("хер", 2.0, 2.3, 4), root_hit("сукин", 1.5, 2.0, 3)});
  const Json result = refine(hits, Json::object(), words);
  // With the default gap of 0, [1.5, 2.0] and [2.0, 2.3] join because they share an endpoint,
  // while the 0.2 s before 2.5 keeps the last range apart. That is three raw ranges, one merge and
  // two final ranges.
  EXPECT_EQ(result["ranges"], ranges({{1.5, 2.3}, {2.5, 2.8}}));
  const Json& refined = result["hits"];
  // Indexing a const Json array past its end is undefined, so a wrong size has to stop the test
  // before the elements are read.
  ASSERT_EQ(refined.size(), 3u);
  EXPECT_EQ(refined[0]["sourceIndex"], 3);  // candidate order: by working range
  EXPECT_EQ(refined[0]["rangeStart"], 1.5);
  EXPECT_EQ(refined[0]["rangeEnd"], 2.0);
  EXPECT_EQ(refined[0]["rangeDur"], 0.5);
  EXPECT_EQ(refined[0]["timingUncertaintyReasons"], Json::parse(R"(["root_contains"])"));
  EXPECT_EQ(refined[0]["sourceWordOverlapRatio"], 1.0);  // 0.3 s shared over the shorter 0.3 s word
  EXPECT_EQ(refined[1]["timingUncertain"], false);
  EXPECT_EQ(refined[1]["timingUncertaintyScore"], 0);
  EXPECT_EQ(refined[1]["sourceWord"], "хер");

  const Json& diag = result["diagnostics"];
  EXPECT_EQ(diag["inputHitCount"], 3);
  EXPECT_EQ(diag["outputHitCount"], 3);
  EXPECT_EQ(diag["rawRangesCount"], 3);
  EXPECT_EQ(diag["finalRangesCount"], 2);
  EXPECT_EQ(diag["rangesMergedCount"], 1);
  EXPECT_EQ(diag["rangeOffset"]["enabled"], false);
  EXPECT_EQ(diag["suspiciousLongPolicy"]["action"], "keep");
  // Annotated counts each hit that was looked at, uncertain just those with a reason: here the
  // contains-mode root hit alone.
  EXPECT_EQ(diag["timingUncertainty"]["annotatedCount"], 3);
  EXPECT_EQ(diag["timingUncertainty"]["uncertainCount"], 1);
  EXPECT_EQ(diag["timingUncertainty"]["longSec"], 1.2);
  EXPECT_EQ(diag["tokenAwareMerge"]["available"], true);
  EXPECT_EQ(diag["tokenAwareMerge"]["allowedMergeCount"], 1);
  EXPECT_EQ(diag["localRealign"]["enabled"], false);
  // The recheck's threshold is part of the record even though no option switched that pass on.
  EXPECT_EQ(diag["rescueAlign"]["keywordRecheck"]["lowEnergyMeanDb"], -46.0);
}

TEST(CensorRefine, TimingUncertaintyReasons) {
  Json words = transcript();
  // Index 2 covers [1.0, 1.3]. Its capital letter and exclamation mark also check that the
  // comparison with "хер" ignores case and punctuation, since the clean case must give no reason
  // at all.
  words[2]["word"] = "Хер!";
  struct Case {
    const char* name;
    Json hit;
    std::vector<std::string> reasons;
  };
  Json without_index = exact_hit("хер", 1.0, 1.3, 2);
  without_index.erase("sourceIndex");
  // The index is now a floating-point JSON number. Though equal to 2, it is treated like an absent
  // one, so the source word cannot be looked up either.
  Json fraction_index = exact_hit("хер", 1.0, 1.3, 2);
  fraction_index["sourceIndex"] = 2.0;
  // Each hit departs from the clean one in as few ways as possible, so that its reasons stand
  // alone. Index 99 is a valid number beyond the ten words, so just the word is missing. The hit
  // on word 3 has exactly that word's times and differs only in text. The shifted hit [1.2, 1.5]
  // shares 0.1 s with [1.0, 1.3], a ratio of about 0.33. The 0.03 s hit lies wholly inside its
  // word, so its overlap is full and shortness is its one reason.
  const std::vector<Case> cases = {
      {"clean exact", exact_hit("хер", 1.0, 1.3, 2), {}},
      {"root contains", root_hit("хер", 1.0, 1.3, 2, "хер"), {"root_contains"}},
      {"root prefix", root_hit("херь", 1.0, 1.3, 2, "хер", "prefix"), {}},
      {"too short", exact_hit("хер", 1.0, 1.03, 2), {"duration_too_short"}},
      {"too long", exact_hit("хер", 0.9, 2.2, 2), {"duration_too_long"}},  // covers its word: no low overlap
      {"no index", without_index, {"source_index_missing", "source_word_missing"}},
      {"fraction index", fraction_index, {"source_index_missing", "source_word_missing"}},
      {"index out of range", exact_hit("хер", 1.0, 1.3, 99), {"source_word_missing"}},
      {"other word", exact_hit("хер", 1.5, 1.8, 3), {"source_word_lexical_mismatch"}},
      {"shifted", exact_hit("хер", 1.2, 1.5, 2), {"low_source_overlap"}},
  };
  for (const auto& c : cases) {
    // One hit per run, so the sample list has exactly one entry for an uncertain hit and none for
    // a clean one.
    const Json result = refine(Json::array({c.hit}), Json::object(), words);
    const Json& hit = result["hits"][0];
    Json expected = Json::array();
    for (const auto& r : c.reasons) expected.push_back(r);
    EXPECT_EQ(hit["timingUncertaintyReasons"], expected) << c.name;
    EXPECT_EQ(hit["timingUncertain"], !c.reasons.empty()) << c.name;
    EXPECT_EQ(result["diagnostics"]["timingUncertainty"]["samples"].size(), c.reasons.empty() ? 0u : 1u)
        << c.name;
  }
  // The same hit gets "root_contains" in the table above. With the pass switched off, here by the
  // text "no", the hit gains no `timingUncertain` member, not even a false one.
  const Json off = refine(Json::array({root_hit("хер", 1.0, 1.3, 2, "хер")}),
                          Json{{"censorTimingUncertaintyEnabled", "no"}}, words);
  EXPECT_FALSE(off["hits"][0].contains("timingUncertain"));
  EXPECT_EQ(off["diagnostics"]["timingUncertainty"]["annotatedCount"], 0);
}

TEST(CensorRefine, LexicalMatchKinds) {
  // These three outlive the table below, which stores pointers to them.
  const Json exact = exact_hit("хер", 0, 1, 0);
  const Json prefix = root_hit("блядский", 0, 1, 0, "бляд", "prefix");
  const Json contains = root_hit("сукин", 0, 1, 0);
  struct Case {
    Json word;
    const Json* hit;
    std::string kind;  // empty: no match
    int rank;
  };
  // Rank grows as the evidence weakens: the hit's exact form is 0, its own word 1, a root at the
  // start 2, a root anywhere 3. "выблядок" contains "бляд" but does not start with it, so the
  // prefix-mode hit rejects it. Text without letters and a null word match nothing.
  const std::vector<Case> cases = {
      {Json("ХЕР!"), &exact, "exact_matchedExact", 0},
      {Json("Блядский"), &prefix, "exact_originalWord", 1},
      {Json("блядь"), &prefix, "root_prefix", 2},
      {Json("выблядок"), &prefix, "", 0},
      {Json("сукой"), &contains, "root_contains", 3},
      {Json("..."), &contains, "", 0},
      {Json(nullptr), &exact, "", 0},
  };
  for (const auto& c : cases) {
    const auto match = sa::censor_lexical_match(c.word, *c.hit);
    // A missing match is compared as an empty kind, so one table covers both outcomes; the rank is
    // read only where a match exists.
    EXPECT_EQ(match ? match->kind : "", c.kind) << c.word.dump();
    if (match) {
      EXPECT_EQ(match->rank, c.rank) << c.word.dump();
    }
  }
}

TEST(CensorRefine, SuspiciousLongPolicy) {
  const Json words = transcript();
  // Both hits last 1.5 s, so duration alone does not tell them apart; just their match type
  // decides which one the policy touches.
  const Json hits = Json::array({exact_hit("хер", 2.0, 3.5, 4), root_hit("сукин", 5.0, 6.5, 8)});
  // The padded, capitalised " Trim " must be read as the trim action. Both pads are set so that
  // the results show which of them a flagged hit still receives.
  const Json trim_options = {{"censorLongSingleWordEnabled", true},
                             {"censorLongSingleWordAction", " Trim "},
                             {"censorLongSingleWordThresholdSec", 1.0},
                             {"censorRangeStartPadMs", 100},
                             {"censorRangeEndPadMs", 50}};
  const Json trimmed = refine(hits, trim_options, words);
  ASSERT_EQ(trimmed["hits"].size(), 2u);
  const Json& exact = trimmed["hits"][0];
  EXPECT_EQ(exact["suspiciousLongFlag"], true);
  EXPECT_EQ(exact["rangeStart"], 2.0);  // no start pad for a flagged hit
  EXPECT_EQ(exact["rangeEnd"], 2.57);   // 0.52 s, then the end pad
  const Json& root = trimmed["hits"][1];
  EXPECT_FALSE(root.contains("suspiciousLongFlag"));  // only exact hits with the default
  // The root hit gets both pads and no trim: 5.0 - 0.1 = 4.9 and 6.5 + 0.05 = 6.55.
  EXPECT_EQ(root["rangeStart"], 4.9);
  EXPECT_EQ(root["rangeEnd"], 6.55);
  const Json& policy = trimmed["diagnostics"]["suspiciousLongPolicy"];
  EXPECT_EQ(policy["suspiciousCount"], 1);
  EXPECT_EQ(policy["trimmedCount"], 1);
  EXPECT_EQ(policy["samples"][0]["reason"], "suspicious_long_trim");
  // The sample shows the range as the trim left it, before padding, hence 2.52 here against the
  // 2.57 in the hit.
  EXPECT_EQ(policy["samples"][0]["output"], Json::parse("[2.0, 2.52]"));
  EXPECT_EQ(trimmed["diagnostics"]["rangeOffset"]["noStartPadOnSuspiciousLong"], true);

  struct Case {
    const char* name;
    Json options;
    std::optional<double> total;
    std::size_t kept;
    const char* sample_reason;  // nullptr: nothing recorded
  };
  // No threshold is given in these cases, so they also show that 1.5 s exceeds the default one. An
  // absent or unknown action falls back to keeping the hit and records no sample. With
  // `censorLongSingleWordOnlyExact` false the root hit is rejected as well, leaving none;
  // otherwise it is the one that survives.
  const std::vector<Case> cases = {
      {"action absent keeps", {{"censorLongSingleWordEnabled", true}}, 10.0, 2, nullptr},
      {"unknown action keeps",
       {{"censorLongSingleWordEnabled", true}, {"censorLongSingleWordAction", "cut"}},
       10.0,
       2,
       nullptr},
      {"reject",
       {{"censorLongSingleWordEnabled", true}, {"censorLongSingleWordAction", "reject"}},
       10.0,
       1,
       "suspicious_long_reject"},
      {"root hits too",
       {{"censorLongSingleWordEnabled", "yes"},
        {"censorLongSingleWordAction", "reject"},
        {"censorLongSingleWordOnlyExact", false}},
       10.0,
       0,
       "suspicious_long_reject"},
      // The audio ends before the exact hit: trimming leaves nothing of it.
      {"trim collapse",
       {{"censorLongSingleWordEnabled", true}, {"censorLongSingleWordAction", "trim"}},
       1.5,
       1,
       "suspicious_long_trim_collapse"},
  };
  for (const auto& c : cases) {
    const Json result = refine(hits, c.options, words, c.total);
    EXPECT_EQ(result["hits"].size(), c.kept) << c.name;
    const Json& samples = result["diagnostics"]["suspiciousLongPolicy"]["samples"];
    if (c.sample_reason) {
      // A fatal check, because the next line reads the first sample. A failure here ends the whole
      // test, so later cases do not run.
      ASSERT_FALSE(samples.empty()) << c.name;
      EXPECT_EQ(samples[0]["reason"], c.sample_reason) << c.name;
    } else {
      EXPECT_TRUE(samples.empty()) << c.name;
    }
  }
}

TEST(CensorRefine, PaddingClampsToTheAudio) {
  // One hit near each end of the 10 s audio, so each meets a clamp: 0.1 - 0.25 stops at 0.0, and
  // 9.95 + 0.12 = 10.07 stops at 10.0. The inner edges move by the full pad, to 0.52 and 9.55. The
  // end pad is given as text and must still be read as a number.
  const Json hits = Json::array({exact_hit("хер", 0.1, 0.4, 0), exact_hit("хер", 9.8, 9.95, 9)});
  const Json result =
      refine(hits, Json{{"censorRangeStartPadMs", 250}, {"censorRangeEndPadMs", "120"}}, transcript(), 10.0);
  EXPECT_EQ(result["ranges"], ranges({{0.0, 0.52}, {9.55, 10.0}}));
  const Json& offset = result["diagnostics"]["rangeOffset"];
  EXPECT_EQ(offset["startPadSec"], 0.25);
  EXPECT_EQ(offset["endPadSec"], 0.12);
  EXPECT_EQ(offset["adjustedCount"], 2);
  EXPECT_EQ(offset["startMovedLeftCount"], 2);
  EXPECT_EQ(offset["endMovedRightCount"], 2);
  // The delta is what remains after clamping: the start moved 0.1 s to reach zero, not the 0.25 s
  // asked for.
  EXPECT_EQ(offset["samples"][0]["deltaStartSec"], -0.1);
  // Negative pads count as none.
  EXPECT_EQ(refine(hits, Json{{"censorRangeStartPadMs", -300}},
                   transcript())["diagnostics"]["rangeOffset"]["enabled"],
            false);
}

TEST(CensorRefine, TokenAwareMerge) {
  Json words = Json::array();
  // Word i starts at second i, so these times do not line up with the hits below. Whether a word
  // lies between two hits is decided by source index: "w5" at 5.0 blocks the hits at 4.0 and 4.5
  // because 5 lies between 4 and 6.
  for (int i = 0; i < 8; ++i)
    words.push_back(word(std::string("w").append(std::to_string(i)), i * 1.0, i * 1.0 + 0.1));
  // The usual pair of hits is 0.2 s apart (4.3 to 4.5), inside this limit, so only the words
  // between them can prevent the merge.
  const Json gap300 = {{"censorRangeMergeGapMs", 300}};
  struct Case {
    const char* name;
    Json hits;
    Json words;
    Json expected;
    long long blocked;
  };
  // Each variant is a copy with word 5 altered, leaving `words` intact for the other cases.
  Json empty_text_between = words;
  empty_text_between[5]["word"] = " ";
  Json zero_length_between = words;
  zero_length_between[5]["end"] = zero_length_between[5]["start"];
  Json untimed_between = words;
  untimed_between[5].erase("start");
  // A word blocks a merge if it has text and is not itself a hit. A blank text or equal start and
  // end cancels that, while a missing start does not: the untimed word still blocks. The last case
  // has a 0.4 s gap, over the limit, so no merge was due and the blocked count stays 0. Keep the
  // clean-word case first, because the checks after the loop reuse `cases[0]`.
  const std::vector<Case> cases = {
      {"clean word between", Json::array({exact_hit("хер", 4.0, 4.3, 4), exact_hit("хер", 4.5, 4.8, 6)}),
       words, ranges({{4.0, 4.3}, {4.5, 4.8}}), 1},
      {"adjacent words", Json::array({exact_hit("хер", 4.0, 4.3, 4), exact_hit("хер", 4.5, 4.8, 5)}), words,
       ranges({{4.0, 4.8}}), 0},
      // The word between is itself a hit (recognised elsewhere in time): no block.
      {"hit between",
       Json::array(
           {exact_hit("хер", 4.0, 4.3, 4), exact_hit("хер", 4.5, 4.8, 6), exact_hit("хер", 0.5, 0.6, 5)}),
       words, ranges({{0.5, 0.6}, {4.0, 4.8}}), 0},
      {"empty text between", Json::array({exact_hit("хер", 4.0, 4.3, 4), exact_hit("хер", 4.5, 4.8, 6)}),
       empty_text_between, ranges({{4.0, 4.8}}), 0},
      {"zero-length word between",
       Json::array({exact_hit("хер", 4.0, 4.3, 4), exact_hit("хер", 4.5, 4.8, 6)}), zero_length_between,
       ranges({{4.0, 4.8}}), 0},
      {"untimed word between", Json::array({exact_hit("хер", 4.0, 4.3, 4), exact_hit("хер", 4.5, 4.8, 6)}),
       untimed_between, ranges({{4.0, 4.3}, {4.5, 4.8}}), 1},
      {"beyond the gap", Json::array({exact_hit("хер", 4.0, 4.3, 4), exact_hit("хер", 4.7, 4.8, 5)}), words,
       ranges({{4.0, 4.3}, {4.7, 4.8}}), 0},
  };
  for (const auto& c : cases) {
    const Json result = refine(c.hits, gap300, c.words);
    EXPECT_EQ(result["ranges"], c.expected) << c.name;
    EXPECT_EQ(result["diagnostics"]["tokenAwareMerge"]["blockedMergeCount"], c.blocked) << c.name;
  }
  const Json blocked = refine(cases[0].hits, gap300, words)["diagnostics"]["tokenAwareMerge"];
  EXPECT_EQ(blocked["groupsCount"], 2);
  // The whole sample is compared, so the word's index and its own times must be reported along
  // with the two ranges it kept apart.
  EXPECT_EQ(blocked["samples"][0], Json::parse(R"({"reason": "clean_words_between_hits", "prevWord": "хер",
      "nextWord": "хер", "prevRange": [4.0, 4.3], "nextRange": [4.5, 4.8], "cleanBridgeWordCount": 1,
      "cleanBridgeWordSamples": [{"word": "w5", "index": 5, "start": 5.0, "end": 5.1}],
      "prevSourceIndex": 4, "nextSourceIndex": 6})"));

  // Without words or source indices the ranges merge by the gap alone.
  Json no_index = cases[0].hits;
  // Works on a copy, since the table is const and its first case is used with indices again on the
  // next line.
  for (auto& hit : no_index) hit.erase("sourceIndex");
  // The pair that was blocked above now becomes [4.0, 4.8] in both runs: lacking either words or
  // indices, no word between can be established, and the 0.2 s gap decides. The reason names which
  // of the two was absent.
  const Json fallback_words = refine(cases[0].hits, gap300, Json::array());
  const Json fallback_index = refine(no_index, gap300, words);
  EXPECT_EQ(fallback_words["ranges"], ranges({{4.0, 4.8}}));
  EXPECT_EQ(fallback_words["diagnostics"]["tokenAwareMerge"]["fallbackReason"], "transcript_words_missing");
  EXPECT_EQ(fallback_index["ranges"], ranges({{4.0, 4.8}}));
  EXPECT_EQ(fallback_index["diagnostics"]["tokenAwareMerge"]["fallbackReason"], "source_index_missing");
  EXPECT_EQ(fallback_index["diagnostics"]["tokenAwareMerge"]["candidatesWithoutSourceIndex"], 2);
}

TEST(CensorRefine, HitsWithoutAWordAreSampledWithoutChange) {
  // Two wordless hits 0.2 s apart with a clean word between them: each pass that samples runs.
  Json hits = Json::array({exact_hit("хер", 2.0, 3.5, 4), exact_hit("хер", 3.7, 3.8, 8)});
  // Only `word` goes; `sourceIndex` has to stay, or the merge step would fall back to the gap and
  // record no blocked pair.
  for (auto& hit : hits) hit.erase("word");
  // The numbers keep the hits apart yet close enough to be considered: [2.0, 3.5] is trimmed by
  // 1400 ms to end at 3.4 and padded back to 3.5, and the second hit grows to [3.7, 3.9]. The 0.2
  // s left is under the 300 ms gap, and words 5 to 7 block the merge.
  const Json options = {{"censorLongSingleWordEnabled", true},
                        {"censorLongSingleWordAction", "trim"},
                        {"censorLongSingleWordTrimMs", 1400},
                        {"censorRangeEndPadMs", 100},
                        {"censorRangeMergeGapMs", 300}};
  const Json result = refine(hits, options, transcript());
  ASSERT_EQ(result["hits"].size(), 2u);
  // Reading an absent key through the non-const `operator[]` would insert it as null, so this
  // guards against a sampling pass altering the hits it reports on.
  for (const Json& hit : result["hits"]) EXPECT_FALSE(hit.contains("word")) << hit.dump();
  const Json& diag = result["diagnostics"];
  EXPECT_EQ(diag["suspiciousLongPolicy"]["samples"][0]["word"], nullptr);
  EXPECT_EQ(diag["timingUncertainty"]["samples"][0]["word"], nullptr);
  EXPECT_EQ(diag["rangeOffset"]["samples"][0]["word"], nullptr);
  EXPECT_EQ(diag["tokenAwareMerge"]["blockedMergeCount"], 1);
  EXPECT_EQ(diag["tokenAwareMerge"]["samples"][0]["prevWord"], nullptr);
  EXPECT_EQ(diag["tokenAwareMerge"]["samples"][0]["nextWord"], nullptr);
  EXPECT_EQ(result["ranges"], ranges({{2.0, 3.5}, {3.7, 3.9}}));
}

TEST(CensorRefine, RealignPassesWithoutAudioRecordTheMissingInput) {
  const Json hits = Json::array({exact_hit("хер", 1.0, 1.3, 2)});
  // `refine` supplies no paths, so both passes are switched on but have nothing to work with. "on"
  // checks a further text form of true.
  const Json result = refine(hits,
                             Json{{"censorLocalRealignEnabled", true},
                                  {"censorRescueAlignEnabled", "on"},
                                  {"censorKeywordRecheckEnabled", true}},
                             transcript());
  const Json& diag = result["diagnostics"];
  for (const char* pass : {"localRealign", "rescueAlign"}) {
    EXPECT_EQ(diag[pass]["enabled"], true) << pass;
    EXPECT_EQ(diag[pass]["available"], false) << pass;
    EXPECT_EQ(diag[pass]["errors"], Json::parse(R"(["ffmpeg_or_input_missing"])")) << pass;
    // The absence of a setting shows that the pass stopped before reading its options.
    EXPECT_FALSE(diag[pass].contains("searchPadSec")) << pass;
  }
  // The recheck's settings stay unresolved when the rescue align cannot run.
  EXPECT_EQ(diag["rescueAlign"]["keywordRecheck"]["enabled"], false);
  EXPECT_EQ(diag["rescueAlign"]["keywordRecheck"]["maxChecks"], 0);
  // A pass that could not run leaves the hit's times as they came in.
  EXPECT_EQ(result["ranges"], ranges({{1.0, 1.3}}));
}

// 1 s tone, 1 s digital silence, 1 s tone.
class CensorLowEnergyTest : public ::testing::Test {
 protected:
  // The WAV is made once for the suite. `dir_` is a raw static pointer owned by these two
  // functions, so `wav()` may be called only between them.
  static void SetUpTestSuite() {
    dir_ = new sonotrim::common::TempDir();
    sonotrim::test::make_tone_silence_wav(dir_->path() / "mix.wav", {{true, 1.0}, {false, 1.0}, {true, 1.0}});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string wav() { return (dir_->path() / "mix.wav").string(); }
  static sonotrim::common::TempDir* dir_;

  // One hit per stretch of the file: the first tone, the silence, and the second tone. The last is
  // just 0.03 s long to exercise the shortest probe window.
  Json hits() const {
    return Json::array(
        {exact_hit("хер", 0.2, 0.5, 0), exact_hit("хер", 1.2, 1.5, 1), exact_hit("хер", 2.2, 2.23, 2)});
  }
  // The filter needs both switches, so they are the base here; members of `extra` are added or
  // replace one of the same name.
  static Json options(Json extra = Json::object()) {
    Json out = {{"censorPostFilterEnabled", true}, {"censorAcousticLowEnergyEnabled", true}};
    out.update(extra);
    return out;
  }
};
sonotrim::common::TempDir* CensorLowEnergyTest::dir_ = nullptr;

TEST_F(CensorLowEnergyTest, DropsHitsOnSilence) {
  // An empty word list is enough, since the filter judges the audio alone.
  const Json result = sa::refine_censor_hits(hits(), options(), "ffmpeg", wav(), 3.0, 1.2, Json::array());
  EXPECT_EQ(result["ranges"], ranges({{0.2, 0.5}, {2.2, 2.23}}));
  const Json& filter = result["diagnostics"]["acousticLowEnergyFilter"];
  EXPECT_EQ(filter["available"], true);
  EXPECT_EQ(filter["checksRun"], 3);
  EXPECT_EQ(filter["rejectedCount"], 1);
  EXPECT_EQ(filter["samples"][0]["reason"], "low_energy");
  // FFmpeg's volumedetect gives this level for 16-bit digital silence.
  EXPECT_EQ(filter["samples"][0]["meanDb"], -91.0);
  // The 0.03 s hit is probed over the shortest window.
  EXPECT_EQ(filter["minCheckDurSec"], 0.04);
}

TEST_F(CensorLowEnergyTest, BudgetMissingAudioAndProbeErrors) {
  // With a budget of one, the probe goes to the hit on the first tone. The hit on silence is never
  // measured and therefore stays: a hit is dropped only on a measured low level.
  const Json budget = sa::refine_censor_hits(hits(), options({{"censorAcousticLowEnergyMaxChecks", 1}}),
                                             "ffmpeg", wav(), 3.0, 1.2, Json::array());
  EXPECT_EQ(budget["hits"].size(), 3u);
  EXPECT_EQ(budget["diagnostics"]["acousticLowEnergyFilter"]["checksRun"], 1);
  EXPECT_EQ(budget["diagnostics"]["acousticLowEnergyFilter"]["checksSkippedOverBudget"], 2);

  const Json missing = sa::refine_censor_hits(hits(), options(), "", wav(), 3.0, 1.2, Json::array());
  EXPECT_EQ(missing["hits"].size(), 3u);
  EXPECT_EQ(missing["diagnostics"]["acousticLowEnergyFilter"]["errors"],
            Json::parse(R"(["ffmpeg_or_input_missing"])"));
  EXPECT_EQ(missing["diagnostics"]["acousticLowEnergyFilter"]["available"], false);

  // The paths are filled in, so the filter starts, and each of the three probes fails by itself. A
  // failed probe adds an error, does not count as a check run and leaves its hit in place.
  const Json failing = sa::refine_censor_hits(hits(), options(), "ffmpeg",
                                              (dir_->path() / "gone.wav").string(), 3.0, 1.2, Json::array());
  EXPECT_EQ(failing["hits"].size(), 3u);
  const Json& errors = failing["diagnostics"]["acousticLowEnergyFilter"]["errors"];
  ASSERT_EQ(errors.size(), 3u);
  // `rfind` with position 0 tests for a prefix. The exit code after it is left open.
  EXPECT_EQ(errors[0].get<std::string>().rfind("FFmpeg volumedetect(window) failed with code ", 0), 0u);
  EXPECT_EQ(failing["diagnostics"]["acousticLowEnergyFilter"]["checksRun"], 0);

  // One switch alone leaves the filter off.
  const Json one_switch = sa::refine_censor_hits(hits(), Json{{"censorAcousticLowEnergyEnabled", true}},
                                                 "ffmpeg", wav(), 3.0, 1.2, Json::array());
  EXPECT_EQ(one_switch["hits"].size(), 3u);
  EXPECT_EQ(one_switch["diagnostics"]["acousticLowEnergyFilter"]["enabled"], false);
}

// Returns member names in stored order, so comparing two lists also compares order. This depends
// on a Json type that keeps insertion order: the expected lists are not alphabetical.
std::vector<std::string> keys(const Json& record) {
  std::vector<std::string> out;
  for (const auto& item : record.items()) out.push_back(item.key());
  return out;
}

// The host reads these records as written: every pass that samples runs once here.
TEST_F(CensorLowEnergyTest, RecordsListTheirMembersInOrder) {
  // Chosen so that each pass has something to sample. At a 0.25 s threshold the 0.3 s hits are
  // long; the first is trimmed to [0.2, 0.45] and padded back to 0.5. The silent middle hit is
  // dropped, which leaves 0.5 to 2.2, a gap of 1.7 s within the 2 s limit, with word 1 between the
  // two source indices.
  const Json settings = options({{"censorLongSingleWordEnabled", true},
                                 {"censorLongSingleWordAction", "trim"},
                                 {"censorLongSingleWordThresholdSec", 0.25},
                                 {"censorLongSingleWordTrimMs", 250},
                                 {"censorRangeEndPadMs", 50},
                                 {"censorRangeMergeGapMs", 2000}});
  Json words = Json::array();
  // The words lie where the hits do but read differently, so the timing pass has a mismatch to
  // report and a source word to describe.
  for (int i = 0; i < 3; ++i) words.push_back(word("слово", i * 1.0 + 0.2, i * 1.0 + 0.5));
  const Json result = sa::refine_censor_hits(hits(), settings, "ffmpeg", wav(), 3.0, 1.2, words);
  const Json& diag = result["diagnostics"];
  using Keys = std::vector<std::string>;
  EXPECT_EQ(keys(diag),
            (Keys{"version", "inputHitCount", "suspiciousLongPolicy", "timingUncertainty", "localRealign",
                  "rescueAlign", "rangeOffset", "acousticLowEnergyFilter", "outputHitCount", "rawRangesCount",
                  "mergeGapSec", "tokenAwareMerge", "finalRangesCount", "rangesMergedCount"}));
  const Json& long_policy = diag["suspiciousLongPolicy"];
  EXPECT_EQ(keys(long_policy), (Keys{"enabled", "thresholdSec", "action", "trimSec", "onlyExact",
                                     "suspiciousCount", "trimmedCount", "rejectedCount", "samples"}));
  // This and the later `samples[0]` reads rely on the settings above: if a pass recorded nothing,
  // there would be no element to index.
  EXPECT_EQ(keys(long_policy["samples"][0]),
            (Keys{"word", "reason", "rawDur", "rangeDur", "input", "output", "matchType", "matchMode"}));
  const Json& timing = diag["timingUncertainty"];
  EXPECT_EQ(keys(timing), (Keys{"version", "enabled", "annotatedCount", "uncertainCount", "reasonCounts",
                                "sourceOverlapRatioMin", "longSec", "shortSec", "samples"}));
  EXPECT_EQ(keys(timing["samples"][0]),
            (Keys{"word", "matchType", "matchMode", "sourceIndex", "reasons", "range", "sourceWord",
                  "sourceWordRange", "sourceWordOverlapRatio"}));
  const Json& offset = diag["rangeOffset"];
  EXPECT_EQ(keys(offset), (Keys{"enabled", "startPadSec", "endPadSec", "adjustedCount", "startMovedLeftCount",
                                "endMovedRightCount", "samples", "noStartPadOnSuspiciousLong"}));
  EXPECT_EQ(keys(offset["samples"][0]), (Keys{"word", "matchType", "input", "output", "deltaStartSec",
                                              "deltaEndSec", "suspiciousLongFlag"}));
  const Json& filter = diag["acousticLowEnergyFilter"];
  EXPECT_EQ(keys(filter), (Keys{"enabled", "available", "meanThresholdDb", "peakThresholdDb", "maxChecks",
                                "checksRun", "checksSkippedOverBudget", "rejectedCount", "errors", "samples",
                                "minCheckDurSec", "maxCheckDurSec"}));
  EXPECT_EQ(keys(filter["samples"][0]),
            (Keys{"word", "range", "rangeDur", "windowStart", "windowDur", "meanDb", "maxDb", "reason"}));
  const Json& merge = diag["tokenAwareMerge"];
  EXPECT_EQ(keys(merge),
            (Keys{"enabled", "mergeGapSec", "available", "blockedMergeCount", "allowedMergeCount",
                  "groupsCount", "samples", "candidatesWithoutSourceIndex"}));
  EXPECT_EQ(keys(merge["samples"][0]),
            (Keys{"reason", "prevWord", "nextWord", "prevRange", "nextRange", "cleanBridgeWordCount",
                  "cleanBridgeWordSamples", "prevSourceIndex", "nextSourceIndex"}));
  // Only the last member is fixed, because the earlier ones begin with whatever the incoming hit
  // carried.
  EXPECT_EQ(keys(result["hits"][0]).back(), "rangeDur");
  EXPECT_EQ(keys(result), (Keys{"hits", "ranges", "diagnostics"}));
}

}  // namespace
