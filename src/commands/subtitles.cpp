/*
 * Turns the speech of a mixdown into timed subtitle cues, answers with them as JSON and writes
 * subtitle files on request. `run` checks the request before it starts the transcription, then
 * `build_cues` takes the segments through word extraction, grouping, merging of short cues,
 * settling of the timeline and a closing cut at the analysed duration. Grouping is either greedy
 * or a least-cost search, and both read the same `Profile` limits. The stages return new cue lists
 * and count what they drop, merge or clamp, which feeds the metrics and the warning. `deliver`
 * then chooses between printing the full answer and writing it to a file.
 */
#include "commands/subtitles.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <unordered_set>

#include "commands/commands.hpp"
#include "commands/request_files.hpp"
#include "common/files.hpp"
#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "common/loose.hpp"
#include "common/numbers.hpp"
#include "common/progress.hpp"
#include "common/text.hpp"
#include "lexicon/profanity_filter.hpp"
#include "outputs/outputs.hpp"
#include "speech/speech.hpp"

namespace sonotrim::subtitles {
namespace {

constexpr const char* kClampWarning = "Subtitle timeline was clamped to analysis duration to avoid overflow.";
// Speed given to a cue too short to measure: always above the limit.
constexpr double kTooFastMargin = 100.0;
constexpr double kMinMeasurableDuration = 0.0001;
// Share of a text token that would otherwise get no time.
constexpr double kFallbackTokenSec = 0.08;
constexpr double kMergeSpeedSlack = 1.15;

// A number or a numeric text, as analysis range fields are given.
std::optional<double> range_number(const Json& value) {
  if (!value.is_number() && !value.is_string()) return std::nullopt;
  const auto v = common::read_fraction(value);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

std::string join_texts(const std::vector<Cue>& items, std::size_t begin, std::size_t end) {
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    if (i > begin) out += ' ';
    out += items[i].text;
  }
  return out;
}

// A duration at or near zero would make the division explode, so such a cue gets the limit plus
// 100, which also exceeds the relaxed limit that `merge_short_cues` applies.
double speed_of(std::size_t chars, double duration, const Profile& profile) {
  if (duration <= kMinMeasurableDuration) return profile.max_cps + kTooFastMargin;
  return static_cast<double>(chars) / duration;
}

// Upper-cases a leading a-z, а-я or ё; other first characters stay as they are.
std::string capitalize_first(const std::string& text) {
  std::u32string cps = common::to_u32(text);
  if (cps.empty()) return text;
  char32_t& first = cps[0];
  if (first >= U'a' && first <= U'z') {
    first = first - U'a' + U'A';
  } else if (first >= U'\u0430' && first <= U'\u044f') {
    // In this run of the Cyrillic block a capital lies 0x20 below its small letter: U+0430 becomes
    // U+0410. The letter ё lies outside the run and has its own branch.
    first = first - 0x20;
  } else if (first == U'\u0451') {
    first = U'\u0401';
  } else {
    return text;
  }
  return common::to_utf8(cps);
}

// Returned as a normal answer with a `code` for the caller to test; in file mode too, a failure is
// printed rather than written to the result file.
Json failure(const std::string& code, const std::string& message) {
  Json answer = Json::object();
  answer["ok"] = false;
  answer["message"] = message.empty() ? "Subtitles failed." : message;
  answer["code"] = code;
  return answer;
}

std::string path_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!common::truthy(value)) return "";
  return common::plain_text(value);
}

struct TransportRequest {
  bool file = false;
  std::string output_path;
  Json profile = "full";
};

TransportRequest read_transport(const Json& request) {
  TransportRequest out;
  if (!request.is_object()) return out;
  const std::string mode = common::lower(common::trim(path_text(common::member(request, "mode"))));
  const std::string path = common::trim(path_text(common::member(request, "outputJsonPath")));
  const Json& profile = common::member(request, "transportProfile");
  if (!common::is_unset(profile)) out.profile = profile;
  // File mode needs a path as well; `mode` alone falls back to stdout.
  out.file = mode == "file" && !path.empty();
  out.output_path = path;
  return out;
}

