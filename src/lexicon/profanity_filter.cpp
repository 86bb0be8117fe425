/*
 * Finds dictionary profanity in timed transcript words and returns time ranges with diagnostics.
 * Each word is normalized, matched, padded and turned into a hit; duplicate hits are then removed,
 * and the editorial policy splits the rest into reported and suppressed ones. Ranges and match
 * counts come from the reported hits alone. The overloads without a dictionary argument share one
 * dictionary, loaded on first use and held until it is reset. Roots, policy entries and words must
 * all be in normalized form, because they are compared byte by byte.
 */
#include "lexicon/profanity_filter.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

#include "common/appdirs.hpp"
#include "common/loose.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "lexicon/lexicon.hpp"

namespace sonotrim::profanity_filter {
namespace {

constexpr const char* kDictFileName = "profanity_dict.json";
constexpr const char* kMatcherVersion = "rule_based_v2";
constexpr const char* kPolicyVersion = "sotrim_ru_v1";
constexpr const char* kModeContains = "contains";
constexpr const char* kModePrefix = "prefix";

// Share of the shorter hit that must be overlapped for two hits of the same word to count as one.
constexpr double kDuplicateOverlapRatio = 0.35;
// Starts this close also make a duplicate when the overlap ratio is too small, provided the hits
// overlap at all.
constexpr double kDuplicateStartToleranceSec = 0.18;
// Durations are rounded to six decimals, so a smaller difference than this is floating-point noise
// and counts as equal.
constexpr double kDurationTieSec = 1e-9;
// The sample caps bound the lists in the diagnostics; the counters beside them still cover every
// case.
constexpr std::size_t kDuplicateSampleCap = 8;
constexpr std::size_t kPolicySampleCap = 10;
constexpr std::size_t kSuspiciousSampleCap = 10;

// Roots whose contains-match would hit ordinary words; they must start the word.
const std::vector<std::pair<std::string, std::string>>& mode_overrides() {
  // Roots are written here in normalized form, since root_match_mode compares them with dictionary
  // roots by plain equality.
  static const std::vector<std::pair<std::string, std::string>> kOverrides = {
      {"ебл", kModePrefix}, {"бляд", kModePrefix}, {"блят", kModePrefix}};
  return kOverrides;
}

// Short roots that also occur inside ordinary words; their hits are counted separately.
const std::set<std::string>& dangerous_roots() {
  // Looked up by the root that produced the hit, so a word matched through "бляд" is not counted
  // under "бля".
  static const std::set<std::string> kRoots = {"ебл", "бля", "хер", "сук"};
  return kRoots;
}

// Holds null until the first successful load. A function-local static is built on first call, so
// it does not depend on the initialization order of other globals.
std::unique_ptr<Dictionary>& dictionary_slot() {
  static std::unique_ptr<Dictionary> slot;
  return slot;
}

// One matched word on its way through the pipeline. The times already include the padding and are
// rounded to six decimals, so duplicate detection, ranges and the long-word check all work on
// padded times. An empty reject_reason means that the policy has not suppressed the hit.
struct Hit {
  Json word;
  std::string normalized;
  double start = 0.0;
  double end = 0.0;
  double dur = 0.0;
  std::string match_type;
  std::string match_mode;
  std::string matched;  // root or exact word
  long long source_index = 0;
  std::string reject_reason;

