#pragma once
// The runtime front door: picks the command, hands it its argument vector, reports problems.
#include <functional>
#include <string>
#include <vector>

#include "commands/commands.hpp"
#include "common/json.hpp"

namespace sonotrim::runtime_entry {

// The command names in their stored order (echoed in every error object).
const std::vector<std::string>& supported_commands();

// One row of the command table.
struct CommandSpec {
  std::string name;
  std::size_t required_args;
  std::string script_name;
  std::string missing_message;
  std::function<Json(const Argv&)> entry;
};
const std::vector<CommandSpec>& command_table();

// The error object: ok, message, command (when known and non-empty), code (when given), commands.
Json error_object(const std::string& message, const std::string& command, const std::string& code);

// The exit status of an entry's result: null gives 0; whole numbers, fractions (truncated) and
// texts that spell a whole number convert; anything else gives 0.
int exit_status_of(const Json& result);

// The usage text of `--help` / `-h` and the text of `--version`.
std::string help_text();
std::string version_text();

// The process entry: `args` are the command-line arguments after the program name. Prints the
// error object on failure and gives the exit status.
int run(const std::vector<std::string>& args);

// Same, with an explicit table (tests use their own entries).
int run_with_table(const std::vector<std::string>& args, const std::vector<CommandSpec>& table);

}  // namespace sonotrim::runtime_entry
