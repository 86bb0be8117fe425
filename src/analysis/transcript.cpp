/*
 * Turns word records and a set of time ranges into transcript rows that carry a mark for overlap,
 * then into plain text. The censor and filler builders run the same routine, so both kinds of row
 * have the same fields and keep the mark under censored. The text step reads only that mark and
 * the word, so it can take rows from either builder. No state is kept between calls.
 */
#include "analysis/transcript.hpp"

#include <algorithm>
#include <vector>

#include "analysis/ranges.hpp"
#include "common/loose.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"

namespace sonotrim::analysis {
namespace {

// The offset shifts only the written times; overlap is tested on the unshifted ones, so words and
// ranges must share a timebase.
Json build_transcript_rows(const Json& words, const Json& ranges_value, double offset) {
  Ranges ranges;
  for (const Range& r : ranges_from_json(ranges_value)) {
    if (r.valid()) ranges.push_back(r);
  }
  // Order by start lets the scan for a word stop at the first range that begins at or after the
  // word's end.
  std::stable_sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });

  Json rows = Json::array();
  if (!words.is_array()) return rows;
  std::size_t cursor = 0;
  std::optional<double> previous_start;
  for (const Json& word : words) {
    auto start = common::read_fraction(common::member(word, "start"));
    auto end = common::read_fraction(common::member(word, "end"));
    if (!start || !end) continue;
    bool marked = false;
    // A word of zero or negative length keeps its row but is never marked.
    if (*end > *start) {
      if (previous_start && *start < *previous_start) cursor = 0;  // out of order: search again
      previous_start = *start;
      while (cursor < ranges.size() && ranges[cursor].end <= *start) ++cursor;
      for (std::size_t i = cursor; i < ranges.size() && ranges[i].start < *end; ++i) {
        // Ranges may nest, so one after the cursor can still end before this word starts.
        if (ranges[i].end > *start) {
          marked = true;
          break;
        }
      }
    }
    Json row = Json::object();
    row["word"] = common::member(word, "word");
    row["start"] = common::round_to(*start + offset, 6);
    row["end"] = common::round_to(*end + offset, 6);
    row["censored"] = marked;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

Json collect_segment_words(const Segments& segments) {
  Json words = Json::array();
  for (const retakes::Segment& segment : segments) {
    for (const retakes::Word& word : segment.words) words.push_back(retakes::word_to_json(word));
  }
  return words;
}

Json build_censor_transcript(const Json& words, const Json& ranges, double offset) {
  return build_transcript_rows(words, ranges, offset);
}

Json build_filler_transcript(const Json& words, const Json& ranges, double offset) {
  return build_transcript_rows(words, ranges, offset);
}

std::string build_transcript_text(const Json& words, const std::string& mode) {
  std::vector<std::string> parts;
  if (!words.is_array()) return "";
  for (const Json& row : words) {
    const Json& token = common::member(row, "word");
    if (token.is_null()) continue;
    const bool marked = common::truthy(common::member(row, "censored"));
    // A row with no censored field counts as unmarked.
    if (mode == "censored" && !marked) continue;
    if (mode == "uncensored" && marked) continue;
    std::string text = common::trim(common::plain_text(token));
    if (!text.empty()) parts.push_back(std::move(text));
  }
  return common::join(parts, " ");
}

}  // namespace sonotrim::analysis
