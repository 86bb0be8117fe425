/*
 * Turns per-frame CTC scores into tokens, start times and text by taking the best entry of each
 * frame and merging runs.
 */
#include "speech/ctc/ctc_decode.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace sonotrim::platform::asr {

std::string join_tokens(const std::vector<std::string>& tokens) {
  std::string text;
  for (const auto& token : tokens) {
    // Drops a space at the start or after another space; the final trim removes a trailing one.
    if (token == " " && (text.empty() || text.back() == ' ')) continue;
    text += token;
  }
  return common::trim(text);
}

Recognition greedy_ctc_decode(const float* log_probs, std::size_t frames, std::size_t vocab_size,
                              const std::vector<std::string>& vocabulary, int blank_id, double frame_seconds,
                              bool report_blank_runs) {
  Recognition out;
  std::vector<std::string> text_tokens;
  long previous = -1;
  for (std::size_t t = 0; t < frames; ++t) {
    const float* row = log_probs + t * vocab_size;
    const long best = static_cast<long>(std::max_element(row, row + vocab_size) - row);
    // A token is reported once per run, at the run's first frame: that is where it starts.
    if (best != previous && best != blank_id) {
      // An index beyond the vocabulary yields an empty token, which keeps tokens and timestamps
      // the same length.
      out.tokens.push_back(static_cast<std::size_t>(best) < vocabulary.size() ? vocabulary[best]
                                                                              : std::string());
      out.timestamps.push_back(static_cast<double>(t) * frame_seconds);
      text_tokens.push_back(out.tokens.back());
    } else if (report_blank_runs && best == blank_id && previous >= 0 && previous != blank_id) {
      out.tokens.push_back(kBlankToken);
      out.timestamps.push_back(static_cast<double>(t) * frame_seconds);
    }
    // Blanks are remembered too, so a, a, blank, a yields two tokens, at frames 0 and 3. With
    // blank runs reported, a marker at frame 2 shows where the first ended; leading blanks get
    // none.
    previous = best;
  }
  out.text = join_tokens(text_tokens);
  return out;
}

}  // namespace sonotrim::platform::asr