// Prints nothing; gives the answer (or the file envelope) to print. The subtitle files written,
// when any were asked for, are listed last.
Json deliver(Json answer, const TransportRequest& transport, const Json& subtitle_files) {
  if (!transport.file) {
    answer["transportMeta"] = {
        {"mode", "stdout"}, {"protocol", "subtitles_stdout_v1"}, {"transportProfile", "full"}};
    if (!subtitle_files.is_null()) answer["subtitleFiles"] = subtitle_files;
    return answer;
  }
  answer["transportMeta"] = {{"mode", "file"},
                             {"protocol", "subtitles_file_v1"},
                             {"resultPath", transport.output_path},
                             {"transportProfile", transport.profile}};
  if (!subtitle_files.is_null()) answer["subtitleFiles"] = subtitle_files;
  try {
    common::write_file_atomic(transport.output_path, common::dump_compact(answer), "subtitles.json");
  } catch (const std::exception& error) {
    return failure("transport_write_failed",
                   std::string("Failed to write subtitles transport file: ") + error.what());
  }
  Json envelope = Json::object();
  envelope["ok"] = true;
  envelope["transport"] = "file";
  envelope["protocol"] = "subtitles_file_v1";
  envelope["resultPath"] = transport.output_path;
  envelope["transportProfile"] = transport.profile;
  envelope["profile"] = answer["profile"];
  if (!subtitle_files.is_null()) envelope["subtitleFiles"] = subtitle_files;
  return envelope;
}

// The model name as the adapter takes it: null or a blank means its default.
std::string model_name_of(const Json& value) {
  if (value.is_null()) return "";
  return value.is_string() ? value.get<std::string>() : common::plain_text(value);
}

}  // namespace

// Works on code points, so a Cyrillic letter gets one star, not two. Only the first letter or
// digit survives and punctuation stays: `(hello)!` becomes `(h****)!`, and a one-letter word is
// unchanged.
std::string mask_word(const std::string& word) {
  std::u32string cps = common::to_u32(word);
  bool first = true;
  for (char32_t& c : cps) {
    if (!common::is_alnum(c)) continue;
    if (!first) c = U'*';
    first = false;
  }
  return common::to_utf8(cps);
}

// The dictionary sees the normalised word while the mask is put on the raw token, so punctuation
// around it survives. One character replaces one, so cue lengths and reading speeds stay as they
// were.
void mask_censored_words(std::vector<Cue>& cues) {
  const profanity_filter::Dictionary& dict = profanity_filter::dictionary();
  for (Cue& cue : cues) {
    std::vector<std::string> tokens = common::split(cue.text, " ");
    for (std::string& token : tokens) {
      const std::string word = profanity_filter::normalize_word(token);
      if (!word.empty() && profanity_filter::match_word(dict, word)) token = mask_word(token);
    }
    cue.text = common::join(tokens, " ");
  }
}

Json merge_options(const Json& overrides) {
  Json options = Json::object();
  options["subtitleModel"] = "gigaam-v3-ctc";
  options["subtitleOnnxProviders"] = Json::array({"CPUExecutionProvider"});
  options["subtitleLanguage"] = "ru";
  options["subtitleWordTimestamps"] = true;
  options["subtitleProfile"] = "balanced";
  options["subtitleBreaks"] = "greedy";
  options["subtitleMaskCensored"] = false;
  return common::overlay(std::move(options), overrides);
}

// The values are positional and have to follow the field order of `Profile`. An unknown name or a
// non-string gives balanced, so a request does not fail over its profile.
Profile resolve_profile(const Json& profile_name) {
  static const Profile kCompact{"compact", 24, 18.0, 0.4, 0.75, 3.2, 0.02};
  static const Profile kBalanced{"balanced", 30, 15.0, 0.6, 0.95, 4.2, 0.02};
  static const Profile kReadable{"readable", 36, 13.0, 0.85, 1.15, 5.2, 0.02};
  if (!profile_name.is_string()) return kBalanced;
  const std::string name = common::lower(common::trim(profile_name.get<std::string>()));
  if (name == "compact") return kCompact;
  if (name == "readable") return kReadable;
  return kBalanced;
}

