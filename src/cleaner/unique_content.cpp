/*
 * Measures which informative tokens would vanish from the kept phrases if one phrase were removed,
 * and refuses or undoes removals that lose too much. Passes call the check before removing a
 * phrase; the final restore applies the same measure to phrases already removed. Both rely on the
 * removal state held in SemanticState and on token sets memoised by phrase index, and both write
 * counters and a limited list of samples to its record.
 */
#include "cleaner/unique_content.hpp"

#include <algorithm>
#include <optional>

#include "cleaner/lexical.hpp"
#include "cleaner/semantic_context.hpp"
#include "common/loose.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"

namespace sonotrim::cleaner {

namespace {

const TokenSet& informative_tokens(const SemanticState& state, std::size_t idx) {
  const UniqueContentRecord& record = state.unique_content;
  // A changed phrase count drops the whole memo. Tokens edited in place under the same count are
  // not noticed, so they must be final before the first measure.
  if (record.informative_memo.size() != state.phrases.size())
    record.informative_memo.assign(state.phrases.size(), std::nullopt);
  std::optional<TokenSet>& memo = record.informative_memo[idx];
  if (!memo) {
    const UniqueContentSettings& s = record.settings;
    const TokenList& tokens =
        state.pairwise_cache ? state.pairwise_cache->tokens(static_cast<long long>(idx), s.use_morph)
                             : (s.use_morph ? state.phrases[idx].morph_tokens : state.phrases[idx].tokens);
    memo = informative_token_set(tokens, s.min_chars);
  }
  return *memo;
}

Json map_json(const std::map<std::string, long long>& counts) {
  Json out = Json::object();
  for (const auto& [key, count] : counts) out[key] = count;
  return out;
}

Json loss_sample(const SemanticState& state, std::size_t idx, const std::string& pass,
                 const std::string& event, const UniqueContentLoss& loss) {
  Json tokens = Json::array();
  // Only the list is cut to eight tokens; missingUniqueCount still gives the full number.
  for (const auto& token : loss.missing) {
    if (tokens.size() >= 8) break;
    tokens.push_back(token);
  }
  return Json{{"event", event},
              {"pass", pass},
              {"phraseIndex", idx},
              {"informativeCount", loss.informative},
              {"missingUniqueCount", loss.missing.size()},
              {"missingUniqueRatio", common::round_to(loss.ratio, 3)},
              {"missingUniqueTokens", tokens},
              {"text", common::substr_chars(state.phrases[idx].text, 0, 140)}};
}

void add_sample(UniqueContentRecord& record, Json sample) {
  // Blocked and restored events share this limit, while the counters go on past it.
  if (record.samples.size() < kUniqueContentSampleLimit) record.samples.push_back(std::move(sample));
}

}  // namespace

Json UniqueContentRecord::to_json() const {
  return Json{{"enabled", settings.enabled},
              {"minUniqueTokens", settings.min_unique},
              {"minUniqueRatio", common::round_to(settings.min_unique_ratio, 3)},
              {"minTokenChars", settings.min_chars},
              {"checked", checked},
              {"blocked", blocked},
              {"blockedByPass", map_json(blocked_by_pass)},
              {"restored", restored},
              {"restoredByPass", map_json(restored_by_pass)},
              {"samples", samples}};
}

UniqueContentLoss measure_unique_content_loss(const SemanticState& state, std::size_t idx,
                                              const std::vector<bool>* leaving) {
  UniqueContentLoss loss;
  if (idx >= state.phrases.size()) return loss;
  const TokenSet& own = informative_tokens(state, idx);
  loss.informative = own.size();
  // A phrase without informative tokens never breaks the rule, and leaving here also avoids
  // dividing by zero.
  if (own.empty()) return loss;
  std::vector<std::string> missing(own.begin(), own.end());
  for (std::size_t j = 0; j < state.phrases.size() && !missing.empty(); ++j) {
    // idx is skipped explicitly because it may still be marked as staying, and its own tokens
    // would then cover every loss.
    if (j == idx || state.is_removed(static_cast<long long>(j))) continue;
    // Phrases beyond the end of a shorter leaving list count as staying.
    if (leaving && j < leaving->size() && (*leaving)[j]) continue;
    const TokenSet& other = informative_tokens(state, j);
    std::erase_if(missing, [&](const std::string& token) { return other.contains(token); });
  }
  loss.missing = TokenSet(std::move(missing));
  loss.ratio = static_cast<double>(loss.missing.size()) / static_cast<double>(loss.informative);
  const UniqueContentSettings& s = state.unique_content.settings;
  // Count and share must both be reached. With the defaults, 2 missing of 5 (0.4) breaks the rule,
  // 2 of 6 (0.333) falls short on share, and 1 of 1 falls short on count. The small tolerance
  // keeps a ratio equal to the limit from failing through floating-point rounding.
  loss.breaks =
      static_cast<long long>(loss.missing.size()) >= s.min_unique && loss.ratio + 1e-9 >= s.min_unique_ratio;
  return loss;
}

bool unique_content_allows_removal(SemanticState& state, std::size_t idx, const std::string& pass,
                                   const std::vector<bool>* leaving) {
  UniqueContentRecord& record = state.unique_content;
  if (!record.settings.enabled) return true;
  ++record.checked;
  const UniqueContentLoss loss = measure_unique_content_loss(state, idx, leaving);
  if (!loss.breaks) return true;
  ++record.blocked;
  ++record.blocked_by_pass[pass];
  add_sample(record, loss_sample(state, idx, pass, "blocked", loss));
  return false;
}

void restore_unique_content(SemanticState& state) {
  UniqueContentRecord& record = state.unique_content;
  if (!record.settings.enabled) return;
  // Everything is measured again after each restore, because the phrase put back now covers tokens
  // for the others. If two removed phrases alone share the same lost words, restoring one can make
  // the other unnecessary.
  for (;;) {
    std::optional<std::size_t> worst;
    UniqueContentLoss worst_loss;
    for (std::size_t i = 0; i < state.phrases.size(); ++i) {
      if (!state.is_removed(static_cast<long long>(i))) continue;
      UniqueContentLoss loss = measure_unique_content_loss(state, i);
      if (!loss.breaks) continue;
      // With ascending indices, >= lets the later phrase win a tie: losses of 3, 5 and 5 tokens at
      // indices 1, 4 and 7 pick 7.
      if (!worst || loss.missing.size() >= worst_loss.missing.size()) {
        worst = i;
        worst_loss = std::move(loss);
      }
    }
    if (!worst) return;
    const auto idx = static_cast<long long>(*worst);
    // The pass and reason are copied out before restore_phrase, since the restore withdraws the
    // removal they describe.
    const Json* payload = state.phrase_removal_provenance.payload(idx);
    const std::string pass =
        payload ? common::plain_text(common::member(*payload, "removedByPass")) : "unknown";
    const std::string reason = payload ? common::plain_text(common::member(*payload, "reason")) : "unknown";
    state.restore_phrase(idx);
    Json tokens = Json::array();
    for (const auto& token : worst_loss.missing) tokens.push_back(token);
    state.phrase_removal_provenance.record_restore(idx, "unique_content_restored", pass, reason, tokens);
    ++record.restored;
    ++record.restored_by_pass[pass];
    // Uses the loss measured before the restore, so the sample shows what the edit would have
    // lacked.
    add_sample(record, loss_sample(state, *worst, pass, "restored", worst_loss));
  }
}

}  // namespace sonotrim::cleaner
