/*
 * Tests the command dispatcher from raw arguments to exit status. Recorder swaps each table entry
 * for a callback that stores its argument vector, so routing is checked without running a real
 * command. run_with_table then gets good and bad arguments, and failures are read back from
 * captured stdout as a JSON object. exit_status_of and error_object are also checked directly.
 */
#include "commands/runtime_entry.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/json_write.hpp"

namespace sonotrim::runtime_entry {
namespace {

// Runs the front door on a table whose entries record their argument vectors.
struct Recorder {
  std::vector<Argv> calls;
  Json result = nullptr;
  std::vector<CommandSpec> table() {
    std::vector<CommandSpec> rows = command_table();
    for (auto& row : rows) {
      // The callback captures this, so the Recorder must outlive the table and must not move. It
      // reads result at call time, so a value set after table() still takes effect.
      row.entry = [this](const Argv& argv) {
        calls.push_back(argv);
        if (result.is_string() && result.get<std::string>() == "throw") throw std::runtime_error("boom");
        return result;
      };
    }
    return rows;
  }
};

Json run_captured(const std::vector<std::string>& args, const std::vector<CommandSpec>& table, int* status) {
  testing::internal::CaptureStdout();
  *status = run_with_table(args, table);
  // Use this helper for failing runs only: a successful run with a null result prints nothing, and
  // parsing empty text throws.
  return Json::parse(testing::internal::GetCapturedStdout());
}

TEST(RuntimeEntry, CommandsAreInTheStoredOrder) {
  EXPECT_EQ(supported_commands(),
            (std::vector<std::string>{"analysis", "btx-analyze", "model-manager", "smart-markers",
                                      "subtitles", "topic-color-map"}));
}

TEST(RuntimeEntry, HandsEachEntryExactlyItsArgumentVector) {
  Recorder rec;
  const auto table = rec.table();
  testing::internal::CaptureStdout();
  EXPECT_EQ(run_with_table({" Analysis ", "in.wav", "{}", "extra"}, table), 0);
  EXPECT_EQ(run_with_table({"subtitles", "a", "b", "c"}, table), 0);
  EXPECT_EQ(run_with_table({"MODEL-MANAGER", "check"}, table), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(rec.calls.size(), 3u);
  // " Analysis " is trimmed and lowercased to find its row, "extra" is cut after the two expected
  // arguments, and the first element is "sonotrim" rather than the command name.
  EXPECT_EQ(rec.calls[0], (Argv{"sonotrim", "in.wav", "{}"}));
  EXPECT_EQ(rec.calls[1], (Argv{"subtitles", "a"}));
  EXPECT_EQ(rec.calls[2], (Argv{"model_manager", "check"}));
}

TEST(RuntimeEntry, FailuresGiveTheErrorObjectAndStatus) {
  Recorder rec;
  const auto table = rec.table();
  int status = 0;

  Json missing = run_captured({}, table, &status);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(
      common::dump_compact(missing),
      R"({"ok":false,"message":"Missing runtime command.","code":"missing_command","commands":["analysis","btx-analyze","model-manager","smart-markers","subtitles","topic-color-map"]})");

  // A known command with too few arguments echoes the name as typed but normalizes it in the
  // message. An unknown one, below, is echoed normalized and gives status 2 instead of 1.
  Json few = run_captured({" Analysis ", "x.wav"}, table, &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(few["message"], "analysis expects <mixdownPath> <payloadJson>.");
  EXPECT_EQ(few["command"], " Analysis ");
  EXPECT_EQ(few["code"], "runtime_dispatch_error");

  Json unknown = run_captured({" Nope "}, table, &status);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(unknown["command"], "nope");
  EXPECT_FALSE(unknown.contains("code"));
  EXPECT_EQ(unknown.back(), Json(supported_commands()));

  Json blank = run_captured({"   "}, table, &status);
  EXPECT_EQ(status, 2);
  EXPECT_FALSE(blank.contains("command"));

  rec.result = "throw";
  Json thrown = run_captured({"btx-analyze", "{}"}, table, &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(thrown["message"], "boom");
  EXPECT_EQ(thrown["command"], "btx-analyze");

  auto no_entry = command_table();
  // Index 1 must be the subtitles row for the message below, although supported_commands() has
  // btx-analyze there, so the two orders differ.
  no_entry[1].entry = nullptr;
  Json absent = run_captured({"subtitles", "{}"}, no_entry, &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(absent["message"], "Module subtitles has no callable main().");
}

TEST(RuntimeEntry, EntryResultsBecomeExitStatuses) {
  // Numbers are cut toward zero, so 1.9 gives 1 and -2.7 gives -2. Text counts only as a whole
  // integer after trimming: " 4 " gives 4 but "1.5" gives 0, as do null, arrays and true.
  const std::pair<Json, int> cases[] = {
      {nullptr, 0},          {3, 3},    {"3", 3}, {" 4 ", 4}, {"x", 0}, {"1.5", 0}, {1.9, 1}, {-2.7, -2},
      {Json::array({1}), 0}, {true, 0},
  };
  for (const auto& [result, status] : cases) EXPECT_EQ(exit_status_of(result), status) << result.dump();
}

TEST(RuntimeEntry, EmptyMessageBecomesRuntimeError) {
  EXPECT_EQ(error_object("", "x", "runtime_dispatch_error")["message"], "Runtime error.");
}

}  // namespace
}  // namespace sonotrim::runtime_entry
