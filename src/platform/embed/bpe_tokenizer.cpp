/*
 * Turns text into token ids with byte-level byte pair encoding. The from_ functions load a
 * vocabulary and an ordered merge list, and the constructor turns the list into ranks and picks
 * the special ids. encode cleans the text, splits it into pieces, maps their bytes to printable
 * characters, merges these by rank and looks up the resulting symbols; encode_with_specials
 * shortens that and adds the end tokens. encode is const but fills piece_cache_ without a lock, so
 * calls on one object must not overlap.
 */
#include "platform/embed/bpe_tokenizer.hpp"

#include <array>
#include <climits>
#include <fstream>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "platform/embed/embed_error.hpp"

namespace sonotrim::platform::embed {
namespace {

// The alternatives are tried in order. A word takes one blank before it, and \s+(?!\S) leaves that
// blank over from a longer run: "a  b" splits into "a", " " and " b".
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
      // next advances only for unprintable bytes, and their order fixes the mapping that the
      // vocabulary is written in. The blank, byte 32, is the 33rd of them and becomes U+0120.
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
  // A blank can serve as the separator because byte-mapped symbols contain none. A line without
  // text on both sides is refused.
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
    if (!id.is_number_integer()) throw model_format_error("Invalid vocabulary id in " + path.string());
    out.emplace(token, id.get<std::int64_t>());
  }
  return out;
}

}  // namespace

BpeTokenizer::BpeTokenizer(std::unordered_map<std::string, std::int64_t> vocab,
                           const std::vector<std::pair<std::string, std::string>>& merges,
                           bool add_prefix_space)
    : vocab_(std::move(vocab)),
      add_prefix_space_(add_prefix_space),
      pattern_(std::make_unique<common::Regex>(kPattern)) {
  // A pair's rank is its place in the list, and lower ranks merge first. emplace keeps the first
  // entry, so a repeated pair holds its lower rank.
  merge_ranks_.reserve(merges.size());
  for (std::size_t rank = 0; rank < merges.size(); ++rank) {
    merge_ranks_.emplace(merges[rank].first + " " + merges[rank].second, static_cast<int>(rank));
  }
  // Needs vocab_ filled. The numbers are the ids used when the vocabulary has neither name.
  unk_id_ = special_id({"<unk>", "[UNK]"}, 3);
  bos_id_ = special_id({"<s>", "[CLS]"}, 0);
  eos_id_ = special_id({"</s>", "[SEP]"}, 2);
  pad_id_ = special_id({"<pad>", "[PAD]"}, 1);
}

BpeTokenizer::~BpeTokenizer() = default;
BpeTokenizer::BpeTokenizer(BpeTokenizer&&) noexcept = default;
BpeTokenizer& BpeTokenizer::operator=(BpeTokenizer&&) noexcept = default;

