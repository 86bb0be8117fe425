/*
 * Answers the btx-analyze command with a fixed not-available reply on standard output.
 */
#include "commands.hpp"
#include "common/json_write.hpp"

namespace sonotrim::btx_analyze {

Json main(const Argv& /*argv*/) {
  common::emit_stdout(not_available_answer("btx-analyze"));
  return nullptr;
}

}  // namespace sonotrim::btx_analyze
