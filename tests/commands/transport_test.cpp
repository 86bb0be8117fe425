/*
 * Checks how a request's transport settings become a config and how that config shapes what an
 * analysis writes out. The first test resolves configs through config_for, and the next two run
 * the limiter and the compact builder directly on hand-made JSON. The last two pass a resolved
 * config to emit_transport_stdout, then compare the printed envelope with the result file and its
 * sidecar, or expect an exception.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "commands/analysis.hpp"
#include "common/files.hpp"

namespace sonotrim::analysis {
namespace {

// Wraps the settings under the key the resolver reads; options stay a separate argument, so a case
// can set either source.
Json config_for(const Json& transport, const Json& options = Json::object()) {
  return resolve_transport_config(Json{{"runtimeTransport", transport}}, options);
}

TEST(Transport, ConfigurationReadsItsChains) {
  // Compares the whole object, so an added key or a changed default fails here too.
  EXPECT_EQ(resolve_transport_config(Json::object(), Json::object()),
            Json::parse(R"({"enabled": false, "mode": "stdout", "resultPath": null, "debugPayloadPath": null,
              "transportProfile": "full", "reportProfile": "none", "reportSampleLimit": 160,
              "compactDiagSampleLimit": 40})"));
  // A path alone switches the transport on, with neither "enabled" nor "mode" given.
  EXPECT_TRUE(config_for({{"outputJsonPath", "/tmp/a.json"}})["enabled"]);
  // An empty path counts as unset, so the lookup moves on to the next key.
  EXPECT_EQ(config_for({{"outputJsonPath", ""}, {"resultPath", "/tmp/b.json"}})["resultPath"], "/tmp/b.json");
  EXPECT_TRUE(config_for({{"mode", " FILE "}})["enabled"]);
  EXPECT_TRUE(config_for({{"enabled", "yes"}})["enabled"]);
  EXPECT_TRUE(config_for({{"enabled", 1}})["enabled"]);
  EXPECT_FALSE(config_for({{"enabled", "0"}})["enabled"]);
  EXPECT_FALSE(config_for({{"enabled", "no"}})["enabled"]);
  // A path outweighs an explicit "no".
  EXPECT_TRUE(config_for({{"enabled", "no"}, {"outputJsonPath", "/tmp/a.json"}})["enabled"]);
  // Options supply a setting the transport object lacks, and the value is lowercased.
  EXPECT_EQ(config_for(Json::object(), {{"transportProfile", "COMPACT"}})["transportProfile"], "compact");
  EXPECT_EQ(config_for({{"transportProfile", "weird"}})["transportProfile"], "full");
  // Numbers are clamped to 8..1000, so 3 gives 8 and 5000 gives 1000; text falls back to the
  // default 160, and 9.9 is truncated to 9.
  EXPECT_EQ(config_for({{"reportSampleLimit", 3}})["reportSampleLimit"], 8);
  EXPECT_EQ(config_for({{"reportSampleLimit", 5000}})["reportSampleLimit"], 1000);
  EXPECT_EQ(config_for({{"reportSampleLimit", "many"}})["reportSampleLimit"], 160);
  EXPECT_EQ(config_for(Json::object(), {{"reportSampleLimit", 9.9}})["reportSampleLimit"], 9);
  EXPECT_EQ(config_for({{"compactDiagSampleLimit", 500}})["compactDiagSampleLimit"], 200);
  // A value that is not an object reads as no settings instead of throwing.
  EXPECT_EQ(resolve_transport_config(Json{{"runtimeTransport", Json::array()}}, Json::object())["enabled"],
            false);
}

TEST(Transport, LimiterCutsOnlySampleListsAndFlagsThem) {
  Json samples = Json::array();
  for (int i = 0; i < 50; ++i) samples.push_back(i);
  // All lists hold 50 items, over the limit of 40, so only the key decides which are cut; "ranges"
  // is the one that must stay whole.
  Json diag = {{"duplicateHitSamples", samples},
               {"ranges", samples},
               {"nested", {{"matches", samples}}},
               {"otherSamples", samples},
               {"otherSamplesTruncated", false}};
  const Json cut = limit_report_debug_arrays(diag, 40);
  EXPECT_EQ(cut["duplicateHitSamples"].size(), 40u);
  EXPECT_EQ(cut["ranges"].size(), 50u);
  EXPECT_EQ(cut["nested"]["matches"].size(), 40u);
  EXPECT_EQ(cut["nested"]["matchesTruncated"], true);
  EXPECT_EQ(cut["otherSamplesTruncated"], false);  // an existing flag is not added again
  // The flag must come straight after the list it describes.
  auto it = cut.begin();
  EXPECT_EQ(it.key(), "duplicateHitSamples");
  EXPECT_EQ((++it).key(), "duplicateHitSamplesTruncated");
  // The fallback exceeds the 50 items, so nothing is cut, while a limit of 1 is raised to 4.
  EXPECT_EQ(limit_report_debug_arrays(Json{{"samples", samples}}, 0)["samples"].size(), 50u);  // 0 → 120
  EXPECT_EQ(limit_report_debug_arrays(Json{{"samples", samples}}, 1)["samples"].size(), 4u);
}

TEST(Transport, CompactProfileSummarisesTranscripts) {
  const Json response = {
      {"ok", true},
      {"censorTranscript",
       {{"language", "ru"}, {"words", Json::array({1, 2})}, {"text", "ёжик"}, {"cleanText", 5}}},
      {"fillerTranscript", "as is"},
      {"segments", Json::array({1})}};
  const Json compact = build_compact_transport_response(response, "compact", 40);
  // "ёжик" is 8 bytes in UTF-8 but counts as 4 characters. A cleanText that is not a string and an
  // absent censored text both count as 0.
  EXPECT_EQ(compact["censorTranscript"],
            Json::parse(R"({"language": "ru", "wordCount": 2, "wordsOmitted": true, "textOmitted": true,
              "textChars": 4, "censoredTextChars": 0, "cleanTextChars": 0})"));
  // A transcript that is not an object passes through unchanged.
  EXPECT_EQ(compact["fillerTranscript"], "as is");
  EXPECT_EQ(build_compact_transport_response(response, "full", 40), response);
}

TEST(Transport, FileTransportWritesSidecarResultAndEnvelope) {
  common::TempDir dir;
  // The "out" folder does not exist yet, so emitting has to create it.
  const auto result = dir.path() / "out" / "r.json";
  const Json config = config_for({{"outputJsonPath", result.string()}, {"reportProfile", "full"}});
  const Json response = {{"ok", false}, {"message", ""}};
  testing::internal::CaptureStdout();
  emit_transport_stdout(response, config);
  const std::string printed = testing::internal::GetCapturedStdout();
  // Parsing the entire capture also proves that nothing but the envelope was printed.
  const Json envelope = Json::parse(printed);
  EXPECT_EQ(envelope["resultPath"], result.string());
  EXPECT_EQ(envelope["reportPath"], result.string() + ".sidecar.json");
  EXPECT_EQ(envelope["summary"], nullptr);
  // An empty message on a failed response is replaced by a default text.
  EXPECT_EQ(envelope["message"], "Audio analysis failed.");
  const std::string written = common::read_file(result);
  // No space at all means compact JSON, and also that the default message went only to the
  // envelope.
  EXPECT_EQ(written.find(' '), std::string::npos);
  const Json file = Json::parse(written);
  EXPECT_EQ(file["analysisDebugSidecarPath"], result.string() + ".sidecar.json");
  EXPECT_EQ(file["analysisTransportMeta"]["fileBacked"], true);
  EXPECT_FALSE(
      Json::parse(common::read_file(result.string() + ".sidecar.json")).contains("analysisTransportMeta"));
}

// Mode "file" enables the transport without naming a path, which must raise an error.
TEST(Transport, MissingResultPathFails) {
  EXPECT_THROW(emit_transport_stdout(Json::object(), config_for({{"mode", "file"}})), std::runtime_error);
}

}  // namespace
}  // namespace sonotrim::analysis
