#pragma once
// The subtitles command: recognised words shaped into timed cues by a readability profile.
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "outputs/outputs.hpp"
#include "speech/speech.hpp"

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
// Working words from the adapter's segments, falling back to a segment's text spread evenly over
// the segment when none of its words is usable.
WordExtraction extract_words(const std::vector<retakes::Segment>& segments);
// Groups words into cues by pause, length, duration and reading speed.
std::vector<Cue> group_words(const std::vector<Cue>& words, const Profile& profile);

// How words are grouped into cues: `greedy` closes a cue at the first word that breaks a limit;
// `natural` chooses, within the same limits, the breaks of the whole text at once.
enum class BreakMode { greedy, natural };
// "natural" (trimmed, lower-cased) gives `natural`; anything else `greedy`.
BreakMode resolve_break_mode(const Json& value);
// Whether a cue should not end on this word: a preposition, conjunction or proclitic particle
// that belongs with the word after it.
bool binds_to_next(const std::string& word);
// Groups words into cues within the profile's limits, choosing the breaks with the least cost
// over the whole text: breaks at pauses and clause punctuation, never right after a word that
// binds to the next one, cue lengths balanced, no one-word cues where a neighbour can take the
// word, no cue shorter than the minimum display time where a longer one fits.
std::vector<Cue> group_words_natural(const std::vector<Cue>& words, const Profile& profile);
// One left-to-right pass that joins a too-short cue with the next one when the pair still reads.
// With `keep_line_length`, a pair whose text would exceed the profile's characters stays apart.
std::vector<Cue> merge_short_cues(const std::vector<Cue>& cues, const Profile& profile, long long* merged,
                                  bool keep_line_length = false);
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
// The whole cue pipeline over the adapter's segments.
CueBuild build_cues(const std::vector<retakes::Segment>& segments, const Profile& profile,
                    std::optional<double> limit, BreakMode breaks = BreakMode::greedy);
// The word with its first letter kept and every later letter or digit as '*' ("бля," -> "б**,").
std::string mask_word(const std::string& word);
// Masks each cue word that the profanity dictionary matches (option subtitleMaskCensored).
void mask_censored_words(std::vector<Cue>& cues);
// {avgCps, maxCps, segmentCount, droppedCount, mergedCount}.
Json cue_metrics(const CueBuild& build);
Json cues_to_json(const std::vector<Cue>& cues);

// Runs the command on the payload argument (null when absent) and gives the JSON object to print.
// A payload or mixdown that is not an object throws (the front door reports it).
Json run(const std::string* payload_text);

}  // namespace sonotrim::subtitles
