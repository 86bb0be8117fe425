/*
 * Turns text into the token ids of a Unigram vocabulary read from tokenizer.json. Loading runs
 * four readers over the parsed JSON, which fill the pieces, normalizer steps, pre-tokenizer
 * settings and wrapping ids, and refuse a field the code cannot honour instead of ignoring it.
 * Encoding then passes text through normalize, pre_tokenize and segment, where segment picks the
 * best-scoring split of one word by dynamic programming. The ids of words already segmented are
 * kept in a cache that encode fills as it goes.
 */
#include "embedding/encoder/unigram_tokenizer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "common/regex.hpp"
#include "common/text.hpp"
#include "embedding/encoder/embed_error.hpp"
#include "embedding/encoder/precompiled_charsmap.hpp"

namespace sonotrim::platform::embed {

using tokenizer_json::refuse_field;
using tokenizer_json::type_of;

// One normalizer step of tokenizer.json.
struct UnigramTokenizer::NormalizerStep {
  // The kind decides which other members count: charsmap for kPrecompiled, pattern and to for
  // kReplacePattern, from and to for kReplaceText, left and right for kStrip. It has no default,
  // so read_normalizer must set it in each branch it accepts.
  enum class Kind { kPrecompiled, kNfkc, kLowercase, kStrip, kReplaceText, kReplacePattern } kind;
  std::optional<PrecompiledCharsmap> charsmap;
  std::unique_ptr<common::Regex> pattern;
  std::string from, to;
  bool left = false, right = false;
};

namespace {

// A score below every piece's for each unknown character, as SentencePiece gives it.
constexpr double kUnknownPenalty = 10.0;
// Counts distinct words, not bytes. On reaching it encode empties the whole cache rather than
// evicting single entries.
constexpr std::size_t kWordCacheLimit = 100000;

// The Unicode White_Space characters, at which WhitespaceSplit cuts.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of a character in bytes, taken from its lead byte alone: 0xC3 gives 2 and 0xE2 gives 3.
// Continuation bytes are not checked, so callers must stand on a character boundary and clamp the
// result to the bytes that remain.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  return 4;
}

// Looks a key up without failing: a missing key, or an object that is not one, gives a shared
// null. Lookups can therefore be nested without checks in between, and an absent member reads the
// same as an explicit null. The result refers into the object passed in and must not outlive it.
const Json& member(const Json& object, const char* key) {
  static const Json kNull;
  return object.is_object() && object.contains(key) ? object[key] : kNull;
}

// Null or absent takes the fallback, but a value of another type, such as "true" in quotes or 1,
// is refused rather than converted.
bool read_flag(const Json& step, const char* key, bool fallback, const std::filesystem::path& path,
               const std::string& field) {
  const Json& value = member(step, key);
  if (value.is_null()) return fallback;
  if (!value.is_boolean()) refuse_field(path, field + "." + key, "is not a boolean");
  return value.get<bool>();
}

std::unique_ptr<UnigramTokenizer::NormalizerStep> read_normalizer(const Json& step,
                                                                  const std::filesystem::path& path,
                                                                  const std::string& field) {
  using Step = UnigramTokenizer::NormalizerStep;
  auto out = std::make_unique<Step>();
  const std::string type = type_of(step);
  if (type == "Precompiled") {
    out->kind = Step::Kind::kPrecompiled;
    const Json& map = member(step, "precompiled_charsmap");
    // A null, absent or empty map is accepted and leaves charsmap unset; apply_normalizer then
    // returns the text unchanged for this step.
    if (map.is_string() && !map.get<std::string>().empty()) {
      out->charsmap = PrecompiledCharsmap::from_base64(map.get<std::string>());
    } else if (!map.is_null() && !map.is_string()) {
      refuse_field(path, field + ".precompiled_charsmap", "is not a base64 text");
    }
  } else if (type == "NFKC") {
    out->kind = Step::Kind::kNfkc;
  } else if (type == "Lowercase") {
    out->kind = Step::Kind::kLowercase;
  } else if (type == "Strip") {
    out->kind = Step::Kind::kStrip;
    out->left = read_flag(step, "strip_left", false, path, field);
    out->right = read_flag(step, "strip_right", false, path, field);
  } else if (type == "Replace") {
    const Json& pattern = member(step, "pattern");
    const Json& content = member(step, "content");
    if (!content.is_string()) refuse_field(path, field + ".content", "is not a text");
    out->to = content.get<std::string>();
    if (member(pattern, "String").is_string()) {
      out->kind = Step::Kind::kReplaceText;
      out->from = member(pattern, "String").get<std::string>();
      // An empty search text has no defined place to match, so it is refused at load rather than
      // handed to replace_all.
      if (out->from.empty()) refuse_field(path, field + ".pattern.String", "is empty");
    } else if (member(pattern, "Regex").is_string()) {
      out->kind = Step::Kind::kReplacePattern;
      // A pattern that does not compile is reported under its tokenizer.json field, so the user
      // learns which step is at fault.
      try {
        out->pattern = std::make_unique<common::Regex>(member(pattern, "Regex").get<std::string>());
      } catch (const std::exception& e) {
        refuse_field(path, field + ".pattern.Regex", std::string("does not compile: ") + e.what());
      }
    } else {
      refuse_field(path, field + ".pattern", "is neither a String nor a Regex");
    }
  } else {
    refuse_field(path, field,
                 "is " + type + "; the runner implements Precompiled, NFKC, Lowercase, Strip and Replace");
  }
  return out;
}

// Applies one step and returns the new text. It relies on read_normalizer having filled the
// members that the step's kind uses; pattern, for instance, is dereferenced without a check.
std::string apply_normalizer(const UnigramTokenizer::NormalizerStep& step, std::string text) {
  using Kind = UnigramTokenizer::NormalizerStep::Kind;
  switch (step.kind) {
    case Kind::kPrecompiled:
      return step.charsmap ? step.charsmap->normalize(text) : text;
    case Kind::kNfkc:
      return common::nfkc(text);
    case Kind::kLowercase:
      return common::lower(text);
    case Kind::kStrip: {
      // Stripping works on code points, since several white space characters take more than one
      // byte in UTF-8. Both loops stop where begin meets end, so text made only of white space
      // becomes empty.
      std::u32string chars = common::to_u32(text);
      std::size_t begin = 0, end = chars.size();
      if (step.left) {
        while (begin < end && is_white_space(chars[begin])) ++begin;
      }
      if (step.right) {
        while (end > begin && is_white_space(chars[end - 1])) --end;
      }
      return common::to_utf8(std::u32string_view(chars).substr(begin, end - begin));
    }
    case Kind::kReplaceText:
      return common::replace_all(std::move(text), step.from, step.to);
    case Kind::kReplacePattern: {
      // The replacement is literal text, as tokenizer.json means it; "$" would otherwise name a group.
      std::string out;
      std::size_t last = 0;
      // Copies the gap before each match, then the replacement. With pattern " +" and replacement
      // "_", "a  b" matches bytes 1 to 3: "a" is copied, "_" added, last becomes 3, and the final
      // append adds "b", giving "a_b".
      for (const auto& match : step.pattern->find_all(text)) {
        out.append(text, last, match.begin - last);
        out += step.to;
        last = match.end;
      }
      out.append(text, last, std::string::npos);
      return out;
    }
  }
  return text;
}

}  // namespace

