#pragma once
// The one JSON reader for outside text (payloads, payload files, model and cache files, hub
// answers). Nesting is bounded: the writers and the value copies recurse once per level, so a
// text nested tens of thousands deep would overflow the stack long after it was parsed.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace sonotrim::common {

// Deeper than any real payload or model file; deeper texts are unreadable.
inline constexpr std::size_t kMaxJsonDepth = 512;

struct JsonRead {
  Json value;         // discarded (is_discarded()) when the text could not be read
  std::string error;  // the parser's message, or the nesting limit; empty when read
  bool ok() const { return error.empty(); }
  // The error without the parser's "[json.exception...] " prefix, for messages meant for people.
  std::string reason() const;
};

// Reads JSON text; never throws for bad text.
JsonRead read_json(std::string_view text);
// The value of read_json, or a discarded value when the text is not readable JSON.
Json parse_json_or_discarded(std::string_view text);
// Nesting depth of the arrays and objects in the text (brackets inside strings do not count).
std::size_t json_nesting_depth(std::string_view text);

}  // namespace sonotrim::common