// Tries a positive duration first, then end minus start, then the end alone if the start is absent
// or zero. Start 5 and end 20 give 15; end 20 alone gives 20; start 30 and end 20 give nothing,
// and then no cue is cut.
std::optional<double> analysed_duration(const Json& analysis_range) {
  if (!analysis_range.is_object()) return std::nullopt;
  const auto duration = range_number(common::member(analysis_range, "durationSeconds"));
  if (duration && *duration > 0) return duration;
  const auto start = range_number(common::member(analysis_range, "startSeconds"));
  const auto end = range_number(common::member(analysis_range, "endSeconds"));
  if (start && end && *end > *start) return *end - *start;
  if (end && *end > 0 && (!start || std::fabs(*start) <= 1e-9)) return end;
  return std::nullopt;
}

// Accepts ASCII letters and digits and the Russian alphabet. Ё and ё are listed apart because they
// lie outside the А-я run. Text with none of these, such as a lone dash, counts as no word.
bool is_meaningful(const std::string& text) {
  for (char32_t cp : common::to_u32(text)) {
    if ((cp >= U'A' && cp <= U'Z') || (cp >= U'a' && cp <= U'z') || (cp >= U'0' && cp <= U'9') ||
        (cp >= U'\u0410' && cp <= U'\u044f') || cp == U'\u0401' || cp == U'\u0451') {
      return true;
    }
  }
  return false;
}

std::string normalize_text(const Json& value) {
  if (value.is_null()) return "";
  return common::collapse_ws(common::plain_text(value));
}

// A segment gives its timed words or, when none of them is usable, its text spread evenly: 2 to 5
// s with three tokens gives words at 2-3, 3-4 and 4-5. `dropped` also counts the rejected timed
// words of a segment that then falls back.
WordExtraction extract_words(const std::vector<retakes::Segment>& segments) {
  WordExtraction out;
  auto keep_or_drop = [&out](Cue word) {
    if (is_meaningful(word.text) && word.end > word.start) {
      out.words.push_back(std::move(word));
      return true;
    }
    ++out.dropped;
    return false;
  };
  for (const retakes::Segment& segment : segments) {
    if (!(segment.end > segment.start)) continue;
    bool kept_any = false;
    for (const retakes::Word& item : segment.words) {
      // The call has to stand left of `||`: with `kept_any` first, short-circuiting would skip
      // every word after the first kept one.
      kept_any = keep_or_drop(Cue{item.start, item.end, common::collapse_ws(item.word)}) || kept_any;
    }
    if (kept_any) continue;

    // No usable word timing: spread the segment's text evenly over the segment.
    const std::vector<std::string> tokens = common::split_ws(common::collapse_ws(segment.text));
    if (tokens.empty()) continue;
    double share = (segment.end - segment.start) / static_cast<double>(tokens.size());
    if (!(share > 0)) share = kFallbackTokenSec;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      Cue word;
      word.text = normalize_text(tokens[i]);
      word.start = segment.start + share * static_cast<double>(i);
      word.end = word.start + share;
      keep_or_drop(std::move(word));
    }
  }
  // Words of overlapping segments can interleave. Grouping measures pauses between neighbours, so
  // it needs this order.
  std::stable_sort(out.words.begin(), out.words.end(), [](const Cue& a, const Cue& b) {
    return a.start < b.start || (a.start == b.start && a.end < b.end);
  });
  return out;
}

// A cue stays open until the next word would break a limit, and that word then opens the next cue;
// earlier breaks are not reconsidered. A single word is not tested, so a long or fast one still
// forms a cue by itself.
std::vector<Cue> group_words(const std::vector<Cue>& words, const Profile& profile) {
  std::vector<Cue> cues;
  auto close_group = [&](std::size_t begin, std::size_t end) {
    Cue cue;
    cue.start = words[begin].start;
    cue.end = words[end - 1].end;
    cue.text = common::collapse_ws(join_texts(words, begin, end));
    if (cue.end > cue.start && is_meaningful(cue.text)) cues.push_back(std::move(cue));
  };
  if (words.empty()) return cues;
  std::size_t open = 0;
  std::size_t open_chars = common::char_length(words[0].text);
  for (std::size_t i = 1; i < words.size(); ++i) {
    const Cue& word = words[i];
    const std::size_t chars = open_chars + 1 + common::char_length(word.text);
    const double duration = std::max(0.0, word.end - words[open].start);
    const double speed = speed_of(chars, duration, profile);
    const double pause = std::max(0.0, word.start - words[i - 1].end);
    // A cue exactly at a limit still fits. Speed is taken over the cue so far: 12 characters
    // within 0.5 s make 24 a second and split under a limit of 15.
    const bool split = pause > profile.max_pause_sec || chars > profile.max_chars ||
                       duration > profile.max_duration_sec || speed > profile.max_cps;
    if (split) {
      close_group(open, i);
      open = i;
      open_chars = common::char_length(word.text);
    } else {
      open_chars = chars;
    }
  }
  // The loop closes a cue only when a later word splits it, so the last one is still open here.
  close_group(open, words.size());
  return cues;
}