// These members are defaulted here, not in the header, because destroying the owned NormalizerStep
// objects needs the complete type, which only this file defines.
UnigramTokenizer::UnigramTokenizer() = default;
UnigramTokenizer::~UnigramTokenizer() = default;
UnigramTokenizer::UnigramTokenizer(UnigramTokenizer&&) noexcept = default;
UnigramTokenizer& UnigramTokenizer::operator=(UnigramTokenizer&&) noexcept = default;

UnigramTokenizer UnigramTokenizer::from_tokenizer_json(const std::filesystem::path& path) {
  return from_tokenizer_json(read_model_json(path), path);
}

// read_model must come before read_wrapping_ids: the latter indexes vocabulary entries without
// checking their shape and raises the top_id_ that read_model sets.
UnigramTokenizer UnigramTokenizer::from_tokenizer_json(const Json& root, const std::filesystem::path& path) {
  UnigramTokenizer t;
  t.read_model(root, path);
  t.read_normalizers(root, path);
  t.read_pre_tokenizer(root, path);
  t.read_wrapping_ids(root, path);
  return t;
}

// The Unigram model: the pieces with their scores and the unknown id.
void UnigramTokenizer::read_model(const Json& root, const std::filesystem::path& path) {
  const Json& model = member(root, "model");
  if (type_of(model) != "Unigram") refuse_field(path, "model", "is " + type_of(model) + ", not Unigram");
  if (read_flag(model, "byte_fallback", false, path, "model")) {
    refuse_field(path, "model.byte_fallback", "is true; the runner does not implement it");
  }
  const Json& vocab = member(model, "vocab");
  if (!vocab.is_array() || vocab.empty()) refuse_field(path, "model.vocab", "is not a list of pieces");
  const Json& unk = member(model, "unk_id");
  // segment falls back to this id for any character without a piece of its own, and indexes
  // nothing else to recover, so a model without a valid one cannot be used.
  if (!unk.is_number_integer() || unk.get<std::int64_t>() < 0 || unk.get<std::size_t>() >= vocab.size()) {
    refuse_field(path, "model.unk_id", "is not the id of a piece; unknown characters need one");
  }
  unk_id_ = unk.get<std::int64_t>();

  // Special tokens are matched by the pipeline outside the model, never by segmentation; they
  // are kept out of the pieces so that a text cannot spell one.
  std::unordered_map<std::string, bool> special;
  for (const Json& added : member(root, "added_tokens")) {
    if (member(added, "content").is_string() && member(added, "special") == true) {
      special[member(added, "content").get<std::string>()] = true;
    }
  }
  scores_.reserve(vocab.size());
  pieces_.reserve(vocab.size());
  double lowest = std::numeric_limits<double>::infinity();
  for (std::size_t id = 0; id < vocab.size(); ++id) {
    const Json& entry = vocab[id];
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number() ||
        !std::isfinite(entry[1].get<double>())) {
      refuse_field(path, "model.vocab[" + std::to_string(id) + "]", "is not a [piece, score] pair");
    }
    const std::string& piece = entry[0].get_ref<const std::string&>();
    const double score = entry[1].get<double>();
    // The score is stored before the skip below, so that scores_ stays indexed by vocabulary id
    // even for pieces that never enter pieces_.
    scores_.push_back(score);
    lowest = std::min(lowest, score);
    if (piece.empty() || special.count(piece) != 0) continue;
    // For a piece listed twice the first id wins, because emplace leaves an existing entry alone.
    // longest_piece_ is in bytes and bounds the lookups in segment.
    if (pieces_.emplace(piece, static_cast<std::int64_t>(id)).second) {
      longest_piece_ = std::max(longest_piece_, piece.size());
    }
  }
  // The minimum runs over the whole vocabulary, skipped pieces included. With a lowest score of
  // -12.5, an unknown character costs -22.5.
  unk_score_ = lowest - kUnknownPenalty;
  top_id_ = static_cast<std::int64_t>(vocab.size()) - 1;
}

