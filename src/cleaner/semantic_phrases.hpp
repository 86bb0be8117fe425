#pragma once
// Phrase building: the word stream is cut at pauses and sentence ends (optionally within speech
// blocks), short pieces are merged into their neighbours, and the built phrases are prepared
// for grouping with their token lists and sets.
#include <optional>
#include <vector>

#include "cleaner/cleaner_types.hpp"
#include "common/json.hpp"

namespace sonotrim::cleaner {

// Built phrases {text, start, end, words} (and `block_id` from the block-aware builder).
// `build_stats`, when given, counts `tailAttachCount`.
Json build_phrases(const Json& words, double gap_break_sec, long long min_words = 2,
                   long long short_tail_merge_words = 2, Json* build_stats = nullptr);
// Index of the speech block [start, end] with the strictly largest positive overlap (the first
// on a tie), or none.
std::optional<long long> assign_block_id(const Json& start, const Json& end, const Json& speech_blocks);
// Phrases built separately within each run of words that share a block id; every word record
// of the result carries its `block_id`.
Json build_phrases_with_blocks(const Json& words, const Json& speech_blocks, double gap_break_sec,
                               long long min_words = 2, long long short_tail_merge_words = 2,
                               Json* build_stats = nullptr);
// Prepared phrases sorted by (start, end); phrases without times, text or words are skipped.
std::vector<Phrase> prepare_phrases_for_grouping(const Json& built_phrases);
// {index, start, end, wordCount, text} for the first `limit` phrases when enabled.
Json build_phrase_build_samples(const std::vector<Phrase>& phrases, bool enabled = false,
                                long long limit = 3);

}  // namespace sonotrim::cleaner