namespace {

// Whether a word ends with punctuation that closes a clause or a quotation.
bool ends_clause(const std::string& word) {
  const std::u32string cps = common::to_u32(word);
  static const std::u32string kClosing = U",.;:!?)\"'\u00bb\u2026\u2014";
  return !cps.empty() && kClosing.find(cps.back()) != std::u32string::npos;
}

}  // namespace

// Greedy is the answer for anything but the text `natural`, including an unknown name, so a
// request does not fail over this option.
BreakMode resolve_break_mode(const Json& value) {
  if (!value.is_string()) return BreakMode::greedy;
  return common::lower(common::trim(value.get<std::string>())) == "natural" ? BreakMode::natural
                                                                            : BreakMode::greedy;
}

bool binds_to_next(const std::string& word) {
  static const std::unordered_set<std::string> kBinding = {
      // prepositions
      "в", "во", "на", "за", "к", "ко", "с", "со", "о", "об", "обо", "от", "ото", "до", "из", "изо", "у",
      "по", "под", "подо", "над", "надо", "при", "про", "без", "для", "через", "перед", "передо", "между",
      "из-за", "из-под", "около", "вокруг", "среди", "сквозь", "ради", "вместо", "кроме",
      // conjunctions
      "и", "а", "но", "или", "либо", "да", "что", "чтобы", "если", "когда", "как", "хотя", "пока", "чем",
      "потому", "зато", "ибо", "будто", "словно",
      // proclitic particles
      "не", "ни", "даже", "лишь", "ли",
      // English function words
      "a", "an", "the", "of", "to", "in", "on", "at", "for", "from", "with", "by", "and", "or", "but", "if",
      "that", "as", "not"};
  // Opening punctuation ("(и") says nothing about what a word binds to; a word followed by
  // punctuation ends a clause, so it binds to nothing.
  std::u32string form = common::to_u32(common::lower(word));
  static const std::u32string kOpening = U"\"'\u00ab(";
  while (!form.empty() && kOpening.find(form.front()) != std::u32string::npos) form.erase(0, 1);
  if (form.empty() || ends_clause(word)) return false;
  return kBinding.count(common::to_utf8(form)) > 0;
}

namespace {

// Costs of the natural breaks, in units of one cue: what a reader notices most costs most.
constexpr double kCueCost = 1.0;              // every cue: fewer cues where nothing else differs
// A high cost, not a ban: a cue may still end on such a word when the limits leave no other
// grouping.
constexpr double kBindingBreakCost = 1000.0;  // a cue that ends on a preposition or conjunction
constexpr double kOrphanCost = 4.0;           // a one-word cue among others
constexpr double kShortCueCost = 3.0;         // a cue below the minimum display time
constexpr double kSlackCost = 2.0;            // times the squared unused share of the line
constexpr double kBreakWithoutPauseCost = 2.0;
constexpr double kPausedFlowCost = 6.0;  // a clear pause inside a cue, per full pause it lasts
constexpr double kClearPauseSec = 0.25;  // a pause the viewer hears as a break
constexpr double kPauseFullSec = 0.4;    // a pause at least this long makes a free break

// The cost of a break after `words[last]`, with `pause` seconds before the next word.
double break_cost(const std::vector<Cue>& words, std::size_t last, double pause) {
  // The binding test excludes words with closing punctuation, so it does not compete with the next
  // one. Elsewhere the cost falls with the pause: 2.0 without one, 1.5 after 0.1 s, and nothing
  // from 0.4 s on.
  if (binds_to_next(words[last].text)) return kBindingBreakCost;
  if (ends_clause(words[last].text)) return 0.0;
  const double heard = std::clamp(pause / kPauseFullSec, 0.0, 1.0);
  return kBreakWithoutPauseCost * (1.0 - heard);
}

}  // namespace