  bool is_root() const { return match_type == "root"; }
};

// Exactly one of matchedRoot and matchedExact is non-null. The rule reads "root:prefix" for a root
// hit in prefix mode and "exact" for an exact word.
Json hit_to_json(const Hit& hit) {
  Json out = Json::object();
  out["word"] = hit.word;
  out["normalizedWord"] = hit.normalized;
  out["start"] = hit.start;
  out["end"] = hit.end;
  out["dur"] = hit.dur;
  out["matchType"] = hit.match_type;
  out["matchMode"] = hit.match_mode;
  out["matchedRoot"] = hit.is_root() ? Json(hit.matched) : Json(nullptr);
  out["matchedExact"] = hit.is_root() ? Json(nullptr) : Json(hit.matched);
  out["rule"] = hit.is_root() ? "root:" + hit.match_mode : std::string("exact");
  out["sourceIndex"] = hit.source_index;
  if (!hit.reject_reason.empty()) out["policyRejectReason"] = hit.reject_reason;
  return out;
}

Json span_json(const Hit& hit) {
  return Json{{"start", hit.start}, {"end", hit.end}, {"dur", hit.dur}};
}

Json sorted_list(const std::set<std::string>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// The matcher's own overrides, then the dictionary's modes over them.
Json mode_overrides_json(const Dictionary& dict) {
  Json out = Json::object();
  for (const auto& [root, mode] : mode_overrides()) out[root] = mode;
  for (const auto& [root, mode] : dict.root_modes) out[root] = mode;
  return out;
}

// `root_modes`: an object from root to mode name; other values and empty names are ignored.
std::map<std::string, std::string> read_root_modes(const Json& data) {
  std::map<std::string, std::string> out;
  const Json& modes = common::member(data, "root_modes");
  if (!modes.is_object()) return out;
  for (auto it = modes.begin(); it != modes.end(); ++it) {
    if (!it.value().is_string()) continue;
    std::string root = normalize_dictionary_entry(Json(it.key()));
    std::string mode = normalize_dictionary_entry(it.value());
    if (root.empty() || mode.empty()) continue;
    // emplace keeps the entry already present, so when two keys normalize to the same root the
    // first one iterated wins. The mode name is not checked here: root_matches treats an unknown
    // one as "contains".
    out.emplace(std::move(root), std::move(mode));
  }
  return out;
}

// Compares bytes from the start of the word, so one stem exempts every word form that begins with
// it.
bool has_exception_stem(const Dictionary& dict, const std::string& word) {
  for (const auto& stem : dict.exception_stems) {
    if (common::starts_with(word, stem)) return true;
  }
  return false;
}

// The sets hold normalized forms. Roots are compared with the matched dictionary root, exact
// entries with the whole word.
struct Policy {
  bool enabled = true;
  std::set<std::string> suppress_roots;
  std::set<std::string> suppress_exact;
};

// Text that to_bool does not recognise counts as disabled, while null and other non-boolean types
// leave the policy enabled.
bool read_policy_enabled(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_string()) return common::to_bool(value, false);
  return true;
}

// A present, non-null list or comma-separated text replaces the default set; other types empty it.
std::set<std::string> read_policy_set(const Json& policy, const std::string& key,
                                      const std::set<std::string>& defaults) {
  // Only an absent or null key falls back to the defaults. An empty list is a real choice: it
  // yields an empty set, and nothing is suppressed through that key.
  if (!policy.is_object() || !policy.contains(key) || policy.at(key).is_null()) return defaults;
  const Json& value = policy.at(key);
  std::set<std::string> out;
  auto add = [&out](const Json& item) {
    std::string form = normalize_dictionary_entry(item);
    if (!form.empty()) out.insert(std::move(form));
  };
  if (value.is_array()) {
    for (const Json& item : value) add(item);
  } else if (value.is_string()) {
    // Each part is trimmed by the normalization, so "говн, урод" gives the two entries "говн" and
    // "урод".
    for (const auto& part : common::split(value.get_ref<const std::string&>(), ",")) add(Json(part));
  }
  return out;
}

Policy read_policy(const Json& policy) {
  static const std::set<std::string> kDefaultRoots = {"говн", "гавн", "гандон", "урод"};
  static const std::set<std::string> kDefaultExact = {"гандон"};
  Policy out;
  out.enabled = read_policy_enabled(common::member(policy, "enabled"));
  out.suppress_roots = read_policy_set(policy, "suppressRoots", kDefaultRoots);
  out.suppress_exact = read_policy_set(policy, "suppressExact", kDefaultExact);
  return out;
}

double overlap_of(const Hit& a, const Hit& b) {
  return std::max(0.0, std::min(a.end, b.end) - std::max(a.start, b.start));
}

struct DedupResult {
  std::vector<Hit> hits;
  long long dropped = 0;
  Json samples = Json::array();
};

// One spoken word is sometimes recognised twice with overlapping times: keep the tighter hit.
DedupResult remove_duplicate_hits(std::vector<Hit> hits) {
  // Ordering by time puts overlapping hits next to each other, which the loop needs because it
  // compares a hit only with the last kept one. The word breaks ties, so equal words with equal
  // times become neighbours.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.end != b.end) return a.end < b.end;
    return a.normalized < b.normalized;
  });
  DedupResult result;
  for (auto& hit : hits) {
    if (result.hits.empty()) {
      result.hits.push_back(std::move(hit));
      continue;
    }
    Hit& kept = result.hits.back();
    const bool same =
        hit.normalized == kept.normalized && hit.match_type == kept.match_type && hit.matched == kept.matched;
    if (!same) {
      result.hits.push_back(std::move(hit));
      continue;
    }
    // For a kept hit 1.0-1.4 and a new one 1.2-1.5 the overlap is 0.2 s and the shorter duration
    // 0.3 s, giving a ratio of about 0.67: a duplicate, and the shorter new hit wins. For 1.0-1.2
    // and 1.15-1.35 the ratio is only 0.25, but the starts differ by 0.15 s, so they are
    // duplicates too. The check for positive values also prevents a division by zero.
    const double overlap = overlap_of(kept, hit);
    const double shorter = std::min(kept.dur, hit.dur);
    const double ratio = (overlap > 0.0 && shorter > 0.0) ? overlap / shorter : 0.0;
    const bool duplicate =
        ratio >= kDuplicateOverlapRatio ||
        (std::fabs(hit.start - kept.start) <= kDuplicateStartToleranceSec && overlap > 0.0);
    if (!duplicate) {
      result.hits.push_back(std::move(hit));
      continue;
    }
    ++result.dropped;
    bool new_wins = false;
    // The shorter hit wins, so less audio is covered; with equal durations the earlier one stays.
    if (hit.dur < kept.dur - kDurationTieSec) {
      new_wins = true;
    } else if (std::fabs(hit.dur - kept.dur) <= kDurationTieSec) {
      new_wins = hit.start < kept.start;
    }
    // References to the two hits, so the sample must be written before the move below overwrites
    // the kept one.
    const Hit& winner = new_wins ? hit : kept;
    const Hit& loser = new_wins ? kept : hit;
    if (result.samples.size() < kDuplicateSampleCap) {
      result.samples.push_back({{"word", common::truthy(hit.word) ? hit.word : kept.word},
                                {"normalizedWord", hit.normalized},
                                {"overlapRatio", common::round_to(ratio, 6)},
                                {"kept", span_json(winner)},
                                {"dropped", span_json(loser)}});
    }
    if (new_wins) kept = std::move(hit);
  }
  return result;
}

