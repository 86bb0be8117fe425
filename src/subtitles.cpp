/*
 * Answers the subtitles command with a not-available reply on stdout, returning null.
 */
#include "commands.hpp"
#include "common/json_write.hpp"

namespace sonotrim::subtitles {

Json main(const Argv& /*argv*/) {
  common::emit_stdout(not_available_answer("subtitles"));
  return nullptr;
}

}  // namespace sonotrim::subtitles
