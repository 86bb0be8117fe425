#pragma once
// The pipeline driver: runs the analysis stages over one context and gives the response.
#include <string>

#include "common/json.hpp"

namespace sonotrim::analysis {

Json run_pipeline(const std::string& input_path, const Json& payload, const Json& options);

}  // namespace sonotrim::analysis
