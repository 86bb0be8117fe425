/*
 * Turns text into the ids of a byte-level BPE vocabulary. The factories read either
 * tokenizer.json, refusing a pipeline that differs from the one coded here, or vocab.json with
 * merges.txt, and both end in the constructor that ranks the merges and finds the special ids.
 * encode() repairs the UTF-8, splits it by the pattern, maps each piece's bytes to printable
 * characters, merges them by rank and looks up the results; it does not add <s> or </s>. Although
 * const, it fills piece_cache_ without taking a lock, so calls that share a tokenizer must not
 * overlap.
 */
#include "embedding/encoder/bpe_tokenizer.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <fstream>
#include <optional>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "embedding/encoder/embed_error.hpp"

namespace sonotrim::platform::embed {
namespace {

using tokenizer_json::refuse_field;
using tokenizer_json::type_of;
using tokenizer_json::wrapping_ids;

// The alternatives are tried in order, and one blank sticks to the word after it. In "it's  ok"
// with two blanks the pieces are "it", "'s", " " and " ok": the lookahead makes the white-space
// run give its last blank back to the next word.
constexpr std::string_view kPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

constexpr std::size_t kPieceCacheLimit = 100000;

// Byte -> printable code point: printable Latin-1 bytes map to themselves, the other 68 bytes to
// U+0100 upward in byte order.
const std::array<std::string, 256>& byte_table() {
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> t;
    int next = 0;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      // Only unprintable bytes advance the counter: the blank, byte 32, is the 33rd of them and
      // becomes 256 + 32 = U+0120. Mapped text therefore never holds a real blank, which leaves
      // the blank free to separate the two halves of a merge.
      const char32_t cp = printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + next++);
      t[b] = common::to_utf8(cp);
    }
    return t;
  }();
  return table;
}

// Splits a UTF-8 text into its code points, each as its own UTF-8 string.
std::vector<std::string> utf8_chars(const std::string& text) {
  std::vector<std::string> chars;
  for (char32_t cp : common::to_u32(text)) chars.push_back(common::to_utf8(cp));
  return chars;
}

std::pair<std::string, std::string> split_merge_line(const std::string& line,
                                                     const std::filesystem::path& path) {
  // Both halves must be non-empty. The cut is at the first blank, so "a b c" gives "a" and "b c",
  // a pair that no mapped symbols can match.
  const std::size_t space = line.find(' ');
  if (space == std::string::npos || space == 0 || space + 1 >= line.size()) {
    throw model_format_error("Invalid merge \"" + line + "\" in " + path.string());
  }
  return {line.substr(0, space), line.substr(space + 1)};
}

std::unordered_map<std::string, std::int64_t> read_vocab(const Json& vocab,
                                                         const std::filesystem::path& path) {
  if (!vocab.is_object()) throw model_format_error("No BPE vocabulary in " + path.string());
  std::unordered_map<std::string, std::int64_t> out;
  out.reserve(vocab.size());
  for (const auto& [token, id] : vocab.items()) {
    // One bad id refuses the whole vocabulary; skipping the entry would quietly turn its token
    // into the unknown id.
    if (!id.is_number_integer() || id.get<std::int64_t>() < 0) {
      throw model_format_error("Invalid vocabulary id in " + path.string());
    }
    out.emplace(token, id.get<std::int64_t>());
  }
  return out;
}

// tokenizer.json describes a pipeline of which the runner implements one form: no normalizer, the
// byte-level pre-tokenizer with its pattern (with or without a leading blank), the BPE model
// without dropout or word affixes, and `<s>` + text + `</s>`. Any other form would give ids that
// differ from the model's own tokenizer, so it is refused with the field that differs.
void check_normalizer(const Json& root, const std::filesystem::path& path) {
  if (!root.contains("normalizer") || root["normalizer"].is_null()) return;
  const Json& normalizer = root["normalizer"];
  // A sequence without steps changes nothing, so it counts as no normalizer.
  if (type_of(normalizer) == "Sequence" && normalizer.contains("normalizers") &&
      normalizer["normalizers"].is_array() && normalizer["normalizers"].empty()) {
    return;
  }
  refuse_field(path, "normalizer", "is " + type_of(normalizer) + "; the runner applies no normalizer");
}

