#pragma once
// Runs the built sonotrim binary for end-to-end tests.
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

inline BinaryRun run_sonotrim(const std::vector<std::string>& args) {
  std::vector<std::string> argv{SONOTRIM_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = common::run_process(argv, 600.0);
  BinaryRun run{r.exit_code, r.out, r.err, Json::parse(r.out, nullptr, false)};
  return run;
}

}  // namespace sonotrim::testing_support
