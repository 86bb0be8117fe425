// Payload texts through every payload reader: the analysis payload and options with the loose
// option readings and the transport shaping, and the mixdown payload of the speech commands.
#include <exception>

#include "analysis/options.hpp"
#include "commands/analysis.hpp"
#include "commands/mixdown_request.hpp"
#include "common/json_write.hpp"
#include "common/loose.hpp"
#include "fuzz_support.hpp"

using namespace sonotrim;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = fuzz::input_text(data, size);
  std::string reason;
  // This runs outside the try blocks, so unreadable text has to come back through reason; an
  // exception here would end the process as a finding.
  auto [payload, options] = analysis::parse_payload(&text, &reason);
  if (!reason.empty()) (void)analysis::unreadable_payload_warning(reason);
  try {
    const Json config = analysis::resolve_transport_config(payload, options);
    (void)common::dump_stdout(config);
  } catch (const std::exception&) {
  }
  (void)common::dump_stdout(payload);
  (void)common::dump_key(options);
  // Each option value goes through all the loose readings whatever its JSON type, so a list is
  // also read as a number and a number as a list. These calls stand outside a try block too.
  for (const auto& [key, value] : options.items()) {
    (void)common::to_float(value, 0.0);
    (void)common::to_int(value, 0);
    (void)common::to_bool(value, false);
    (void)common::to_str_list(value, {});
    (void)common::plain_text(value);
    (void)common::truthy(value);
  }
  try {
    (void)analysis::build_retake_diagnostics_budget(options, false, true, true);
  } catch (const std::exception&) {
  }
  try {
    // The same text is parsed afresh by the mixdown reader. The source is read only from an
    // object, the one shape passed on to it.
    mixdown_request::PayloadRead read = mixdown_request::read_payload(&text, "Fuzz");
    if (read.payload.is_object()) (void)mixdown_request::read_mixdown_source(read.payload, "Fuzz");
  } catch (const std::exception&) {
  }
  return 0;
}
