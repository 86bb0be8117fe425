/*
 * Turns a JSON value into text with one recursive writer and delivers text to standard output.
 * Each dump function picks a style and starts the writer at depth 0; arrays and objects call back
 * into it one level deeper, all appending to the same string. Output goes through C stdio with
 * both write and flush checked, so a lost answer becomes an exception.
 */
#include "common/json_write.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>

namespace sonotrim::common {
namespace {

// The dump functions fill this by position, so reordering the fields changes their meaning there.
// With an indent of 0 or more, a plain comma and a line break replace item_sep.
struct Style {
  const char* item_sep;  // between list items and object members (no newline form)
  const char* key_sep;
  int indent;  // < 0: one line
  bool ascii;
  bool sort_keys;
};

// The library's default handler would throw on invalid UTF-8 instead of replacing it.
void write_string(std::string& out, const std::string& text, bool ascii) {
  // nlohmann's own escaping, with invalid UTF-8 replaced by U+FFFD.
  out += Json(text).dump(-1, ' ', ascii, Json::error_handler_t::replace);
}

void write_value(std::string& out, const Json& value, const Style& style, int depth);

// Call only with an indent of 0 or more: a negative product would become a huge count.
void newline(std::string& out, const Style& style, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(style.indent * depth), ' ');
}

// Works on pointers to keys and values, so sorting copies no member; the object they point into
// must outlive the call.
void write_object_members(std::string& out,
                          const std::vector<std::pair<const std::string*, const Json*>>& items,
                          const Style& style, int depth) {
  if (items.empty()) {
    out += "{}";
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [key, val] : items) {
    if (!first) out += style.indent >= 0 ? "," : style.item_sep;
    first = false;
    if (style.indent >= 0) newline(out, style, depth + 1);
    write_string(out, *key, style.ascii);
    out += style.key_sep;
    write_value(out, *val, style, depth + 1);
  }
  if (style.indent >= 0) newline(out, style, depth);
  out += '}';
}

void write_value(std::string& out, const Json& value, const Style& style, int depth) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    // Kept apart from the signed case because values up to 18446744073709551615 do not fit a
    // signed 64-bit integer.
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      out += std::isfinite(d) ? format_fraction(d) : "null";
      return;
    }
    case Json::value_t::string:
      write_string(out, value.get_ref<const std::string&>(), style.ascii);
      return;
    case Json::value_t::binary:
      out += "null";
      return;
    case Json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += style.indent >= 0 ? "," : style.item_sep;
        first = false;
        if (style.indent >= 0) newline(out, style, depth + 1);
        write_value(out, item, style, depth + 1);
      }
      if (style.indent >= 0) newline(out, style, depth);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      std::vector<std::pair<const std::string*, const Json*>> items;
      items.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) items.emplace_back(&it.key(), &it.value());
      // Keys compare byte by byte, so "B" sorts before "a". Nested objects are sorted when the
      // recursion reaches them.
      if (style.sort_keys) {
        std::stable_sort(items.begin(), items.end(),
                         [](const auto& a, const auto& b) { return *a.first < *b.first; });
      }
      write_object_members(out, items, style, depth);
      return;
    }
  }
}

std::string dump_with(const Json& value, const Style& style) {
  std::string out;
  write_value(out, value, style, 0);
  return out;
}

}  // namespace

// Splits the scientific text into sign, digits and exponent, then places the decimal point itself.
// Non-finite values get names here, but write_value has already turned them into null and does not
// pass them on.
std::string format_fraction(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  // Shortest round-trip digits, then the layout of the usual float repr: positional for
  // decimal exponents in [-4, 16), else d.ddde±XX.
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back to the same double, at
  // most 24 characters here.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  const auto epos = sci.find('e');
  std::string mantissa = sci.substr(0, epos);
  const int exponent = std::stoi(sci.substr(epos + 1));
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  std::string out = negative ? "-" : "";
  if (exponent >= -4 && exponent < 16) {
    const int point = exponent + 1;  // digits before the decimal point
    // 0.001 arrives as 1e-03: point is -2, so two zeros go between "0." and the digit 1.
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (point >= static_cast<int>(digits.size())) {
      // 1500 arrives as 1.5e+03: digits are 15 and point is 4, so two zeros and ".0" follow,
      // giving 1500.0.
      out += digits;
      out.append(static_cast<std::size_t>(point) - digits.size(), '0');
      out += ".0";
    } else {
      // 12.5 arrives as 1.25e+01: digits are 125 and point is 2, so the split falls after 12.
      out += digits.substr(0, static_cast<std::size_t>(point));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(point));
    }
  } else {
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char ebuf[16];
    // The exponent has at least two digits: 1e-05, but 1e+100.
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exponent < 0 ? '-' : '+',
                  exponent < 0 ? -exponent : exponent);
    out += ebuf;
  }
  return out;
}

std::string dump_stdout(const Json& value) {
  return dump_with(value, {", ", ": ", -1, false, false});
}
std::string dump_compact(const Json& value) {
  return dump_with(value, {",", ":", -1, false, false});
}
std::string dump_indented(const Json& value, int indent) {
  // A negative indent would select the one-line form, so it is raised to 0, which breaks lines
  // without indenting.
  return dump_with(value, {",", ": ", indent < 0 ? 0 : indent, false, false});
}
// Objects that differ only in member order give the same text: {"b":1,"a":2} becomes
// {"a":2,"b":1}. The order of list items still counts.
std::string dump_key(const Json& value) {
  return dump_with(value, {",", ":", -1, true, true});
}

void write_stdout(std::string_view text) {
  std::cout.flush();  // nothing of the progress lines written through the stream stays behind
  // Cleared so that an older error is not reported as the cause of this failure.
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  const bool flushed = std::fflush(stdout) == 0;
  // ferror also catches an error mark left on stdout by an earlier write.
  if (written && flushed && !std::ferror(stdout)) return;
  const int err = errno;
  // Resets the mark so that a later write is judged on its own; errno was saved before.
  std::clearerr(stdout);
  throw StdoutWriteError{"the answer could not be written to standard output" +
                         (err != 0 ? ": [Errno " + std::to_string(err) + "] " + std::strerror(err) : "")};
}

void emit_stdout(const Json& value) {
  write_stdout(dump_stdout(value) + '\n');
}

}  // namespace sonotrim::common
