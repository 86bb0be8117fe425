#pragma once
// The unique-content invariant: a phrase is cut only when the phrases that stay carry its
// informative words. Every pass that removes a phrase asks it where it decides; after the last
// pass a final check puts back any removed phrase whose words would otherwise leave the edit.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cleaner/cleaner_types.hpp"
#include "common/json.hpp"

namespace sonotrim::cleaner {

struct SemanticState;  // semantic_context.hpp

// The measure of the group-score coverage guard, applied against every phrase that stays.
struct UniqueContentSettings {
  bool enabled = true;             // retakeGroupScoreContentCoverageGuardEnabled
  bool use_morph = true;           // retakeLexicalUseMorph
  long long min_chars = 3;         // informative token length (retakePass2UniqueTokenMinChars)
  long long min_unique = 2;        // retakeGroupScoreContentCoverageGuardMinUniqueTokens
  double min_unique_ratio = 0.34;  // retakeGroupScoreContentCoverageGuardMinUniqueRatio
};

// Counters of the invariant, reported in the summary as `uniqueContentGuard`.
struct UniqueContentRecord {
  UniqueContentSettings settings;
  long long checked = 0;
  long long blocked = 0;
  long long restored = 0;
  std::map<std::string, long long> blocked_by_pass;
  std::map<std::string, long long> restored_by_pass;  // by the pass whose removal was undone
  Json samples = Json::array();                       // at most kUniqueContentSampleLimit
  // Informative token set per phrase, filled on first use (the settings are fixed by then).
  mutable std::vector<std::optional<TokenSet>> informative_memo;

  Json to_json() const;
};

inline constexpr std::size_t kUniqueContentSampleLimit = 12;

// What removing one phrase would lose.
struct UniqueContentLoss {
  std::size_t informative = 0;  // size of the phrase's informative token set
  TokenSet missing;             // its informative tokens that no staying phrase carries
  double ratio = 0.0;           // missing / informative (0 without informative tokens)
  bool breaks = false;          // the loss reaches the guard's count and share
};

// Loss of removing `idx` while every phrase that is not removed (and not marked in `leaving`,
// when given) stays.
UniqueContentLoss measure_unique_content_loss(const SemanticState& state, std::size_t idx,
                                              const std::vector<bool>* leaving = nullptr);

// Asked by a pass about to remove `idx`: true when the removal keeps the invariant. A refusal is
// counted under the pass and sampled.
bool unique_content_allows_removal(SemanticState& state, std::size_t idx, const std::string& pass,
                                   const std::vector<bool>* leaving = nullptr);

// After the last pass: puts back removed phrases that break the invariant, the one losing most
// first (ties: the later phrase), until none does. Each restore withdraws the removal and logs
// the restore with reason `unique_content_restored` in the provenance.
void restore_unique_content(SemanticState& state);

}  // namespace sonotrim::cleaner
