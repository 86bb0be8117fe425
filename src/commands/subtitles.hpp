#pragma once
// The subtitles command: recognised words shaped into timed cues by a readability profile.
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "outputs/subtitle_files.hpp"

namespace sonotrim::subtitles {

// Readability limits of one profile.
struct Profile {
  std::string name;
  std::size_t max_chars = 0;   // code points of a cue's text, blanks included
  double max_cps = 0.0;        // characters per second
  double max_pause_sec = 0.0;  // a longer pause between words starts a new cue
  double min_duration_sec = 0.0;
  double max_duration_sec = 0.0;
  double min_gap_sec = 0.0;  // between the end of a cue and the start of the next
};

// The option defaults with the payload's overrides laid over them key by key.
Json merge_options(const Json& overrides);
// "compact", "balanced" or "readable" (trimmed, lower-cased); anything else gives "balanced".
Profile resolve_profile(const Json& profile_name);
// The clamp limit taken from an analysis range object, or nothing when it gives none.
std::optional<double> analysed_duration(const Json& analysis_range);

// Text with at least one of A-Z, a-z, А-Я, а-я, Ё, ё, 0-9.
bool is_meaningful(const std::string& text);
// Plain text form, trimmed, white-space runs collapsed to one blank.
std::string normalize_text(const Json& value);

struct WordExtraction {
  std::vector<Cue> words;  // sorted by (start, end)
  long long dropped = 0;
};
// Working words from the adapter's segment records, falling back to a segment's text spread
// evenly over the segment when none of its words is usable.
WordExtraction extract_words(const Json& segments);
// Groups words into cues by pause, length, duration and reading speed.
std::vector<Cue> group_words(const std::vector<Cue>& words, const Profile& profile);
// One left-to-right pass that joins a too-short cue with the next one when the pair still reads.
std::vector<Cue> merge_short_cues(const std::vector<Cue>& cues, const Profile& profile, long long* merged);
// Monotonic timeline with the minimum gap and display time, bounded by the analysed duration.
std::vector<Cue> stabilize_timeline(const std::vector<Cue>& cues, const Profile& profile,
                                    std::optional<double> limit, long long* dropped);
struct ClampResult {
  std::vector<Cue> cues;
  long long clamped = 0;
  long long range_dropped = 0;
};
ClampResult clamp_to_duration(const std::vector<Cue>& cues, std::optional<double> limit);

struct CueBuild {
  std::vector<Cue> cues;
  long long dropped = 0;
  long long merged = 0;
  long long clamped = 0;
  long long range_dropped = 0;
};
// The whole cue pipeline over the adapter's segment records.
CueBuild build_cues(const Json& segments, const Profile& profile, std::optional<double> limit);
// {avgCps, maxCps, segmentCount, droppedCount, mergedCount}.
Json cue_metrics(const CueBuild& build);
Json cues_to_json(const std::vector<Cue>& cues);

// Runs the command on the payload argument (null when absent) and gives the JSON object to print.
// A payload or mixdown that is not an object throws (the front door reports it).
Json run(const std::string* payload_text);

}  // namespace sonotrim::subtitles
