#include "common/progress.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace sonotrim::common {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class Progress : public ::testing::Test {
 protected:
  void SetUp() override { reset_progress_for_tests(); }
  void TearDown() override { reset_progress_for_tests(); }
};

TEST_F(Progress, MarkerAndHumanLines) {
  EXPECT_EQ(progress_marker_line("recognize", 1, 3),
            R"(__SOTRIM_PROGRESS__{"stage": "recognize", "done": 1, "total": 3, "percent": 33})");
  EXPECT_EQ(progress_marker_line("embed", 0, 0),
            R"(__SOTRIM_PROGRESS__{"stage": "embed", "done": 0, "total": 0, "percent": 100})");
  // Halves round to the even whole number, as the model manager's percent does.
  EXPECT_EQ(progress_marker_line("embed", 1, 8).substr(progress_marker_line("embed", 1, 8).rfind(':')),
            ": 12}");
  EXPECT_EQ(progress_human_line("transcribe", "chunks", 2, 5), "sonotrim: transcribe 2/5 chunks (40%)");
}

TEST_F(Progress, OffWritesNothing) {
  ::testing::internal::CaptureStderr();
  {
    ProgressStage stage("recognize", "chunks", 2);
    stage.advance();
    stage.advance();
  }
  finish_progress();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Only the outermost stage reports; lines within a quarter second are held back, and the newest
// one is written when the run finishes.
TEST_F(Progress, OutermostStageReportsThrottled) {
  set_progress_mode(ProgressMode::markers);
  ::testing::internal::CaptureStderr();
  {
    ProgressStage outer("transcribe", "chunks", 2);
    for (int i = 0; i < 2; ++i) {
      ProgressStage inner("recognize", "chunks", 1);
      inner.advance();
      outer.advance();
    }
  }
  finish_progress();
  const auto lines = lines_of(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], progress_marker_line("transcribe", 0, 2));
  EXPECT_EQ(lines[1], progress_marker_line("transcribe", 2, 2));
}

TEST_F(Progress, LinesAfterTheIntervalAreWrittenAtOnce) {
  set_progress_mode(ProgressMode::markers);
  ::testing::internal::CaptureStderr();
  ProgressStage stage("embed", "texts", 10);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stage.advance(4);
  stage.advance(4);  // held back
  const auto before_finish = lines_of(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(before_finish.size(), 2u);
  EXPECT_EQ(before_finish[1], progress_marker_line("embed", 4, 10));
  ::testing::internal::CaptureStderr();
  finish_progress();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), progress_marker_line("embed", 8, 10) + "\n");
}

// Every stage ends on its last state, even when the throttle held it back and the next stage
// starts at once; an inner stage of the same name (the encoder inside a cached embedding) counts
// towards the outer one instead of starting a count of its own.
TEST_F(Progress, EachStageEndsOnItsLastStateAndSameNamedInnerStagesCount) {
  set_progress_mode(ProgressMode::markers);
  ::testing::internal::CaptureStderr();
  {
    ProgressStage recognize("recognize", "chunks", 3);
    for (int i = 0; i < 3; ++i) recognize.advance();
  }
  {
    ProgressStage embed("embed", "texts", 4);
    embed.advance(1);  // found in the store
    ProgressStage encoder("embed", "texts", 3);
    encoder.advance(3);
  }
  finish_progress();
  const auto lines = lines_of(::testing::internal::GetCapturedStderr());
  const std::vector<std::string> expected = {progress_marker_line("recognize", 0, 3),
                                             progress_marker_line("recognize", 3, 3),
                                             progress_marker_line("embed", 4, 4)};
  EXPECT_EQ(lines, expected);
}

// On a terminal the line rewrites itself; other stderr lines go above it and it is drawn again.
TEST_F(Progress, TerminalLineStaysBelowOtherLines) {
  set_progress_mode(ProgressMode::terminal);
  ::testing::internal::CaptureStderr();
  {
    ProgressStage stage("recognize", "chunks", 1);
    write_stderr_line("[SOTrim][retakes] note\n");
  }
  finish_progress();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "\r\x1b[Ksonotrim: recognize 0/1 chunks (0%)"
            "\r\x1b[K[SOTrim][retakes] note\nsonotrim: recognize 0/1 chunks (0%)\n");
}

TEST_F(Progress, PayloadChoosesMarkers) {
  for (const Json& asked : {Json(true), Json("yes"), Json("on")}) {
    configure_progress(Json{{"progress", asked}});
    EXPECT_EQ(progress_mode(), ProgressMode::markers) << asked.dump();
  }
  // Not asked, and standard error is not a terminal under the test runner.
  for (const Json& payload :
       {Json{{"progress", false}}, Json{{"progress", 1}}, Json::object(), Json::array()}) {
    configure_progress(payload);
    EXPECT_NE(progress_mode(), ProgressMode::markers) << payload.dump();
  }
}

}  // namespace
}  // namespace sonotrim::common
