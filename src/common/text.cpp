/*
 * Text helpers for UTF-8 strings. Those that look at characters decode to code points, work on
 * these and encode again, so each invalid byte comes out as U+FFFD. Splitting at a separator,
 * joining, replacing, prefix and suffix tests and percent encoding work on bytes and leave invalid
 * ones as they are. Positions and lengths in characters mean code points, so a combining mark
 * counts by itself.
 */
#include "common/text.hpp"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

namespace sonotrim::common {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at text[i]; advances i. Invalid sequences give U+FFFD and advance one byte.
char32_t decode_one(std::string_view text, std::size_t& i) {
  utf8proc_int32_t cp = 0;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                  static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
  // Moving on by one byte lets the caller's loop end on any input. A cut-off sequence E2 82
  // therefore gives two replacements, one per byte.
  if (n <= 0 || cp < 0) {
    ++i;
    return kReplacement;
  }
  i += static_cast<std::size_t>(n);
  return static_cast<char32_t>(cp);
}

utf8proc_category_t category(char32_t cp) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp));
}

// The kept range is [b, e). The right scan stops at b, so text that matches throughout gives an
// empty string.
template <typename Pred>
std::string trim_if(std::string_view text, bool left, bool right, Pred pred) {
  std::u32string u = to_u32(text);
  std::size_t b = 0, e = u.size();
  if (left) {
    while (b < e && pred(u[b])) ++b;
  }
  if (right) {
    while (e > b && pred(u[e - 1])) --e;
  }
  return to_utf8(std::u32string_view(u).substr(b, e - b));
}

}  // namespace

std::u32string to_u32(std::string_view text) {
  std::u32string out;
  // The byte count is an upper bound, as each code point takes at least one byte.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) out.push_back(decode_one(text, i));
  return out;
}

std::string to_utf8(char32_t cp) {
  utf8proc_uint8_t buf[8];
  // Surrogates and values above 0x10FFFF have no valid UTF-8 form, so they are replaced before
  // encoding.
  if (!utf8proc_codepoint_valid(static_cast<utf8proc_int32_t>(cp))) cp = kReplacement;
  const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) {
    // ASCII is its own UTF-8 form and needs no temporary string.
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else {
      out += to_utf8(cp);
    }
  }
  return out;
}

// Encodes byte by byte and keeps "/", so a path stays divided: "a b/é" becomes "a%20b/%C3%A9". "%"
// is encoded too, so a second pass would change the result again.
std::string percent_encode_path(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string escape_markup(std::string_view text, bool encode_line_breaks) {
  std::string out;
  out.reserve(text.size());
  // Going through bytes cannot split a character, because the bytes of a multi-byte sequence are
  // all 0x80 or above and match no case here.
  for (char c : sanitize_utf8(text)) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\n':
        // In an XML attribute a raw line break is read as a space, while the character reference
        // keeps it.
        out += encode_line_breaks ? "&#10;" : "\n";
        break;
      default:
        // Drops control characters that XML 1.0 does not allow. Without the cast, bytes from 0x80
        // up would be negative where char is signed and would be dropped too.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r') break;
        out += c;
    }
  }
  return out;
}

std::string sanitize_utf8(std::string_view text) {
  return to_utf8(to_u32(text));
}

// Gives the size to_u32 would return without building the string: "ё" is two bytes but counts 1.
std::size_t char_length(std::string_view text) {
  std::size_t count = 0, i = 0;
  while (i < text.size()) {
    decode_one(text, i);
    ++count;
  }
  return count;
}