// Creates a counter on its first hit, so types, modes and roots without hits are absent from the
// object instead of being zero.
void count_into(Json& counts, const std::string& key) {
  if (!counts.contains(key)) counts[key] = 0;
  counts[key] = counts[key].get<long long>() + 1;
}

void put_policy_fields(Json& diag, const Policy& policy) {
  diag["editorialPolicyVersion"] = kPolicyVersion;
  diag["editorialPolicyEnabled"] = policy.enabled;
  diag["editorialSuppressedRoots"] = sorted_list(policy.suppress_roots);
  diag["editorialSuppressedExact"] = sorted_list(policy.suppress_exact);
}

// Returned before any matching when the words are not a list or the list is empty. The counts are
// zero, but the policy and the mode settings are still reported.
Json empty_result(const Dictionary& dict, const MatchOptions& options, const Policy& policy) {
  Json diag = Json::object();
  diag["matcherVersion"] = kMatcherVersion;
  diag["rootMatchModeDefault"] = kModeContains;
  diag["rootMatchModeOverrides"] = mode_overrides_json(dict);
  diag["rawHitsCount"] = 0;
  diag["dedupedHitsCount"] = 0;
  diag["duplicateHitsDropped"] = 0;
  diag["rangesCount"] = 0;
  diag["mergeApplied"] = options.merge;
  diag["matchTypeCounts"] = Json::object();
  diag["rootMatchModeCounts"] = Json::object();
  diag["dangerousRootHitCounts"] = Json::object();
  put_policy_fields(diag, policy);
  diag["editorialSuppressedHitsCount"] = 0;
  diag["editorialSuppressedHitSamples"] = Json::array();
  diag["suspiciousLongWordThresholdSec"] = options.suspicious_long_sec;
  diag["suspiciousLongWordCount"] = 0;
  diag["suspiciousLongWordSamples"] = Json::array();
  diag["matchSamples"] = Json::array();
  diag["matchSamplesTruncated"] = false;
  return Json{{"ranges", Json::array()}, {"diagnostics", diag}};
}