// The normalizer: one step or a sequence of them.
void UnigramTokenizer::read_normalizers(const Json& root, const std::filesystem::path& path) {
  const Json& normalizer = member(root, "normalizer");
  if (type_of(normalizer) == "Sequence") {
    const Json& steps = member(normalizer, "normalizers");
    if (!steps.is_array()) refuse_field(path, "normalizer.normalizers", "is not a list");
    for (std::size_t i = 0; i < steps.size(); ++i) {
      // Steps are kept in file order, which is the order normalize applies them in; swapping two
      // of them can change the result.
      normalizers_.push_back(
          read_normalizer(steps[i], path, "normalizer.normalizers[" + std::to_string(i) + "]"));
    }
  } else if (!normalizer.is_null()) {
    normalizers_.push_back(read_normalizer(normalizer, path, "normalizer"));
  }
}

// The pre-tokenizer: one step or a sequence. The runner splits at white space first and marks
// words second, so the steps must come in that order, each at most once.
void UnigramTokenizer::read_pre_tokenizer(const Json& root, const std::filesystem::path& path) {
  const Json& pre = member(root, "pre_tokenizer");
  // The pointers refer into root, which outlives this list. The paired field name lets a refusal
  // point at the exact step.
  std::vector<std::pair<const Json*, std::string>> pre_steps;
  if (type_of(pre) == "Sequence") {
    const Json& steps = member(pre, "pretokenizers");
    if (!steps.is_array()) refuse_field(path, "pre_tokenizer.pretokenizers", "is not a list");
    for (std::size_t i = 0; i < steps.size(); ++i) {
      pre_steps.emplace_back(&steps[i], "pre_tokenizer.pretokenizers[" + std::to_string(i) + "]");
    }
  } else if (!pre.is_null()) {
    pre_steps.emplace_back(&pre, "pre_tokenizer");
  }
  for (const auto& [step, field] : pre_steps) {
    const std::string type = type_of(*step);
    if (type == "WhitespaceSplit" && !whitespace_split_ && !metaspace_) {
      whitespace_split_ = true;
    } else if (type == "Metaspace" && !metaspace_) {
      read_metaspace(*step, path, field);
    } else {
      refuse_field(path, field,
                   "is " + type + "; the runner implements WhitespaceSplit followed by Metaspace");
    }
  }
}

