/*
 * Pins how analysis options are read: the table of defaults, the parsing of a JSON payload, the
 * loose value readers and the limits for retake diagnostics. Parsing returns a pair, the whole
 * payload and its options, and an optional out parameter receives the reason when the text cannot
 * be read. Bad input does not end in an error here but in empty objects or fallback values.
 */
#include "analysis/options.hpp"

#include <gtest/gtest.h>

namespace sonotrim::analysis {
namespace {

// Adding or removing a default changes the count. The first and last keys pin the table's own
// order, which is not alphabetical.
TEST(Options, DefaultTableHasEveryKeyWithItsKind) {
  const Json& d = default_options();
  EXPECT_EQ(d.size(), 441u);
  EXPECT_EQ(d.begin().key(), "thresholdDb");
  EXPECT_TRUE(d["thresholdDb"].is_number_float());
  EXPECT_TRUE(d["reportSampleLimit"].is_number_integer());
  EXPECT_TRUE(d["retakeAvoidHarshCutsMaxSnapMs"].is_number_integer());
  EXPECT_TRUE(d["retakeShortFragmentLateSweepMinNgram2"].is_number_float());
  EXPECT_TRUE(d["censorTimingUncertaintyLongSec"].is_null());
  EXPECT_EQ(d["retakeOnnxProviders"], Json::array({"CPUExecutionProvider"}));
  EXPECT_EQ(d["censorPolicySuppressRoots"], Json::array({"говн", "гавн", "гандон", "урод"}));
  EXPECT_EQ(d["retakeVadParameters"]["min_silence_duration_ms"], 120);
  EXPECT_EQ(d["retakeSemanticModel"], "ai-forever/ru-en-RoSBERTa");
  EXPECT_EQ(d["retakeKeepRightPadSec"], 0.24);
  EXPECT_EQ(d["retakeTailHeadCleanupSingletonTailScoreMax"], -0.35);
  EXPECT_EQ((--d.end()).key(), "retakePass2NearPairMinInformativeAdv");
}

TEST(Options, PayloadParsingNeverFails) {
  const std::string cases[] = {"", "not json", "[1, 2]", "\"text\""};
  for (const auto& text : cases) {
    auto [payload, options] = parse_payload(&text);
    EXPECT_EQ(payload, Json::object()) << text;
    EXPECT_EQ(options, Json::object()) << text;
  }
  auto [p0, o0] = parse_payload(nullptr);
  EXPECT_TRUE(p0.empty() && o0.empty());
  // Only the part of the wrong type is replaced: the list [1] gives empty options, while
  // runtimeTransport survives in the payload.
  const std::string listed = R"({"options": [1], "runtimeTransport": {"outputJsonPath": "/tmp/x.json"}})";
  auto [payload, options] = parse_payload(&listed);
  EXPECT_EQ(options, Json::object());
  EXPECT_EQ(payload["runtimeTransport"]["outputJsonPath"], "/tmp/x.json");
}

TEST(Options, UnreadablePayloadTextsNameTheirReason) {
  // The first text lacks its outer closing brace, 0xff cannot occur in UTF-8, 1e400 exceeds the
  // range of a double, and 3000 nested arrays pass the limit of 512.
  const std::pair<std::string, std::string> unreadable[] = {
      {R"({"options":{"minSilenceMs":2000},"runtimeTransport":{"outputJsonPath":"/tmp/r.json"})",
       "unexpected end of input"},
      {"{\"options\":{\"x\":\"\xff\"}}", "ill-formed UTF-8"},
      {R"({"options":{"minSilenceMs":1e400}})", "number overflow"},
      {"{\"options\":{\"deep\":" + std::string(3000, '[') + std::string(3000, ']') + "}}",
       "nesting deeper than 512 levels"},
  };
  for (const auto& [text, part] : unreadable) {
    std::string reason;
    auto [payload, options] = parse_payload(&text, &reason);
    EXPECT_TRUE(payload.empty() && options.empty()) << text;
    EXPECT_NE(reason.find(part), std::string::npos) << reason;
    EXPECT_EQ(unreadable_payload_warning(reason),
              "Payload could not be read: " + reason + "; defaults were used.");
  }
  // Readable text is no warning, even when it is not an object; nor is an absent payload.
  for (const std::string text : {"", "[1, 2]", R"({"options": 3})"}) {
    std::string reason;
    parse_payload(&text, &reason);
    EXPECT_EQ(reason, "") << text;
  }
}

TEST(Options, ReadersFollowTheLooseRules) {
  EXPECT_FALSE(common::to_bool(Json(1), false));
  EXPECT_TRUE(common::to_bool(Json("On "), false));
  EXPECT_DOUBLE_EQ(common::to_float(Json("250"), 300.0), 250.0);
  // Text with a decimal point is not taken as an integer, so "6.0" gives the fallback 5, while the
  // number 6.7 is cut to 6.
  EXPECT_EQ(common::to_int(Json("6.0"), 5), 5);
  EXPECT_EQ(common::to_int(Json(6.7), 5), 6);
  const std::vector<std::string> fb = {"CPUExecutionProvider"};
  EXPECT_EQ(common::to_str_list(Json("CUDAExecutionProvider,"), fb),
            std::vector<std::string>{"CUDAExecutionProvider"});
  // An empty list counts as no choice and yields the fallback.
  EXPECT_EQ(common::to_str_list(Json::array(), fb), fb);
}

TEST(Options, DiagnosticsBudget) {
  const Json none = Json::object();
  EXPECT_EQ(build_retake_diagnostics_budget(none, false, true, true),
            Json::parse(R"({"sampleLimit": 20, "debugChecksLimit": 20, "debugMode": true})"));
  EXPECT_EQ(build_retake_diagnostics_budget(none, false, false, false),
            Json::parse(R"({"sampleLimit": 8, "debugChecksLimit": 12, "debugMode": false})"));
  // A positive limit below the floor is raised, here from 2 to 4.
  const Json tiny = {{"retakeDiagnosticsSampleLimit", 2}};
  EXPECT_EQ(build_retake_diagnostics_budget(tiny, false, true, true)["sampleLimit"], 4);
  // Zero counts as unset, so the sample limit becomes 20, whereas 30 is taken as given. The first
  // flag alone turns debug mode on.
  const Json zero = {{"retakeDiagnosticsSampleLimit", 0}, {"retakeDiagnosticsDebugChecksLimit", 30}};
  EXPECT_EQ(build_retake_diagnostics_budget(zero, true, false, false),
            Json::parse(R"({"sampleLimit": 20, "debugChecksLimit": 30, "debugMode": true})"));
}

}  // namespace
}  // namespace sonotrim::analysis
