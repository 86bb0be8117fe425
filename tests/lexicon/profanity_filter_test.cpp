/*
 * Checks the way from a profanity dictionary file to the time ranges to be bleeped.
 * load_dictionary() normalises the entries, normalize_word() brings a spoken word to the same
 * form, and match_word() decides whether it hits an exact word or a root. find_profanity_matches()
 * runs this over timed word records; padding, duplicate removal, the editorial policy and merging
 * then shape its ranges and diagnostics. Many tests share one small fixture dictionary. The
 * shipped dictionary is held against word lists, so an edit to either can fail here too.
 */
#include "lexicon/profanity_filter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "support/word_lists.hpp"

namespace pf = sonotrim::profanity_filter;
using sonotrim::Json;

namespace {

// Dictionary written to a real file so that loading and normalisation are part of every test.
pf::Dictionary fixture_dictionary() {
  sonotrim::common::TempDir dir;
  const auto path = dir.path() / "profanity_dict.json";
  // The order of the roots matters to the match tests: "сук" stands before "урод", and "бляд"
  // before the shorter "бля". The second "сук" and the blank entry are there for the loader to
  // drop. "гандон" is both a root and an exact word, so the precedence of exact matches can be
  // seen.
  sonotrim::common::write_file_atomic(path, R"({
    "roots": ["сук", "Бляд", "бля", "ЁБАН", "урод", "гандон", "сук", "  "],
    "exact": ["сука", "хер", "гандон"],
    "exceptions": ["барсук", "херсон"]
  })");
  return pf::load_dictionary(path);
}

Json word(const std::string& text, double start, double end) {
  return Json{{"word", text}, {"start", start}, {"end", end}};
}

// Returns the keys in the object's own iteration order, so a comparison with a vector checks the
// order of the fields as well as their presence.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(ProfanityDictionary, LoadNormalisesAndDropsRepeats) {
  const auto dict = fixture_dictionary();
  // Eight entries become six: case and ё are folded, the blank is dropped, and the repeated "сук"
  // keeps its first place. The order must survive loading because match_word() takes the first
  // root that fits.
  EXPECT_EQ(dict.roots, (std::vector<std::string>{"сук", "бляд", "бля", "ебан", "урод", "гандон"}));
  EXPECT_TRUE(dict.exact.count("хер"));
  EXPECT_TRUE(dict.exceptions.count("барсук"));
}

TEST(ProfanityDictionary, UnusableFilesGiveTheirMessages) {
  sonotrim::common::TempDir dir;
  struct Case {
    const char* content;  // nullptr: no file
    std::string message_prefix;
  };
  const std::vector<Case> cases = {
      {nullptr, "profanity_dict.json not found"},
      {"{\"roots\": [", "Invalid profanity_dict.json: "},
      {"[\"сук\"]", "profanity_dict.json must be a JSON object"},
  };
  for (const auto& c : cases) {
    const auto path = dir.path() / "profanity_dict.json";
    std::filesystem::remove(path);
    if (c.content) sonotrim::common::write_file_atomic(path, c.content);
    try {
      pf::load_dictionary(path);
      ADD_FAILURE() << "no error for " << (c.content ? c.content : "missing file");
    } catch (const std::runtime_error& error) {
      const std::string text = error.what();
      EXPECT_EQ(text.rfind(c.message_prefix, 0), 0u) << text;
      // Picks the case of broken JSON; the array case starts with '[' and is checked for its
      // prefix alone.
      if (c.content && std::string(c.content).front() == '{') {
        EXPECT_GT(text.size(), c.message_prefix.size());  // carries the reader's error
      }
    }
  }
}

TEST(ProfanityDictionary, ByteOrderMarkAndMissingKeysAreAccepted) {
  sonotrim::common::TempDir dir;
  const auto path = dir.path() / "profanity_dict.json";
  // The file starts with the three bytes of a UTF-8 byte order mark, which must not upset the
  // parser. The absent "roots" and "exceptions" load as empty lists, not as an error.
  sonotrim::common::write_file_atomic(path, "\xEF\xBB\xBF{\"exact\": [\"хер\"]}");
  const auto dict = pf::load_dictionary(path);
  EXPECT_TRUE(dict.roots.empty());
  EXPECT_TRUE(dict.exceptions.empty());
  EXPECT_TRUE(dict.exact.count("хер"));
}

