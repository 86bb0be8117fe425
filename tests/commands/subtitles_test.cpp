/*
 * Tests how a transcript becomes subtitle cues. Segments are turned into timed words, words are
 * grouped into cues under the limits of a profile, short cues are merged, and the timeline is then
 * spaced and cut at the analysed duration. The stages are tested separately first and then
 * together through build_cues, whose counters feed the metrics. Counters for dropped and merged
 * items are passed as pointers and carry over between calls unless a test resets them. The command
 * tests cover only results that come before transcription.
 */
#include "commands/subtitles.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "common/files.hpp"
#include "common/text.hpp"

namespace sonotrim::subtitles {
namespace {

using Words = std::vector<retakes::Word>;
using Segments = std::vector<retakes::Segment>;

// Text comes first here, whereas the Cue literals in the tests below put the two times first.
retakes::Word word(const std::string& text, double start, double end) {
  return {text, start, end};
}

// Without words, the segment offers only its text, which sends extraction down the fallback path.
retakes::Segment segment(double start, double end, const std::string& text, Words words = {}) {
  return {start, end, text, std::move(words)};
}

// The numbers in the tests below depend on this profile: a pause above 0.6 s splits, a line holds
// 30 characters, and a short cue is stretched to 0.95 s where there is room.
Profile balanced() {
  return resolve_profile("balanced");
}

TEST(SubtitlesOptions, ProfileNameIsTrimmedLowerCasedAndFallsBackToBalanced) {
  // The name is passed as raw JSON, so null and numbers reach the resolver too. They end at
  // "balanced" just like an unknown name, without an error.
  const std::pair<Json, std::string> cases[] = {
      {"Readable ", "readable"}, {" COMPACT", "compact"}, {"balanced", "balanced"},
      {"huge", "balanced"},      {nullptr, "balanced"},   {3, "balanced"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(resolve_profile(name).name, expected) << name.dump();
  const Profile readable = resolve_profile("readable");
  EXPECT_EQ(readable.max_chars, 36u);
  EXPECT_DOUBLE_EQ(readable.max_pause_sec, 0.85);
}

TEST(SubtitlesOptions, OverridesReplaceDefaultsKeyByKeyIncludingNull) {
  // A null given by the caller is a value like any other and replaces the default; it does not
  // mean "keep the default". Unknown keys such as "extra" are passed through.
  const Json merged =
      merge_options({{"subtitleProfile", "compact"}, {"subtitleLanguage", nullptr}, {"extra", 1}});
  EXPECT_EQ(merged["subtitleProfile"], "compact");
  EXPECT_TRUE(merged["subtitleLanguage"].is_null());
  EXPECT_EQ(merged["subtitleModel"], "gigaam-v3-ctc");
  EXPECT_EQ(merged["subtitleOnnxProviders"], Json::array({"CPUExecutionProvider"}));
  EXPECT_EQ(merged["extra"], 1);
  // Something other than an object is ignored as a whole and leaves the defaults.
  EXPECT_EQ(merge_options("not an object"), merge_options(Json::object()));
}

TEST(SubtitlesOptions, AnalysedDurationFromRangeFields) {
  // A positive durationSeconds wins over the two ends. Otherwise the length is end minus start,
  // with numeric strings accepted (4.5 - 2 = 2.5) and a missing or unreadable start taken as 0. A
  // length that is not positive, or a range that is not an object, gives no duration.
  const std::pair<Json, std::optional<double>> cases[] = {
      {{{"durationSeconds", 7.0}, {"startSeconds", 1}, {"endSeconds", 100}}, 7.0},
      {{{"startSeconds", 0}, {"endSeconds", 12.5}}, 12.5},
      {{{"startSeconds", 3}, {"endSeconds", 12.5}}, 9.5},
      {{{"durationSeconds", 0}, {"startSeconds", "2"}, {"endSeconds", " 4.5 "}}, 2.5},
      {{{"endSeconds", 10}}, 10.0},
      {{{"startSeconds", "x"}, {"endSeconds", 10}}, 10.0},
      {{{"startSeconds", 5}, {"endSeconds", 3}}, std::nullopt},
      {{{"durationSeconds", -1}}, std::nullopt},
      {Json::array({0, 10}), std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& [range, expected] : cases) {
    const auto got = analysed_duration(range);
    // This has to stop the test on a mismatch, because the next lines read the optional's value.
    ASSERT_EQ(got.has_value(), expected.has_value()) << range.dump();
    if (expected) {
      EXPECT_DOUBLE_EQ(*got, *expected) << range.dump();
    }
  }
}

TEST(SubtitlesWords, UsesWordRecordsAndFallsBackToTheSegmentText) {
  const Segments segments = {
      segment(0.0, 3.0, "раз два  три"),                     // no words: spread evenly
      segment(4.0, 5.0, "четыре", {word("...", 4.0, 4.5)}),  // punctuation only: text
      segment(6.0, 8.0, "x",
              {word("  пять\tшесть ", 6.0, 6.5), word("семь", 6.6, 7.4), word(" \t", 7.4, 7.5),
               word("восемь", 7.5, 7.5)}),
      segment(9.0, 9.0, "empty span"),  // invalid times: skipped, not counted
  };
  // The third segment's text "x" is ignored because it has usable word records. The second falls
  // back to its text, and the word then takes the segment's span of 4 to 5 s rather than the 4 to
  // 4.5 s of the discarded record.
  const WordExtraction got = extract_words(segments);
  ASSERT_EQ(got.words.size(), 6u);
  // Three words over 3 s get one second each. A record with inner whitespace stays one word, with
  // the tab turned into a blank, because there is only one pair of times for it.
  const std::pair<std::string, std::pair<double, double>> expected[] = {
      {"раз", {0.0, 1.0}},    {"два", {1.0, 2.0}},        {"три", {2.0, 3.0}},
      {"четыре", {4.0, 5.0}}, {"пять шесть", {6.0, 6.5}}, {"семь", {6.6, 7.4}},
  };
  for (std::size_t i = 0; i < got.words.size(); ++i) {
    EXPECT_EQ(got.words[i].text, expected[i].first);
    EXPECT_DOUBLE_EQ(got.words[i].start, expected[i].second.first);
    EXPECT_DOUBLE_EQ(got.words[i].end, expected[i].second.second);
  }
  // "...", the blank word and the zero-length "восемь".
  EXPECT_EQ(got.dropped, 3);
}

TEST(SubtitlesCues, GroupingSplitsAtPauseLengthAndSpeed) {
  const Profile profile = balanced();
  // 0.8 s pause > 0.6 s.
  auto cues = group_words({{0.0, 0.2, "да"}, {1.0, 1.2, "нет"}}, profile);
  ASSERT_EQ(cues.size(), 2u);
  // A single over-long word still forms its own cue.
  const std::string long_word(40, 'a');
  cues = group_words({{0.0, 0.5, "ok"}, {0.5, 3.0, long_word}, {3.0, 3.5, "ok"}}, profile);
  // The long word has 40 characters against a limit of 30. It is neither cut nor dropped, and no
  // neighbour may join it.
  ASSERT_EQ(cues.size(), 3u);
  EXPECT_EQ(cues[1].text, long_word);
  // Too fast: 11 characters in 0.4 s.
  cues = group_words({{0.0, 0.2, "aaaaa"}, {0.2, 0.4, "bbbbb"}}, profile);
  // That is 27.5 characters per second, counting the blank between the words.
  ASSERT_EQ(cues.size(), 2u);
  // Slow enough to join.
  cues = group_words({{0.0, 0.5, "aaaaa"}, {0.6, 1.2, "bbbbb"}}, profile);
  // Here 11 characters take 1.2 s, about 9 per second, and the pause of 0.1 s is short enough.
  ASSERT_EQ(cues.size(), 1u);
  EXPECT_EQ(cues[0].text, "aaaaa bbbbb");
  EXPECT_DOUBLE_EQ(cues[0].end, 1.2);
}

// Words of `text` one after another, each `word_sec` long and `gap` apart; a "|" in the text
// stands for a pause of `pause` seconds instead of the gap.
std::vector<Cue> timed_words(const std::string& text, double word_sec, double gap, double pause = 0.0) {
  std::vector<Cue> words;
  double at = 0.0;
  bool paused = false;
  // The bar is recognised only as a token of its own, so it needs whitespace on both sides in the
  // test texts.
  for (const std::string& token : common::split_ws(text)) {
    if (token == "|") {
      paused = true;
      continue;
    }
    // The distance is added before a word, not after it, so the first word starts at 0. With words
    // of 0.4 s and a gap of 0.05 s, three words start at 0, 0.45 and 0.9; a pause of 0.45 then
    // puts the fourth at 1.75.
    if (!words.empty()) at += paused ? pause : gap;
    paused = false;
    words.push_back({at, at + word_sec, token});
    at += word_sec;
  }
  return words;
}

std::vector<std::string> texts_of(const std::vector<Cue>& cues) {
  std::vector<std::string> out;
  for (const Cue& cue : cues) out.push_back(cue.text);
  return out;
}

TEST(SubtitlesBreaks, ModeIsNaturalOnlyWhenAskedFor) {
  EXPECT_EQ(resolve_break_mode(" Natural"), BreakMode::natural);
  // Natural breaks need the exact word after trimming and lower-casing. A prefix such as "natur",
  // null or a number selects greedy.
  for (const Json& value : {Json("greedy"), Json(nullptr), Json(1), Json("natur")})
    EXPECT_EQ(resolve_break_mode(value), BreakMode::greedy) << value.dump();
  EXPECT_EQ(merge_options(Json::object())["subtitleBreaks"], "greedy");
  // Case and leading punctuation do not matter, so "И" and "(в" still bind to the word after them.
  for (const char* word : {"за", "И", "не", "(в", "the"}) EXPECT_TRUE(binds_to_next(word)) << word;
  // Trailing punctuation releases the word: "за" binds, "за," does not. Being short is not enough
  // either, as the single letter "р" shows.
  for (const char* word : {"хлебом", "за,", "и.", "магазин", "р"}) EXPECT_FALSE(binds_to_next(word)) << word;
}

TEST(SubtitlesBreaks, NaturalBreaksAvoidFunctionWordsAndTakeThePause) {
  const Profile profile = balanced();
  struct Case {
    std::string text;
    double pause;
    std::vector<std::string> greedy;
    std::vector<std::string> natural;
  };
  // In the first text the greedy line reaches 28 characters with "за", and "хлебом" would make it
  // 35, above 30; the natural break moves "за" to the next line. In the second, the 0.45 s pause
  // is below the 0.6 s that forces a split, so greedy runs across it up to 29 characters and
  // leaves one word alone, while the natural break uses the pause.
  const std::vector<Case> cases = {
      {"Я пошел в большой магазин за хлебом и молоком",
       0.0,
       {"Я пошел в большой магазин за", "хлебом и молоком"},
       {"Я пошел в большой магазин", "за хлебом и молоком"}},
      {"Мы пришли домой | и сразу легли спать",
       0.45,
       {"Мы пришли домой и сразу легли", "спать"},
       {"Мы пришли домой", "и сразу легли спать"}},
  };
  for (const Case& c : cases) {
    // Both groupings get the same words and times, so a difference in the result comes from the
    // choice of breaks alone.
    const std::vector<Cue> words = timed_words(c.text, 0.4, 0.05, c.pause);
    EXPECT_EQ(texts_of(group_words(words, profile)), c.greedy) << c.text;
    EXPECT_EQ(texts_of(group_words_natural(words, profile)), c.natural) << c.text;
  }
}

TEST(SubtitlesBreaks, NaturalBreaksKeepTheProfileLimits) {
  // A long text at speaking pace under each profile: every cue keeps the limits that the greedy
  // grouping keeps, and no cue ends on a word that binds to the next.
  const std::string text =
      "сегодня мы поговорим о том как устроен город и почему в нем так много машин а потом "
      "посмотрим на карту и решим куда идти дальше если погода не испортится к вечеру";
  for (const char* name : {"compact", "balanced", "readable"}) {
    const Profile profile = resolve_profile(name);
    const std::vector<Cue> words = timed_words(text, 0.4, 0.06);
    const std::vector<Cue> cues = group_words_natural(words, profile);
    std::size_t total_words = 0;
    for (std::size_t i = 0; i < cues.size(); ++i) {
      const Cue& cue = cues[i];
      const std::size_t count = common::split_ws(cue.text).size();
      total_words += count;
      // One-word cues are exempt, since a word that exceeds the limits by itself still has to be
      // shown.
      if (count == 1) continue;
      EXPECT_LE(common::char_length(cue.text), profile.max_chars) << name << ": " << cue.text;
      // The times are sums of many steps of 0.4 and 0.06, so a tiny rounding excess is allowed.
      EXPECT_LE(cue.end - cue.start, profile.max_duration_sec + 1e-9) << name << ": " << cue.text;
      EXPECT_LE(common::char_length(cue.text) / (cue.end - cue.start), profile.max_cps)
          << name << ": " << cue.text;
      // The last cue has no following word to be separated from, so its ending is free.
      if (i + 1 < cues.size()) {
        EXPECT_FALSE(binds_to_next(common::split_ws(cue.text).back())) << name << ": " << cue.text;
      }
    }
    // The limits alone would also hold if words were lost; the sum shows that the number of words
    // is unchanged.
    EXPECT_EQ(total_words, words.size()) << name;
  }
}

TEST(SubtitlesCues, ShortCuesMergeOnceWhenThePairStillReads) {
  const Profile profile = balanced();
  long long merged = 0;
  // Three short cues: the first two merge, the merged one is not merged with the third.
  auto out = merge_short_cues({{0.0, 0.5, "раз"}, {0.6, 1.1, "два"}, {1.2, 1.7, "три"}}, profile, &merged);
  // Merging all three would give a single cue. A cue that has just been formed by a merge is
  // closed to the next one, so the counter stands at 1.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].text, "раз два");
  EXPECT_DOUBLE_EQ(out[0].start, 0.0);
  EXPECT_DOUBLE_EQ(out[0].end, 1.1);
  EXPECT_EQ(out[1].text, "три");
  EXPECT_EQ(merged, 1);
  // Too fast together (40 characters in 1.1 s): kept apart.
  merged = 0;
  out = merge_short_cues({{0.0, 0.5, std::string(20, 'a')}, {0.6, 1.1, std::string(19, 'b')}}, profile,
                         &merged);
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(merged, 0);
  // 33 characters in 2.1 s read slowly enough, but make a line longer than 30: only the natural
  // breaks keep them apart.
  const std::vector<Cue> long_pair = {{0.0, 0.5, std::string(16, 'a')}, {0.6, 2.1, std::string(16, 'b')}};
  // The counter may be null when the caller does not need it. The last argument switches on the
  // line length check, which is off by default.
  EXPECT_EQ(merge_short_cues(long_pair, profile, nullptr).size(), 1u);
  EXPECT_EQ(merge_short_cues(long_pair, profile, nullptr, true).size(), 2u);
}

TEST(SubtitlesCues, TimelineKeepsGapsDisplayTimeAndCapitalises) {
  const Profile profile = balanced();
  long long dropped = 0;
  // Overlap: the earlier cue ends 0.02 s before the later one, which keeps its start.
  auto out = stabilize_timeline({{1.5, 3.0, "b"}, {0.0, 2.0, "a"}}, profile, std::nullopt, &dropped);
  ASSERT_EQ(out.size(), 2u);
  // The input is out of order, and the cues come back sorted by start time.
  EXPECT_EQ(out[0].text, "A");
  EXPECT_DOUBLE_EQ(out[0].end, 1.48);
  EXPECT_DOUBLE_EQ(out[1].start, 1.5);
  // A short last cue is lengthened only when a limit exists.
  out = stabilize_timeline({{2.0, 2.3, "x"}}, profile, std::nullopt, &dropped);
  // Without an analysed duration nothing tells how far the last cue may run, so its end stays as
  // spoken.
  EXPECT_DOUBLE_EQ(out.at(0).end, 2.3);
  out = stabilize_timeline({{2.0, 2.3, "x"}}, profile, 7.0, &dropped);
  // The shortest display time is 0.95 s, so the end moves from 2.3 to 2.95, still below the limit
  // of 7.
  EXPECT_DOUBLE_EQ(out.at(0).end, 2.95);
  // Lengthening stops at the next cue's start minus the gap.
  out = stabilize_timeline({{0.0, 0.2, "x"}, {0.5, 1.5, "y"}}, profile, std::nullopt, &dropped);
  // The wanted end is 0.95 s, but the next cue starts at 0.5 s and the gap takes 0.02 s. The cue
  // therefore stays shorter than the display time.
  EXPECT_DOUBLE_EQ(out.at(0).end, 0.48);
  // The same counter went through all the calls above, so this shows that none of them dropped a
  // cue.
  EXPECT_EQ(dropped, 0);
  // A cue pushed past its limit and a cue without meaningful text are dropped.
  out = stabilize_timeline({{0.0, 5.0, "a"}, {0.0, 5.0, "b"}, {6.0, 7.0, "?!"}}, profile, std::nullopt,
                           &dropped);
  ASSERT_EQ(out.size(), 1u);
  // One drop comes from the two cues with the same span and one from "?!". The test does not fix
  // which of the two equal spans survives.
  EXPECT_EQ(dropped, 2);

  // Capitals have to work on whole characters, as Cyrillic letters take two bytes in UTF-8. Only
  // the first character is considered: after the digit in "3 кота" the later letter stays small.
  const std::pair<std::string, std::string> capitals[] = {{"привет мир", "Привет мир"},
                                                          {"ёлка", "Ёлка"},
                                                          {"hello", "Hello"},
                                                          {"3 кота", "3 кота"},
                                                          {"Уже", "Уже"}};
  for (const auto& [text, expected] : capitals) {
    out = stabilize_timeline({{0.0, 1.0, text}}, profile, std::nullopt, nullptr);
    EXPECT_EQ(out.at(0).text, expected);
  }
}

TEST(SubtitlesCues, ClampCutsAndDropsAtTheLimit) {
  // The limit is 5 s: "a" ends before it, "b" runs from 4 to 6 and is cut, and "c" starts after it
  // and is removed. Cuts and removals have separate counters.
  const ClampResult got = clamp_to_duration({{0.0, 1.0, "a"}, {4.0, 6.0, "b"}, {6.0, 7.0, "c"}}, 5.0);
  ASSERT_EQ(got.cues.size(), 2u);
  EXPECT_DOUBLE_EQ(got.cues[1].end, 5.0);
  EXPECT_EQ(got.clamped, 1);
  EXPECT_EQ(got.range_dropped, 1);
  // Without a limit the cues pass through, however late they are.
  EXPECT_EQ(clamp_to_duration({{6.0, 7.0, "c"}}, std::nullopt).cues.size(), 1u);
}

TEST(SubtitlesCues, BuildCuesEndToEndOnSegmentRecords) {
  const Segments segments = {
      segment(0.0, 1.2, "", {word("первая", 0.0, 0.5), word("фраза", 0.6, 1.2)}),
      segment(3.0, 4.0, "", {word("вторая", 3.0, 4.0)}),
      segment(20.0, 21.0, "после конца"),
  };
  // The pause of 1.8 s between the first two segments keeps them as separate cues. The third
  // starts after the limit of 12.5 s.
  const CueBuild build = build_cues(segments, balanced(), 12.5);
  ASSERT_EQ(build.cues.size(), 2u);
  EXPECT_EQ(build.cues[0].text, "Первая фраза");
  EXPECT_EQ(build.cues[1].text, "Вторая");
  // The words after the analysed duration never enter a cue; they only raise the warning.
  EXPECT_EQ(build.dropped, 0);
  // The count is in words, not segments: the text "после конца" gives two.
  EXPECT_EQ(build.range_dropped, 2);
  const Json metrics = cue_metrics(build);
  // Despite its name this value counts the finished cues, 2, and not the three segments that went
  // in.
  EXPECT_EQ(metrics["segmentCount"], 2);
  EXPECT_EQ(metrics["droppedCount"], 0);
  EXPECT_EQ(metrics["mergedCount"], 0);
  EXPECT_DOUBLE_EQ(metrics["maxCps"].get<double>(), 10.0);  // "Первая фраза": 12 chars in 1.2 s
  EXPECT_DOUBLE_EQ(metrics["avgCps"].get<double>(), 8.0);   // (10 + 6) / 2

  const CueBuild none = build_cues({segment(0.0, 1.0, "...")}, balanced(), std::nullopt);
  EXPECT_TRUE(none.cues.empty());
  EXPECT_EQ(none.dropped, 1);
  // With no cues there is nothing to divide by, and the average is reported as 0.
  EXPECT_EQ(cue_metrics(none)["avgCps"], 0.0);
}

TEST(SubtitlesCues, WordsFromTheEndLimitOnNeverEnterACue) {
  struct Case {
    const char* name;
    Words words;
    double limit;
    std::vector<std::string> texts;
    bool warned;  // the limit changed or dropped something
  };
  // A word belongs to the range only if it starts before the limit, so one at exactly 1.0 s is
  // out. Such words have to go before the merge, because a merged cue could no longer be separated
  // at the limit.
  const Case cases[] = {
      // "три" at 1.92 s would join the short first cue in the merge.
      {"a word after the limit",
       {word("раз", 0.1, 0.4), word("два", 0.5, 0.8), word("три", 1.92, 2.2)},
       1.0,
       {"Раз два"},
       true},
      {"a word starting exactly at the limit",
       {word("раз", 0.1, 0.9), word("два", 1.0, 1.4)},
       1.0,
       {"Раз"},
       true},
      // The last cue runs past the limit: its end is cut there, and that counts.
      {"a cue cut at the limit", {word("раз", 0.1, 0.5), word("два", 0.6, 1.3)}, 1.0, {"Раз два"}, true},
      {"everything inside the limit",
       {word("раз", 0.1, 0.5), word("два", 0.6, 0.9)},
       5.0,
       {"Раз два"},
       false},
  };
  for (const Case& c : cases) {
    // The segment's own text is empty, so the words in the table are the only source of cues.
    const CueBuild build = build_cues({segment(0.0, 3.0, "", c.words)}, balanced(), c.limit);
    std::vector<std::string> texts;
    for (const Cue& cue : build.cues) {
      texts.push_back(cue.text);
      // This covers the stretching of short cues too: a cue from 0.1 s shown for 0.95 s would end
      // at 1.05 s, past the limit of 1 s.
      EXPECT_LE(cue.end, c.limit) << c.name;
    }
    EXPECT_EQ(texts, c.texts) << c.name;
    // Either counter is enough for the warning: a cut cue raises the first, removed words raise
    // the second.
    EXPECT_EQ(build.clamped > 0 || build.range_dropped > 0, c.warned) << c.name;
  }
}

TEST(SubtitlesCommand, FailureAnswersBeforeTranscription) {
  EXPECT_EQ(run(nullptr),
            Json({{"ok", false}, {"message", "Missing payload argument."}, {"code", "missing_payload"}}));

  const std::string bad = "{not json";
  const Json invalid = run(&bad);
  EXPECT_EQ(invalid["code"], "invalid_payload");
  EXPECT_EQ(invalid["message"].get<std::string>().rfind("Invalid payload: ", 0), 0u);

  common::TempDir dir;
  // Three ways to have no audio share one answer: a file that does not exist in an existing
  // directory, a path that is a directory, and a payload without the mixdown key.
  const std::string missing = Json{{"mixdown", {{"path", (dir.path() / "none.wav").string()}}}}.dump();
  const std::string directory = Json{{"mixdown", {{"path", dir.path().string()}}}}.dump();
  const std::string no_mixdown = "{}";
  for (const std::string* payload : {&missing, &directory, &no_mixdown}) {
    const Json answer = run(payload);
    EXPECT_EQ(answer["code"], "missing_mixdown") << *payload;
    EXPECT_EQ(answer["message"], "Mixdown audio not found.");
    EXPECT_FALSE(answer.contains("transportMeta"));
  }

  // Valid JSON of the wrong shape is not answered with a code but thrown to the caller.
  for (const std::string payload : {"[1, 2]", R"({"mixdown": "a.wav"})"}) {
    EXPECT_THROW(run(&payload), std::runtime_error) << payload;
  }
}

TEST(SubtitleMask, FirstLetterStaysAndPunctuationIsKept) {
  // Stars replace letters one for one after the first letter, which need not be the first
  // character: in «сука»! the opening quote is skipped. Letters are counted as characters, so "ёб"
  // gives a single star. One letter or an empty word has nothing to hide and comes back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"бля", "б**"}, {"Бля,", "Б**,"}, {"«сука»!", "«с***»!"}, {"x", "x"}, {"", ""}, {"ёб", "ё*"}};
  for (const auto& [word, masked] : cases) EXPECT_EQ(mask_word(word), masked) << word;
}

}  // namespace
}  // namespace sonotrim::subtitles
