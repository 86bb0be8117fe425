/*
 * Turns text into vocabulary ids in three stages that encode chains: normalize rewrites the
 * characters, pre_tokenize cuts the result into words and single punctuation marks, and segment
 * covers each word with pieces from left to right. from_tokenizer_json fills in the settings and
 * the vocabulary and refuses fields it cannot follow; after that the stages only read the object.
 * The ids that wrap a text are kept for the caller, as encode does not add them.
 */
#include "embedding/encoder/wordpiece_tokenizer.hpp"

#include <utf8proc.h>

#include <algorithm>

#include "common/text.hpp"
#include "embedding/encoder/embed_error.hpp"

namespace sonotrim::platform::embed {
namespace {

using tokenizer_json::refuse_field;
using tokenizer_json::type_of;

// Gives a shared null for an absent key or a non-object, so lookups can be chained without
// checking each level. Otherwise the reference points into the given object, which must outlive
// it.
const Json& member(const Json& object, const char* key) {
  static const Json kNull;
  return object.is_object() && object.contains(key) ? object[key] : kNull;
}

utf8proc_category_t category(char32_t c) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(c));
}

// White space as BERT counts it: tab, line feed and carriage return, and the Unicode White_Space
// characters.
bool is_bert_space(char32_t c) {
  return c == U'\t' || c == U'\n' || c == U'\r' || (c >= 0x0B && c <= 0x0C) || c == 0x20 || c == 0x85 ||
         c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// Control and other invisible characters, dropped by the normalizer (tab, line feed and carriage
// return are white space instead).
bool is_bert_control(char32_t c) {
  if (c == U'\t' || c == U'\n' || c == U'\r') return false;
  // Unassigned code points (CN) count as control too, so the set dropped here depends on the
  // Unicode tables of the linked utf8proc.
  const auto cat = category(c);
  return cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF || cat == UTF8PROC_CATEGORY_CN ||
         cat == UTF8PROC_CATEGORY_CO || cat == UTF8PROC_CATEGORY_CS;
}

bool is_bert_punctuation(char32_t c) {
  // The ASCII ranges also take in symbols that Unicode does not class as punctuation, such as "$",
  // "+", "^" and "`", so these split words as well.
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126)) {
    return true;
  }
  return common::is_punct(c);
}

// Covers ideographs only. Kana and Hangul lie outside these ranges, so they get no blanks around
// them and stay joined into words.
bool is_cjk(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// Canonical decomposition without the non-spacing marks.
std::u32string strip_accents(const std::u32string& chars) {
  std::u32string out;
  out.reserve(chars.size());
  utf8proc_int32_t buffer[32];
  for (const char32_t c : chars) {
    int last_boundclass = 0;
    const auto n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), buffer, 32, UTF8PROC_DECOMPOSE,
                                           &last_boundclass);
    // A negative result is an error and one above 32 did not fit the buffer; in both cases the
    // character is kept as it is.
    if (n <= 0 || n > 32) {
      out += c;
      continue;
    }
    for (utf8proc_ssize_t i = 0; i < n; ++i) {
      // For example U+00E9 decomposes to "e" and U+0301; the mark has category MN and is dropped,
      // leaving "e". Nothing is recomposed afterwards, so a Hangul syllable comes out as separate
      // jamo.
      if (utf8proc_category(buffer[i]) != UTF8PROC_CATEGORY_MN) out += static_cast<char32_t>(buffer[i]);
    }
  }
  return out;
}

bool read_flag(const Json& step, const char* key, bool fallback, const std::filesystem::path& path) {
  const Json& value = member(step, key);
  if (value.is_null()) return fallback;
  if (!value.is_boolean()) refuse_field(path, std::string("normalizer.") + key, "is not a boolean");
  return value.get<bool>();
}

}  // namespace

