/*
 * Turns outside text into a Json value without letting parse errors escape. A flat scan measures
 * bracket depth first, and only text within the limit goes on to the parser. A failure is reported
 * as a discarded value together with a non-empty error.
 */
#include "common/json_read.hpp"

namespace sonotrim::common {

std::size_t json_nesting_depth(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      // In the string "a\"[" the backslash marks the next quote as escaped, so the string stays
      // open and the bracket is not counted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // A closer at depth zero is ignored below, so the unsigned count cannot wrap; "]][" measures
      // 1.
      if (++depth > deepest) deepest = depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

std::string JsonRead::reason() const {
  // nlohmann messages read "[json.exception.parse_error.101] parse error at ...".
  if (!error.empty() && error.front() == '[') {
    const std::size_t close = error.find("] ");
    if (close != std::string::npos) return error.substr(close + 2);
  }
  return error;
}

JsonRead read_json(std::string_view text) {
  JsonRead read;
  if (json_nesting_depth(text) > kMaxJsonDepth) {
    read.value = Json(Json::value_t::discarded);
    read.error = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return read;
  }
  try {
    read.value = Json::parse(text.begin(), text.end());
  } catch (const Json::exception& error) {
    read.value = Json(Json::value_t::discarded);
    read.error = error.what();
    // ok() only tests whether the error is empty, so a failure must leave some text.
    if (read.error.empty()) read.error = "unreadable JSON";
  }
  return read;
}

Json parse_json_or_discarded(std::string_view text) {
  return read_json(text).value;
}

}  // namespace sonotrim::common