// Finds the cheapest division of all the words by dynamic programming. Every cue leads to a later
// word position, so `best[begin]` is final when the outer loop gets there. A one-word cue is
// allowed whatever its length or speed, so each position can be reached and the way back from `n`
// exists.
std::vector<Cue> group_words_natural(const std::vector<Cue>& words, const Profile& profile) {
  const std::size_t n = words.size();
  std::vector<Cue> cues;
  if (n == 0) return cues;
  auto pause_after = [&](std::size_t i) {
    return i + 1 < n ? std::max(0.0, words[i + 1].start - words[i].end) : 0.0;
  };
  // best[i]: least cost of cues over words[0, i); from[i]: where the last of those cues starts.
  constexpr double kUnreached = std::numeric_limits<double>::infinity();
  std::vector<double> best(n + 1, kUnreached);
  std::vector<std::size_t> from(n + 1, 0);
  best[0] = 0.0;
  for (std::size_t begin = 0; begin < n; ++begin) {
    if (best[begin] == kUnreached) continue;
    std::size_t chars = 0;
    double inner_pause_cost = 0.0;
    for (std::size_t end = begin; end < n; ++end) {  // the cue holds words[begin, end]
      chars += common::char_length(words[end].text) + (end > begin ? 1 : 0);
      const double duration = std::max(0.0, words[end].end - words[begin].start);
      if (end > begin) {
        const double pause = pause_after(end - 1);
        // The same limits as the greedy grouping; a single word forms a cue whatever it breaks.
        if (pause > profile.max_pause_sec || chars > profile.max_chars || duration > profile.max_duration_sec)
          break;
        if (pause >= kClearPauseSec) inner_pause_cost += kPausedFlowCost * pause / kPauseFullSec;
        // Skips this end but goes on, because a slower word further on can bring the speed back
        // under the limit; a long pause or an overlong line cannot be undone by adding words and
        // ends the search above. The pause cost is added before this test so that longer cues
        // still carry it.
        if (speed_of(chars, duration, profile) > profile.max_cps) continue;
      }
      double cost = kCueCost + inner_pause_cost;
      // A cue with 15 of 30 characters pays 2 * 0.5 * 0.5 = 0.5, one with 24 pays 0.08. The cap
      // keeps an overlong single word from a negative share, whose square would add cost.
      const double slack =
          1.0 - std::min(1.0, static_cast<double>(chars) / static_cast<double>(profile.max_chars));
      cost += kSlackCost * slack * slack;
      if (end == begin && n > 1) cost += kOrphanCost;
      if (duration < profile.min_duration_sec) cost += kShortCueCost;
      if (end + 1 < n) cost += break_cost(words, end, pause_after(end));
      // A strict comparison: on equal cost the earlier start stays, which makes the last cue the
      // longer one.
      if (best[begin] + cost < best[end + 1]) {
        best[end + 1] = best[begin] + cost;
        from[end + 1] = begin;
      }
    }
  }
  std::vector<std::pair<std::size_t, std::size_t>> groups;
  // `from[end]` is smaller than `end` for each reached position, so the walk ends at zero; it
  // meets the cues last to first, hence the reversal.
  for (std::size_t end = n; end > 0; end = from[end]) groups.emplace_back(from[end], end);
  std::reverse(groups.begin(), groups.end());
  for (const auto& [begin, end] : groups) {
    Cue cue;
    cue.start = words[begin].start;
    cue.end = words[end - 1].end;
    cue.text = common::collapse_ws(join_texts(words, begin, end));
    if (cue.end > cue.start && is_meaningful(cue.text)) cues.push_back(std::move(cue));
  }
  return cues;
}

