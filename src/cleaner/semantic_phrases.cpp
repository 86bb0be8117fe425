/*
 * Cuts a word list into phrases and turns those phrases into records ready for grouping. Splitting
 * at pauses comes first, then two merge passes in a fixed order, since the minimum-size pass works
 * on what the short-tail pass left. The block-aware builder tags words with their speech block and
 * runs the same builder on each run of equal ids, so no phrase crosses a block change. Preparation
 * then drops unusable phrases, adds tokens and sorts by time. The functions share no state except
 * the caller's statistics object, which adds up over several builder calls.
 */
#include "cleaner/semantic_phrases.hpp"

#include <algorithm>

#include "cleaner/lexical.hpp"
#include "common/loose.hpp"
#include "common/text.hpp"

namespace sonotrim::cleaner {
namespace {

using common::member;
using common::read_fraction;
using Group = std::vector<Json>;

void append(Group& target, const Group& source) {
  target.insert(target.end(), source.begin(), source.end());
}

// The group must not be empty, because its first and last words give the times. Times are copied
// as they came, without conversion; prepare_phrases_for_grouping checks them later.
Json built_phrase(const Group& group) {
  std::vector<std::string> texts;
  texts.reserve(group.size());
  for (const Json& word : group) texts.push_back(word_text(word));
  Json phrase = Json::object();
  phrase["text"] = common::trim(common::join(texts, " "));
  phrase["start"] = member(group.front(), "start");
  phrase["end"] = member(group.back(), "end");
  phrase["words"] = Json(group);
  return phrase;
}

}  // namespace

Json build_phrases(const Json& words, double gap_break_sec, long long min_words,
                   long long short_tail_merge_words, Json* build_stats) {
  Json out = Json::array();
  if (!words.is_array() || words.empty()) return out;

  // 1. Split at pauses longer than the break and at sentence ends followed by a pause.
  std::vector<Group> groups;
  groups.push_back({words[0]});
  for (std::size_t i = 1; i < words.size(); ++i) {
    const Json& prev = words[i - 1];
    const Json& word = words[i];
    const double gap =
        common::to_float(member(word, "start"), 0.0) - common::to_float(member(prev, "end"), 0.0);
    // Words that touch or overlap stay together even after a sentence end. With a break of 0.6, a
    // pause of 0.2 splits after a full stop but not after an ordinary word.
    const bool breaks = gap > 0.0 && (gap > gap_break_sec || has_terminal_punct(word_text(prev)));
    if (breaks) {
      groups.push_back({word});
    } else {
      groups.back().push_back(word);
    }
  }

  // 2. Short groups join the group before them.
  if (short_tail_merge_words > 0) {
    std::vector<Group> merged;
    for (auto& group : groups) {
      // The size tested is that of the incoming group, not of the merged result, so several short
      // groups in a row join the same one. With a limit of 2, sizes 5, 2, 1, 4 become 8, 4. A
      // short first group has nothing before it and stays.
      if (!merged.empty() && static_cast<long long>(group.size()) <= short_tail_merge_words) {
        append(merged.back(), group);
        if (build_stats) {
          // The old count is read back before adding, so calls for several block runs accumulate
          // in one object.
          if (!build_stats->is_object()) *build_stats = Json::object();
          (*build_stats)["tailAttachCount"] = common::to_int(member(*build_stats, "tailAttachCount"), 0) + 1;
        }
      } else {
        merged.push_back(std::move(group));
      }
    }
    groups = std::move(merged);
  }

  // 3. Groups below the minimum size join the previous accepted group, or are carried into the
  //    next large enough one.
  if (min_words > 1) {
    std::vector<Group> accepted;
    Group carry;
    for (auto& group : groups) {
      // With a minimum of 2, sizes 1, 1, 3, 1 end as one group of 6: the first two are carried,
      // the third takes them in, and the last joins it.
      if (static_cast<long long>(group.size()) < min_words) {
        if (!accepted.empty()) {
          append(accepted.back(), group);
        } else {
          append(carry, group);
        }
        continue;
      }
      if (!carry.empty()) {
        // The carried words go in front of the group, which keeps the words in their original
        // order.
        Group joined = std::move(carry);
        carry.clear();
        append(joined, group);
        accepted.push_back(std::move(joined));
      } else {
        accepted.push_back(std::move(group));
      }
    }
    // Words still carried here mean that no group reached the minimum. They become one phrase
    // despite their number, so no word is lost.
    if (!carry.empty()) {
      if (!accepted.empty()) {
        append(accepted.back(), carry);
      } else {
        accepted.push_back(std::move(carry));
      }
    }
    groups = std::move(accepted);
  }

  for (const auto& group : groups) {
    if (!group.empty()) out.push_back(built_phrase(group));
  }
  return out;
}

std::optional<long long> assign_block_id(const Json& start, const Json& end, const Json& speech_blocks) {
  const auto s = read_fraction(start);
  const auto e = read_fraction(end);
  if (!s || !e || !speech_blocks.is_array()) return std::nullopt;
  std::optional<long long> best_id;
  double best = 0.0;
  for (std::size_t b = 0; b < speech_blocks.size(); ++b) {
    const Json& block = speech_blocks[b];
    // A malformed block is skipped but keeps its place, so the returned id is an index into the
    // list as given.
    if (!block.is_array() || block.size() < 2 || !block[0].is_number() || !block[1].is_number()) continue;
    const double overlap =
        std::max(0.0, std::min(*e, block[1].get<double>()) - std::max(*s, block[0].get<double>()));
    // Starting from zero with a strict comparison means a block that merely touches the word is no
    // match. A word from 1.0 to 1.4 overlaps [0, 1.1] by 0.1 and [1.1, 3] by 0.3, so it gets id 1.
    if (overlap > best) {
      best = overlap;
      best_id = static_cast<long long>(b);
    }
  }
  return best_id;
}

Json build_phrases_with_blocks(const Json& words, const Json& speech_blocks, double gap_break_sec,
                               long long min_words, long long short_tail_merge_words, Json* build_stats) {
  Json out = Json::array();
  if (!words.is_array() || words.empty()) return out;
  std::vector<Json> tagged;
  std::vector<std::optional<long long>> ids;
  tagged.reserve(words.size());
  for (const Json& word : words) {
    Json copy = word;
    const auto id = assign_block_id(member(word, "start"), member(word, "end"), speech_blocks);
    if (copy.is_object()) copy["block_id"] = id ? Json(*id) : Json(nullptr);
    ids.push_back(id);
    tagged.push_back(std::move(copy));
  }
  // Runs are made of consecutive words: the ids 0, 0, none, 0 give three runs, and the last is not
  // joined to the first. Neighbours without a block form a run of their own.
  std::size_t run_start = 0;
  while (run_start < tagged.size()) {
    std::size_t run_end = run_start + 1;
    while (run_end < tagged.size() && ids[run_end] == ids[run_start]) ++run_end;
    Json run = Json::array();
    for (std::size_t i = run_start; i < run_end; ++i) run.push_back(std::move(tagged[i]));
    Json phrases = build_phrases(run, gap_break_sec, min_words, short_tail_merge_words, build_stats);
    for (auto& phrase : phrases) {
      phrase["block_id"] = ids[run_start] ? Json(*ids[run_start]) : Json(nullptr);
      out.push_back(std::move(phrase));
    }
    run_start = run_end;
  }
  return out;
}

std::vector<Phrase> prepare_phrases_for_grouping(const Json& built_phrases) {
  std::vector<Phrase> out;
  if (!built_phrases.is_array()) return out;
  for (std::size_t i = 0; i < built_phrases.size(); ++i) {
    const Json& built = built_phrases[i];
    if (!built.is_object()) continue;
    const auto start = read_fraction(member(built, "start"));
    const auto end = read_fraction(member(built, "end"));
    // A phrase of zero length is accepted; one that ends before it starts is not.
    if (!start || !end || *end < *start) continue;
    const Json& text_value = member(built, "text");
    const std::string text = text_value.is_string() ? common::trim(text_value.get<std::string>()) : "";
    const Json& words = member(built, "words");
    if (text.empty() || !words.is_array() || words.empty()) continue;
    Phrase p;
    // The position in the built list, skipped entries included. It is not the position in the
    // returned vector.
    p.index = static_cast<long long>(i);
    p.text = text;
    p.start = *start;
    p.end = *end;
    p.duration = *end - *start;
    p.word_count = static_cast<long long>(words.size());
    p.words = words;
    if (const auto block = common::read_int(member(built, "block_id"));
        block && !member(built, "block_id").is_boolean()) {
      p.block_id = *block;
    }
    p.tokens = tokenize_text(text, false);
    p.tokens_set = TokenSet::of(p.tokens);
    p.morph_tokens = tokenize_text(text, true);
    p.morph_tokens_set = TokenSet::of(p.morph_tokens);
    out.push_back(std::move(p));
  }
  // Phrases with equal times keep their built order, so the result does not vary between runs.
  std::stable_sort(out.begin(), out.end(), [](const Phrase& a, const Phrase& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.end < b.end;
  });
  return out;
}

Json build_phrase_build_samples(const std::vector<Phrase>& phrases, bool enabled, long long limit) {
  Json out = Json::array();
  if (!enabled) return out;
  // A negative limit is raised to zero before the cast, which would otherwise turn it into a huge
  // count.
  const auto count =
      std::min<std::size_t>(phrases.size(), static_cast<std::size_t>(std::max<long long>(0, limit)));
  for (std::size_t i = 0; i < count; ++i) {
    Json sample = Json::object();
    sample["index"] = static_cast<long long>(i);
    sample["start"] = phrases[i].start;
    sample["end"] = phrases[i].end;
    sample["wordCount"] = phrases[i].word_count;
    sample["text"] = phrases[i].text;
    out.push_back(std::move(sample));
  }
  return out;
}

}  // namespace sonotrim::cleaner
