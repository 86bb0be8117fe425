// safetensors files: the header (length, JSON, dtypes, shapes, offsets) and the tensor loads.
#include <exception>

#include "embedding/encoder/safetensors.hpp"
#include "fuzz_support.hpp"

using namespace sonotrim;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = fuzz::write_scratch("model.safetensors", fuzz::input_text(data, size));
  try {
    platform::embed::SafeTensorsFile file(path);
    for (const auto& [name, info] : file.tensors()) {
      try {
        (void)file.load(name);
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
  return 0;
}
