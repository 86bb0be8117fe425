#include "commands/request_files.hpp"

#include "common/loose.hpp"
#include "common/text.hpp"

namespace sonotrim::commands {
namespace {

using enum FileRole;

// Every payload option that names a file a command reads or writes. Outputs are checked in this
// order, so a clash names the later row as the one refused. Every command that reads a mixdown
// runs the check, so a new output option needs only its row here, e.g.
//   {"analysis", output, "edlPath"},
// (with PathReading::plain when its writer takes the value's plain text as it is).
constexpr RequestFile kRequestFiles[] = {
    {"analysis", input, "ffmpegPath", {}, PathReading::plain},
    {"analysis", output, "runtimeTransport.outputJsonPath", "runtimeTransport.resultPath",
     PathReading::plain},
    {"analysis", output, "runtimeTransport.debugPayloadPath", "runtimeTransport.reportPath",
     PathReading::plain},
    {"analysis", output, "htmlReportPath", {}, PathReading::plain},
    {"analysis", output, "otioPath", {}, PathReading::plain},
    {"analysis", output, "fcpxmlPath", {}, PathReading::plain},
    {"analysis", output, "edlPath", {}, PathReading::plain},

    {"subtitles", input, "mixdown.path", {}, PathReading::plain},
    {"subtitles", output, "srtPath"},
    {"subtitles", output, "vttPath"},
    {"subtitles", output, "runtimeTransport.outputJsonPath"},

    {"btx-analyze", input, "origPath", {}, PathReading::plain},
    {"btx-analyze", input, "cutPath", {}, PathReading::plain},
    {"btx-analyze", output, "origSrtPath"},
    {"btx-analyze", output, "origVttPath"},
    {"btx-analyze", output, "cutSrtPath"},
    {"btx-analyze", output, "cutVttPath"},

    {"smart-markers", input, "mixdown.path", {}, PathReading::plain},
    {"smart-markers", output, "otioPath", {}, PathReading::plain},
    {"topic-color-map", input, "mixdown.path", {}, PathReading::plain},
    {"topic-color-map", output, "otioPath", {}, PathReading::plain},
    {"topic-color-map", output, "chaptersVttPath", {}, PathReading::plain},
    {"topic-color-map", output, "chaptersFfmetadataPath", {}, PathReading::plain},
};

// The member at a dotted path, or null.
const Json& member_at(const Json& payload, std::string_view dotted) {
  const Json* value = &payload;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = dotted.find('.', start);
    value = &common::member(*value, std::string(dotted.substr(start, dot - start)));
    if (dot == std::string_view::npos) return *value;
    start = dot + 1;
  }
}

std::string read_path(const Json& value, PathReading reading) {
  if (common::is_unset(value)) return {};
  const std::string text = value.is_string() ? value.get<std::string>() : common::plain_text(value);
  return reading == PathReading::trimmed ? common::trim(text) : text;
}

}  // namespace

std::vector<common::NamedPath> request_paths(std::string_view command, FileRole role, const Json& payload) {
  std::vector<common::NamedPath> paths;
  for (const RequestFile& row : kRequestFiles) {
    if (row.command != command || row.role != role) continue;
    std::string_view name = row.key;
    if (common::is_unset(member_at(payload, name)) && !row.alias.empty()) name = row.alias;
    std::string path = read_path(member_at(payload, name), row.reading);
    if (!path.empty()) paths.push_back({std::string(name), std::move(path)});
  }
  return paths;
}

std::optional<std::string> find_request_file_conflict(std::string_view command, const Json& payload,
                                                      const std::vector<common::NamedPath>& inputs,
                                                      const std::vector<common::NamedPath>& outputs) {
  std::vector<common::NamedPath> all_inputs = request_paths(command, input, payload);
  all_inputs.insert(all_inputs.end(), inputs.begin(), inputs.end());
  std::vector<common::NamedPath> all_outputs = request_paths(command, output, payload);
  all_outputs.insert(all_outputs.end(), outputs.begin(), outputs.end());
  return common::find_output_conflict(all_inputs, all_outputs);
}

}  // namespace sonotrim::commands