TEST(ProfanityMatcher, WordNormalisation) {
  // Punctuation and blanks are removed, not turned into separators, so "x2, «да»" becomes the
  // single word "x2да"; digits and Latin letters stay. Full-width letters fold to plain ones. Null
  // or pure punctuation gives an empty string.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json("  Ёжик! "), "ежик"}, {Json("С-У-К-А..."), "сука"}, {Json("don't"), "dont"},
      {Json("x2, «да»"), "x2да"}, {Json(nullptr), ""},          {Json("ＡＢ"), "ab"},
      {Json("¿¡…"), ""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(pf::normalize_word(input), expected) << input.dump();
}

TEST(ProfanityMatcher, MatchTable) {
  const auto dict = fixture_dictionary();
  struct Case {
    std::string word;
    std::string type;  // empty: no match
    std::string mode;
    std::string matched;
  };
  // Roots are tried in file order, not by their place in the word: "уродсука" begins with "урод",
  // yet "сук" is reported. "выблядок" fails the prefix root "бляд" and goes on to "бля".
  const std::vector<Case> cases = {
      {"Сукин", "root", "contains", "сук"},         // upper case, contains
      {"сука!", "exact", "exact", "сука"},          // exact wins over a matching root
      {"барсук", "", "", ""},                       // exception, although it contains a root
      {"Хер", "exact", "exact", "хер"},             //
      {"херня", "", "", ""},                        // exact words match only whole
      {"херсон", "", "", ""},                       //
      {"Блядский", "root", "prefix", "бляд"},       // prefix root listed before its shorter root
      {"выблядок", "root", "contains", "бля"},      // prefix root not at the start: next root
      {"Ёбаный", "root", "contains", "ебан"},       // ё in word and dictionary
      {"ебаный", "root", "contains", "ебан"},       //
      {"сукаурод", "root", "contains", "сук"},      // first root in file order wins
      {"уродсука", "root", "contains", "сук"},      //
      {"Г-а-н-д-о-н", "exact", "exact", "гандон"},  // punctuation inside the word
      {"дом", "", "", ""},
  };
  for (const auto& c : cases) {
    const auto match = pf::match_word(dict, pf::normalize_word(Json(c.word)));
    if (c.type.empty()) {
      EXPECT_FALSE(match.has_value()) << c.word;
      continue;
    }
    // Fatal, because the lines below read through the optional, which is undefined when it is
    // empty.
    ASSERT_TRUE(match.has_value()) << c.word;
    EXPECT_EQ(match->match_type, c.type) << c.word;
    EXPECT_EQ(match->match_mode, c.mode) << c.word;
    EXPECT_EQ(match->matched, c.matched) << c.word;
  }
}

TEST(ProfanityMatcher, RootMatchModes) {
  // Roots without a mode of their own match anywhere in the word; "ебл" and "блят" are built in as
  // prefix roots. Without that, "колеблется" would be a hit, since it holds "ебл" in the middle.
  // An unknown mode falls back to matching anywhere, as "нахер" shows.
  EXPECT_EQ(pf::root_match_mode("ебл"), "prefix");
  EXPECT_EQ(pf::root_match_mode("блят"), "prefix");
  EXPECT_EQ(pf::root_match_mode("сук"), "contains");
  EXPECT_TRUE(pf::root_matches("хер", "whole", "хер"));
  EXPECT_FALSE(pf::root_matches("хер", "whole", "херня"));
  EXPECT_TRUE(pf::root_matches("хер", "unknown-mode", "нахер"));
  EXPECT_FALSE(pf::root_matches("ебл", "prefix", "колеблется"));
}

TEST(ProfanityMatcher, HitRecordAndSkippedWords) {
  const auto dict = fixture_dictionary();
  // sourceIndex counts input positions, so unusable records still take a number: "Хер" is the
  // seventh element and reports 6. The four malformed records are passed over without an error.
  const Json words = Json::array({
      word("Сукин", 0.05, 0.4),                                // padded start clamps at 0
      Json("сука"),                                            // not a record
      Json{{"word", "сука"}, {"start", "1.0"}, {"end", 2.0}},  // text time
      Json{{"word", "сука"}, {"start", 3.0}},                  // no end
      word("сука", 5.0, 4.0),                                  // end before start
      word("дом", 6.0, 6.5),                                   // clean
      word("Хер", 7.1234567, 7.5),                             //
  });
  pf::MatchOptions options;
  options.padding_sec = 0.1;
  options.return_hits = true;
  const Json result = pf::find_profanity_matches(dict, words, options);
  const Json& hits = result["hits"];
  ASSERT_EQ(hits.size(), 2u);
  // Padding of 0.1 turns 0.05 to 0.4 into -0.05 to 0.5, and the start is clamped to 0.0, so dur is
  // 0.5 and not the 0.35 of the spoken word. A root hit sets matchedRoot and leaves matchedExact
  // null; the exact hit below has it the other way round.
  EXPECT_EQ(hits[0], Json::parse(R"({"word": "Сукин", "normalizedWord": "сукин", "start": 0.0, "end": 0.5,
      "dur": 0.5, "matchType": "root", "matchMode": "contains", "matchedRoot": "сук", "matchedExact": null,
      "rule": "root:contains", "sourceIndex": 0})"));
  // 7.1234567 - 0.1 = 7.0234567, rounded to six decimals.
  EXPECT_EQ(hits[1]["start"], 7.023457);
  EXPECT_EQ(hits[1]["rule"], "exact");
  EXPECT_EQ(hits[1]["matchedExact"], "хер");
  EXPECT_EQ(hits[1]["matchedRoot"], nullptr);
  EXPECT_EQ(hits[1]["sourceIndex"], 6);
  EXPECT_EQ(result["ranges"], Json::parse("[[0.0, 0.5], [7.023457, 7.6]]"));

  // A zero-length word with no padding is no hit.
  const Json zero = pf::find_profanity_matches(dict, Json::array({word("сука", 1.0, 1.0)}), {});
  // The record is dropped before the raw count, so it leaves no trace there.
  EXPECT_EQ(zero["diagnostics"]["rawHitsCount"], 0);
}

TEST(ProfanityMatcher, DuplicateHits) {
  const auto dict = fixture_dictionary();
  struct Case {
    const char* name;
    Json words;
    std::size_t kept;
    Json first_range;
  };
  // Two hits on the same word are one when they overlap by a large enough share of the shorter hit
  // or when they start close together. In the "start tolerance" case the overlap is 1.12 - 1.1 =
  // 0.02 of 0.12, about 17 %, so the close starts decide.
  const std::vector<Case> cases = {
      // 0.2 of the shorter 0.5 overlaps (40 %): one hit, the shorter one.
      {"ratio", Json::array({word("сукин", 1.0, 2.0), word("сукин", 1.8, 2.3)}), 1, Json::array({1.8, 2.3})},
      // Starts 0.1 s apart, overlap under 35 % of the shorter: still one hit, the shorter.
      {"start tolerance", Json::array({word("сукин", 1.0, 1.12), word("сукин", 1.1, 2.0)}), 1,
       Json::array({1.0, 1.12})},
      // Equally long duplicates keep the earlier one.
      {"equal length", Json::array({word("сукин", 1.0, 1.5), word("сукин", 1.1, 1.6)}), 1,
       Json::array({1.0, 1.5})},
      // Starts 0.3 s apart, overlap 0.1 of 1.0: two hits.
      {"distinct", Json::array({word("сукин", 1.0, 2.0), word("сукин", 1.9, 2.9)}), 2,
       Json::array({1.0, 2.0})},
      // Different words (and so rules) at the same time are never duplicates.
      {"other word", Json::array({word("сукин", 1.0, 2.0), word("блядский", 1.0, 2.0)}), 2,
       Json::array({1.0, 2.0})},
  };
  for (const auto& c : cases) {
    pf::MatchOptions options;
    // Merging would hide which hit survived: in the "distinct" case 1.0 to 2.0 and 1.9 to 2.9
    // would become one range, and ranges[0] would no longer be the first hit's own span.
    options.merge = false;
    options.return_hits = true;
    const Json result = pf::find_profanity_matches(dict, c.words, options);
    const Json& diag = result["diagnostics"];
    EXPECT_EQ(result["hits"].size(), c.kept) << c.name;
    EXPECT_EQ(result["ranges"][0], c.first_range) << c.name;
    EXPECT_EQ(diag["duplicateHitsDropped"], c.words.size() - c.kept) << c.name;
    EXPECT_EQ(diag["duplicateHitSamples"].size(), c.words.size() - c.kept) << c.name;
  }
  pf::MatchOptions options;
  // Reads cases[0], so the "ratio" case has to stay first in the table.
  const Json ratio = pf::find_profanity_matches(dict, cases[0].words, options);
  // The overlap runs from 1.8 to 2.0, and 0.2 of the shorter 0.5 is a ratio of 0.4. The exact
  // comparison relies on rounded output, as 2.0 - 1.8 in floating point is slightly below 0.2.
  EXPECT_EQ(ratio["diagnostics"]["duplicateHitSamples"][0],
            Json::parse(R"({"word": "сукин", "normalizedWord": "сукин", "overlapRatio": 0.4,
                "kept": {"start": 1.8, "end": 2.3, "dur": 0.5}, "dropped": {"start": 1.0, "end": 2.0, "dur": 1.0}})"));
}

TEST(ProfanityMatcher, EditorialPolicy) {
  const auto dict = fixture_dictionary();
  // One word per route: "уроды" falls under a default suppressed root, "гандон" under a default
  // suppressed exact word, and "сукин" under neither.
  const Json words =
      Json::array({word("уроды", 1.0, 1.5), word("гандон", 2.0, 2.5), word("сукин", 3.0, 3.5)});
  struct Case {
    const char* name;
    Json policy;
    std::vector<std::string> kept;
    std::vector<std::string> reasons;
  };
  // An absent or null list means the default list, but an empty list, empty text or a value of
  // another type suppresses nothing. In "other type empties" the 5 clears the roots, while the
  // absent suppressExact keeps its default, so "гандон" is still withheld. Text is split at
  // commas, trimmed and lower-cased. The number 0 does not switch the policy off; false and the
  // text "off" do.
  const std::vector<Case> cases = {
      {"absent", nullptr, {"сукин"}, {"root", "exact_token"}},
      {"null lists",
       Json{{"suppressRoots", nullptr}, {"suppressExact", nullptr}},
       {"сукин"},
       {"root", "exact_token"}},
      {"empty lists",
       Json{{"suppressRoots", Json::array()}, {"suppressExact", Json::array()}},
       {"уроды", "гандон", "сукин"},
       {}},
      {"other type empties", Json{{"suppressRoots", 5}}, {"уроды", "сукин"}, {"exact_token"}},
      {"comma text",
       Json{{"suppressRoots", "Урод, сук"}, {"suppressExact", ""}},
       {"гандон"},
       {"root", "root"}},
      {"disabled", Json{{"enabled", false}}, {"уроды", "гандон", "сукин"}, {}},
      {"disabled by text", Json{{"enabled", " Off "}}, {"уроды", "гандон", "сукин"}, {}},
      {"number is enabled", Json{{"enabled", 0}}, {"сукин"}, {"root", "exact_token"}},
  };
  for (const auto& c : cases) {
    pf::MatchOptions options;
    options.policy = c.policy;
    options.return_hits = true;
    const Json result = pf::find_profanity_matches(dict, words, options);
    std::vector<std::string> kept, reasons;
    for (const auto& hit : result["hits"]) kept.push_back(hit["normalizedWord"]);
    for (const auto& hit : result["diagnostics"]["editorialSuppressedHitSamples"]) {
      reasons.push_back(hit["policyRejectReason"]);
    }
    EXPECT_EQ(kept, c.kept) << c.name;
    EXPECT_EQ(reasons, c.reasons) << c.name;
    EXPECT_EQ(result["diagnostics"]["editorialSuppressedHitsCount"], c.reasons.size()) << c.name;
    // dedupedHitsCount is taken after the policy: with the defaults three words match, two are
    // withheld and the count is 1.
    EXPECT_EQ(result["diagnostics"]["dedupedHitsCount"], c.kept.size()) << c.name;
  }
  const Json resolved =
      pf::resolve_editorial_policy(Json{{"suppressRoots", Json::array({"Урод", "ёб", "урод"})}});
  // The given list is normalised, freed of repeats and sorted, which puts "еб" before "урод"; a
  // key left out, such as suppressExact, is filled with its default.
  EXPECT_EQ(resolved, Json::parse(R"({"enabled": true, "version": "sotrim_ru_v1",
      "suppressRoots": ["еб", "урод"], "suppressExact": ["гандон"]})"));
}

TEST(ProfanityMatcher, RangesMergeOrKeepHitOrder) {
  const auto dict = fixture_dictionary();
  const Json words =
      Json::array({word("сукин", 2.0, 3.0), word("уроды", 1.0, 2.0), word("блядский", 2.5, 2.8)});
  pf::MatchOptions options;
  // With the default policy "уроды" would be withheld and the range from 1.0 to 2.0 would be
  // missing.
  options.policy = Json{{"enabled", false}};
  options.merge = false;
  // Ranges come out by start time, although the input begins with the word at 2.0. With merging
  // on, 1.0 to 2.0 and 2.0 to 3.0 join because they touch, and 2.5 to 2.8 lies inside, which
  // leaves 1.0 to 3.0.
  EXPECT_EQ(pf::find_profanity_matches(dict, words, options)["ranges"],
            Json::parse("[[1.0, 2.0], [2.0, 3.0], [2.5, 2.8]]"));
  options.merge = true;
  const Json merged = pf::find_profanity_matches(dict, words, options);
  EXPECT_EQ(merged["ranges"], Json::parse("[[1.0, 3.0]]"));
  EXPECT_EQ(merged["diagnostics"]["rangesCount"], 1);
}

TEST(ProfanityMatcher, Diagnostics) {
  const auto dict = fixture_dictionary();
  const Json words = Json::array(
      {word("сукин", 0.0, 1.2), word("блядь", 2.0, 2.3), word("хер", 3.0, 3.2), word("бля", 4.0, 4.2)});
  pf::MatchOptions options;
  // Four hits against a limit of 3 give three samples and the truncated flag; the threshold of 1.0
  // s catches just "сукин", which lasts 1.2 s.
  options.match_sample_limit = 3;
  options.suspicious_long_sec = 1.0;
  const Json diag = pf::find_profanity_matches(dict, words, options)["diagnostics"];
  // The expected keys are not alphabetical, so this pins the insertion order. A new diagnostic
  // field must be added here at its place.
  EXPECT_EQ(keys_of(diag), (std::vector<std::string>{"matcherVersion",
                                                     "rootMatchModeDefault",
                                                     "rootMatchModeOverrides",
                                                     "rawHitsCount",
                                                     "dedupedHitsCount",
                                                     "duplicateHitsDropped",
                                                     "rangesCount",
                                                     "mergeApplied",
                                                     "matchTypeCounts",
                                                     "rootMatchModeCounts",
                                                     "dangerousRootHitCounts",
                                                     "dangerousRootsTracked",
                                                     "editorialPolicyVersion",
                                                     "editorialPolicyEnabled",
                                                     "editorialSuppressedRoots",
                                                     "editorialSuppressedExact",
                                                     "editorialSuppressedHitsCount",
                                                     "editorialSuppressedHitSamples",
                                                     "suspiciousLongWordThresholdSec",
                                                     "suspiciousLongWordCount",
                                                     "suspiciousLongWordSamples",
                                                     "duplicateHitSamples",
                                                     "matchSamples",
                                                     "matchSamplesTruncated"}));
  EXPECT_EQ(diag["rootMatchModeOverrides"],
            Json::parse(R"({"ебл": "prefix", "бляд": "prefix", "блят": "prefix"})"));
  EXPECT_EQ(diag["matchTypeCounts"], Json::parse(R"({"root": 3, "exact": 1})"));
  EXPECT_EQ(diag["rootMatchModeCounts"], Json::parse(R"({"contains": 2, "prefix": 1})"));
  // Tracked roots without a hit are left out, not reported as 0. "хер" is tracked but was hit as
  // an exact word, and "блядь" counts for the root "бляд", which is not tracked.
  EXPECT_EQ(diag["dangerousRootHitCounts"], Json::parse(R"({"сук": 1, "бля": 1})"));
  EXPECT_EQ(diag["dangerousRootsTracked"], Json::parse(R"(["бля", "ебл", "сук", "хер"])"));
  EXPECT_EQ(diag["editorialSuppressedRoots"], Json::parse(R"(["гавн", "гандон", "говн", "урод"])"));
  EXPECT_EQ(diag["suspiciousLongWordCount"], 1);
  EXPECT_EQ(diag["suspiciousLongWordSamples"][0]["word"], "сукин");
  EXPECT_EQ(diag["matchSamples"].size(), 3u);
  EXPECT_EQ(diag["matchSamplesTruncated"], true);

  // include_matches puts the list under "matches" in place of "matchSamples". A limit of 0 gives
  // an empty list that is not marked as truncated, and a threshold of 0 turns the long-word check
  // off, so "сукин" is no longer counted.
  options.include_matches = true;
  options.match_sample_limit = 0;
  options.suspicious_long_sec = 0.0;
  const Json with_matches = pf::find_profanity_matches(dict, words, options)["diagnostics"];
  EXPECT_EQ(with_matches["matches"], Json::array());
  EXPECT_EQ(with_matches["matchesTruncated"], false);
  EXPECT_FALSE(with_matches.contains("matchSamples"));
  EXPECT_EQ(with_matches["suspiciousLongWordCount"], 0);
}

TEST(ProfanityMatcher, EmptyResult) {
  const auto dict = fixture_dictionary();
  pf::MatchOptions options;
  options.include_matches = true;
  options.return_hits = true;
  options.suspicious_long_sec = 1.23456789;
  options.merge = false;
  const Json result = pf::find_profanity_matches(dict, Json::array(), options);
  // With no input words the "hits" key is absent in spite of return_hits, so a caller has to test
  // for it.
  EXPECT_EQ(keys_of(result), (std::vector<std::string>{"ranges", "diagnostics"}));
  const Json& diag = result["diagnostics"];
  // The empty result has a shorter set of diagnostics, and include_matches has no effect on it:
  // the empty list stays under "matchSamples".
  EXPECT_FALSE(diag.contains("dangerousRootsTracked"));
  EXPECT_FALSE(diag.contains("duplicateHitSamples"));
  EXPECT_FALSE(diag.contains("matches"));
  EXPECT_EQ(diag["matchSamples"], Json::array());
  EXPECT_EQ(diag["matchSamplesTruncated"], false);
  EXPECT_EQ(diag["suspiciousLongWordThresholdSec"], 1.23456789);
  EXPECT_EQ(diag["mergeApplied"], false);
  EXPECT_EQ(diag["rawHitsCount"], 0);
  EXPECT_EQ(diag["matchTypeCounts"], Json::object());
  EXPECT_EQ(diag["editorialPolicyEnabled"], true);
}

TEST(ProfanityDictionary, RootModesAndExceptionStems) {
  sonotrim::common::TempDir dir;
  const auto path = dir.path() / "profanity_dict.json";
  // Root names and modes are both normalised: "ЕБ" becomes "еб" and "Prefix" becomes "prefix". The
  // number 3 and the empty key are not stored, so "пизд" falls back to the default mode.
  sonotrim::common::write_file_atomic(path, R"({
    "roots": ["бляд", "еб", "хую", "хер", "бля", "пизд"],
    "root_modes": {"ЕБ": "prefix", "хую": "prefix", "хер": "Prefix", "бля": "whole",
                   "бляд": "contains", "пизд": 3, "": "whole"},
    "exception_stems": ["Херес", "  ", "страху"],
    "exact": ["херня"]
  })");
  const auto dict = pf::load_dictionary(path);
  EXPECT_EQ(
      dict.root_modes,
      (std::map<std::string, std::string>{
          {"еб", "prefix"}, {"хую", "prefix"}, {"хер", "prefix"}, {"бля", "whole"}, {"бляд", "contains"}}));
  EXPECT_EQ(dict.exception_stems, (std::vector<std::string>{"херес", "страху"}));
  struct Case {
    std::string word;
    std::string matched;  // empty: no match
    std::string mode;
  };
  // Modes and stems work together on "хер": as a prefix root it takes "хера" and spares
  // "парикмахер", and the stem "херес" spares "хересный", which does begin with the root. "рубля"
  // is spared because "бля" must be the whole word here. "херня" is reported as exact although the
  // prefix root "хер" fits too.
  const std::vector<Case> cases = {
      {"ебу", "еб", "prefix"},
      {"учебную", "", ""},  // prefix, not inside
      {"Хую", "хую", "prefix"},
      {"плохую", "", ""},  //
      {"хера", "хер", "prefix"},
      {"парикмахер", "", ""},  //
      {"хересный", "", ""},
      {"страхуй", "", ""},  // stems protect whole families
      {"херня", "херня", "exact"},
      {"бля", "бля", "whole"},  //
      {"рубля", "", ""},
      {"выблядок", "бляд", "contains"},   // the dictionary overrides a built-in
      {"распиздяй", "пизд", "contains"},  // a mode that is not text: the default
  };
  for (const auto& c : cases) {
    const auto match = pf::match_word(dict, pf::normalize_word(Json(c.word)));
    if (c.matched.empty()) {
      EXPECT_FALSE(match.has_value()) << c.word;
      continue;
    }
    ASSERT_TRUE(match.has_value()) << c.word;
    EXPECT_EQ(match->matched, c.matched) << c.word;
    EXPECT_EQ(match->match_mode, c.mode) << c.word;
  }
  // The diagnostics name the built-in overrides and the dictionary's modes over them.
  const Json diag = pf::find_profanity_matches(dict, Json::array({word("ебу", 0.0, 0.2)}))["diagnostics"];
  // The two sets are combined into one object: "бляд" appears once, with the dictionary's
  // "contains" instead of the built-in "prefix".
  EXPECT_EQ(diag["rootMatchModeOverrides"], (Json{{"ебл", "prefix"},
                                                  {"бляд", "contains"},
                                                  {"блят", "prefix"},
                                                  {"бля", "whole"},
                                                  {"еб", "prefix"},
                                                  {"хер", "prefix"},
                                                  {"хую", "prefix"}}));
  // The shorter diagnostics of an empty input must name the same overrides, as they depend on the
  // dictionary and not on the words.
  EXPECT_EQ(pf::find_profanity_matches(dict, Json::array())["diagnostics"]["rootMatchModeOverrides"],
            diag["rootMatchModeOverrides"]);
  // Without the optional fields the overrides are the built-in ones.
  EXPECT_EQ(pf::find_profanity_matches(fixture_dictionary(),
                                       Json::array())["diagnostics"]["rootMatchModeOverrides"],
            (Json{{"ебл", "prefix"}, {"бляд", "prefix"}, {"блят", "prefix"}}));
}

