/*
 * Keeps a log of why phrases were removed. Recording builds one JSON payload per phrase, stores it
 * in seen_ under the phrase index, counts it under its pass and adds a copy to a capped sample
 * list. The first record for an index wins until forget or withdraw clears its seen_ entry.
 * Restores go to a separate list with its own count, and to_json gathers the counters and both
 * lists for the report.
 */
#include "cleaner/removal_provenance.hpp"

#include <algorithm>

#include "common/loose.hpp"
#include "common/text.hpp"

namespace sonotrim::cleaner {

void RemovalProvenanceLog::record_phrase_removal_provenance(long long phrase_idx,
                                                            const std::string& removed_by_pass,
                                                            const std::string& reason,
                                                            std::optional<long long> paired_with_index,
                                                            const Json& extra) {
  const std::size_t count = phrases_ ? phrases_->size() : 0;
  if (phrase_idx < 0 || static_cast<std::size_t>(phrase_idx) >= count) return;
  // A later pass that claims the same phrase changes neither the stored reason nor the counts.
  if (seen_.count(phrase_idx)) return;
  const Phrase& phrase = (*phrases_)[static_cast<std::size_t>(phrase_idx)];
  const std::string pass = removed_by_pass.empty() ? "unknown" : removed_by_pass;
  Json payload = Json::object();
  payload["phraseIndex"] = phrase_idx;
  payload["removedByPass"] = pass;
  payload["reason"] = reason.empty() ? "unknown" : reason;
  payload["pairedWithIndex"] = paired_with_index ? Json(*paired_with_index) : Json();
  payload["textSnippet"] = common::substr_chars(phrase.text, 0, 180);
  if (extra.is_object()) {
    // An absent gapSec leaves the key out, while one that can't be read as a number is written as
    // null.
    if (extra.contains("gapSec")) {
      const std::optional<double> gap = common::read_fraction(extra.at("gapSec"));
      payload["gapSec"] = gap ? Json(*gap) : Json();
    }
    for (const char* key : {"mode", "overridePath", "eventType"}) {
      const Json& value = common::member(extra, key);
      if (!value.is_null()) payload[key] = common::plain_text(value);
    }
  }
  // This copy has to be made before the payload is moved into samples below.
  seen_[phrase_idx] = payload;
  // A pass seen for the first time gets a null entry here, which counts as 0 and so becomes 1.
  Json& counter = counts_by_pass[pass];
  counter = (counter.is_number() ? counter.get<long long>() : 0) + 1;
  if (static_cast<long long>(samples.size()) < sample_limit) {
    samples.push_back(std::move(payload));
  } else {
    ++dropped_by_cap;
  }
}

// Clears only the seen_ entry, so the phrase can be recorded again; its count and sample stay,
// unlike in withdraw.
void RemovalProvenanceLog::forget(long long phrase_idx) {
  seen_.erase(phrase_idx);
}

void RemovalProvenanceLog::withdraw(long long phrase_idx) {
  auto it = seen_.find(phrase_idx);
  if (it == seen_.end()) return;
  // Read the pass before the erase, which destroys the payload it comes from.
  const std::string pass = common::plain_text(common::member(it->second, "removedByPass"));
  seen_.erase(it);
  auto count = counts_by_pass.find(pass);
  if (count != counts_by_pass.end()) *count = std::max<long long>(0, common::to_int(*count, 0) - 1);
  Json kept = Json::array();
  for (Json& sample : samples) {
    if (common::to_int(common::member(sample, "phraseIndex"), -1) != phrase_idx)
      kept.push_back(std::move(sample));
  }
  samples = std::move(kept);
}

void RemovalProvenanceLog::record_restore(long long phrase_idx, const std::string& reason,
                                          const std::string& withdrawn_pass,
                                          const std::string& withdrawn_reason, const Json& missing_tokens) {
  const std::size_t count = phrases_ ? phrases_->size() : 0;
  if (phrase_idx < 0 || static_cast<std::size_t>(phrase_idx) >= count) return;
  ++restored_count;
  // restored_count has already gone up, so it includes restores beyond the cap: with a limit of 2,
  // three restores give a count of 3 and two entries.
  if (static_cast<long long>(restores.size()) >= sample_limit) return;
  const Phrase& phrase = (*phrases_)[static_cast<std::size_t>(phrase_idx)];
  restores.push_back(Json{{"phraseIndex", phrase_idx},
                          {"reason", reason},
                          {"withdrawnPass", withdrawn_pass},
                          {"withdrawnReason", withdrawn_reason},
                          {"missingUniqueTokens", missing_tokens},
                          {"textSnippet", common::substr_chars(phrase.text, 0, 180)}});
}

// The pointer leads into seen_ and dangles once forget or withdraw erases that phrase; null means
// no current record.
const Json* RemovalProvenanceLog::payload(long long phrase_idx) const {
  auto it = seen_.find(phrase_idx);
  return it == seen_.end() ? nullptr : &it->second;
}

Json RemovalProvenanceLog::to_json() const {
  return Json{{"enabled", enabled},  {"sampleLimit", sample_limit},    {"droppedByCap", dropped_by_cap},
              {"samples", samples},  {"countsByPass", counts_by_pass}, {"restoredCount", restored_count},
              {"restores", restores}};
}

}  // namespace sonotrim::cleaner
