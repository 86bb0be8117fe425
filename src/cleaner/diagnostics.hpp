#pragma once
// The summary's last step: how much repeated wording (repeated word trigrams) the cut removed,
// the residual-mismatch check and the alerts.
#include <cstddef>
#include <functional>
#include <vector>

#include "cleaner/cleaner_types.hpp"
#include "common/json.hpp"

namespace sonotrim::cleaner {

// Token list of the phrase at a position.
using PhraseTokenGetter = std::function<const TokenList&(std::size_t)>;

// Writes diagnostics.{duplicateReductionPct, duplicatesOriginal, duplicatesCut}, diagnosticsV2,
// residualMismatch, alerts ("partial_channel_dead" when no partial candidate was accepted,
// with partialRejectedExamples) and stubSuppression into the summary, and returns it.
Json& apply_summary_diagnostics(Json& summary, const std::vector<std::size_t>& kept_indices,
                                std::size_t phrase_count, const PhraseTokenGetter& token_getter,
                                const Json& residual_pairs, const Json& candidate_stats, const Json& options,
                                long long diagnostics_partial_limit, const Json& stub_suppression);

}  // namespace sonotrim::cleaner
