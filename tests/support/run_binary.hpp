#pragma once
// Runs the built sonotrim binary for end-to-end tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/process.hpp"

namespace sonotrim::testing_support {

struct BinaryRun {
  int status = -1;
  std::string out;
  std::string err;
  Json answer;  // the parsed stdout (discarded when it is not one JSON object)
};

// With SONOTRIM_E2E_RECORD set to a directory, every run's status and stdout are appended to
// <dir>/<suite>.<test>.txt, so the answers of two builds can be compared (scripts/compare_e2e.sh).
inline void record_answer(int status, const std::string& out) {
  const char* dir = std::getenv("SONOTRIM_E2E_RECORD");
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (dir == nullptr || *dir == '\0' || info == nullptr) return;
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : name)
    if (c == '/') c = '_';
  std::ofstream file(std::string(dir) + "/" + name + ".txt", std::ios::app);
  file << "status " << status << "\n" << out << "\n";
}

inline void record_run(const BinaryRun& run) {
  record_answer(run.status, run.out);
}

inline BinaryRun run_sonotrim(const std::vector<std::string>& args) {
  std::vector<std::string> argv{SONOTRIM_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = common::run_process(argv, 600.0);
  BinaryRun run{r.exit_code, r.out, r.err, Json::parse(r.out, nullptr, false)};
  record_run(run);
  return run;
}

}  // namespace sonotrim::testing_support