// The add_prefix_space of the byte-level pre-tokenizer (false when tokenizer.json names none).
bool check_pre_tokenizer(const Json& root, const std::filesystem::path& path) {
  if (!root.contains("pre_tokenizer")) return false;
  const Json* pre = &root["pre_tokenizer"];
  std::string field = "pre_tokenizer";
  // Null is refused although an absent key passes above: null states outright that the text is not
  // split.
  if (pre->is_null())
    refuse_field(path, field, "is null; the runner always splits by the byte-level pattern");
  if (type_of(*pre) == "Sequence") {
    if (!pre->contains("pretokenizers") || !(*pre)["pretokenizers"].is_array() ||
        (*pre)["pretokenizers"].size() != 1) {
      refuse_field(path, field, "is a sequence of several steps; the runner implements ByteLevel alone");
    }
    // From here the single inner step is checked like a bare one, and the longer field name lets a
    // refusal point at it.
    pre = &(*pre)["pretokenizers"][0];
    field += ".pretokenizers[0]";
  }
  if (type_of(*pre) != "ByteLevel") {
    refuse_field(path, field, "is " + type_of(*pre) + "; the runner implements ByteLevel only");
  }
  // An absent use_regex passes as true; anything present other than true is refused.
  if (pre->contains("use_regex") && (*pre)["use_regex"] != true) {
    refuse_field(path, field + ".use_regex",
                 "is not true; the runner always splits by the byte-level pattern");
  }
  if (!pre->contains("add_prefix_space")) return false;
  if (!(*pre)["add_prefix_space"].is_boolean()) {
    refuse_field(path, field + ".add_prefix_space", "is not a boolean");
  }
  return (*pre)["add_prefix_space"].get<bool>();
}

void check_bpe_model(const Json& model, const std::filesystem::path& path) {
  const auto refuse_unless = [&](const char* key, bool ok, const char* what) {
    if (model.contains(key) && !ok) refuse_field(path, std::string("model.") + key, what);
  };
  // The `ok` arguments are computed before refuse_unless looks for the key, and a const Json must
  // not be indexed by a key it lacks, so a missing key reads as null here.
  const auto value = [&](const char* key) { return model.contains(key) ? model[key] : Json(); };
  // A dropout of null, 0 or 0.0 skips no merge and passes.
  refuse_unless("dropout", value("dropout").is_null() || value("dropout") == 0,
                "is set; the runner applies every merge");
  for (const char* key : {"continuing_subword_prefix", "end_of_word_suffix"}) {
    refuse_unless(key, value(key).is_null() || value(key) == "", "is not empty; the runner adds no affix");
  }
  for (const char* key : {"ignore_merges", "byte_fallback", "fuse_unk"}) {
    refuse_unless(key, value(key).is_null() || value(key) == false,
                  "is true; the runner does not implement it");
  }
}

void check_post_processor(const Json& root, const std::filesystem::path& path, std::int64_t bos,
                          std::int64_t eos) {
  if (!root.contains("post_processor")) return;
  const Json& processor = root["post_processor"];
  const std::string field = "post_processor";
  if (processor.is_null()) refuse_field(path, field, "is null; the runner always adds <s> and </s>");
  // ByteLevel post-processing only trims offsets; it may stand in a sequence beside the step
  // that adds the special tokens.
  std::vector<const Json*> steps;
  if (type_of(processor) == "Sequence" && processor.contains("processors") &&
      processor["processors"].is_array()) {
    for (const Json& step : processor["processors"]) {
      if (type_of(step) != "ByteLevel") steps.push_back(&step);
    }
  } else {
    steps.push_back(&processor);
  }
  // This refuses two steps that add tokens as well as a sequence of ByteLevel steps alone, which
  // leaves the list empty; front() below needs exactly one.
  if (steps.size() != 1) refuse_field(path, field, "does not add one pair of special tokens");
  const auto ids = wrapping_ids(*steps.front());
  if (!ids) {
    refuse_field(path, field,
                 "is " + type_of(*steps.front()) + "; the runner adds <s> and </s> around the text");
  }
  // The same kind of step with other ids would wrap the text in different tokens than this
  // tokenizer reports, so both ids must agree.
  if (ids->first != bos || ids->second != eos) {
    refuse_field(path, field,
                 "adds the ids " + std::to_string(ids->first) + " and " + std::to_string(ids->second) +
                     "; the vocabulary's <s> and </s> are " + std::to_string(bos) + " and " +
                     std::to_string(eos));
  }
}

}  // namespace

