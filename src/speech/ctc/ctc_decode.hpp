#pragma once
// Greedy CTC decoding with token timestamps.
#include <cstddef>
#include <string>
#include <vector>

#include "speech/ctc/recognizer.hpp"

namespace sonotrim::platform::asr {

// `log_probs` holds `frames` rows of `vocab_size` scores. Takes the arg-max per frame, collapses
// runs, drops blanks; a token's time is the first frame of its run x `frame_seconds`. With
// `report_blank_runs`, a blank run that follows a token is reported as a kBlankToken at its first
// frame (where that token stops sounding); the text never holds it.
Recognition greedy_ctc_decode(const float* log_probs, std::size_t frames, std::size_t vocab_size,
                              const std::vector<std::string>& vocabulary, int blank_id, double frame_seconds,
                              bool report_blank_runs = false);

// Token texts joined, runs of spaces reduced to one, trimmed.
std::string join_tokens(const std::vector<std::string>& tokens);

}  // namespace sonotrim::platform::asr
