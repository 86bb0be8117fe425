/*
 * Answers each run with a fixed failure object, ok false plus a message, without reading any
 * argument.
 */
#include "sonotrim/pipeline_orchestrator.hpp"

namespace sonotrim::analysis {

Json run_pipeline(const std::string& /*input_path*/, const Json& /*payload*/, const Json& /*options*/) {
  Json response = Json::object();
  response["ok"] = false;
  response["message"] = "Analysis pipeline is not available yet.";
  return response;
}

}  // namespace sonotrim::analysis
