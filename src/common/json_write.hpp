#pragma once
// The four JSON text forms of the system. Fractions print with the shortest digits that read
// back (0.1, 1.0, 1e-05, 1e+16); NaN and infinities print as null; invalid UTF-8 becomes U+FFFD.
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/json_read.hpp"

namespace sonotrim::common {

// One line, separators ", " and ": ", non-ASCII as itself (standard output).
std::string dump_stdout(const Json& value);
// No blanks between tokens, non-ASCII as itself (result files, sidecars, caches).
std::string dump_compact(const Json& value);
// Indented by `indent` blanks per level, separators "," and ": ", non-ASCII as itself.
std::string dump_indented(const Json& value, int indent = 2);
// Key form: members sorted at every level, no blanks, every non-ASCII character as \uXXXX.
std::string dump_key(const Json& value);
// The shortest round-trip text of a fraction in the forms above ("1.0", "1e-05", "nan" never).
std::string format_fraction(double value);

}  // namespace sonotrim::common

namespace sonotrim::common {
// The answer could not be written to standard output (closed, full device, broken pipe). The
// front door reports it on standard error and exits with status 1. It is deliberately not a
// std::exception: a command's own handler must not try to answer it on the same broken stream.
struct StdoutWriteError {
  std::string message;
};
// Writes the text to standard output and flushes; throws StdoutWriteError when any of it fails.
void write_stdout(std::string_view text);
// Prints the value as one stdout-form line and flushes (throws StdoutWriteError).
void emit_stdout(const Json& value);
}  // namespace sonotrim::common
