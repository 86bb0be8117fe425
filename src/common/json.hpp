#pragma once
// The one value type for payloads, options, diagnostics and answers: member order is kept.
#include <nlohmann/json.hpp>

namespace sonotrim {
using Json = nlohmann::ordered_json;
}  // namespace sonotrim