// The hit for word i, or nothing when the word is no profanity or its times are unusable.
std::optional<Hit> build_hit(const Dictionary& dict, const Json& item, long long index, double padding) {
  if (!item.is_object()) return std::nullopt;
  const Json& word = common::member(item, "word");
  std::string normalized = normalize_word(word);
  if (normalized.empty()) return std::nullopt;
  // Matching comes before the time checks, so a matched word with unusable times is dropped here
  // and does not appear in the raw hit count.
  auto match = match_word(dict, normalized);
  if (!match) return std::nullopt;
  const Json& start_value = common::member(item, "start");
  const Json& end_value = common::member(item, "end");
  if (!start_value.is_number() || !end_value.is_number()) return std::nullopt;
  const double raw_start = start_value.get<double>();
  const double raw_end = end_value.get<double>();
  // A word whose start equals its end passes this check; it becomes a hit only if the padding
  // gives it some length.
  if (!std::isfinite(raw_start) || !std::isfinite(raw_end) || raw_end < raw_start) return std::nullopt;
  // Padding may not move the start below zero: 0.05-0.30 with 0.1 s of padding becomes 0.0-0.4,
  // with a duration of 0.4.
  const double start = std::max(0.0, raw_start - padding);
  const double end = raw_end + padding;
  // Negative padding can consume a short word: 1.0-1.2 with -0.15 would run from 1.15 to 1.05 and
  // gives no hit.
  if (!(end > start)) return std::nullopt;
  Hit hit;
  hit.word = word;
  hit.normalized = std::move(normalized);
  hit.start = common::round_to(start, 6);
  hit.end = common::round_to(end, 6);
  hit.dur = common::round_to(std::max(0.0, end - start), 6);
  hit.match_type = match->match_type;
  hit.match_mode = match->match_mode;
  hit.matched = match->matched;
  hit.source_index = index;
  return hit;
}

// Without merging there is one range per hit, in hit order. With merging, ranges that overlap or
// touch are joined, whatever words they come from: 1.0-1.5, 1.5-2.0 and 3.0-3.2 become 1.0-2.0 and
// 3.0-3.2.
Json build_ranges(const std::vector<Hit>& hits, bool merge) {
  std::vector<std::pair<double, double>> ranges;
  for (const auto& hit : hits) ranges.emplace_back(hit.start, hit.end);
  if (merge && !ranges.empty()) {
    std::stable_sort(ranges.begin(), ranges.end());
    std::vector<std::pair<double, double>> merged{ranges.front()};
    for (std::size_t i = 1; i < ranges.size(); ++i) {
      if (ranges[i].first <= merged.back().second) {
        // The larger end is kept because a later range can lie wholly inside the previous one:
        // 1.5-2.0 after 1.0-3.0 must not shorten it.
        merged.back().second = std::max(merged.back().second, ranges[i].second);
      } else {
        merged.push_back(ranges[i]);
      }
    }
    ranges = std::move(merged);
  }
  Json out = Json::array();
  for (const auto& [start, end] : ranges) out.push_back(Json::array({start, end}));
  return out;
}