// A short cue is joined only to the one after it, so a short last cue stays as it is. The joined
// cue may read a little faster than grouping allows: with a limit of 15 characters a second, up to
// 17.25. `merged` is added to, not reset.
std::vector<Cue> merge_short_cues(const std::vector<Cue>& cues, const Profile& profile, long long* merged,
                                  bool keep_line_length) {
  std::vector<Cue> out;
  std::size_t i = 0;
  while (i < cues.size()) {
    const Cue& cue = cues[i];
    const bool last = i + 1 == cues.size();
    if (last || cue.end - cue.start >= profile.min_duration_sec) {
      out.push_back(cue);
      ++i;
      continue;
    }
    const Cue& next = cues[i + 1];
    Cue candidate{cue.start, next.end, cue.text + " " + next.text};
    const double duration = std::max(0.0, candidate.end - candidate.start);
    const double speed = speed_of(common::char_length(candidate.text), duration, profile);
    const bool fits = !keep_line_length || common::char_length(candidate.text) <= profile.max_chars;
    if (fits && duration <= profile.max_duration_sec && speed <= profile.max_cps * kMergeSpeedSlack) {
      out.push_back(std::move(candidate));
      if (merged) ++*merged;
      i += 2;  // the merged cue is not merged again
    } else {
      out.push_back(cue);
      ++i;
    }
  }
  return out;
}

// Gives cues in time order that do not overlap and keep the minimum gap. With a gap of 0.02 s and
// a minimum of 0.95 s, a cue at 1.0-1.3 followed by one at 1.5 is stretched to 1.48, not to 1.95.
std::vector<Cue> stabilize_timeline(const std::vector<Cue>& cues, const Profile& profile,
                                    std::optional<double> limit, long long* dropped) {
  std::vector<Cue> sorted = cues;
  std::stable_sort(sorted.begin(), sorted.end(), [](const Cue& a, const Cue& b) {
    return a.start < b.start || (a.start == b.start && a.end < b.end);
  });
  auto drop = [dropped] {
    if (dropped) ++*dropped;
  };
  std::vector<Cue> out;
  std::optional<double> previous_end;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    Cue cue = sorted[i];
    if (!std::isfinite(cue.start) || !std::isfinite(cue.end)) {
      drop();
      continue;
    }
    cue.start = std::max(cue.start, 0.0);
    if (previous_end) cue.start = std::max(cue.start, *previous_end + profile.min_gap_sec);
    // A start moved past the end leaves a cue of zero length, which the stretching below may still
    // lengthen if there is room.
    cue.end = std::max(cue.end, cue.start);

    std::optional<double> cue_limit;
    // With neither a usable next start nor an analysed duration there is no bound, and the cue is
    // not stretched.
    if (i + 1 < sorted.size() && std::isfinite(sorted[i + 1].start)) {
      cue_limit = std::max(sorted[i + 1].start, 0.0) - profile.min_gap_sec;
    }
    if (limit) cue_limit = cue_limit ? std::min(*cue_limit, *limit) : *limit;
    if (cue_limit) cue.end = std::min(cue.end, *cue_limit);
    if (cue_limit && cue.end - cue.start < profile.min_duration_sec) {
      cue.end = std::max(cue.end, std::min(cue.start + profile.min_duration_sec, *cue_limit));
    }

    // A cue whose successor starts at the same moment has its bound at or before its own start and
    // ends up here.
    if (!(cue.end > cue.start)) {
      drop();
      continue;
    }
    cue.text = common::collapse_ws(cue.text);
    if (!is_meaningful(cue.text)) {
      drop();
      continue;
    }
    cue.text = capitalize_first(cue.text);
    previous_end = cue.end;
    out.push_back(std::move(cue));
  }
  return out;
}

// With a limit of 60, a cue at 58-63 becomes 58-60 and counts as clamped, while one at 60-61 is
// dropped. Without a positive limit the cues pass unchanged. In `build_cues` the stabilising step
// has already applied the limit, so this is a closing check there.
ClampResult clamp_to_duration(const std::vector<Cue>& cues, std::optional<double> limit) {
  ClampResult out;
  if (!limit || !(*limit > 0)) {
    out.cues = cues;
    return out;
  }
  for (Cue cue : cues) {
    if (!std::isfinite(cue.start) || !std::isfinite(cue.end)) {
      ++out.range_dropped;
      continue;
    }
    cue.start = std::max(cue.start, 0.0);
    cue.end = std::max(cue.end, cue.start);
    if (cue.start >= *limit) {
      ++out.range_dropped;
      continue;
    }
    if (cue.end > *limit) {
      cue.end = *limit;
      ++out.clamped;
    }
    if (!(cue.end > cue.start)) {
      ++out.range_dropped;
      continue;
    }
    out.cues.push_back(std::move(cue));
  }
  return out;
}