// The Metaspace step: its one-character marker, whether words split at it, and whether the text
// starts with one.
void UnigramTokenizer::read_metaspace(const Json& step, const std::filesystem::path& path,
                                      const std::string& field) {
  metaspace_ = true;
  const Json& replacement = member(step, "replacement");
  if (!replacement.is_null()) {
    if (!replacement.is_string() || common::char_length(replacement.get<std::string>()) != 1) {
      refuse_field(path, field + ".replacement", "is not one character");
    }
    replacement_ = replacement.get<std::string>();
  }
  split_on_replacement_ = read_flag(step, "split", true, path, field);
  // prepend_scheme takes precedence, and the add_prefix_space flag is consulted only when it is
  // absent or null. Any other scheme, such as "first", is refused.
  const Json& scheme = member(step, "prepend_scheme");
  if (scheme.is_null()) {
    prepend_replacement_ = read_flag(step, "add_prefix_space", true, path, field);
  } else if (scheme == "always" || scheme == "never") {
    prepend_replacement_ = scheme == "always";
  } else {
    refuse_field(path, field + ".prepend_scheme", "is not \"always\" or \"never\"");
  }
}

// The special ids around the text: the post-processor's, else the vocabulary's <s> and </s>.
void UnigramTokenizer::read_wrapping_ids(const Json& root, const std::filesystem::path& path) {
  const Json& vocab = member(member(root, "model"), "vocab");
  // Scans the vocabulary itself rather than pieces_, since <s> and </s> may be marked special and
  // are then left out of pieces_.
  const auto id_of = [&](const char* piece) -> std::optional<std::int64_t> {
    for (std::size_t id = 0; id < vocab.size(); ++id) {
      if (vocab[id][0] == piece) return static_cast<std::int64_t>(id);
    }
    return std::nullopt;
  };
  const Json& processor = member(root, "post_processor");
  // The fallback to <s> and </s> applies only when the key is absent; a post_processor that is
  // present, even as null, goes through wrapping_ids. The result is dereferenced right after the
  // check, so refuse_field must not return.
  if (root.is_object() && root.contains("post_processor")) {
    const auto ids = tokenizer_json::wrapping_ids(processor);
    if (!ids)
      refuse_field(path, "post_processor",
                   "is " + type_of(processor) + "; the runner adds one id before and one after the text");
    bos_id_ = ids->first;
    eos_id_ = ids->second;
  } else {
    const auto bos = id_of("<s>");
    const auto eos = id_of("</s>");
    if (!bos || !eos)
      refuse_field(path, "post_processor", "is missing and the vocabulary has no <s> and </s>");
    bos_id_ = *bos;
    eos_id_ = *eos;
  }
  if (bos_id_ < 0 || eos_id_ < 0) refuse_field(path, "post_processor", "adds a negative id");
  // The post-processor may name ids past the end of the vocabulary. With 100 pieces top_id_ starts
  // at 99, and an end id of 101 raises it to 101.
  top_id_ = std::max({top_id_, bos_id_, eos_id_});
}

// Largest id among the vocabulary and the two wrapping ids. The ids of added_tokens are not looked
// at.
std::int64_t UnigramTokenizer::max_id() const {
  return top_id_;
}

// Sanitizing comes first because the later steps decode the text as UTF-8 and segment steps
// through it by lead bytes.
std::string UnigramTokenizer::normalize(std::string_view text) const {
  std::string out = common::sanitize_utf8(text);
  for (const auto& step : normalizers_) out = apply_normalizer(*step, std::move(out));
  return out;
}

// Cuts normalized text into the words that segment handles one by one. With marker "_", prepending
// and splitting on, and no white space split, "ab cd" becomes "ab_cd", then "_ab_cd", and yields
// "_ab" and "_cd".
std::vector<std::string> UnigramTokenizer::pre_tokenize(std::string_view normalized) const {
  std::vector<std::string> words;
  if (whitespace_split_) {
    std::string word;
    for (const char32_t c : common::to_u32(normalized)) {
      if (is_white_space(c)) {
        if (!word.empty()) words.push_back(std::move(word));
        // A moved-from string has an unspecified value, so it is cleared before the next word is
        // built in it.
        word.clear();
      } else {
        word += common::to_utf8(c);
      }
    }
    if (!word.empty()) words.push_back(std::move(word));
  } else if (!normalized.empty()) {
    words.emplace_back(normalized);
  }
  if (!metaspace_) return words;

  std::vector<std::string> pieces;
  for (std::string& word : words) {
    // Only U+0020 turns into the marker. After a white space split no spaces are left, and this
    // changes nothing.
    word = common::replace_all(std::move(word), " ", replacement_);
    if (prepend_replacement_ && !common::starts_with(word, replacement_)) word.insert(0, replacement_);
    if (!split_on_replacement_) {
      pieces.push_back(std::move(word));
      continue;
    }
    // Every marker starts a new piece; the marker stays with the text after it.
    std::size_t start = 0;
    for (std::size_t at = word.find(replacement_, replacement_.size()); at != std::string::npos;
         at = word.find(replacement_, at + replacement_.size())) {
      if (at > start) pieces.push_back(word.substr(start, at - start));
      start = at;
    }
    if (start < word.size()) pieces.push_back(word.substr(start));
  }
  return pieces;
}

