/*
 * Checks how file paths are picked out of a command's JSON payload, and how two options that name
 * the same file are reported. The first test runs request_paths over a table of payloads and
 * compares option names, paths and their order. The second calls find_request_file_conflict and
 * expects either the full message or std::nullopt.
 */
#include "commands/request_files.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/files.hpp"

namespace sonotrim::commands {
namespace {

// Reduces each NamedPath to a plain pair, so gtest can compare whole lists, order included, and
// print them on a mismatch.
std::vector<std::pair<std::string, std::string>> pairs(const std::vector<common::NamedPath>& paths) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& p : paths) out.emplace_back(p.name, p.path);
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(RequestFiles, OptionsAreReadTheWayTheirWritersReadThem) {
  struct Row {
    const char* label;
    const char* command;
    FileRole role;
    Json payload;
    Pairs expected;
  };
  // Expected names use the spelling that supplied the path, dotted for nested options. In the
  // first row the empty outputJsonPath gives way to resultPath, while reportPath is a separate
  // option and is listed as well.
  const std::vector<Row> rows = {
      {"the older spelling counts only while the newer one is unset", "analysis", FileRole::output,
       {{"runtimeTransport", {{"outputJsonPath", ""}, {"resultPath", "/r.json"}, {"reportPath", "/d.json"}}}},
       {{"runtimeTransport.resultPath", "/r.json"}, {"runtimeTransport.reportPath", "/d.json"}}},
      {"the newer spelling wins when both are set", "analysis", FileRole::output,
       {{"runtimeTransport", {{"outputJsonPath", "/a.json"}, {"resultPath", "/r.json"}}}},
       {{"runtimeTransport.outputJsonPath", "/a.json"}}},
      {"analysis keeps its report path as given and has no subtitle options", "analysis", FileRole::output,
       {{"htmlReportPath", " r.html"}, {"srtPath", "/x.srt"}},
       {{"htmlReportPath", " r.html"}}},
      {"subtitle paths are trimmed, blanks and non-texts that are unset name nothing", "subtitles",
       FileRole::output,
       {{"srtPath", "  /s.srt "}, {"vttPath", "   "}, {"runtimeTransport", {{"outputJsonPath", nullptr}}}},
       {{"srtPath", "/s.srt"}}},
      {"inputs of one command only", "btx-analyze", FileRole::input,
       {{"origPath", "/o.wav"}, {"cutPath", "/c.wav"}, {"mixdown", {{"path", "/m.wav"}}}},
       {{"origPath", "/o.wav"}, {"cutPath", "/c.wav"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(pairs(request_paths(row.command, row.role, row.payload)), row.expected);
  }
}

TEST(RequestFiles, AClashNamesTheLaterOptionAndTheOneItMeets) {
  common::TempDir dir;
  const std::string mix = (dir.path() / "mix.wav").string();
  // The temporary stream closes at the end of this statement, so mix.wav is on disk before the
  // check runs.
  std::ofstream(mix) << "audio";
  const Json payload = {{"mixdown", {{"path", mix}}}, {"vttPath", mix}};
  EXPECT_EQ(find_request_file_conflict("subtitles", payload, {}, {}),
            "vttPath names the same file as mixdown.path (" + mix + "); nothing was written.");
  // A derived output is checked after the table's rows.
  const std::string report = (dir.path() / "r.json").string();
  // Nothing here creates the sidecar, so the clash has to be found without the file existing.
  EXPECT_EQ(find_request_file_conflict("analysis", {{"htmlReportPath", report + ".sidecar.json"}}, {},
                                       {{"the sidecar report", report + ".sidecar.json"}}),
            "the sidecar report names the same file as htmlReportPath (" + report +
                ".sidecar.json); nothing was written.");
  // mix.wav and mix.wav.srt share a prefix but are different files, so there is no clash.
  EXPECT_EQ(find_request_file_conflict("subtitles", {{"mixdown", {{"path", mix}}}, {"srtPath", mix + ".srt"}},
                                       {}, {}),
            std::nullopt);
}

}  // namespace
}  // namespace sonotrim::commands
