#pragma once
// Profanity matcher: finds transcript words that are profanity by a dictionary of roots, exact
// words and exceptions, turns them into timed hits, removes duplicate hits of one spoken word and
// withholds the mild words that the editorial policy leaves uncensored.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/json.hpp"

namespace sonotrim::profanity_filter {

struct Dictionary {
  std::vector<std::string> roots;  // in file order: the first matching root wins
  std::unordered_set<std::string> exact;
  std::unordered_set<std::string> exceptions;
  // Optional: the match mode of a root, over the matcher's own overrides.
  std::map<std::string, std::string> root_modes;
  // Optional: a word that starts with one of these never matches, like a whole-word exception.
  std::vector<std::string> exception_stems;
  // Optional: innocent stems ("псих" of "психуем"). A root match that starts inside an
  // occurrence of one of them in the word is no hit: the root's letters run across the stem and
  // the ending of an ordinary word.
  std::vector<std::string> innocent_stems;
};

// Reads profanity_dict.json at `path`. Throws std::runtime_error "profanity_dict.json not found",
// "Invalid profanity_dict.json: {error}" or "profanity_dict.json must be a JSON object".
Dictionary load_dictionary(const std::filesystem::path& path);
// The dictionary of the data directory, read on first use and kept for the process. A failed
// load is not kept: the next call tries again (and fails the same way while the file is bad).
const Dictionary& dictionary();
void reset_for_tests();

// Entries and policy lists: trimmed, lower-cased, NFKC, "ё" as "е".
std::string normalize_dictionary_entry(const Json& value);
// Transcript words: the entry form keeping only 0-9, Latin letters and Cyrillic characters.
std::string normalize_word(const Json& value);

// "prefix" for the roots that must start a word, "contains" for all others.
const std::string& root_match_mode(const std::string& root);
// The root's mode in this dictionary: its own `root_modes` entry, else the matcher's.
const std::string& root_match_mode(const Dictionary& dict, const std::string& root);
// Whether `word` matches `root` under `mode` ("prefix", "whole", anything else "contains").
bool root_matches(const std::string& root, const std::string& mode, const std::string& word);

struct WordMatch {
  std::string match_type;  // "exact" or "root"
  std::string match_mode;  // "exact", or the root's mode
  std::string matched;     // the exact word or the root
};
// Exceptions and exception stems first, then exact words, then the roots in order: a root hits
// when it matches at a position that no innocent stem holds.
std::optional<WordMatch> match_word(const Dictionary& dict, const std::string& normalized_word);
// Whether a root match starting at byte `position` of `word` starts inside an innocent stem.
bool inside_innocent_stem(const Dictionary& dict, const std::string& word, std::size_t position);

struct MatchOptions {
  double padding_sec = 0.0;
  bool merge = true;
  bool include_matches = false;
  long long match_sample_limit = 40;
  double suspicious_long_sec = 1.0;
  Json policy = nullptr;  // {enabled, suppressRoots, suppressExact} or null
  bool return_hits = false;
};

// {ranges, diagnostics[, hits]} for a list of Word records (see the header comment).
Json find_profanity_matches(const Json& words, const MatchOptions& options = {});
Json find_profanity_matches(const Dictionary& dict, const Json& words, const MatchOptions& options = {});
// Only the ranges, without match samples.
Json find_profanity_ranges(const Json& words, double padding_sec = 0.0, bool merge = true);

// The editorial policy resolved from the caller's object:
// {enabled, version, suppressRoots (sorted), suppressExact (sorted)}.
Json resolve_editorial_policy(const Json& policy);

}  // namespace sonotrim::profanity_filter
