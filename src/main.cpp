#include <string>
#include <vector>

#include "runtime_entry.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return sonotrim::runtime_entry::run(args);
}
