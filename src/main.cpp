#include <string>
#include <vector>

#include "commands/runtime_entry.hpp"
#include "common/appdirs.hpp"

int main(int argc, char** argv) {
  // Before any FFmpeg child starts or the encoder loads OpenBLAS.
  sonotrim::common::default_blas_to_one_thread();
  std::vector<std::string> args(argv + 1, argv + argc);
  return sonotrim::runtime_entry::run(args);
}