// Finds the best split in one pass over the characters, then walks back from the end. With scores
// a = -3, b = -4 and ab = -5, "ab" reaches its end first with -5; a then b totals -7 and loses, so
// the result is the single id of ab. An empty word gives no ids.
std::vector<std::int64_t> UnigramTokenizer::segment(std::string_view word) const {
  // best[i]: the highest total score of a segmentation of the first i bytes, and where its last
  // piece starts. The first segmentation found keeps its place unless a later one scores higher.
  struct Best {
    double score = 0.0;
    std::size_t start = 0;
    std::int64_t id = -1;
    bool reached = false;
  };
  const std::size_t size = word.size();
  std::vector<Best> best(size + 1);
  best[0].reached = true;
  // Requires best[start] to be reached already. Starts are tried in ascending order, so on equal
  // totals the split whose last piece starts earlier, and is therefore longer, stays.
  const auto offer = [&](std::size_t start, std::size_t end, double score, std::int64_t id) {
    Best& target = best[end];
    const double total = best[start].score + score;
    if (!target.reached || total > target.score) target = {total, start, id, true};
  };
  for (std::size_t start = 0; start < size;) {
    const std::size_t char_bytes =
        std::min(utf8_length(static_cast<unsigned char>(word[start])), size - start);
    bool single = false;
    const std::size_t limit = std::min(longest_piece_, size - start);
    // Candidate lengths grow by whole characters, so no lookup ends inside one. If the first
    // character is already longer than the longest piece, the loop does not run and the unknown
    // fallback below applies.
    for (std::size_t length = char_bytes; length <= limit;) {
      const auto it = pieces_.find(word.substr(start, length));
      if (it != pieces_.end()) {
        offer(start, start + length, scores_[static_cast<std::size_t>(it->second)], it->second);
        if (length == char_bytes) single = true;
      }
      if (start + length >= size) break;
      length += utf8_length(static_cast<unsigned char>(word[start + length]));
    }
    // Offered whenever the character has no piece of its own, even if longer pieces start here.
    // This keeps every character boundary reachable, so best[start] is valid for each start and
    // the walk back from the end cannot hit a gap.
    if (!single) offer(start, start + char_bytes, unk_score_, unk_id_);
    start += char_bytes;
  }
  std::vector<std::int64_t> ids;
  bool previous_unknown = false;
  // Follows the start links from the end, each pointing strictly backwards, so ids are gathered
  // last piece first and reversed afterwards.
  for (std::size_t end = size; end > 0; end = best[end].start) {
    const bool unknown = best[end].id == unk_id_;
    // A run of unknown characters is one unknown id.
    if (!(unknown && previous_unknown)) ids.push_back(best[end].id);
    // Merging happens within one word only: two unknown characters in a row give one id, while two
    // neighbouring unknown words give one each. The score still counts the penalty per character.
    previous_unknown = unknown;
  }
  std::reverse(ids.begin(), ids.end());
  return ids;
}

// Returns the ids of the text alone, without the wrapping ids bos_id_ and eos_id_. Words are
// segmented independently, so a cached result holds wherever the word occurs.
std::vector<std::int64_t> UnigramTokenizer::encode(std::string_view text) const {
  std::vector<std::int64_t> ids;
  for (const std::string& word : pre_tokenize(normalize(text))) {
    auto cached = word_cache_.find(word);
    if (cached == word_cache_.end()) {
      // Transcripts repeat their words; the cache is bounded so odd input cannot grow it forever.
      if (word_cache_.size() >= kWordCacheLimit) word_cache_.clear();
      // Any clearing has to happen before this insertion, since it would invalidate the iterator
      // that is read just below.
      cached = word_cache_.emplace(word, segment(word)).first;
    }
    ids.insert(ids.end(), cached->second.begin(), cached->second.end());
  }
  return ids;
}

}  // namespace sonotrim::platform::embed