// The shipped dictionary against the committed word lists: every profane form is recognised,
// no ordinary word matches, and the mild words are left to the default editorial policy.
TEST(ProfanityShippedDictionary, RecognisesTheProfaneListAndSparesTheOrdinaryList) {
  pf::reset_for_tests();
  const auto& dict = pf::dictionary();
  // These are the roots named by the built-in prefix modes, the tracked list and the default
  // editorial policy. If one left the shipped file, those settings would act on nothing.
  for (const char* root : {"ебл", "бляд", "блят", "бля", "хер", "сук", "говн", "гавн", "гандон", "урод"}) {
    EXPECT_NE(std::find(dict.roots.begin(), dict.roots.end(), root), dict.roots.end()) << root;
  }
  const auto profane =
      sonotrim::testing::read_word_list(sonotrim::testing::word_list_dir() / "profane_forms.txt");
  const auto ordinary =
      sonotrim::testing::read_word_list(sonotrim::testing::word_list_dir() / "ordinary_forms.txt");
  // Guards the loops below, which would pass without checking anything if a list were read as
  // empty.
  EXPECT_GE(profane.size(), 200u);
  EXPECT_GE(ordinary.size(), 200u);
  for (const auto& form : profane) EXPECT_TRUE(pf::match_word(dict, pf::normalize_word(Json(form)))) << form;
  for (const auto& form : ordinary)
    EXPECT_FALSE(pf::match_word(dict, pf::normalize_word(Json(form)))) << form;

  // Under the default policy the mild words are withheld, "говно" included, and the rest bleeped.
  pf::MatchOptions options;
  options.return_hits = true;
  const Json words = Json::array({word("говно", 0.0, 0.3), word("Урод", 1.0, 1.3), word("гандон", 2.0, 2.3),
                                  word("блядь", 3.0, 3.3), word("говнюк", 4.0, 4.3)});
  const Json result = pf::find_profanity_matches(dict, words, options);
  ASSERT_EQ(result["hits"].size(), 1u) << result["hits"].dump();
  EXPECT_EQ(result["hits"][0]["word"], "блядь");
  EXPECT_EQ(result["diagnostics"]["editorialSuppressedHitsCount"], 4);

  // Exceptions and exception stems that protect nothing would be dead weight, usually a typo.
  pf::Dictionary without_exceptions = dict;
  without_exceptions.exceptions.clear();
  // Exceptions go to match_word() as stored, without normalize_word(). The copy still has both
  // kinds of stems, so an exception that a stem already covers fails here too.
  for (const auto& exception : dict.exceptions) {
    EXPECT_TRUE(pf::match_word(without_exceptions, exception)) << exception;
  }
  pf::Dictionary without_stems = dict;
  without_stems.exception_stems.clear();
  for (const auto& stem : dict.exception_stems) {
    // A stem counts as needed when at least one ordinary form begins with it and would match
    // without the stems. A new stem therefore needs such a form in ordinary_forms.txt, or this
    // test fails.
    const bool protects = std::any_of(ordinary.begin(), ordinary.end(), [&](const std::string& form) {
      const std::string normalized = pf::normalize_word(Json(form));
      return normalized.rfind(stem, 0) == 0 && pf::match_word(without_stems, normalized);
    });
    EXPECT_TRUE(protects) << stem;
  }
  pf::Dictionary without_innocent = dict;
  without_innocent.innocent_stems.clear();
  for (const auto& stem : dict.innocent_stems) {
    // An innocent stem may stand anywhere in the word, hence find() instead of the starts-with
    // test above.
    const bool protects = std::any_of(ordinary.begin(), ordinary.end(), [&](const std::string& form) {
      const std::string normalized = pf::normalize_word(Json(form));
      return normalized.find(stem) != std::string::npos && pf::match_word(without_innocent, normalized);
    });
    EXPECT_TRUE(protects) << stem;
  }
}

}  // namespace