BpeTokenizer::BpeTokenizer(std::unordered_map<std::string, std::int64_t> vocab,
                           const std::vector<std::pair<std::string, std::string>>& merges,
                           bool add_prefix_space)
    : vocab_(std::move(vocab)),
      add_prefix_space_(add_prefix_space),
      pattern_(std::make_unique<common::Regex>(kPattern)) {
  merge_ranks_.reserve(merges.size());
  for (std::size_t rank = 0; rank < merges.size(); ++rank) {
    // A merge's position in the list is its rank, and a lower rank is applied earlier. For a
    // repeated pair emplace keeps the first, lowest rank. The key must be joined by a blank
    // exactly as apply_merges builds it.
    merge_ranks_.emplace(merges[rank].first + " " + merges[rank].second, static_cast<int>(rank));
  }
  // The first listed name found in the vocabulary wins; the number applies only when none of the
  // names is there.
  unk_id_ = special_id({"<unk>", "[UNK]"}, 3);
  bos_id_ = special_id({"<s>", "[CLS]"}, 0);
  eos_id_ = special_id({"</s>", "[SEP]"}, 2);
  pad_id_ = special_id({"<pad>", "[PAD]"}, 1);
}

// Destroying or moving the tokenizer may delete the Regex behind pattern_, which needs its
// complete type, so these members are defined here where common/regex.hpp is included.
BpeTokenizer::~BpeTokenizer() = default;
BpeTokenizer::BpeTokenizer(BpeTokenizer&&) noexcept = default;
BpeTokenizer& BpeTokenizer::operator=(BpeTokenizer&&) noexcept = default;

BpeTokenizer BpeTokenizer::from_tokenizer_json(const std::filesystem::path& path) {
  return from_tokenizer_json(read_model_json(path), path);
}

BpeTokenizer BpeTokenizer::from_tokenizer_json(const Json& root, const std::filesystem::path& path) {
  // One arm is a temporary, so the conditional yields a copy of the model, which the reference
  // keeps alive until the function returns.
  const Json& model = root.contains("model") ? root["model"] : Json();
  if (!model.is_object()) throw model_format_error("No tokenizer model in " + path.string());
  // A model without a type is read as BPE; only a differing name is refused.
  if (model.contains("type") && model["type"].is_string() && model["type"] != "BPE") {
    throw model_format_error("Unsupported tokenizer type " + model["type"].get<std::string>() + " in " +
                             path.string());
  }
  auto vocab = read_vocab(model.value("vocab", Json()), path);
  for (const Json& added : root.value("added_tokens", Json::array())) {
    if (added.is_object() && added.contains("content") && added.contains("id") &&
        added["content"].is_string() && added["id"].is_number_integer() &&
        added["id"].get<std::int64_t>() >= 0) {
      // Added tokens join the vocabulary before the constructor searches it for the special names.
      // emplace keeps the id from the vocabulary when a token stands in both, and malformed
      // entries are skipped rather than refused.
      vocab.emplace(added["content"].get<std::string>(), added["id"].get<std::int64_t>());
    }
  }
  std::vector<std::pair<std::string, std::string>> merges;
  // A merge is written either as the string "a b" or as the pair ["a", "b"]. Both forms keep the
  // file's order, because the index becomes the rank.
  for (const Json& merge : model.value("merges", Json::array())) {
    if (merge.is_string()) {
      merges.push_back(split_merge_line(merge.get<std::string>(), path));
    } else if (merge.is_array() && merge.size() == 2 && merge[0].is_string() && merge[1].is_string()) {
      merges.emplace_back(merge[0].get<std::string>(), merge[1].get<std::string>());
    } else {
      throw model_format_error("Invalid merge entry in " + path.string());
    }
  }
  check_normalizer(root, path);
  const bool add_prefix_space = check_pre_tokenizer(root, path);
  check_bpe_model(model, path);
  BpeTokenizer tokenizer(std::move(vocab), merges, add_prefix_space);
  // This check comes last because the constructor is what resolves the ids of <s> and </s>.
  check_post_processor(root, path, tokenizer.bos_id(), tokenizer.eos_id());
  return tokenizer;
}

BpeTokenizer BpeTokenizer::from_vocab_merges(const std::filesystem::path& vocab_path,
                                             const std::filesystem::path& merges_path) {
  auto vocab = read_vocab(read_model_json(vocab_path), vocab_path);
  std::ifstream in(merges_path);
  if (!in) throw model_format_error("Cannot read " + merges_path.string());
  std::vector<std::pair<std::string, std::string>> merges;
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    // Files with CRLF line ends would otherwise leave a '\r' in the right half, and the merge
    // would never match.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Only the first line can be a header: '#' is an ordinary symbol, so later lines that begin
    // with it are merges.
    if (first && common::starts_with(line, "#version")) {
      first = false;
      continue;
    }
    first = false;
    if (line.empty()) continue;
    merges.push_back(split_merge_line(line, merges_path));
  }
  // These two files describe no pipeline, so there is nothing to check and no blank is put before
  // the text.
  return BpeTokenizer(std::move(vocab), merges, false);
}

