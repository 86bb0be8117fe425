/*
 * Compares repeated word trigrams in the whole phrase stream with those left in the kept phrases,
 * and writes the result into the summary JSON. Token lists are gathered as pointers for both
 * streams, counted into maps, and reduced to the figures that fill the duplicate fields and the
 * mismatch check. The remaining steps read the candidate statistics for the alert and copy the
 * stub data through. The summary is changed in place, and the reference returned is the one passed
 * in.
 */
#include "cleaner/diagnostics.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "cleaner/settings.hpp"
#include "common/loose.hpp"
#include "common/numbers.hpp"

namespace sonotrim::cleaner {
namespace {

struct TrigramCounts {
  std::unordered_map<std::string, long long> counts;
  // Counts the occurrences beyond the first of each trigram: counts of 3, 2 and 1 give 2 + 1 + 0 =
  // 3.
  long long repeated_mass() const {
    long long mass = 0;
    for (const auto& [gram, count] : counts) mass += count - 1;
    return mass;
  }
  long long repeated_distinct() const {
    long long distinct = 0;
    for (const auto& [gram, count] : counts) distinct += count >= 2 ? 1 : 0;
    return distinct;
  }
};

// Trigrams of the concatenated token stream (across phrase borders).
TrigramCounts count_trigrams(const std::vector<const TokenList*>& stream_parts) {
  std::vector<const std::string*> stream;
  for (const TokenList* part : stream_parts) {
    for (const std::string& token : *part) stream.push_back(&token);
  }
  TrigramCounts out;
  // Adding 2 to i, instead of subtracting 2 from the unsigned size, keeps a stream of fewer than
  // three tokens from wrapping; it yields no trigrams.
  for (std::size_t i = 0; i + 2 < stream.size(); ++i) {
    std::string gram = *stream[i];
    gram += ' ';
    gram += *stream[i + 1];
    gram += ' ';
    gram += *stream[i + 2];
    ++out.counts[gram];
  }
  return out;
}

}  // namespace

Json& apply_summary_diagnostics(Json& summary, const std::vector<std::size_t>& kept_indices,
                                std::size_t phrase_count, const PhraseTokenGetter& token_getter,
                                const Json& residual_pairs, const Json& candidate_stats, const Json& options,
                                long long diagnostics_partial_limit, const Json& stub_suppression) {
  if (!summary.is_object()) summary = Json::object();
  std::vector<const TokenList*> kept_stream;
  // Only the address is kept, so the getter must return a reference to a list that lives until the
  // counting is done.
  for (std::size_t idx : kept_indices) kept_stream.push_back(&token_getter(idx));
  std::vector<const TokenList*> full_stream;
  for (std::size_t idx = 0; idx < phrase_count; ++idx) full_stream.push_back(&token_getter(idx));

  const TrigramCounts kept = count_trigrams(kept_stream);
  const long long before = count_trigrams(full_stream).repeated_mass();
  const long long after = kept.repeated_mass();
  // The floor of 1 avoids a division by zero. With 8 repeats before and 2 after, the result is
  // 75.0. It can be negative, because removing a phrase brings new neighbours together and can
  // create a repeat.
  const double reduction = common::round_to(
      static_cast<double>(before - after) / static_cast<double>(std::max<long long>(before, 1)) * 100.0, 2);
  const long long rep3 = kept.repeated_distinct();

  Json& diagnostics = summary["diagnostics"];
  if (!diagnostics.is_object()) diagnostics = Json::object();
  diagnostics["duplicateReductionPct"] = reduction;
  diagnostics["duplicatesOriginal"] = before;
  diagnostics["duplicatesCut"] = after;

  summary["diagnosticsV2"] = Json{
      {"dupMassOriginal", before}, {"dupMassCut", after}, {"dupReductionPctV2", reduction}, {"rep3", rep3}};

  const long long residual_count =
      residual_pairs.is_array() ? static_cast<long long>(residual_pairs.size()) : 0;
  const long long rep3_limit = setting_int(options, "retakeResidualMismatchRep3Min", 4);
  // A mismatch means that no residual pairs were reported although at least the limit of distinct
  // trigrams still repeats.
  summary["residualMismatch"] = Json{{"enabled", true},
                                     {"residualCount", residual_count},
                                     {"repeat2grams", 0},
                                     {"repeat3grams", rep3},
                                     {"mismatchRep3Limit", rep3_limit},
                                     {"isMismatch", residual_count == 0 && rep3 >= rep3_limit}};

  Json& alerts = summary["alerts"];
  if (!alerts.is_array()) alerts = Json::array();
  if (common::to_int(common::member(candidate_stats, "partialScoreAccepted"), 0) == 0) {
    if (std::find(alerts.begin(), alerts.end(), Json("partial_channel_dead")) == alerts.end()) {
      alerts.push_back("partial_channel_dead");
    }
    Json rejected = Json::array();
    const Json& examples = common::member(candidate_stats, "partialExamples");
    if (examples.is_array()) {
      for (const Json& example : examples) {
        // The limit is tested before each append, so zero or a negative limit leaves an empty
        // list.
        if (static_cast<long long>(rejected.size()) >= diagnostics_partial_limit) break;
        if (!common::truthy(common::member(example, "accepted"))) rejected.push_back(example);
      }
    }
    summary["partialRejectedExamples"] = std::move(rejected);
  }
  summary["stubSuppression"] = stub_suppression;
  return summary;
}

}  // namespace sonotrim::cleaner
