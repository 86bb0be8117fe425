/*
 * Prints a not-available answer for model-manager, whatever the arguments, and returns null.
 */
#include "commands.hpp"
#include "common/json_write.hpp"

namespace sonotrim::model_manager {

Json main(const Argv& /*argv*/) {
  common::emit_stdout(not_available_answer("model-manager"));
  return nullptr;
}

}  // namespace sonotrim::model_manager