// Copies selected fields from the full hit object, so both outputs use the same names and null
// rules; the rule and the source index are left out.
Json suspicious_sample(const Hit& hit) {
  Json full = hit_to_json(hit);
  Json out = Json::object();
  for (const char* key : {"word", "normalizedWord", "start", "end", "dur", "matchType", "matchMode",
                          "matchedRoot", "matchedExact"}) {
    out[key] = full[key];
  }
  return out;
}

}  // namespace

std::string normalize_dictionary_entry(const Json& value) {
  return common::lexicon_entry_form(value);
}

std::string normalize_word(const Json& value) {
  return common::lexicon_word_form(value);
}

Dictionary load_dictionary(const std::filesystem::path& path) {
  const Json data = common::load_lexicon_object(path, kDictFileName);
  Dictionary dict;
  // A missing list reads as empty, so an object without any of these keys still loads and matches
  // nothing. Roots stay in a vector because match_word depends on their order.
  dict.roots = common::lexicon_list(data, "roots");
  for (auto& item : common::lexicon_list(data, "exact")) dict.exact.insert(std::move(item));
  for (auto& item : common::lexicon_list(data, "exceptions")) dict.exceptions.insert(std::move(item));
  dict.root_modes = read_root_modes(data);
  dict.exception_stems = common::lexicon_list(data, "exception_stems");
  dict.innocent_stems = common::lexicon_list(data, "innocent_stems");
  return dict;
}

const Dictionary& dictionary() {
  auto& slot = dictionary_slot();
  // The slot is assigned only after load_dictionary has returned, so an exception leaves it null
  // and the next call loads again.
  if (!slot) slot = std::make_unique<Dictionary>(load_dictionary(common::data_dir() / kDictFileName));
  return *slot;
}

// Destroys the shared dictionary. References obtained earlier from dictionary(), and mode strings
// found inside it, are invalid afterwards.
void reset_for_tests() {
  dictionary_slot().reset();
}

const std::string& root_match_mode(const std::string& root) {
  // Static because the function returns a reference, which must outlive the call.
  static const std::string kContains = kModeContains;
  for (const auto& [name, mode] : mode_overrides()) {
    if (name == root) return mode;
  }
  return kContains;
}

// The result may refer to a string inside `dict`, so it must not be used after that dictionary is
// gone.
const std::string& root_match_mode(const Dictionary& dict, const std::string& root) {
  if (auto found = dict.root_modes.find(root); found != dict.root_modes.end()) return found->second;
  return root_match_mode(root);
}

bool root_matches(const std::string& root, const std::string& mode, const std::string& word) {
  // An empty root would be found in every word, so it is refused before the mode is looked at.
  if (root.empty() || word.empty()) return false;
  if (mode == kModePrefix) return common::starts_with(word, root);
  if (mode == "whole") return word == root;
  // Matches at any position: "сук" is found in "барсук" here, while prefix mode would refuse it.
  return word.find(root) != std::string::npos;
}

std::optional<WordMatch> match_word(const Dictionary& dict, const std::string& normalized_word) {
  // Exceptions are tested before the exact list, so a word present in both is not a match.
  if (normalized_word.empty() || dict.exceptions.count(normalized_word)) return std::nullopt;
  if (has_exception_stem(dict, normalized_word)) return std::nullopt;
  if (dict.exact.count(normalized_word)) return WordMatch{"exact", "exact", normalized_word};
  // When innocent stems cover every occurrence of a root, the search goes on with the next root
  // instead of giving up on the word.
  for (const auto& root : dict.roots) {
    const std::string& mode = root_match_mode(dict, root);
    if (!root_matches(root, mode, normalized_word)) continue;
    // Without innocent stems, the successful root_matches above already settles the hit, and no
    // positions need checking.
    if (dict.innocent_stems.empty()) return WordMatch{"root", mode, root};
    // Prefix and whole matches start the word; a contains match may occur more than once.
    const bool anywhere = mode != kModePrefix && mode != "whole";
    // One occurrence outside the innocent stems is enough. In contains mode the search moves on
    // past covered occurrences; in the other two modes only position 0 is tried. Advancing by a
    // single byte is fine in UTF-8, because a root that begins with a whole character cannot match
    // in the middle of another one.
    for (std::size_t at = normalized_word.find(root); at != std::string::npos;
         at = anywhere ? normalized_word.find(root, at + 1) : std::string::npos) {
      if (!anywhere && at != 0) break;
      if (!inside_innocent_stem(dict, normalized_word, at)) return WordMatch{"root", mode, root};
    }
  }
  return std::nullopt;
}

