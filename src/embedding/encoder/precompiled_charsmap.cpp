/*
 * Decodes a serialized character map into a trie and a replacement table, and rewrites text with
 * them. from_base64 strips line breaks and spaces, decodes the rest and hands the bytes to the
 * constructor, which checks the sizes and splits them. normalize cuts the text into grapheme
 * clusters and asks transform for replacements, falling back from whole clusters to code points.
 * transform returns views into replacements_, which normalize copies into its output at once.
 */
#include "embedding/encoder/precompiled_charsmap.hpp"

#include <openssl/evp.h>
#include <utf8proc.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "embedding/encoder/embed_error.hpp"

namespace sonotrim::platform::embed {
namespace {

// The fields of one double-array unit (the darts-clone layout that SentencePiece writes).
bool has_leaf(std::uint32_t unit) {
  return ((unit >> 8) & 1u) == 1u;
}
std::uint32_t value_of(std::uint32_t unit) {
  return unit & ((1u << 31) - 1);
}
// Keeps bit 31 beside the low byte, so a unit with that bit set cannot equal an input byte and
// transform stops there.
std::uint32_t label_of(std::uint32_t unit) {
  return unit & ((1u << 31) | 0xFFu);
}
// Bit 9 selects the scale of the upper 22 bits: the shift is 8 when it is set and 0 otherwise. For
// example, 0x600 has upper bits 1 and bit 9 set, which gives 256.
std::size_t offset_of(std::uint32_t unit) {
  return static_cast<std::size_t>(unit >> 10) << ((unit & (1u << 9)) >> 6);
}

std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  return 4;
}

}  // namespace

PrecompiledCharsmap::PrecompiledCharsmap(std::string_view blob) {
  if (blob.size() < 4) throw model_format_error("The normalizer's character map is too short");
  std::uint32_t trie_bytes = 0;
  for (int i = 3; i >= 0; --i) trie_bytes = (trie_bytes << 8) | static_cast<unsigned char>(blob[i]);
  if (trie_bytes > blob.size() - 4) {
    throw model_format_error("The normalizer's character map claims a trie larger than itself");
  }
  trie_.resize(trie_bytes / 4);
  if (!trie_.empty()) std::memcpy(trie_.data(), blob.data() + 4, trie_.size() * 4);
  if constexpr (std::endian::native == std::endian::big) {
    for (std::uint32_t& unit : trie_) unit = __builtin_bswap32(unit);
  }
  replacements_ = std::string(blob.substr(4 + trie_bytes));
}

PrecompiledCharsmap PrecompiledCharsmap::from_base64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\n' && c != '\r' && c != ' ') clean += c;
  }
  if (clean.size() % 4 != 0) throw model_format_error("The normalizer's character map is not base64");
  std::string bytes(clean.size() / 4 * 3, '\0');
  const int written =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                      reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (written < 0) throw model_format_error("The normalizer's character map is not base64");
  // EVP_DecodeBlock counts the padding as data.
  std::size_t size = static_cast<std::size_t>(written);
  // Each trailing = takes one byte off: QQ== is counted as three bytes, and two are cut to leave
  // one.
  for (std::size_t i = clean.size(); i > 0 && clean[i - 1] == '=' && size > 0; --i) --size;
  bytes.resize(size);
  return PrecompiledCharsmap(bytes);
}

std::optional<std::string_view> PrecompiledCharsmap::transform(std::string_view chunk) const {
  if (trie_.empty()) return std::nullopt;
  std::size_t node = offset_of(trie_[0]);
  for (const char ch : chunk) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0) break;
    node ^= c;
    if (node >= trie_.size()) return std::nullopt;
    const std::uint32_t unit = trie_[node];
    // The XOR can land on a slot that belongs to another parent, so the label must match the byte
    // just consumed.
    if (label_of(unit) != c) return std::nullopt;
    node ^= offset_of(unit);
    // The first leaf ends the walk. The node, already moved by the unit's offset, is the slot
    // whose value is the start of the replacement.
    if (has_leaf(unit)) {
      if (node >= trie_.size()) return std::nullopt;
      const std::size_t begin = value_of(trie_[node]);
      if (begin >= replacements_.size()) return std::nullopt;
      const std::size_t end = replacements_.find('\0', begin);
      return std::string_view(replacements_).substr(begin, end == std::string::npos ? end : end - begin);
    }
  }
  return std::nullopt;
}

std::string PrecompiledCharsmap::normalize(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  const auto append_chars = [&](std::string_view cluster) {
    for (std::size_t i = 0; i < cluster.size();) {
      const std::size_t n = std::min(utf8_length(static_cast<unsigned char>(cluster[i])), cluster.size() - i);
      const std::string_view ch = cluster.substr(i, n);
      if (const auto replacement = transform(ch)) {
        out += *replacement;
      } else {
        out += ch;
      }
      i += n;
    }
  };
  const auto append_cluster = [&](std::string_view cluster) {
    if (cluster.empty()) return;
    // A key that covers just the start of the cluster also matches here, and its replacement then
    // stands for the whole cluster.
    if (cluster.size() < 6) {
      if (const auto replacement = transform(cluster)) {
        out += *replacement;
        return;
      }
    }
    append_chars(cluster);
  };
  std::size_t cluster_start = 0, pos = 0;
  utf8proc_int32_t previous = -1, state = 0;
  while (pos < text.size()) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                                    static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
    const std::size_t step = n > 0 ? static_cast<std::size_t>(n) : 1;
    if (n > 0 && previous >= 0 && utf8proc_grapheme_break_stateful(previous, cp, &state)) {
      append_cluster(text.substr(cluster_start, pos - cluster_start));
      cluster_start = pos;
    }
    // A byte that does not decode advances by one and stays in the current cluster; the -1 also
    // suppresses the break test before the next code point.
    previous = n > 0 ? cp : -1;
    pos += step;
  }
  append_cluster(text.substr(cluster_start));
  return out;
}

}  // namespace sonotrim::platform::embed
