// FFmpeg logs through every parser that reads them.
#include <exception>

#include "analysis/audio_detect.hpp"
#include "fuzz_support.hpp"

using namespace sonotrim;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string log = fuzz::input_text(data, size);
  try {
    // The silence parser uses the duration to close a silence that is still open when the log
    // ends. The second call passes a fixed 12.5, so that branch is reachable even when the log
    // yields no duration.
    const auto duration = analysis::parse_duration_seconds(log);
    (void)analysis::parse_silence_ranges(log, duration);
    (void)analysis::parse_silence_ranges(log, 12.5);
    if (auto stats = analysis::parse_volume_stats(log)) (void)analysis::calculate_auto_params(*stats);
    const auto values = analysis::parse_momentary_loudness(log);
    (void)analysis::calculate_auto_params_from_distribution(values);
  } catch (const std::exception&) {
  }
  return 0;
}