// Only the start of the root match has to lie inside the stem; the match may run past its end.
// Positions are bytes, and Cyrillic letters take two: in "психуем" the stem "псих" covers bytes 0
// to 7, so a match starting at "х", byte 6, is inside, and one starting at "у", byte 8, is not.
bool inside_innocent_stem(const Dictionary& dict, const std::string& word, std::size_t position) {
  for (const auto& stem : dict.innocent_stems) {
    // An empty stem covers no position, yet find would report it at each one.
    if (stem.empty()) continue;
    // Occurrences starting after the position cannot contain it, so the scan stops there. Stepping
    // by one byte also finds occurrences that overlap each other.
    for (std::size_t at = word.find(stem); at != std::string::npos && at <= position;
         at = word.find(stem, at + 1)) {
      if (position < at + stem.size()) return true;
    }
  }
  return false;
}

// Applies the same defaults and normalization as the matcher, so the result shows the policy that
// matching would use for this object.
Json resolve_editorial_policy(const Json& policy) {
  const Policy resolved = read_policy(policy);
  return Json{{"enabled", resolved.enabled},
              {"version", kPolicyVersion},
              {"suppressRoots", sorted_list(resolved.suppress_roots)},
              {"suppressExact", sorted_list(resolved.suppress_exact)}};
}

Json find_profanity_matches(const Json& words, const MatchOptions& options) {
  // The dictionary is obtained before the words are examined, so a load error is thrown even for
  // an empty list.
  return find_profanity_matches(dictionary(), words, options);
}