// The order matters. Merging has to see the spoken durations, because the stabilising step
// stretches short cues and would hide them from it; stabilising comes after, as it settles
// overlaps and gaps among the final cues.
CueBuild build_cues(const std::vector<retakes::Segment>& segments, const Profile& profile,
                    std::optional<double> limit, BreakMode breaks) {
  CueBuild build;
  WordExtraction extraction = extract_words(segments);
  build.dropped = extraction.dropped;
  if (extraction.words.empty()) return build;
  const bool limited = limit && *limit > 0;
  if (limited) {
    // Words said at or after the end of the analysed range never enter a cue, so that no merge
    // carries them into one.
    std::vector<Cue>& words = extraction.words;
    const std::size_t before = words.size();
    words.erase(std::remove_if(words.begin(), words.end(), [&](const Cue& w) { return w.start >= *limit; }),
                words.end());
    // Words are counted here and cues further down, so the sum only tells that something lay
    // outside the range; `run` tests it for being above zero.
    build.range_dropped = static_cast<long long>(before - words.size());
    if (words.empty()) return build;
  }
  std::vector<Cue> cues = breaks == BreakMode::natural ? group_words_natural(extraction.words, profile)
                                                       : group_words(extraction.words, profile);
  // Natural breaks keep the line length through the merge as well; the greedy rule merges by
  // duration and speed alone.
  cues = merge_short_cues(cues, profile, &build.merged, breaks == BreakMode::natural);
  // The timeline stabilisation already cuts ends at the limit; such a cue counts as clamped.
  const auto beyond =
      limited ? std::count_if(cues.begin(), cues.end(), [&](const Cue& c) { return c.end > *limit; }) : 0;
  cues = stabilize_timeline(cues, profile, limit, &build.dropped);
  ClampResult clamped = clamp_to_duration(cues, limit);
  build.cues = std::move(clamped.cues);
  build.clamped = clamped.clamped + static_cast<long long>(beyond);
  build.range_dropped += clamped.range_dropped;
  return build;
}

// The average is taken over cue speeds, not over the total text and time: 10 characters in 1 s and
// 10 in 2 s give 7.5, not 6.67. `segmentCount` includes cues that are not measured.
Json cue_metrics(const CueBuild& build) {
  double total = 0.0;
  double highest = 0.0;
  std::size_t measured = 0;
  for (const Cue& cue : build.cues) {
    if (!(cue.start < cue.end)) continue;
    const double speed =
        static_cast<double>(common::char_length(cue.text)) / std::max(0.001, cue.end - cue.start);
    total += speed;
    highest = measured == 0 ? speed : std::max(highest, speed);
    ++measured;
  }
  Json metrics = Json::object();
  metrics["avgCps"] = measured ? common::round_to(total / static_cast<double>(measured), 3) : 0.0;
  metrics["maxCps"] = measured ? common::round_to(highest, 3) : 0.0;
  metrics["segmentCount"] = build.cues.size();
  metrics["droppedCount"] = build.dropped;
  metrics["mergedCount"] = build.merged;
  return metrics;
}

Json cues_to_json(const std::vector<Cue>& cues) {
  Json out = Json::array();
  for (const Cue& cue : cues) out.push_back({{"start", cue.start}, {"end", cue.end}, {"text", cue.text}});
  return out;
}