TEST(ProfanityDictionary, InnocentStemsHoldRootMatchesThatStartInsideThem) {
  sonotrim::common::TempDir dir;
  const auto path = dir.path() / "profanity_dict.json";
  sonotrim::common::write_file_atomic(path, R"({
    "roots": ["хуе", "хую"],
    "root_modes": {"хуе": "contains", "хую": "contains"},
    "innocent_stems": ["Псих", "страх"]
  })");
  const auto dict = pf::load_dictionary(path);
  EXPECT_EQ(dict.innocent_stems, (std::vector<std::string>{"псих", "страх"}));
  // What counts is where the root starts. In "психуем" the stem "псих" covers letters 1 to 4 and
  // "хуе" starts at letter 4, so it is ignored. In "психуехуе" the second "хуе" starts at letter
  // 7, outside the stem, and is a hit, so the search must go on after an ignored occurrence.
  const std::pair<const char*, bool> cases[] = {
      {"психуем", false},  // the root starts on the stem's last letter
      {"распсихуешься", false}, {"страхую", false}, {"хуевый", true},  // no stem in the word
      {"психуехуе", true},  // a second occurrence after the stem counts
      {"хуепсих", true},    // the root lies before the stem
  };
  for (const auto& [form, hit] : cases) {
    EXPECT_EQ(pf::match_word(dict, pf::normalize_word(Json(form))).has_value(), hit) << form;
  }
}
