#pragma once
// The removal provenance log: once per phrase, which pass removed it and why. Recording does
// not remove anything; callers set the removed flag themselves (SemanticState::remove_phrase
// does both in the right order).
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cleaner/cleaner_types.hpp"
#include "common/json.hpp"

namespace sonotrim::cleaner {

inline constexpr long long kProvenanceSampleLimit = 160;

class RemovalProvenanceLog {
 public:
  RemovalProvenanceLog() = default;
  // The log checks indices against this list, which must outlive it.
  explicit RemovalProvenanceLog(const std::vector<Phrase>* phrases) : phrases_(phrases) {}

  // Records the first removal of a phrase. Ignored for an index outside the phrase list or one
  // already recorded. `extra` may carry gapSec, mode, overridePath, eventType.
  void record_phrase_removal_provenance(long long phrase_idx, const std::string& removed_by_pass,
                                        const std::string& reason,
                                        std::optional<long long> paired_with_index = std::nullopt,
                                        const Json& extra = Json());
  // Takes the phrase out of the seen map (its counts and samples stay), so a later removal is
  // recorded again.
  void forget(long long phrase_idx);
  // Withdraws the record of a phrase that was put back: forgets it, lowers its pass count by one
  // (not below 0) and drops its samples; droppedByCap stays.
  void withdraw(long long phrase_idx);

  // Logs that a removed phrase was put back (after withdraw): the reason, and the pass and
  // reason of the removal that was undone. `missing_tokens` lists what the cut would have lost.
  void record_restore(long long phrase_idx, const std::string& reason, const std::string& withdrawn_pass,
                      const std::string& withdrawn_reason, const Json& missing_tokens);

  bool seen(long long phrase_idx) const { return seen_.count(phrase_idx) > 0; }
  // The payload recorded for the phrase, or null.
  const Json* payload(long long phrase_idx) const;
  const std::map<long long, Json>& phrase_removal_provenance_seen() const { return seen_; }

  bool enabled = true;
  long long sample_limit = kProvenanceSampleLimit;
  long long dropped_by_cap = 0;
  Json samples = Json::array();
  Json counts_by_pass = Json::object();
  long long restored_count = 0;
  Json restores = Json::array();  // capped by sampleLimit

  // {enabled, sampleLimit, droppedByCap, samples, countsByPass, restoredCount, restores}.
  Json to_json() const;

 private:
  const std::vector<Phrase>* phrases_ = nullptr;
  std::map<long long, Json> seen_;
};

}  // namespace sonotrim::cleaner