// Text that does not parse, missing audio, conflicting paths and a failed transcription come back
// as failure answers with a code, while a payload that parses but is not an object throws.
Json run(const std::string* payload_text) {
  if (!payload_text) return failure("missing_payload", "Missing payload argument.");
  common::JsonRead parsed = common::read_json(*payload_text);
  if (!parsed.ok()) return failure("invalid_payload", "Invalid payload: " + parsed.error);
  Json payload = std::move(parsed.value);
  if (!payload.is_object()) throw std::runtime_error("Subtitles payload must be a JSON object.");
  common::configure_progress(payload);

  const Json options = merge_options(common::member(payload, "options"));
  Json mixdown = common::member(payload, "mixdown");
  // A missing mixdown becomes an empty object and ends as `missing_mixdown` below, since it has no
  // path.
  if (!common::truthy(mixdown)) mixdown = Json::object();
  if (!mixdown.is_object())
    throw std::runtime_error("Subtitles payload field mixdown must be a JSON object.");
  const TransportRequest transport = read_transport(common::member(payload, "runtimeTransport"));

  const std::string audio_path = path_text(common::member(mixdown, "path"));
  // With the `error_code` overload a file system error counts as a missing file instead of
  // throwing.
  std::error_code ec;
  if (common::trim(audio_path).empty() || !std::filesystem::is_regular_file(audio_path, ec)) {
    return failure("missing_mixdown", "Mixdown audio not found.");
  }

  const SubtitleFileRequest files = read_subtitle_file_request(payload, "srtPath", "vttPath");
  if (const auto conflict = commands::find_request_file_conflict("subtitles", payload, {}, {})) {
    return failure("output_path_conflict", *conflict);
  }

  retakes::TranscribeParams params;
  params.language = options["subtitleLanguage"];
  params.onnx_providers = options["subtitleOnnxProviders"];
  params.word_timestamps = true;
  std::vector<retakes::Segment> segments;
  try {
    segments = retakes::transcribe_segments(audio_path, model_name_of(options["subtitleModel"]), params);
  } catch (const std::exception& error) {
    return failure("transcribe_failed", std::string("Transcription failed: ") + error.what());
  }

  Json analysis_range = common::member(payload, "analysisRange");
  // The payload's own range wins over the one stored with the mixdown; the chosen one sets the
  // limit and is echoed in the answer.
  if (!common::truthy(analysis_range)) analysis_range = common::member(mixdown, "analysisRange");
  const std::optional<double> limit = analysed_duration(analysis_range);

  const Profile profile = resolve_profile(options["subtitleProfile"]);
  const BreakMode breaks = resolve_break_mode(options["subtitleBreaks"]);
  CueBuild build = build_cues(segments, profile, limit, breaks);
  // Masking follows cue building, so words are grouped and filtered in their original form. The
  // JSON cues and the subtitle files both take the masked text; `segments` keeps the transcript as
  // recognised.
  if (common::to_bool(options["subtitleMaskCensored"], false)) mask_censored_words(build.cues);

  Json answer = Json::object();
  answer["ok"] = true;
  answer["segments"] = retakes::segments_to_json(segments);
  answer["subtitleSegments"] = cues_to_json(build.cues);
  answer["model"] = options["subtitleModel"];
  answer["onnxProviders"] = options["subtitleOnnxProviders"];
  answer["language"] = options["subtitleLanguage"];
  answer["profile"] = profile.name;
  answer["metrics"] = cue_metrics(build);
  answer["metrics"]["transcriptCache"] = retakes::get_transcript_cache_stats();
  answer["analysisRange"] = analysis_range;
  answer["mixdown"] = mixdown;
  answer["warnings"] = Json::array();
  if (build.clamped > 0 || build.range_dropped > 0) answer["warnings"].push_back(kClampWarning);

  // A file that cannot be written is a warning naming it; the answer and the other file still come.
  Json subtitle_files;  // null unless a subtitle file was written
  // `path` is a reference into `files`, which has to outlive this table.
  const struct {
    const char* key;
    const char* option;
    const std::string& path;
    SubtitleFormat format;
  } wanted[] = {{"srt", "srtPath", files.srt_path, SubtitleFormat::srt},
                {"vtt", "vttPath", files.vtt_path, SubtitleFormat::vtt}};
  for (const auto& file : wanted) {
    if (file.path.empty()) continue;
    try {
      // The right side is evaluated first under C++17 rules, so a write that throws adds no key,
      // and `subtitle_files` stays null if both fail.
      subtitle_files[file.key] = write_subtitle_file(build.cues, file.path, file.format);
    } catch (const std::exception& error) {
      answer["warnings"].push_back(std::string("subtitle_file_failed: ") + file.option + ": " + error.what());
    }
  }
  return deliver(std::move(answer), transport, subtitle_files);
}

// Prints one JSON object: the full answer, a failure or the file envelope. The null result gives
// exit status 0 in all three cases, so a caller has to read `ok`.
Json main(const Argv& argv) {
  const std::string* payload = argv.size() > 1 ? &argv[1] : nullptr;
  common::emit_stdout(run(payload));
  return nullptr;
}

}  // namespace sonotrim::subtitles