// Each refusal has to leave the function by throwing, because the code after it uses the value as
// already checked, for instance ids->first.
WordPieceTokenizer WordPieceTokenizer::from_tokenizer_json(const Json& root,
                                                           const std::filesystem::path& path) {
  WordPieceTokenizer t;
  const Json& model = member(root, "model");
  if (type_of(model) != "WordPiece") refuse_field(path, "model", "is " + type_of(model) + ", not WordPiece");
  const Json& vocab = member(model, "vocab");
  if (!vocab.is_object() || vocab.empty()) refuse_field(path, "model.vocab", "is not a table of pieces");
  for (const auto& [piece, id] : vocab.items()) {
    if (!id.is_number_integer() || id.get<std::int64_t>() < 0) {
      refuse_field(path, "model.vocab", "gives \"" + piece + "\" an id that is not a non-negative integer");
    }
    t.vocab_.emplace(piece, id.get<std::int64_t>());
    // Ids need not be contiguous or sorted in the file, so the highest is tracked while reading.
    t.top_id_ = std::max(t.top_id_, id.get<std::int64_t>());
  }
  const Json& unk = member(model, "unk_token");
  if (!unk.is_string() || t.vocab_.count(unk.get<std::string>()) == 0) {
    refuse_field(path, "model.unk_token", "is not a piece of the vocabulary");
  }
  t.unk_id_ = t.vocab_.at(unk.get<std::string>());
  const Json& prefix = member(model, "continuing_subword_prefix");
  if (!prefix.is_null()) {
    if (!prefix.is_string()) refuse_field(path, "model.continuing_subword_prefix", "is not a text");
    t.prefix_ = prefix.get<std::string>();
  }
  const Json& limit = member(model, "max_input_chars_per_word");
  if (!limit.is_null()) {
    if (!limit.is_number_integer() || limit.get<std::int64_t>() < 1) {
      refuse_field(path, "model.max_input_chars_per_word", "is not a positive integer");
    }
    // The limit counts code points, not bytes, since segment compares it with the length of the
    // UTF-32 word.
    t.max_word_chars_ = limit.get<std::size_t>();
  }

  const Json& normalizer = member(root, "normalizer");
  if (!normalizer.is_null()) {
    if (type_of(normalizer) != "BertNormalizer") {
      refuse_field(path, "normalizer",
                   "is " + type_of(normalizer) + "; the runner implements BertNormalizer");
    }
    t.clean_text_ = read_flag(normalizer, "clean_text", true, path);
    t.chinese_chars_ = read_flag(normalizer, "handle_chinese_chars", true, path);
    t.lowercase_ = read_flag(normalizer, "lowercase", true, path);
    // Accents follow lower-casing unless the file says otherwise.
    t.strip_accents_ = read_flag(normalizer, "strip_accents", t.lowercase_, path);
  } else {
    // The members default to true, so a file without a normalizer has to switch all four off for
    // the text to keep its characters.
    t.clean_text_ = t.chinese_chars_ = t.strip_accents_ = t.lowercase_ = false;
  }
  const Json& pre = member(root, "pre_tokenizer");
  if (type_of(pre) != "BertPreTokenizer") {
    refuse_field(path, "pre_tokenizer", "is " + type_of(pre) + "; the runner implements BertPreTokenizer");
  }
  const auto ids = tokenizer_json::wrapping_ids(member(root, "post_processor"));
  if (!ids) {
    refuse_field(path, "post_processor",
                 "is " + type_of(member(root, "post_processor")) +
                     "; the runner adds one id before and one after the text");
  }
  t.bos_id_ = ids->first;
  t.eos_id_ = ids->second;
  // The wrapping ids may lie above the vocabulary's own, and max_id has to cover them too.
  t.top_id_ = std::max({t.top_id_, t.bos_id_, t.eos_id_});
  return t;
}

std::string WordPieceTokenizer::normalize(std::string_view text) const {
  std::u32string chars = common::to_u32(common::sanitize_utf8(text));
  std::u32string out;
  out.reserve(chars.size());
  for (const char32_t c : chars) {
    if (clean_text_) {
      // This test runs before the white space test, so U+000B, U+000C and U+0085, which are
      // control characters by category, are dropped and do not become blanks.
      if (c == 0 || c == 0xFFFD || is_bert_control(c)) continue;
      if (is_bert_space(c)) {
        out += U' ';
        continue;
      }
    }
    if (chinese_chars_ && is_cjk(c)) {
      // Two ideographs in a row get two blanks between them; pre_tokenize makes no empty words, so
      // the extra blank has no effect.
      out += U' ';
      out += c;
      out += U' ';
      continue;
    }
    out += c;
  }
  if (strip_accents_) out = strip_accents(out);
  std::string result = common::to_utf8(out);
  return lowercase_ ? common::lower(result) : result;
}

std::vector<std::string> WordPieceTokenizer::pre_tokenize(std::string_view normalized) const {
  std::vector<std::string> words;
  std::string word;
  // Skipping an empty word makes runs of blanks harmless. The clear is needed because a moved-from
  // string has unspecified contents.
  const auto flush = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  for (const char32_t c : common::to_u32(normalized)) {
    if (is_bert_space(c)) {
      flush();
    } else if (is_bert_punctuation(c)) {
      flush();
      // A mark ends the word before it and becomes a word itself: "don't!" gives "don", "'", "t"
      // and "!".
      words.push_back(common::to_utf8(c));
    } else {
      word += common::to_utf8(c);
    }
  }
  flush();
  return words;
}

// Greedy search: with "play" and "##ing" in the vocabulary, "playing" is shortened from the right
// until "play" matches, then the rest matches as "##ing". An earlier choice is never taken back,
// even if a shorter piece would have let the rest match. An empty word gives no ids.
std::vector<std::int64_t> WordPieceTokenizer::segment(std::string_view word) const {
  const std::u32string chars = common::to_u32(word);
  if (chars.size() > max_word_chars_) return {unk_id_};
  std::vector<std::int64_t> ids;
  for (std::size_t start = 0; start < chars.size();) {
    std::size_t end = chars.size();
    // -1 can stand for "not found" because the loader refuses negative ids.
    std::int64_t found = -1;
    for (; end > start; --end) {
      std::string piece = common::to_utf8(std::u32string_view(chars).substr(start, end - start));
      if (start > 0) piece.insert(0, prefix_);
      const auto it = vocab_.find(piece);
      if (it != vocab_.end()) {
        found = it->second;
        break;
      }
    }
    // A word with any part outside the vocabulary is one unknown id as a whole.
    if (found < 0) return {unk_id_};
    ids.push_back(found);
    // A match has end above start, so every round moves forward.
    start = end;
  }
  return ids;
}

std::vector<std::int64_t> WordPieceTokenizer::encode(std::string_view text) const {
  std::vector<std::int64_t> ids;
  for (const std::string& word : pre_tokenize(normalize(text))) {
    const std::vector<std::int64_t> pieces = segment(word);
    ids.insert(ids.end(), pieces.begin(), pieces.end());
  }
  return ids;
}

}  // namespace sonotrim::platform::embed
