#pragma once
// The analysis command's entry: argument vector, payload, pipeline, and result transport.
#include <filesystem>
#include <string>

#include "commands/commands.hpp"
#include "common/json.hpp"

namespace sonotrim::analysis {

// {enabled, mode, resultPath, debugPayloadPath, transportProfile, reportProfile,
//  reportSampleLimit, compactDiagSampleLimit}.
Json resolve_transport_config(const Json& payload, const Json& options);
// Delivers the response by stdout or by file transport (throws when a file cannot be written).
void emit_transport_stdout(const Json& response, const Json& config);
// Writes compact JSON atomically and gives the absolute path.
std::filesystem::path write_json_atomic(const std::filesystem::path& path, const Json& value);
Json build_compact_transport_response(const Json& response, const std::string& profile,
                                      long long sample_limit);
Json limit_report_debug_arrays(const Json& value, long long sample_limit);

}  // namespace sonotrim::analysis