Json find_profanity_matches(const Dictionary& dict, const Json& words, const MatchOptions& options) {
  const Policy policy = read_policy(options.policy);
  if (!words.is_array() || words.empty()) return empty_result(dict, options, policy);

  // Infinite or NaN padding counts as none; otherwise it would spoil the times of every hit.
  const double padding = std::isfinite(options.padding_sec) ? options.padding_sec : 0.0;
  std::vector<Hit> raw;
  // The index counts all input items, including those without a hit, so sourceIndex points back
  // into the caller's list.
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (auto hit = build_hit(dict, words[i], static_cast<long long>(i), padding))
      raw.push_back(std::move(*hit));
  }
  // Taken before the vector is moved into the duplicate removal.
  const long long raw_count = static_cast<long long>(raw.size());
  DedupResult dedup = remove_duplicate_hits(std::move(raw));

  std::vector<Hit> hits;
  std::vector<Hit> suppressed;
  // The policy runs after duplicate removal, so a suppressed word recognised twice is listed once.
  // The raw count equals dropped plus suppressed plus reported hits: with 6 raw, 1 dropped and 2
  // suppressed, dedupedHitsCount is 3.
  for (auto& hit : dedup.hits) {
    if (policy.enabled) {
      // The whole word is checked first and for both match types. Under the default policy
      // "гандон" is therefore rejected as "exact_token" even when a root matched it, while
      // "гандоны" matched by the root "гандон" is rejected as "root".
      if (policy.suppress_exact.count(normalize_dictionary_entry(Json(hit.normalized)))) {
        hit.reject_reason = "exact_token";
      } else if (hit.is_root() && policy.suppress_roots.count(hit.matched)) {
        hit.reject_reason = "root";
      }
    }
    (hit.reject_reason.empty() ? hits : suppressed).push_back(std::move(hit));
  }

  const Json ranges = build_ranges(hits, options.merge);

  Json type_counts = Json::object();
  Json mode_counts = Json::object();
  Json dangerous_counts = Json::object();
  long long suspicious_count = 0;
  Json suspicious_samples = Json::array();
  const double threshold = options.suspicious_long_sec;
  for (const auto& hit : hits) {
    count_into(type_counts, hit.match_type);
    if (hit.is_root()) {
      count_into(mode_counts, hit.match_mode);
      if (dangerous_roots().count(hit.matched)) count_into(dangerous_counts, hit.matched);
    }
    // A threshold of zero or less turns the check off. The duration includes padding: a word of
    // 0.9 s with 0.1 s on each side lasts 1.1 s and reaches a threshold of 1.0.
    if (threshold > 0.0 && hit.dur >= threshold) {
      ++suspicious_count;
      if (suspicious_samples.size() < kSuspiciousSampleCap)
        suspicious_samples.push_back(suspicious_sample(hit));
    }
  }
  Json suppressed_samples = Json::array();
  for (std::size_t i = 0; i < suppressed.size() && i < kPolicySampleCap; ++i) {
    suppressed_samples.push_back(hit_to_json(suppressed[i]));
  }
  // A negative limit becomes 0; cast directly to the unsigned type it would turn into a huge one.
  const std::size_t sample_limit =
      static_cast<std::size_t>(std::max<long long>(0, options.match_sample_limit));
  Json match_samples = Json::array();
  for (std::size_t i = 0; i < hits.size() && i < sample_limit; ++i)
    match_samples.push_back(hit_to_json(hits[i]));
  // A limit of 0 means that no samples were wanted and is not reported as truncation: 50 hits give
  // true with a limit of 40 and false with 0.
  const bool truncated = sample_limit > 0 && hits.size() > sample_limit;

  Json diag = Json::object();
  diag["matcherVersion"] = kMatcherVersion;
  diag["rootMatchModeDefault"] = kModeContains;
  diag["rootMatchModeOverrides"] = mode_overrides_json(dict);
  diag["rawHitsCount"] = raw_count;
  diag["dedupedHitsCount"] = hits.size();
  diag["duplicateHitsDropped"] = dedup.dropped;
  diag["rangesCount"] = ranges.size();
  diag["mergeApplied"] = options.merge;
  diag["matchTypeCounts"] = type_counts;
  diag["rootMatchModeCounts"] = mode_counts;
  diag["dangerousRootHitCounts"] = dangerous_counts;
  diag["dangerousRootsTracked"] = sorted_list(dangerous_roots());
  put_policy_fields(diag, policy);
  diag["editorialSuppressedHitsCount"] = suppressed.size();
  diag["editorialSuppressedHitSamples"] = suppressed_samples;
  diag["suspiciousLongWordThresholdSec"] = common::round_to(threshold, 6);
  diag["suspiciousLongWordCount"] = suspicious_count;
  diag["suspiciousLongWordSamples"] = suspicious_samples;
  diag["duplicateHitSamples"] = dedup.samples;
  // The option changes only the key names; the list obeys the sample limit under either name.
  diag[options.include_matches ? "matches" : "matchSamples"] = match_samples;
  diag[options.include_matches ? "matchesTruncated" : "matchSamplesTruncated"] = truncated;

  Json result = Json{{"ranges", ranges}, {"diagnostics", diag}};
  // This list holds every reported hit, without the sample limit; suppressed hits are not in it.
  if (options.return_hits) {
    Json hit_list = Json::array();
    for (const auto& hit : hits) hit_list.push_back(hit_to_json(hit));
    result["hits"] = hit_list;
  }
  return result;
}

Json find_profanity_ranges(const Json& words, double padding_sec, bool merge) {
  MatchOptions options;
  options.padding_sec = padding_sec;
  options.merge = merge;
  // No samples are built, since only the ranges are returned.
  options.match_sample_limit = 0;
  return find_profanity_matches(words, options).at("ranges");
}

}  // namespace sonotrim::profanity_filter
