/*
 * Turns nested recogniser segments into one list of words with usable times, and widens cut ranges
 * so that they end at word edges. flatten_words produces the record shape that
 * normalize_word_timings repairs in a single forward pass, where the end of one word limits the
 * start of the next. For snapping, the words go into a sorted index that is searched by time, and
 * the widened ranges are merged because they may now overlap. Nothing is kept between calls:
 * counters and samples go into JSON records owned by the caller.
 */
#include "cleaner/phrases.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/loose.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"

namespace sonotrim::cleaner {
namespace {

using common::member;
using common::read_fraction;
using common::round_to;

// Tolerance in seconds for the timing repair: a smaller overlap or excess is neither corrected nor
// counted.
constexpr double kTimingEps = 1e-6;

// Reads a limit: 0, NaN or a non-number take the default, then the floor applies.
double limit_or_default(double value, double fallback, double floor) {
  // A negative limit is not replaced by the default, it only meets the floor: -1 with a default of
  // 1.2 and a floor of 0.1 gives 0.1, while 0 gives 1.2.
  const double v = (std::isnan(value) || value == 0.0) ? fallback : value;
  return std::max(floor, v);
}

long long counter(const Json& record, const char* key) {
  return common::to_int(member(record, key), 0);
}

// The counter is read with a fallback of 0, so the first bump of a key creates it with the value
// 1.
void bump(Json& record, const char* key) {
  record[key] = counter(record, key) + 1;
}

Json word_summary(const BoundaryWord* word) {
  // A boundary outside every word has no word to describe; the null keeps the key present in the
  // example record.
  if (!word) return nullptr;
  Json out = Json::object();
  out["word"] = common::substr_chars(word->text, 0, 80);
  out["start"] = round_to(word->start, 3);
  out["end"] = round_to(word->end, 3);
  out["dur"] = round_to(word_duration(*word), 3);
  return out;
}

}  // namespace

RangeList merge_ranges(const RangeList& ranges, double gap_sec) {
  RangeList sorted = ranges;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Range& a, const Range& b) { return a.start < b.start; });
  RangeList out;
  for (const auto& r : sorted) {
    // The comparison is with the end of the merged range, not of the previous input range. With a
    // gap of 0.1, [1, 2] and [2.05, 3] become [1, 3], while a range starting at 2.2 would stay
    // apart from [1, 2].
    if (!out.empty() && r.start <= out.back().end + gap_sec) {
      // The maximum matters when a range lies inside the merged one: after [0, 10], the range [2,
      // 3] must not pull the end back to 3.
      out.back().end = std::max(out.back().end, r.end);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

Json flatten_words(const Json& segments) {
  Json out = Json::array();
  if (!segments.is_array()) return out;
  for (std::size_t si = 0; si < segments.size(); ++si) {
    const Json& segment = segments[si];
    if (!segment.is_object()) continue;
    const Json& words = member(segment, "words");
    if (!words.is_array()) continue;
    const double seg_start = common::to_float(member(segment, "start"), 0.0);
    for (const Json& word : words) {
      if (!word.is_object()) continue;
      const Json& raw_text = member(word, "word");
      if (raw_text.is_null()) continue;
      std::optional<double> start = read_fraction(member(word, "start"));
      std::optional<double> end = read_fraction(member(word, "end"));
      // A word with only an end gets a start equal to it. Its duration is then zero, which
      // normalize_word_timings treats as an invalid end and replaces with the fallback duration.
      if (!start && end) start = end;
      if (!start) continue;
      // A start more than one second before its segment can't be an absolute time, so it is taken
      // as an offset. In a segment starting at 30, a word at 2.5 becomes 32.5, while one at 29.4
      // is within the slack and stays. The end is shifted by the same amount to keep the duration.
      if (*start < seg_start - 1.0) {
        *start += seg_start;
        if (end) *end += seg_start;
      }
      std::string text = common::trim(common::plain_text(raw_text));
      if (text.empty()) continue;
      Json item = Json::object();
      item["word"] = std::move(text);
      item["start"] = *start;
      // A missing end is passed on as null, so that the timing repair can still tell it from a
      // real one.
      item["end"] = end ? Json(*end) : Json(nullptr);
      // The index is the position in the input array, with skipped segments counted, so it can be
      // used to look the segment up again.
      item["segment_index"] = static_cast<long long>(si);
      out.push_back(std::move(item));
    }
  }
  return out;
}

Json collect_word_duration_stats(const Json& words, double max_word_sec) {
  long long total = 0, valid = 0, too_long = 0;
  double longest = 0.0;
  if (words.is_array()) {
    // The total covers all entries of the array, including those without usable times, so it can
    // exceed the valid count.
    total = static_cast<long long>(words.size());
    for (const Json& word : words) {
      const auto s = read_fraction(member(word, "start"));
      const auto e = read_fraction(member(word, "end"));
      // Written as a negated "greater than" so that a NaN time is rejected too.
      if (!s || !e || !(*e > *s)) continue;
      const double dur = *e - *s;
      ++valid;
      if (dur > max_word_sec) ++too_long;
      longest = std::max(longest, dur);
    }
  }
  Json out = Json::object();
  out["total"] = total;
  out["valid"] = valid;
  out["tooLong"] = too_long;
  out["maxDuration"] = round_to(longest, 4);
  return out;
}

namespace {

// What the timing repair changed, counted and sampled for the diagnostics.
struct TimingRepairs {
  // These count repairs, not words. One word can add to several of them, for example when its
  // start is recovered from its end and the end then has to be recovered as well.
  long long dropped_no_start = 0, recovered_start = 0, recovered_end = 0, starts_clamped = 0;
  long long negative_starts = 0, clamped_too_long = 0, clamped_next = 0, unresolved = 0;
  Json samples_too_long = Json::array();
  Json samples_next = Json::array();
  Json samples_invalid = Json::array();
};

// A word with a text and a start (its end when it has none), before the repair.
struct PreparedWord {
  Json record;
  double start;
  std::optional<double> end;
};

// The words with a text and a start (a missing start comes from the end, a negative one is 0),
// sorted by (start, end).
std::vector<PreparedWord> prepare_words(const Json& words, TimingRepairs& r) {
  std::vector<PreparedWord> prepared;
  if (words.is_array()) {
    for (const Json& word : words) {
      if (!word.is_object()) continue;
      std::string text = common::trim(word_text(word));
      if (text.empty()) continue;
      std::optional<double> start = read_fraction(member(word, "start"));
      const std::optional<double> end = read_fraction(member(word, "end"));
      // Start and end are now equal, so repaired_end will later give the word the fallback
      // duration after this time.
      if (!start && end) {
        start = end;
        ++r.recovered_start;
      }
      if (!start) {
        ++r.dropped_no_start;
        Json sample = Json::object();
        sample["word"] = text;
        sample["reason"] = "missing_start";
        sample["start"] = nullptr;
        sample["end"] = nullptr;
        append_limited_sample(&r.samples_invalid, sample, 8);
        continue;
      }
      // The end is left alone here. If it is negative too, it now lies before the start, and
      // repaired_end replaces it.
      if (*start < 0.0) {
        start = 0.0;
        ++r.negative_starts;
      }
      // The whole record is copied, so other fields such as segment_index survive the repair; the
      // text is replaced by its trimmed form.
      Json copy = word;
      copy["word"] = std::move(text);
      prepared.push_back({std::move(copy), *start, end});
    }
  }
  // The repair pass looks at the following word's start, so the order must be settled first. A
  // word without an end sorts as if it ended at its start, which puts it before longer words with
  // the same start.
  std::stable_sort(prepared.begin(), prepared.end(), [](const PreparedWord& a, const PreparedWord& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.end.value_or(a.start) < b.end.value_or(b.start);
  });
  return prepared;
}

// The limits in seconds after defaults and floors were applied, so each is above zero.
struct DurationLimits {
  double max_dur, fallback_dur, min_dur;
};

// A word's end: the fallback duration after its start when its end is missing or not after it,
// at least the minimum duration, at most the maximum and not past the next word's start.
double repaired_end(const PreparedWord& w, const std::string& text, double start, bool has_next,
                    double next_start, const DurationLimits& l, TimingRepairs& r) {
  double end = 0.0;
  if (!w.end || *w.end <= start) {
    end = start + l.fallback_dur;
    // The fallback must not run into the next word: with a start of 1.0, a fallback of 0.16 and
    // the next word at 1.1, the end is 1.1 rather than 1.16. For the last word next_start is
    // infinite and changes nothing.
    end = std::min(end, next_start);
    ++r.recovered_end;
    Json sample = Json::object();
    sample["word"] = text;
    sample["reason"] = "invalid_end";
    sample["start"] = round_to(start, 4);
    sample["oldEnd"] = w.end ? Json(round_to(*w.end, 4)) : Json(nullptr);
    sample["newEnd"] = round_to(end, 4);
    append_limited_sample(&r.samples_invalid, sample, 8);
  } else {
    end = *w.end;
  }
  // The minimum duration outranks the next word's start. A word at 1.0 with the next one at 1.02
  // and a minimum of 0.05 ends at 1.05; the caller then moves the next word's start to 1.05.
  if (end < start + l.min_dur) end = start + l.min_dur;
  if (end - start > l.max_dur + kTimingEps) {
    const double old_end = end;
    // The next start is applied here as well, so a word cut back to it is counted as too long and
    // not a second time below. With a maximum of 1.2, a word from 2.0 to 5.0 before one at 2.8
    // ends at 2.8.
    const double cap = std::min(start + l.max_dur, next_start);
    end = std::max(start + l.min_dur, cap);
    // The clamp counts only if the end really moved; the minimum duration can hold it where it
    // was.
    if (old_end - end > kTimingEps) {
      ++r.clamped_too_long;
      Json sample = Json::object();
      sample["word"] = text;
      sample["start"] = round_to(start, 4);
      sample["end"] = round_to(end, 4);
      sample["old_end"] = round_to(old_end, 4);
      sample["dur"] = round_to(end - start, 4);
      append_limited_sample(&r.samples_too_long, sample, 10);
    }
  }
  if (has_next && end > next_start + kTimingEps) {
    const double old_end = end;
    // The end goes back to the next start but never below the minimum duration. When that minimum
    // is what causes the overlap, the end doesn't move and no clamp is counted.
    end = std::max(start + l.min_dur, next_start);
    if (old_end - end > kTimingEps) {
      ++r.clamped_next;
      Json sample = Json::object();
      sample["word"] = text;
      sample["start"] = round_to(start, 4);
      sample["end"] = round_to(end, 4);
      sample["old_end"] = round_to(old_end, 4);
      sample["next_start"] = round_to(next_start, 4);
      append_limited_sample(&r.samples_next, sample, 10);
    }
  }
  // An overlap that is left here comes from the minimum duration. It is counted as unresolved
  // because this word can't give way; the next word's start will.
  if (has_next && end > next_start + kTimingEps) ++r.unresolved;
  if (end <= start) end = start + l.min_dur;
  return end;
}

// Fills the record from the state before and after the repair. An existing object keeps its other
// keys. The sample lists are moved out of the repairs, so this has to be the last use of them.
void write_timing_diagnostics(Json& d, const Json& words, const Json& out, const Json& before,
                              const DurationLimits& l, TimingRepairs& r) {
  const Json after = collect_word_duration_stats(out, l.max_dur);
  if (!d.is_object()) d = Json::object();
  d["enabled"] = true;
  d["totalWords"] = words.is_array() ? static_cast<long long>(words.size()) : 0LL;
  d["normalizedWordsCount"] = static_cast<long long>(out.size());
  d["validWordsCountBefore"] = before["valid"];
  d["validWordsCountAfter"] = after["valid"];
  d["tooLongWordsCount"] = before["tooLong"];
  d["wordsClampedTooLong"] = r.clamped_too_long;
  d["wordsClampedToNextStart"] = r.clamped_next;
  // A word whose start and end were both moved adds two to this sum, so it can exceed the number
  // of words affected.
  d["clampedWordsCount"] = r.clamped_too_long + r.clamped_next + r.starts_clamped;
  d["maxWordDurationBefore"] = before["maxDuration"];
  d["maxWordDuration"] = after["maxDuration"];
  d["maxWordDurationAfter"] = after["maxDuration"];
  d["droppedNoStartCount"] = r.dropped_no_start;
  d["recoveredStartFromEndCount"] = r.recovered_start;
  d["recoveredInvalidEndCount"] = r.recovered_end;
  d["startsClampedToPrevEndCount"] = r.starts_clamped;
  d["negativeStartClampedCount"] = r.negative_starts;
  d["unresolvedNextStartOverlapCount"] = r.unresolved;
  d["wordMaxDurationSec"] = round_to(l.max_dur, 4);
  d["wordFallbackDurSec"] = round_to(l.fallback_dur, 4);
  d["wordMinDurationSec"] = round_to(l.min_dur, 4);
  d["samplesTooLong"] = std::move(r.samples_too_long);
  d["samplesClampedToNextStart"] = std::move(r.samples_next);
  d["samplesRecoveredInvalid"] = std::move(r.samples_invalid);
}

}  // namespace

Json normalize_word_timings(const Json& words, double max_word_sec, double fallback_dur_sec,
                            double min_dur_sec, Json* diagnostics) {
  const DurationLimits limits{limit_or_default(max_word_sec, 1.2, 0.1),
                              limit_or_default(fallback_dur_sec, 0.16, 0.02),
                              limit_or_default(min_dur_sec, 0.05, 0.01)};
  // Measured on the untouched input and with the effective maximum, so that the figures before and
  // after the repair use the same limit.
  const Json before = collect_word_duration_stats(words, limits.max_dur);
  TimingRepairs repairs;
  std::vector<PreparedWord> prepared = prepare_words(words, repairs);

  // Each word starts no earlier than the previous one ends, and ends by the next one's start.
  Json out = Json::array();
  std::optional<double> prev_end;
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    PreparedWord& w = prepared[i];
    // The prepared start of the following word; +inf for the last word (no limit).
    const bool has_next = i + 1 < prepared.size();
    // This is the next word's start before any shift of its own. If this word was itself pushed
    // forward, its start may already lie beyond it, and the minimum duration then decides the end.
    const double next_start = has_next ? prepared[i + 1].start : std::numeric_limits<double>::infinity();
    // The reference points into the record, so it must not be used after the record is moved into
    // the output.
    const std::string& text = w.record["word"].get_ref<const std::string&>();
    double start = w.start;
    // The shift can pass along a chain of crowded words, since each repaired end becomes the limit
    // for the following start. The first word has no previous end and keeps its start.
    if (prev_end && start < *prev_end - kTimingEps) {
      start = *prev_end;
      ++repairs.starts_clamped;
    }
    const double end = repaired_end(w, text, start, has_next, next_start, limits, repairs);
    w.record["start"] = start;
    w.record["end"] = end;
    out.push_back(std::move(w.record));
    prev_end = end;
  }
  if (diagnostics) write_timing_diagnostics(*diagnostics, words, out, before, limits, repairs);
  return out;
}

void append_limited_sample(Json* samples, const Json& item, std::size_t limit) {
  if (!samples || !samples->is_array() || samples->size() >= limit) return;
  samples->push_back(item);
}

semantic_embed::EmbeddingVector mean_vector(const std::vector<semantic_embed::EmbeddingVector>& vectors) {
  // The first vector sets the dimension, so an empty first vector gives an empty result even if
  // later ones hold values.
  if (vectors.empty() || vectors.front().empty()) return {};
  const std::size_t dim = vectors.front().size();
  semantic_embed::EmbeddingVector sum(dim, 0.0);
  std::size_t counted = 0;
  for (const auto& v : vectors) {
    // A vector of another length is left out of both the sum and the count, so it doesn't dilute
    // the mean.
    if (v.size() != dim) continue;
    for (std::size_t k = 0; k < dim; ++k) sum[k] += v[k];
    ++counted;
  }
  if (counted == 0) return {};
  for (double& x : sum) x /= static_cast<double>(counted);
  return sum;
}

semantic_embed::EmbeddingVector normalize_vector(const semantic_embed::EmbeddingVector& vector) {
  double norm = 0.0;
  for (double x : vector) norm += x * x;
  norm = std::sqrt(norm);
  // A zero vector has no direction, and dividing by its length would produce NaN. Otherwise [3,
  // 4], of length 5, becomes [0.6, 0.8].
  if (norm == 0.0) return vector;
  semantic_embed::EmbeddingVector out(vector);
  for (double& x : out) x /= norm;
  return out;
}

// ---- word boundaries ------------------------------------------------------------------------

WordBoundaryIndex prepare_word_boundary_index(const Json& words) {
  WordBoundaryIndex index;
  if (!words.is_array()) return index;
  for (const Json& word : words) {
    const Json& s = member(word, "start");
    const Json& e = member(word, "end");
    // The times must be JSON numbers here; a null end, as flatten_words can write it, keeps the
    // word out of the index.
    if (!s.is_number() || !e.is_number()) continue;
    const double start = s.get<double>();
    const double end = e.get<double>();
    if (!(end > start)) continue;
    index.words.push_back({start, end, word_text(word)});
  }
  std::stable_sort(index.words.begin(), index.words.end(), [](const BoundaryWord& a, const BoundaryWord& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.end < b.end;
  });
  // The starts repeat the sorted words position by position, because the lookup searches this list
  // and uses the position in the other. Changing one without the other would return wrong words.
  index.starts.reserve(index.words.size());
  for (const auto& w : index.words) index.starts.push_back(w.start);
  return index;
}

const BoundaryWord* find_word_containing_boundary(double time, const WordBoundaryIndex& index) {
  // The search finds the first start after the time, so the candidate is the word just before it.
  // With words [1.0, 1.4] and [1.5, 2.0], the time 1.7 selects the second and lies inside it; 1.45
  // selects the first and lies outside. The returned pointer refers to the index and lives no
  // longer than it.
  const auto it = std::upper_bound(index.starts.begin(), index.starts.end(), time);
  if (it == index.starts.begin()) return nullptr;
  const BoundaryWord& word = index.words[static_cast<std::size_t>(it - index.starts.begin()) - 1];
  if (word.start + 1e-6 < time && time < word.end - 1e-6) return &word;
  return nullptr;
}

double word_duration(const BoundaryWord& word) {
  return std::max(0.0, word.end - word.start);
}

bool is_sane_word(const BoundaryWord& word, std::optional<double> max_word_sec, double eps) {
  const double dur = word_duration(word);
  if (dur <= 0.0) return false;
  // Without a usable maximum no word can be called too long, so a positive duration is enough.
  if (!max_word_sec || std::isnan(*max_word_sec) || *max_word_sec <= 0.0) return true;
  return dur <= *max_word_sec + std::max(1e-6, eps);
}

void append_boundary_inside_sample(Json& samples, const std::string& boundary_type, double range_start,
                                   double range_end, double boundary, const BoundaryWord& word,
                                   const std::string& action, bool sane, const std::string& reason,
                                   std::size_t limit) {
  if (!samples.is_array() || samples.size() >= limit) return;
  Json sample = Json::object();
  sample["range"] = Json::array({round_to(range_start, 4), round_to(range_end, 4)});
  sample["boundaryType"] = boundary_type;
  sample["boundary"] = round_to(boundary, 4);
  sample["wordText"] = common::substr_chars(word.text, 0, 80);
  sample["wordStart"] = round_to(word.start, 4);
  sample["wordEnd"] = round_to(word.end, 4);
  sample["wordDur"] = round_to(word_duration(word), 4);
  sample["saneWord"] = sane;
  sample["action"] = action;
  sample["reason"] = reason.empty() ? Json(nullptr) : Json(reason);
  samples.push_back(std::move(sample));
}

RangeList snap_ranges_to_words(const RangeList& ranges, const Json& words, double max_snap_ms,
                               Json& harsh_cuts) {
  if (ranges.empty() || !words.is_array() || words.empty()) return ranges;
  const double max_snap = std::max(0.0, max_snap_ms / 1000.0);
  // Forced snapping is on unless the record says otherwise, and it isn't bound by max_snap_ms.
  const bool force = harsh_cuts.is_object() && harsh_cuts.contains("forceSnapInsideWord")
                         ? common::truthy(harsh_cuts["forceSnapInsideWord"])
                         : true;
  // With no snap distance and no forcing, no boundary could move. Like the other early returns,
  // this hands the ranges back unmerged and leaves the record as it was.
  if (max_snap == 0.0 && !force) return ranges;
  const WordBoundaryIndex index = prepare_word_boundary_index(words);
  if (index.words.empty()) return ranges;
  if (!harsh_cuts.is_object()) harsh_cuts = Json::object();

  // An absent cap means no limit, whereas a cap of 0 practically forbids forced moves on overlong
  // words.
  std::optional<double> force_cap;
  if (auto cap = read_fraction(member(harsh_cuts, "forceSnapMaxSec"))) force_cap = std::max(0.0, *cap);
  std::optional<double> max_word;
  if (auto mw = read_fraction(member(harsh_cuts, "maxWordSec"))) max_word = std::max(0.0, *mw);
  constexpr double kEps = 0.001;
  if (!harsh_cuts.contains("boundaryInsideWordSamples") ||
      !harsh_cuts["boundaryInsideWordSamples"].is_array()) {
    harsh_cuts["boundaryInsideWordSamples"] = Json::array();
  }
  if (!harsh_cuts.contains("examples") || !harsh_cuts["examples"].is_array())
    harsh_cuts["examples"] = Json::array();
  Json& samples = harsh_cuts["boundaryInsideWordSamples"];

  // The boundary after snapping and how it got there. A skipped forced snap doesn't rule out a
  // move, since the ordinary snap is tried afterwards.
  struct Outcome {
    double value;
    bool forced = false;
    bool skipped = false;
  };
  // One boundary: `is_start` moves to the word's start, otherwise to its end.
  auto snap_boundary = [&](const Range& r, double boundary, bool is_start, const BoundaryWord* w) {
    Outcome o{boundary};
    if (!w) return o;
    // The distance to the edge that widens the cut: in a word from 2.0 to 2.6, a cut starting at
    // 2.2 moves back by 0.2, and a cut ending there moves on by 0.4.
    const double delta = std::max(0.0, is_start ? boundary - w->start : w->end - boundary);
    const double target = is_start ? w->start : w->end;
    const bool sane = is_sane_word(*w, max_word, kEps);
    const char* type = is_start ? "start" : "end";
    if (force) {
      // The cap applies to overlong words alone, whose edges are doubtful. With a maxWordSec of
      // 1.2 and a cap of 0.3, a boundary 0.5 s inside a 3 s word is refused, while the same
      // distance inside a 1 s word is accepted.
      const bool may = sane || !force_cap || delta <= *force_cap + 1e-6;
      if (may) {
        o.value = target;
        o.forced = true;
        bump(harsh_cuts, is_start ? "forcedSnapStartCount" : "forcedSnapEndCount");
        if (!sane) bump(harsh_cuts, "forcedSnapOnLongWord");
        append_boundary_inside_sample(samples, type, r.start, r.end, boundary, *w, "snap", sane,
                                      "inside_word_force");
        return o;
      }
      o.skipped = true;
      bump(harsh_cuts, "forcedSnapTooLargeSkippedCount");
      append_boundary_inside_sample(samples, type, r.start, r.end, boundary, *w, "skip", sane,
                                    "force_cap_insane_word");
    }
    // Reached when forcing is off or was refused. The move then depends only on max_snap, and it
    // has its own counters.
    if (delta > 0.0 && delta <= max_snap) {
      o.value = target;
      bump(harsh_cuts, is_start ? "snappedStarts" : "snappedEnds");
    } else if (delta > max_snap) {
      bump(harsh_cuts, "skippedSnapsTooLarge");
    }
    return o;
  };

  RangeList out;
  out.reserve(ranges.size());
  for (const Range& r : ranges) {
    const BoundaryWord* start_word = find_word_containing_boundary(r.start, index);
    const BoundaryWord* end_word = find_word_containing_boundary(r.end, index);
    const Outcome s = snap_boundary(r, r.start, true, start_word);
    const Outcome e = snap_boundary(r, r.end, false, end_word);
    // Snapping moves a start earlier and an end later, so this catches ranges that were already
    // empty or reversed. They are passed on unchanged.
    if (!(e.value > s.value)) {
      out.push_back(r);
      continue;
    }
    const Range snapped{s.value, e.value};
    out.push_back(snapped);
    // Exact comparison is enough, because an unmoved boundary is a plain copy of the original
    // value.
    const bool changed = snapped.start != r.start || snapped.end != r.end;
    Json& examples = harsh_cuts["examples"];
    if ((changed || s.skipped || e.skipped) && examples.size() < 12) {
      Json ex = Json::object();
      ex["orig"] = range_json(r, 3);
      ex["snapped"] = range_json(snapped, 3);
      // Both differences are written so that a positive number means the cut grew on that side.
      ex["deltaStartSec"] = round_to(r.start - snapped.start, 3);
      ex["deltaEndSec"] = round_to(snapped.end - r.end, 3);
      ex["forcedStart"] = s.forced;
      ex["forcedEnd"] = e.forced;
      ex["forcedSkipStart"] = s.skipped;
      ex["forcedSkipEnd"] = e.skipped;
      ex["startWord"] = word_summary(start_word);
      ex["endWord"] = word_summary(end_word);
      examples.push_back(std::move(ex));
    }
  }
  // Two cuts that met the same word now overlap. With a word from 2.0 to 2.6, the cuts [1.0, 2.2]
  // and [2.4, 3.0] become [1.0, 2.6] and [2.0, 3.0], and merge into [1.0, 3.0].
  return merge_ranges(out, kPhraseMergeGapSec);
}

}  // namespace sonotrim::cleaner
