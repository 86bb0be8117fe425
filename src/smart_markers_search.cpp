/*
 * Prints the not-available answer for smart-markers to standard output and returns null.
 */
#include "commands.hpp"
#include "common/json_write.hpp"

namespace sonotrim::smart_markers_search {

Json main(const Argv& /*argv*/) {
  common::emit_stdout(not_available_answer("smart-markers"));
  return nullptr;
}

}  // namespace sonotrim::smart_markers_search