BpeTokenizer BpeTokenizer::from_directory(const std::filesystem::path& dir) {
  // tokenizer.json is preferred when both forms are present, and a vocab.json without its
  // merges.txt ends in the error below.
  if (std::filesystem::is_regular_file(dir / "tokenizer.json")) {
    return from_tokenizer_json(dir / "tokenizer.json");
  }
  if (std::filesystem::is_regular_file(dir / "vocab.json") &&
      std::filesystem::is_regular_file(dir / "merges.txt")) {
    return from_vocab_merges(dir / "vocab.json", dir / "merges.txt");
  }
  throw model_format_error("No tokenizer (tokenizer.json or vocab.json + merges.txt) in " + dir.string());
}

std::int64_t BpeTokenizer::special_id(std::initializer_list<const char*> names, std::int64_t fallback) const {
  for (const char* name : names) {
    const auto it = vocab_.find(name);
    if (it != vocab_.end()) return it->second;
  }
  return fallback;
}

std::int64_t BpeTokenizer::max_id() const {
  // The special ids take part because a fallback need not occur in the vocabulary; with an empty
  // one the result is 3, the fallback for unknown.
  std::int64_t top = std::max({bos_id_, eos_id_, pad_id_, unk_id_});
  for (const auto& [token, id] : vocab_) top = std::max(top, id);
  return top;
}

std::string BpeTokenizer::bytes_to_unicode(std::string_view bytes) {
  const auto& table = byte_table();
  std::string out;
  // The highest mapped code point is 256 + 67 = U+0143, so a byte needs at most two bytes of
  // UTF-8.
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) out += table[b];
  return out;
}

std::vector<std::string> BpeTokenizer::pre_tokenize(std::string_view text) const {
  // Each character is a letter, a number, white space or something else, and the pattern has an
  // alternative for each kind, so no text is lost between the pieces.
  return pattern_->find_all_strings(text);
}

std::vector<std::string> BpeTokenizer::apply_merges(const std::string& word) const {
  // Starts from single characters and joins the best-ranked adjacent pair each round. With "l o"
  // at rank 0 and "lo w" at rank 1, "low" goes from l, o, w to lo, w and then to low. Every round
  // shortens the list, so the loop ends.
  std::vector<std::string> symbols = utf8_chars(word);
  while (symbols.size() > 1) {
    int best_rank = INT_MAX;
    std::size_t best = 0;
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      const auto it = merge_ranks_.find(symbols[i] + " " + symbols[i + 1]);
      if (it != merge_ranks_.end() && it->second < best_rank) {
        best_rank = it->second;
        best = i;
      }
    }
    // No adjacent pair has a rank, so the symbols are final.
    if (best_rank == INT_MAX) break;
    // Merge every occurrence of the best pair, left to right.
    const std::string left = symbols[best];
    const std::string right = symbols[best + 1];
    std::vector<std::string> merged;
    merged.reserve(symbols.size());
    for (std::size_t i = 0; i < symbols.size();) {
      // Matches do not overlap: for the pair a, a the symbols a, a, a become aa, a.
      if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
        merged.push_back(left + right);
        i += 2;
      } else {
        merged.push_back(symbols[i]);
        ++i;
      }
    }
    symbols = std::move(merged);
  }
  return symbols;
}

std::int64_t BpeTokenizer::lookup(const std::string& symbol) const {
  const auto it = vocab_.find(symbol);
  // A symbol outside the vocabulary gives one unknown id, however many bytes it stands for.
  return it == vocab_.end() ? unk_id_ : it->second;
}

std::vector<std::int64_t> BpeTokenizer::encode(std::string_view text) const {
  std::string source = common::sanitize_utf8(text);
  // With the flag set, "hi" and " hi" give the same ids; an empty text stays empty and yields
  // none.
  if (add_prefix_space_ && !source.empty() && source.front() != ' ') source.insert(source.begin(), ' ');
  std::vector<std::int64_t> ids;
  for (const std::string& piece : pre_tokenize(source)) {
    const std::string mapped = bytes_to_unicode(piece);
    auto cached = piece_cache_.find(mapped);
    if (cached == piece_cache_.end()) {
      // Transcripts repeat their words; the cache is bounded so odd input cannot grow it forever.
      if (piece_cache_.size() >= kPieceCacheLimit) piece_cache_.clear();
      std::vector<std::int64_t> piece_ids;
      for (const std::string& symbol : apply_merges(mapped)) piece_ids.push_back(lookup(symbol));
      // The iterator is replaced by the new entry's, since the old one marked the end of the
      // cache, so hits and misses share the copy below.
      cached = piece_cache_.emplace(mapped, std::move(piece_ids)).first;
    }
    ids.insert(ids.end(), cached->second.begin(), cached->second.end());
  }
  return ids;
}

}  // namespace sonotrim::platform::embed
