/*
 * Answers the topic-color-map command with a not-available reply on stdout and returns null.
 */
#include "commands.hpp"
#include "common/json_write.hpp"

namespace sonotrim::topic_color_map {

Json main(const Argv& /*argv*/) {
  common::emit_stdout(not_available_answer("topic-color-map"));
  return nullptr;
}

}  // namespace sonotrim::topic_color_map