BpeTokenizer BpeTokenizer::from_tokenizer_json(const std::filesystem::path& path) {
  const Json root = read_model_json(path);
  // The conditional yields a temporary copy, which the const reference keeps alive to the end of
  // the function.
  const Json& model = root.contains("model") ? root["model"] : Json();
  if (!model.is_object()) throw model_format_error("No tokenizer model in " + path.string());
  if (model.contains("type") && model["type"].is_string() && model["type"] != "BPE") {
    throw model_format_error("Unsupported tokenizer type " + model["type"].get<std::string>() + " in " +
                             path.string());
  }
  auto vocab = read_vocab(model.value("vocab", Json()), path);
  for (const Json& added : root.value("added_tokens", Json::array())) {
    if (added.is_object() && added.contains("content") && added.contains("id") &&
        added["content"].is_string() && added["id"].is_number_integer()) {
      // Added tokens join the vocabulary so that special_id can find them there; a content already
      // present keeps its id. encode does not look for them in the text: "<s>" is split into "<",
      // "s" and ">" first.
      vocab.emplace(added["content"].get<std::string>(), added["id"].get<std::int64_t>());
    }
  }
  std::vector<std::pair<std::string, std::string>> merges;
  for (const Json& merge : model.value("merges", Json::array())) {
    // Merges come as "left right" strings or as two-element arrays. Anything else is an error,
    // since skipping an entry would drop a merge the vocabulary relies on.
    if (merge.is_string()) {
      merges.push_back(split_merge_line(merge.get<std::string>(), path));
    } else if (merge.is_array() && merge.size() == 2 && merge[0].is_string() && merge[1].is_string()) {
      merges.emplace_back(merge[0].get<std::string>(), merge[1].get<std::string>());
    } else {
      throw model_format_error("Invalid merge entry in " + path.string());
    }
  }
  bool add_prefix_space = false;
  const Json& pre = root.contains("pre_tokenizer") ? root["pre_tokenizer"] : Json();
  if (pre.is_object() && pre.value("type", "") == "ByteLevel") {
    add_prefix_space = pre.value("add_prefix_space", false);
  }
  return BpeTokenizer(std::move(vocab), merges, add_prefix_space);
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
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Only the first line can be the version header; later on, a line that starts this way is read
    // as a merge.
    if (first && common::starts_with(line, "#version")) {
      first = false;
      continue;
    }
    first = false;
    // Blank lines take up no rank.
    if (line.empty()) continue;
    merges.push_back(split_merge_line(line, merges_path));
  }
  return BpeTokenizer(std::move(vocab), merges, false);
}

BpeTokenizer BpeTokenizer::from_directory(const std::filesystem::path& dir) {
  // tokenizer.json wins when both forms are present; it alone can turn on the prefix blank.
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

std::string BpeTokenizer::bytes_to_unicode(std::string_view bytes) {
  const auto& table = byte_table();
  std::string out;
  // Mapped characters stay below U+0800, so each byte needs at most two.
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) out += table[b];
  return out;
}

std::vector<std::string> BpeTokenizer::pre_tokenize(std::string_view text) const {
  return pattern_->find_all_strings(text);
}

std::vector<std::string> BpeTokenizer::apply_merges(const std::string& word) const {
  std::vector<std::string> symbols = utf8_chars(word);
  // Each round merges the lowest-ranked neighbouring pair. With "l o" at rank 0 and "lo w" at rank
  // 1, l o w becomes lo w and then low. Every round shortens the list, so the loop ends.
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
    if (best_rank == INT_MAX) break;
    // Merge every occurrence of the best pair, left to right.
    const std::string left = symbols[best];
    const std::string right = symbols[best + 1];
    std::vector<std::string> merged;
    merged.reserve(symbols.size());
    for (std::size_t i = 0; i < symbols.size();) {
      // A merged pair is stepped over whole, so matches do not overlap: a a a becomes aa a.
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
  // A symbol outside the vocabulary becomes the unknown id instead of an error.
  return it == vocab_.end() ? unk_id_ : it->second;
}

std::vector<std::int64_t> BpeTokenizer::encode(std::string_view text) const {
  std::string source = common::sanitize_utf8(text);
  // The blank makes a first word split like one inside a sentence; empty text stays empty and
  // gives no ids.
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
      // Takes the iterator from the insertion, because clearing the cache would have invalidated
      // an earlier one.
      cached = piece_cache_.emplace(mapped, std::move(piece_ids)).first;
    }
    ids.insert(ids.end(), cached->second.begin(), cached->second.end());
  }
  return ids;
}

std::vector<std::int64_t> BpeTokenizer::encode_with_specials(std::string_view text,
                                                             std::size_t max_length) const {
  std::vector<std::int64_t> body = encode(text);
  // max_length counts both special tokens. A limit of 8 leaves room for 6 ids, and one of 2 or
  // less leaves just the two specials.
  const std::size_t room = max_length > 2 ? max_length - 2 : 0;
  // Cuts the end of the text before the specials are added, so the closing token survives.
  if (body.size() > room) body.resize(room);
  std::vector<std::int64_t> ids;
  ids.reserve(body.size() + 2);
  ids.push_back(bos_id_);
  ids.insert(ids.end(), body.begin(), body.end());
  ids.push_back(eos_id_);
  return ids;
}

}  // namespace sonotrim::platform::embed