bool is_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The zero-width space U+200B lies just past this range and is not a space here.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool is_alpha(char32_t cp) {
  switch (category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

bool is_digit(char32_t cp) {
  return category(cp) == UTF8PROC_CATEGORY_ND;
}

// Wider than is_alpha plus is_digit: letter-like and other numbers such as "Ⅷ" and "½" count as
// well.
bool is_alnum(char32_t cp) {
  if (is_alpha(cp)) return true;
  const auto c = category(cp);
  return c == UTF8PROC_CATEGORY_ND || c == UTF8PROC_CATEGORY_NL || c == UTF8PROC_CATEGORY_NO;
}

// Symbols are not punctuation here: "_" and "%" pass, "+" and "$" do not.
bool is_punct(char32_t cp) {
  switch (category(cp)) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
      return true;
    default:
      return false;
  }
}

bool is_latin_or_cyrillic_letter_or_digit(char32_t cp) {
  if ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9')) return true;
  // The block also holds signs and combining marks, such as U+0482, which is_alpha keeps out.
  // Latin means ASCII only, so "é" is refused.
  return cp >= 0x0400 && cp <= 0x04FF && is_alpha(cp);
}

std::string trim(std::string_view text) {
  return trim_if(text, true, true, is_space);
}
std::string ltrim(std::string_view text) {
  return trim_if(text, true, false, is_space);
}
std::string rtrim(std::string_view text) {
  return trim_if(text, false, true, is_space);
}

// The characters form a set, in no order: stripping "*-" from "-*a-b*-" leaves "a-b".
std::string strip_chars(std::string_view text, std::u32string_view chars) {
  return trim_if(text, true, true, [&](char32_t cp) { return chars.find(cp) != std::u32string_view::npos; });
}

std::string lower(std::string_view text) {
  std::u32string u = to_u32(text);
  // Maps one code point to one, so the character count stays the same although the byte length may
  // change.
  for (auto& cp : u) cp = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
  return to_utf8(u);
}

std::string upper(std::string_view text) {
  std::u32string u = to_u32(text);
  for (auto& cp : u) cp = static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp)));
  return to_utf8(u);
}

std::string nfkc(std::string_view text) {
  // utf8proc_map fails on invalid UTF-8, so the text is repaired first; if the call still fails,
  // this repaired text is returned.
  const std::string clean = sanitize_utf8(text);
  utf8proc_uint8_t* out = nullptr;
  const auto n = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(clean.data()), static_cast<utf8proc_ssize_t>(clean.size()),
      &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT));
  if (n < 0 || out == nullptr) return clean;
  // The library allocates the result with malloc; the guard frees it even if building the string
  // throws.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> guard(out, &std::free);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

// Both letters take two bytes, so the byte length is kept. A letter written with a separate
// combining diaeresis is not matched; nfkc joins the two first.
std::string yo_to_ye(std::string_view text) {
  std::string out = replace_all(std::string(text), "ё", "е");
  return replace_all(std::move(out), "Ё", "Е");
}

std::vector<std::string> split_ws(std::string_view text) {
  std::vector<std::string> parts;
  std::u32string current;
  for (char32_t cp : to_u32(text)) {
    if (is_space(cp)) {
      // Runs of spaces and spaces at the start add no empty parts.
      if (!current.empty()) parts.push_back(to_utf8(current));
      current.clear();
    } else {
      current.push_back(cp);
    }
  }
  if (!current.empty()) parts.push_back(to_utf8(current));
  return parts;
}

std::vector<std::string> split(std::string_view text, std::string_view sep) {
  std::vector<std::string> parts;
  // An empty separator would be found at the same position forever.
  if (sep.empty()) {
    parts.emplace_back(text);
    return parts;
  }
  std::size_t pos = 0;
  while (true) {
    const auto found = text.find(sep, pos);
    if (found == std::string_view::npos) {
      // The rest is added even when empty, so n separators give n + 1 parts: "a,,b," gives "a",
      // "", "b" and "".
      parts.emplace_back(text.substr(pos));
      break;
    }
    parts.emplace_back(text.substr(pos, found - pos));
    pos = found + sep.size();
  }
  return parts;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string collapse_ws(std::string_view text) {
  return join(split_ws(text), " ");
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  // The size test must come first, as the subtraction would wrap around for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Skips the inserted text, so replacing "a" with "aa" ends. Matches formed by a replacement
    // are not taken up again: "aaa" with "aa" to "a" gives "aa".
    pos += to.size();
  }
  return text;
}

// Takes the code points in [begin, end), with end cut to the length: 1 to 3 of "привет" gives
// "ри".
std::string substr_chars(std::string_view text, std::size_t begin, std::size_t end) {
  std::u32string u = to_u32(text);
  if (begin >= u.size()) return {};
  end = std::min(end, u.size());
  if (end <= begin) return {};
  return to_utf8(std::u32string_view(u).substr(begin, end - begin));
}

}  // namespace sonotrim::common
