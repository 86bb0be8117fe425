#pragma once
// The files a request names, in one table: the payload options that name a file a command reads
// and those that name a file it writes. Before anything is written, every output is checked
// against every input and every earlier output (common/output_paths.hpp); a clash refuses the
// whole request. A new writer joins the check with one row in kRequestFiles (request_files.cpp).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/output_paths.hpp"

namespace sonotrim::commands {

enum class FileRole { input, output };

// How the writer reads the option's text: trimmed (a string, white space around it dropped) or
// plain (any set value in its plain text form, as it is).
enum class PathReading { trimmed, plain };

struct RequestFile {
  std::string_view command;  // the command's name as typed: "analysis", "subtitles", "btx-analyze", …
  FileRole role;
  std::string_view key;  // dotted member path in the payload, e.g. "runtimeTransport.outputJsonPath"
  std::string_view alias = {};  // the other spelling, read when `key` is unset
  PathReading reading = PathReading::trimmed;
};

// The rows of one command and role that the payload sets, in table order, each under the name it
// was given by.
std::vector<common::NamedPath> request_paths(std::string_view command, FileRole role, const Json& payload);

// The refusal for the first output that names an input or an earlier output, or nothing. The
// table's rows come first; `inputs` and `outputs` add what the command derives itself (a file
// named on the command line, files named after a stamp in an output directory).
std::optional<std::string> find_request_file_conflict(std::string_view command, const Json& payload,
                                                      const std::vector<common::NamedPath>& inputs,
                                                      const std::vector<common::NamedPath>& outputs);

}  // namespace sonotrim::commands
