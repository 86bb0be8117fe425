/*
 * Turns a finished analysis run and its JSON response into one self-contained HTML page that
 * explains each cut. Control starts in attach_html_report: collect_html_report_data gathers bands,
 * words, keep segments, summary and waveform into an HtmlReportData, render_html_report writes it
 * as markup plus an embedded JSON block, and the page's own script draws from that block.
 * Collection order matters, because the words need the bands, the duration needs bands and words,
 * and the keep segments and summary need the duration. Times in the collected data are host
 * seconds, so whatever is measured from the start of the analysed stretch gets the origin added
 * first.
 */
#include "analysis/html_report.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>

#include "analysis/audio_detect.hpp"
#include "analysis/options.hpp"
#include "common/files.hpp"
#include "common/json_write.hpp"
#include "common/loose.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "embedding/embedding.hpp"
#include "lexicon/filler_filter.hpp"
#include "lexicon/profanity_filter.hpp"

namespace sonotrim::analysis {
namespace {

namespace fs = std::filesystem;
using common::member;

// A peak picture needs no more than this rate: even the finest step of 0.05 s still gathers 400
// samples into each bin.
constexpr int kWaveformSampleRate = 8000;
// Parallel to kRangeKeys by position, so an entry added here needs its response key at the same
// index there. The strings also serve as the data-kind values in the style sheet and as the colour
// keys in the page script, and their order is the order in which bands are numbered.
constexpr const char* kKinds[] = {"silence", "retake", "censor", "filler"};
constexpr const char* kRangeKeys[] = {"silenceRanges", "retakeRanges", "censorRanges", "fillerRanges"};

std::string seconds_text(double value) {
  return common::format_fixed(value, 3) + " s";
}

// Formats as [h:]mm:ss.mmm, with hours shown only from one hour on; the page script's clock()
// follows the same pattern. For 3725.5 the whole part is 3725, h is 1, m is 62 % 60 = 2 and rest
// is 3725.5 - 3720 = 5.5, which gives "1:02:05.500"; 65.25 gives "1:05.250". Negative input is
// shown as zero.
std::string clock_text(double seconds) {
  const double s = std::max(0.0, seconds);
  const long long whole = static_cast<long long>(s);
  const long long h = whole / 3600, m = (whole / 60) % 60;
  // Subtracting whole minutes, not whole seconds, keeps the fraction attached to the seconds.
  const double rest = s - static_cast<double>(whole - whole % 60);
  std::string sec = common::format_fixed(rest, 3);
  if (rest < 10.0) sec = "0" + sec;
  std::string out = h > 0 ? std::to_string(h) + ":" : "";
  // Minutes are padded only behind an hour, so "1:02:…" lines up while a short time stays "2:…".
  const std::string mm = std::to_string(m);
  out += (h > 0 && m < 10 ? "0" + mm : mm) + ":" + sec;
  return out;
}

std::string span_text(double start, double end) {
  return clock_text(start) + " – " + clock_text(end);
}

std::string quoted(const std::string& text) {
  return "«" + text + "»";
}

// Length shared by [a0, a1] and [b0, b1]: 1 for 1–3 against 2–5, and 0 for ranges that are apart
// or merely touch. Callers test for > 0, so a neighbour that ends exactly where a cut starts is
// not counted as inside it.
double overlap(double a0, double a1, double b0, double b1) {
  return std::max(0.0, std::min(a1, b1) - std::max(a0, b0));
}

std::optional<double> number_of(const Json& value) {
  return common::read_number(value);
}

// An unset value becomes an empty string here, so callers can use empty() as their test for
// "nothing recorded".
std::string text_of(const Json& value) {
  return common::is_unset(value) ? std::string() : common::plain_text(value);
}

// Union of ranges, sorted and merged where they touch or overlap.
Ranges union_of(Ranges ranges) {
  // The merge below compares each range with the last output range alone, which is only enough
  // when the starts are ascending.
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
    return a.start < b.start || (a.start == b.start && a.end < b.end);
  });
  Ranges out;
  for (const Range& r : ranges) {
    if (!r.valid()) continue;
    // The <= joins touching ranges too: 1–2 and 2–3 become 1–3, so no empty gap is left between
    // them.
    if (!out.empty() && r.start <= out.back().end) {
      // The maximum keeps the outer end when a range lies inside the previous one: 0–10 followed
      // by 2–3 stays 0–10.
      out.back().end = std::max(out.back().end, r.end);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

// Plain sum of lengths, in which overlapping ranges would count twice; callers therefore pass the
// result of union_of.
double total_length(const Ranges& ranges) {
  double total = 0.0;
  for (const Range& r : ranges) total += r.end - r.start;
  return total;
}

// ---- reasons -----------------------------------------------------------------------------

std::vector<ReasonLine> silence_reason(const Json& options) {
  const std::string threshold = common::plain_text(member(options, "thresholdDb"));
  const std::string min_ms = common::plain_text(member(options, "minSilenceMs"));
  // The panel shows the band's own length above the reason.
  return {{"rule", "level below " + threshold + " dB for at least " + min_ms + " ms"},
          {"padding", "in " + common::plain_text(member(options, "inPaddingMs")) + " ms, out " +
                          common::plain_text(member(options, "outPaddingMs")) + " ms"}};
}

// What the retake summary tells about its phrases, indexed for the band lookups.
class RetakeExplainer {
 public:
  // The maps hold pointers into `summary` and summary_ is a reference to it, so the JSON must
  // outlive this object and stay unmodified while it is in use. Both maps have to be filled before
  // the similarities are measured, since that step looks up kept takes through them.
  RetakeExplainer(const Json& summary, double origin, const Json& options)
      : summary_(summary), origin_(origin) {
    const Json& decisions = member(summary, "phraseDecisions");
    if (decisions.is_array()) {
      for (const Json& d : decisions) {
        auto index = common::read_int(member(d, "index"));
        // Decisions without a readable index are left out, as nothing could refer to them. When an
        // index occurs twice the later decision replaces the earlier one.
        if (index) decisions_[*index] = &d;
      }
    }
    const Json& samples = member(member(summary, "phraseRemovalProvenance"), "samples");
    if (samples.is_array()) {
      for (const Json& p : samples) {
        auto index = common::read_int(member(p, "phraseIndex"));
        // Here the first sample for a phrase wins, unlike the decisions above: later samples with
        // the same phraseIndex are ignored.
        if (index && !provenance_.count(*index)) provenance_[*index] = &p;
      }
    }
    measure_missing_similarities(options);
  }

  // Lists the removed phrases that share time with the cut, in index order because decisions_ is
  // an ordered map. One cut can hold several phrases; each adds its own group of rows, while
  // `headline` is taken from the first one.
  std::vector<ReasonLine> explain(double start, double end, std::string& headline) const {
    std::vector<ReasonLine> lines;
    for (const auto& [index, d] : decisions_) {
      if (member(*d, "removed") != Json(true)) continue;
      auto s = number_of(member(*d, "start"));
      auto e = number_of(member(*d, "end"));
      // Phrase times count from the start of the analysis and the cut is in host seconds, so the
      // origin is added before comparing. With origin 100, a phrase at 5–7 matches a cut at
      // 104–106 for one second.
      if (!s || !e || overlap(*s + origin_, *e + origin_, start, end) <= 0.0) continue;
      add_phrase(index, *d, lines, headline);
    }
    // A cut that matches no removed phrase still gets a row and a headline, so its panel on the
    // page is not left blank.
    if (lines.empty()) {
      lines.push_back({"removed take", "no removed phrase is recorded inside this cut"});
      headline = "Retake";
    }
    return lines;
  }

 private:
  // Adds the rows for one removed phrase in a fixed order: removed take, kept take, similarity,
  // rule and, if recorded, the keep choice. A missing piece is written as "not recorded" so that a
  // gap in the summary stays visible.
  void add_phrase(long long index, const Json& d, std::vector<ReasonLine>& lines,
                  std::string& headline) const {
    const std::string text = text_of(member(d, "text"));
    lines.push_back({"removed take", quoted(text) + " at " + phrase_span(d)});
    const Json* prov = provenance_.count(index) ? provenance_.at(index) : nullptr;
    const std::optional<long long> kept = kept_take(index, d);
    // The kept index can be known while no decision exists for it. Then its text and times cannot
    // be shown, but a similarity recorded for the pair still can.
    const Json* kept_decision = kept && decisions_.count(*kept) ? decisions_.at(*kept) : nullptr;
    if (kept_decision) {
      lines.push_back({"kept take", quoted(text_of(member(*kept_decision, "text"))) + " at " +
                                        phrase_span(*kept_decision)});
    } else {
      lines.push_back({"kept take", "not recorded"});
    }
    const std::optional<double> similarity = kept ? similarity_of(index, *kept) : std::nullopt;
    lines.push_back({"similarity", similarity ? common::format_fixed(*similarity, 3) : "not recorded"});
    if (prov) {
      const std::string pass = text_of(member(*prov, "removedByPass"));
      const std::string why = text_of(member(*prov, "reason"));
      // The pass name is printed once when the reason is empty or merely repeats it; otherwise the
      // row reads "pass: reason".
      lines.push_back({"rule", why.empty() || why == pass ? pass : pass + ": " + why});
    } else {
      lines.push_back({"rule", "not recorded"});
    }
    // The reason is read from the kept take's decision, not from the removed one's, because it
    // explains why that take won.
    if (kept_decision && !common::is_unset(member(*kept_decision, "keepReason"))) {
      lines.push_back({"keep choice", text_of(member(*kept_decision, "keepReason"))});
    }
    // Only the first phrase of a cut finds the headline empty, so later phrases add rows without
    // renaming the cut.
    if (headline.empty()) headline = "Retake: " + quoted(text) + (kept_decision ? ", another take kept" : "");
  }

  std::string phrase_span(const Json& d) const {
    return span_text(common::to_float(member(d, "start"), 0.0) + origin_,
                     common::to_float(member(d, "end"), 0.0) + origin_);
  }

  // The take a removed phrase lost to: the phrase it was judged a duplicate of, else the kept
  // member of its group.
  std::optional<long long> kept_take(long long index, const Json& d) const {
    // The recorded pairing goes first because it names the exact opponent of this phrase; a group
    // may have had several members.
    std::optional<long long> kept;
    if (provenance_.count(index)) kept = common::read_int(member(*provenance_.at(index), "pairedWithIndex"));
    return kept ? kept : group_keep(d);
  }

  // Pairs whose similarity the summary did not record are measured with the run's embedding
  // backend (already loaded by the retake stage, so served from its cache), all in one batch.
  void measure_missing_similarities(const Json& options) {
    std::vector<std::pair<long long, long long>> pending;
    for (const auto& [index, d] : decisions_) {
      if (member(*d, "removed") != Json(true)) continue;
      const auto kept = kept_take(index, *d);
      // Both phrases need a decision, since their texts are read from there, and a pair with a
      // recorded similarity is not measured again.
      if (kept && decisions_.count(*kept) && !recorded_similarity(index, *kept))
        pending.push_back({index, *kept});
    }
    // Returning here spares the backend request when the summary already holds a similarity for
    // each pair that could be measured.
    if (pending.empty()) return;
    try {
      const semantic_embed::BackendPtr backend = semantic_embed::load_semantic_backend(options);
      if (!backend) return;
      std::vector<std::string> texts;
      std::map<long long, std::size_t> slot;
      for (const auto& [a, b] : pending) {
        for (long long i : {a, b}) {
          // The slot is the position the text is about to take, and the text is added only on the
          // first sight of its index. Pairs (1,3) and (2,3) give slots 1→0, 3→1, 2→2, so three
          // texts are embedded, not four, though phrase 3 occurs twice.
          if (slot.emplace(i, texts.size()).second)
            texts.push_back(text_of(member(*decisions_.at(i), "text")));
        }
      }
      const auto vectors = semantic_embed::embed_texts(texts, backend, options);
      // The slots index straight into this result, so with a different count a phrase could be
      // given another phrase's vector or none at all.
      if (vectors.size() != texts.size()) return;
      for (const auto& [a, b] : pending) {
        const auto& va = vectors[slot.at(a)];
        const auto& vb = vectors[slot.at(b)];
        // An empty vector carries nothing to compare, so that pair is left out and its row reads
        // "not recorded". The key is (removed, kept), in that order.
        if (!va.empty() && !vb.empty()) measured_[{a, b}] = semantic_embed::cosine_similarity(va, vb);
      }
    } catch (const std::exception&) {
      measured_.clear();  // no backend at hand: the similarity stays unrecorded
    }
  }

  // A value from the summary is preferred because it is the one the run itself worked with; the
  // measured one only fills the gap.
  std::optional<double> similarity_of(long long a, long long b) const {
    if (auto v = recorded_similarity(a, b)) return v;
    // Unlike the recorded lookup, this one depends on the order: the first index must be the
    // removed phrase and the second the kept one, as they were stored.
    auto it = measured_.find({a, b});
    return it == measured_.end() ? std::nullopt : std::optional<double>(it->second);
  }

  // The kept member of the phrase's group.
  std::optional<long long> group_keep(const Json& d) const {
    const Json& group = member(d, "groupId");
    // Without this check, ungrouped phrases would compare equal to one another by their null
    // group, and an unrelated kept phrase would be shown as the winner.
    if (group.is_null()) return std::nullopt;
    for (const auto& [index, other] : decisions_) {
      // The map is walked by ascending index, so with several kept members the one with the lowest
      // index is returned. A member must carry an explicit false in "removed" to count as kept.
      if (member(*other, "groupId") == group && member(*other, "removed") == Json(false)) return index;
    }
    return std::nullopt;
  }

  // The similarity of a pair as the grouping links or the duplicate traces recorded it.
  std::optional<double> recorded_similarity(long long a, long long b) const {
    // Matches the pair in either order, as a link stores it as previous and current while the
    // callers ask as removed and kept. An entry with an unreadable index matches nothing.
    auto same_pair = [&](const Json& x, const Json& y) {
      auto i = common::read_int(x), j = common::read_int(y);
      return i && j && ((*i == a && *j == b) || (*i == b && *j == a));
    };
    const Json& links = member(summary_, "groupLinks");
    if (links.is_array()) {
      for (const Json& link : links) {
        if (same_pair(member(link, "prevIndex"), member(link, "currIndex"))) {
          // A matching link without a numeric similarity does not end the search; later links and
          // then the duplicate traces are still tried.
          if (auto v = number_of(member(link, "similarity"))) return v;
        }
      }
    }
    const Json& traces = member(member(summary_, "globalDedupStats"), "successPairTraces");
    if (traces.is_array()) {
      for (const Json& trace : traces) {
        if (same_pair(member(trace, "aIndex"), member(trace, "bIndex"))) {
          if (auto v = number_of(member(member(trace, "features"), "semantic"))) return v;
        }
      }
    }
    return std::nullopt;
  }

  // A reference, not a copy: the pointers in the two maps below point into this same JSON.
  const Json& summary_;
  double origin_;
  std::map<long long, const Json*> decisions_;
  std::map<long long, const Json*> provenance_;
  // Similarities computed for this report, keyed by (removed index, kept index); empty when
  // nothing was missing or the measuring failed.
  std::map<std::pair<long long, long long>, double> measured_;
};

// Marked transcript rows (host seconds) that overlap [start, end].
std::vector<const Json*> marked_words(const Json& transcript, double start, double end) {
  // The returned pointers refer to rows inside `transcript` and are valid only as long as it is
  // unchanged.
  std::vector<const Json*> out;
  const Json& words = member(transcript, "words");
  if (!words.is_array()) return out;
  for (const Json& w : words) {
    // Both the censor and the filler transcript carry their marks in the "censored" field, which
    // is why one function serves both kinds of cut.
    if (member(w, "censored") != Json(true)) continue;
    auto s = number_of(member(w, "start"));
    auto e = number_of(member(w, "end"));
    // A row of zero length shares no time with a range, so it is never returned: 2–2 against 1–3
    // gives 0.
    if (s && e && overlap(*s, *e, start, end) > 0.0) out.push_back(&w);
  }
  return out;
}

// Explains a censor cut by its marked words. The response holds the words but not the dictionary
// entry behind them, so each word is matched again here to name its root and how it matched.
std::vector<ReasonLine> censor_reason(const Json& response, double start, double end, std::string& headline) {
  std::vector<ReasonLine> lines;
  const profanity_filter::Dictionary* dict = nullptr;
  try {
    dict = &profanity_filter::dictionary();
  } catch (const std::exception&) {
    dict = nullptr;  // the censor ran, so this only happens when the file vanished since
  }
  for (const Json* w : marked_words(member(response, "censorTranscript"), start, end)) {
    const std::string word = text_of(member(*w, "word"));
    lines.push_back({"word", word});
    std::optional<profanity_filter::WordMatch> match;
    if (dict)
      match = profanity_filter::match_word(*dict, profanity_filter::normalize_word(member(*w, "word")));
    if (match) {
      lines.push_back({"root", match->matched});
      lines.push_back({"match", match->match_type == "exact" ? "whole dictionary word"
                                                             : "root (" + match->match_mode + ")"});
    } else {
      lines.push_back({"root", "found by the audio recheck, not by the dictionary"});
    }
    // The headline names the first word of the cut only; the rows list the others as well.
    if (headline.empty()) headline = "Censor: " + quoted(word) + (match ? " (" + match->matched + ")" : "");
  }
  if (lines.empty()) {
    lines.push_back({"word", "no transcript word recorded inside this range"});
    headline = "Censor";
  }
  return lines;
}

// Explains a filler cut by sorting each marked word into a hesitation sound, a frequency-ruled
// word or a trailing ellipsis. `acoustic` must be in host seconds like the cut, and it is
// consulted only when no marked word lies in the cut.
std::vector<ReasonLine> filler_reason(const Json& response, const Ranges& acoustic, double start, double end,
                                      std::string& headline) {
  std::vector<ReasonLine> lines;
  const Json& options = member(response, "options");
  // Worded from the echoed options, so the text shows the threshold and window that this response
  // reports.
  const std::string frequency =
      "said at least " + common::plain_text(member(options, "fillerWordFrequencyThreshold")) +
      " times within " + common::plain_text(member(options, "fillerWordWindowSec")) + " s";
  for (const Json* w : marked_words(member(response, "fillerTranscript"), start, end)) {
    const std::string word = text_of(member(*w, "word"));
    std::pair<bool, bool> kind{false, false};
    try {
      kind = filler_filter::classify_token(member(*w, "word"));
    } catch (const std::exception&) {
      // the filler pass ran, so the dictionary only fails when the file vanished since
    }
    // The sound test goes first: a token classified as both is shown as a sound, without the
    // frequency condition.
    if (kind.first) {
      lines.push_back({"sound", word});
    } else if (kind.second) {
      lines.push_back({"word", word + " (" + frequency + ")"});
    } else {
      lines.push_back({"trailing ellipsis", word});
    }
    if (headline.empty()) headline = "Filler: " + quoted(word);
  }
  if (lines.empty()) {
    // With no marked word, overlap with an acoustic range tells a cut found by its sound from one
    // with nothing recorded about it.
    const bool is_acoustic = std::any_of(acoustic.begin(), acoustic.end(), [&](const Range& r) {
      return overlap(r.start, r.end, start, end) > 0.0;
    });
    lines.push_back(is_acoustic ? ReasonLine{"acoustic", "a short sound between silences with no word on it"}
                                : ReasonLine{"filler", "no transcript word recorded inside this range"});
    headline = is_acoustic ? "Filler: acoustic" : "Filler";
  }
  return lines;
}

// ---- words, keeps, summary -------------------------------------------------------------------

std::vector<ReportWord> transcript_words(const FinishedRun& run, const Json& response, double origin,
                                         const std::vector<ReportBand>& bands) {
  std::vector<ReportWord> words;
  // Adds one row moved by `shift` seconds. Rows without both times, with an end before the start
  // or with blank text are skipped; a row of zero length is kept and handled by the coverage step
  // below.
  auto add = [&](const Json& w, double shift) {
    auto s = number_of(member(w, "start"));
    auto e = number_of(member(w, "end"));
    const std::string text = common::trim(text_of(member(w, "word")));
    if (!s || !e || *e < *s || text.empty()) return;
    words.push_back({text, *s + shift, *e + shift, ""});
  };
  const Json& pass1 = run.pass1.words;
  if (pass1.is_array() && !pass1.empty()) {
    // The first pass counts its times from the start of the analysed stretch, so they are moved by
    // the origin. The response transcripts used in the other branch are in host seconds already
    // and are not moved.
    for (const Json& w : pass1) add(w, origin);
  } else {
    for (const char* key : {"censorTranscript", "fillerTranscript"}) {
      const Json& rows = member(member(response, key), "words");
      if (!rows.is_array() || rows.empty()) continue;
      for (const Json& w : rows) add(w, 0.0);
      // Only the first transcript that has rows is used; adding the second as well could show the
      // same speech twice.
      break;
    }
  }
  // The page walks the words by start time and stops at the first one beyond the view, so they
  // must be sorted. The stable sort keeps words with an equal start in transcript order.
  std::stable_sort(words.begin(), words.end(),
                   [](const ReportWord& a, const ReportWord& b) { return a.start < b.start; });
  // A word is cut by the kind that covers most of it, when that is more than half of it.
  for (ReportWord& w : words) {
    // The floor gives a word of zero length a width of one microsecond. Such a word inside a cut
    // is then covered by 1e-6, more than half of its length, and still counts as cut.
    const double length = std::max(w.end - w.start, 1e-6);
    double best = 0.0;
    // Silence is left out, so a word that reaches into a silence cut is not struck through on that
    // account.
    for (const char* kind : {"retake", "censor", "filler"}) {
      double covered = 0.0;
      for (const ReportBand& b : bands) {
        if (b.kind == kind) covered += overlap(b.start, b.end, w.start, std::max(w.end, w.start + 1e-6));
      }
      // The strict comparison leaves a tie with the earlier kind. For a word at 1.0–2.0, a retake
      // over 0.6 s sets "retake" and a censor over 0.8 s then replaces it; a sole cover of 0.4 s
      // raises `best` but stays under half, so the word counts as kept.
      if (covered > best) {
        best = covered;
        if (covered > 0.5 * length) w.cut_by = kind;
      }
    }
  }
  return words;
}

// The complement of the cuts within [origin, origin + duration]. With origin 10, duration 20 and
// cuts 12–14, 13–15 and 28–40, the union is 12–15 and 28–40, which leaves 10–12 and 15–28. The
// cursor then stands at 40, past the end at 30, so no tail is added.
Ranges keep_segments(const std::vector<ReportBand>& bands, double origin, double duration) {
  Ranges cuts;
  for (const ReportBand& b : bands) cuts.push_back({b.start, b.end});
  Ranges keep;
  double cursor = origin;
  const double end = origin + duration;
  for (const Range& c : union_of(cuts)) {
    if (c.start > cursor) keep.push_back({cursor, std::min(c.start, end)});
    // The maximum matters for a cut that ends before the origin: the cursor must not move back
    // outside the analysed stretch.
    cursor = std::max(cursor, c.end);
  }
  if (end > cursor) keep.push_back({cursor, end});
  // Several cuts beyond the end can leave a pair whose start lies after its end, so the list is
  // filtered once more before it is returned.
  Ranges valid;
  for (const Range& r : keep) {
    if (r.valid()) valid.push_back(r);
  }
  return valid;
}

// Reads the duration, bands, keep segments and words from `data`, so those must be filled in
// before this is called.
std::vector<ReasonLine> summary_lines(const HtmlReportData& data, const Json& response) {
  std::vector<ReasonLine> lines;
  lines.push_back({"analysis length", seconds_text(data.duration)});
  Ranges all;
  for (std::size_t k = 0; k < std::size(kKinds); ++k) {
    Ranges of_kind;
    for (const ReportBand& b : data.bands) {
      if (b.kind == kKinds[k]) of_kind.push_back({b.start, b.end});
    }
    // The bands of each kind are also pooled, because the removed time below has to be measured
    // over the kinds together. Silence at 10–12 and a retake at 11–14 are listed as 2 s and 3 s,
    // yet together they remove 4 s, not 5.
    all.insert(all.end(), of_kind.begin(), of_kind.end());
    lines.push_back(
        {std::string(kKinds[k]) + " ranges",
         std::to_string(of_kind.size()) + " (" + seconds_text(total_length(union_of(of_kind))) + ")"});
  }
  const double removed = total_length(union_of(all));
  // An analysis of zero length reports a share of 0 % rather than dividing by zero.
  const double share = data.duration > 0.0 ? removed / data.duration * 100.0 : 0.0;
  lines.push_back({"time removed", seconds_text(removed) + " (" + common::format_fixed(share, 1) + " %)"});
  // Bands may reach past the analysed duration, so the difference is kept from going below zero.
  lines.push_back({"time kept", seconds_text(std::max(0.0, data.duration - removed))});
  lines.push_back({"keep segments", std::to_string(data.keep_segments.size())});
  if (!data.words.empty()) {
    const auto cut = std::count_if(data.words.begin(), data.words.end(),
                                   [](const ReportWord& w) { return !w.cut_by.empty(); });
    lines.push_back({"words", std::to_string(data.words.size()) + " (" + std::to_string(cut) + " cut)"});
  }
  const Json& warnings = member(response, "warnings");
  if (warnings.is_array()) {
    for (const Json& w : warnings) lines.push_back({"warning", text_of(w)});
  }
  return lines;
}

// The options the request set to something other than the default, with their effective values.
// Options the run fills in by itself (the echo's forced and derived members) are not choices of the
// user, so an option the payload does not name is never listed.
std::vector<ReasonLine> changed_options(const Json& response, const Json& given) {
  std::vector<ReasonLine> lines;
  const Json& echo = member(response, "options");
  const Json& defaults = default_options();
  if (!echo.is_object() || !given.is_object()) return lines;
  for (const auto& [key, value] : echo.items()) {
    // The speech ranges the retake stage hands to the cleaner are data, not a setting.
    if (key == "retakeSpeechBlocks" || !given.contains(key)) continue;
    // Json compares numbers by value, so 300 and 300.0 are one setting.
    if (defaults.contains(key) && defaults.at(key) == value) continue;
    lines.push_back({key, common::dump_compact(value)});
  }
  return lines;
}

// ---- waveform and audio ----------------------------------------------------------------------

Waveform decode_waveform(const FinishedRun& run, double duration) {
  // Decodes the input again at a low rate and reduces it to peaks. Failures are returned in the
  // `error` member, not thrown, so the report is still written and states why it has no waveform.
  // The step is set up front and is therefore present in the failure results too.
  Waveform empty;
  empty.step_sec = waveform_step(duration);
  const std::string& ffmpeg = run.silence.ffmpeg_path;
  if (ffmpeg.empty()) {
    empty.error = common::kFfmpegNotFoundMessage;
    return empty;
  }
  common::ProcessResult proc;
  try {
    // The decode is limited to the analysed duration; without a positive duration no limit is
    // passed.
    proc = decode_pcm16_mono(ffmpeg, run.settings.input_file, kWaveformSampleRate,
                             duration > 0.0 ? std::optional<double>(duration) : std::nullopt);
  } catch (const std::exception& error) {
    empty.error = error.what();
    return empty;
  }
  if (proc.exit_code != 0) {
    empty.error = "FFmpeg error: exit code " + std::to_string(proc.exit_code);
    return empty;
  }
  // Two bytes make one sample; the integer division ignores an odd byte at the end of the output.
  std::vector<short> samples(proc.out.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Going through unsigned char keeps a byte above 0x7F from being sign-extended into the other
    // half. The low byte comes first: 0x34 and 0xFF join to 0xFF34, which is -204 as a signed
    // sample.
    const auto lo = static_cast<unsigned char>(proc.out[2 * i]);
    const auto hi = static_cast<unsigned char>(proc.out[2 * i + 1]);
    samples[i] = static_cast<short>(static_cast<unsigned short>(lo | (hi << 8)));
  }
  return peak_envelope(samples, kWaveformSampleRate, empty.step_sec);
}

// A relative URL when the mixdown lies beside the report, else its absolute path as a file URL;
// empty when the mixdown is not there.
std::string audio_source(const std::string& mixdown, const fs::path& report_path) {
  std::error_code ec;
  const fs::path audio = common::absolute_path(mixdown);
  // With the error code overload a path that cannot be examined counts as "no file" instead of
  // throwing, and the page then shows a note in place of the player.
  if (mixdown.empty() || !fs::is_regular_file(audio, ec)) return "";
  // Comparing canonical folders recognises the same place even when one path runs through a
  // symbolic link or "..".
  const fs::path audio_dir = fs::weakly_canonical(audio.parent_path(), ec);
  const fs::path report_dir = fs::weakly_canonical(common::absolute_path(report_path).parent_path(), ec);
  // The relative form keeps working when the report and the mixdown are moved together to another
  // folder.
  if (!ec && audio_dir == report_dir) return "./" + common::percent_encode_path(audio.filename().string());
  return "file://" + common::percent_encode_path(audio.lexically_normal().string());
}

// ---- rendering -------------------------------------------------------------------------------

std::string html_escape(const std::string& raw) {
  return common::escape_markup(raw, false);
}

// JSON for a <script type="application/json"> element: no "<", ">" or "&" can end the element
// or open a comment, since they only occur inside strings and are written as \u escapes there.
std::string script_json(const Json& value) {
  std::string text = common::dump_compact(value);
  text = common::replace_all(std::move(text), "<", "\\u003c");
  text = common::replace_all(std::move(text), ">", "\\u003e");
  return common::replace_all(std::move(text), "&", "\\u0026");
}

// Maps a host time to its place on the track, clamped to 0–100: with origin 10 and duration 40,
// time 20 gives "25.0000%". For a width, callers pass origin + length, so that the subtraction
// leaves just the length.
std::string percent_of(double t, double origin, double duration) {
  const double p = duration > 0.0 ? (t - origin) / duration * 100.0 : 0.0;
  return common::format_fixed(std::clamp(p, 0.0, 100.0), 4) + "%";
}

// Labels and values are escaped, since they can hold transcript text and paths; `id` is written as
// it is and must be a plain literal.
std::string table_html(const std::vector<ReasonLine>& lines, const char* id) {
  std::string out = std::string("<table id=\"") + id + "\">";
  for (const ReasonLine& l : lines) {
    out += "<tr><th>" + html_escape(l.label) + "</th><td>" + html_escape(l.value) + "</td></tr>";
  }
  return out + "</table>";
}

// Several sizes depend on each other. The 120 px of #wave must equal #wave-space, which reserves
// that room inside the scrolling track. The 76 px band lane holds four rows of 17 px at 1, 20, 39
// and 58, so another kind needs a row and a taller lane. The canvas and the playhead ignore the
// pointer, so clicks reach the track beneath them.
constexpr const char* kStyle = R"CSS(
:root{--silence:#7c8da6;--retake:#d9822b;--censor:#c23030;--filler:#8f5bd6;--keep:#2f9e6a}
*{box-sizing:border-box}
body{margin:0;font:14px/1.4 system-ui,sans-serif;color:#1d232b;background:#f6f7f9}
header,section,#controls{padding:8px 16px}
h1{font-size:18px;margin:4px 0}h2{font-size:15px;margin:8px 0 4px}
.path{font-family:monospace;color:#555;word-break:break-all;margin:0}
#facts{display:flex;gap:24px;flex-wrap:wrap}
table{border-collapse:collapse}th,td{text-align:left;padding:1px 8px 1px 0;vertical-align:top}
th{font-weight:600;color:#444}td{font-family:monospace;word-break:break-all}
#controls{display:flex;gap:8px;align-items:center;flex-wrap:wrap}
.legend span{display:inline-block;padding:0 6px;margin-right:4px;border-radius:3px;color:#fff;font-size:12px}
#timeline{position:relative;margin:0 16px;border:1px solid #ccd;background:#fff}
#wave{position:absolute;left:0;top:0;width:100%;height:120px;pointer-events:none;z-index:1}
#scroller{overflow-x:auto;overflow-y:hidden;position:relative}
#track{position:relative;width:100%;min-width:100%;cursor:crosshair}
#wave-space{height:120px}
.lane{position:relative;border-top:1px solid #e3e6ea}
#bands{height:76px}#keeps{height:14px}#words{height:40px;overflow:hidden}
.band{position:absolute;height:17px;min-width:2px;opacity:.85;cursor:pointer;border-radius:2px}
.band.selected{outline:2px solid #111;opacity:1}
.band[data-kind=silence]{top:1px;background:var(--silence)}
.band[data-kind=retake]{top:20px;background:var(--retake)}
.band[data-kind=censor]{top:39px;background:var(--censor)}
.band[data-kind=filler]{top:58px;background:var(--filler)}
.keep{position:absolute;top:2px;height:10px;min-width:1px;background:var(--keep);opacity:.6}
.word{position:absolute;font-size:12px;white-space:nowrap;overflow:hidden;text-overflow:clip;min-width:1px}
.word.row1{top:20px}.word.cut{text-decoration:line-through;color:#a33}
.word.bleeped{color:#fff;background:var(--censor);border-radius:2px}
#playhead{position:absolute;top:0;bottom:0;width:1px;background:#111;pointer-events:none;display:none;z-index:2}
#reason{margin:8px 16px;padding:8px 12px;background:#fff;border:1px solid #ccd;min-height:60px}
#reason h2{margin-top:0}
.note{color:#777}
)CSS";

// Everything hangs on pxPerSec, which setZoom keeps between the fitting zoom and 2000 before it
// resizes the track. draw() turns scrollLeft into the visible time span and paints just that span,
// so the canvas never grows with the zoom. Track positions count from zero while bands and words
// carry host seconds, hence the repeated data.origin. Peaks are divided by 1000 and words read by
// position, so both must match render_html_report. Text is set through textContent, so transcript
// characters are not parsed as markup.
constexpr const char* kScript = R"JS(
(function () {
  'use strict';
  var data = JSON.parse(document.getElementById('report-data').textContent);
  var scroller = document.getElementById('scroller');
  var track = document.getElementById('track');
  var canvas = document.getElementById('wave');
  var panel = document.getElementById('reason');
  var audio = document.getElementById('audio');
  var playhead = document.getElementById('playhead');
  var cursorTime = document.getElementById('cursor-time');
  var colors = {silence: '#7c8da6', retake: '#d9822b', censor: '#c23030', filler: '#8f5bd6'};
  var duration = Math.max(data.duration, 0.001);
  var pxPerSec = 0;
  var selected = null;
  var drawQueued = false;

  function clock(t) {
    var s = Math.max(0, t), h = Math.floor(s / 3600), m = Math.floor(s / 60) % 60, r = s - Math.floor(s / 60) * 60;
    var sec = (r < 10 ? '0' : '') + r.toFixed(3);
    return (h > 0 ? h + ':' + (m < 10 ? '0' : '') : '') + m + ':' + sec;
  }
  function fitPx() { return scroller.clientWidth / duration; }
  function setZoom(px, anchorFraction) {
    var frac = anchorFraction === undefined ? 0.5 : anchorFraction;
    var anchorTime = (scroller.scrollLeft + scroller.clientWidth * frac) / (pxPerSec || fitPx());
    pxPerSec = Math.min(Math.max(px, fitPx()), 2000);
    track.style.width = Math.max(scroller.clientWidth, Math.round(duration * pxPerSec)) + 'px';
    scroller.scrollLeft = anchorTime * pxPerSec - scroller.clientWidth * frac;
    queueDraw();
  }
  function queueDraw() {
    if (drawQueued) return;
    drawQueued = true;
    window.requestAnimationFrame(function () { drawQueued = false; draw(); });
  }
  function draw() {
    var ratio = window.devicePixelRatio || 1;
    var w = scroller.clientWidth, h = canvas.clientHeight;
    if (canvas.width !== Math.round(w * ratio) || canvas.height !== Math.round(h * ratio)) {
      canvas.width = Math.round(w * ratio);
      canvas.height = Math.round(h * ratio);
    }
    var g = canvas.getContext('2d');
    g.setTransform(ratio, 0, 0, ratio, 0, 0);
    g.clearRect(0, 0, w, h);
    var t0 = scroller.scrollLeft / pxPerSec, t1 = t0 + w / pxPerSec;
    renderWords(t0 + data.origin, t1 + data.origin);
    data.bands.forEach(function (b) {
      var s = b.start - data.origin, e = b.end - data.origin;
      if (e < t0 || s > t1) return;
      g.fillStyle = colors[b.kind];
      g.globalAlpha = 0.12;
      g.fillRect((s - t0) * pxPerSec, 0, Math.max(1, (e - s) * pxPerSec), h);
    });
    g.globalAlpha = 1;
    var peaks = data.peaks, step = data.peakStep, mid = h / 2 + 8;
    if (peaks.length && step > 0) {
      g.fillStyle = '#3a5f8f';
      for (var x = 0; x < w; x++) {
        var a = Math.floor((t0 + x / pxPerSec) / step), z = Math.floor((t0 + (x + 1) / pxPerSec) / step);
        var peak = 0;
        for (var i = Math.max(0, a); i <= z && i < peaks.length; i++) if (peaks[i] > peak) peak = peaks[i];
        var amp = peak / 1000 * (h / 2 - 12);
        if (amp > 0) g.fillRect(x, mid - amp, 1, Math.max(1, 2 * amp));
      }
    }
    g.fillStyle = '#555';
    g.font = '11px sans-serif';
    var span = t1 - t0, tick = [0.1, 0.5, 1, 5, 10, 30, 60, 300, 600, 1800, 3600].find(function (c) { return span / c <= 12; }) || 3600;
    for (var t = Math.ceil(t0 / tick) * tick; t <= t1; t += tick) {
      var px = (t - t0) * pxPerSec;
      g.fillRect(px, 0, 1, 6);
      g.fillText(clock(t + data.origin), px + 2, 14);
    }
  }
  // Only the words of the visible stretch get elements, so an hour of talk stays light.
  var wordLane = document.getElementById('words'), shownWords = '';
  function firstWordAfter(t) {
    var lo = 0, hi = data.words.length;
    while (lo < hi) { var m = (lo + hi) >> 1; if (data.words[m][2] < t) lo = m + 1; else hi = m; }
    return lo;
  }
  function renderWords(t0, t1) {
    var margin = (t1 - t0) * 0.5, a = firstWordAfter(t0 - margin), z = a;
    while (z < data.words.length && data.words[z][1] <= t1 + margin) z++;
    var key = z - a > 1500 ? 'dense' : a + ':' + z;
    if (key === shownWords) return;
    shownWords = key;
    wordLane.textContent = '';
    if (key === 'dense') {
      var note = document.createElement('span');
      note.className = 'note';
      note.textContent = 'Zoom in to read the ' + data.words.length + ' transcript words.';
      wordLane.appendChild(note);
      return;
    }
    var frag = document.createDocumentFragment();
    for (var i = a; i < z; i++) {
      var w = data.words[i], el = document.createElement('span');
      el.className = 'word row' + (i % 2) + (w[3] == 'censor' ? ' bleeped' : w[3] ? ' cut' : '');
      el.setAttribute('data-start', w[1]);
      el.setAttribute('data-end', w[2]);
      if (w[3]) el.setAttribute('data-cut', w[3]);
      el.style.left = ((w[1] - data.origin) / duration * 100) + '%';
      el.textContent = w[0];
      frag.appendChild(el);
    }
    wordLane.appendChild(frag);
  }
  function timeAt(clientX) {
    var rect = track.getBoundingClientRect();
    return (clientX - rect.left) / rect.width * duration + data.origin;
  }
  function seek(hostTime, play) {
    if (!audio) return;
    audio.currentTime = Math.max(0, hostTime - data.origin);
    if (play) {
      var p = audio.play();
      if (p && p.catch) p.catch(function () { /* playback needs a user gesture or a reachable file */ });
    }
  }
  function showReason(index) {
    var band = data.bands[index];
    var el = track.querySelector('.band[data-index="' + index + '"]');
    if (selected) selected.classList.remove('selected');
    selected = el;
    if (el) el.classList.add('selected');
    panel.textContent = '';
    var title = document.createElement('h2');
    title.textContent = band.headline;
    panel.appendChild(title);
    var table = document.createElement('table');
    [['kind', band.kind], ['time', clock(band.start) + ' – ' + clock(band.end)],
     ['length', (band.end - band.start).toFixed(3) + ' s']].concat(band.reason).forEach(function (line) {
      var row = table.insertRow(), th = document.createElement('th');
      th.textContent = line[0];
      row.appendChild(th);
      row.insertCell().textContent = line[1];
    });
    panel.appendChild(table);
  }
  track.addEventListener('click', function (ev) {
    var band = ev.target.closest ? ev.target.closest('.band') : null;
    if (band) {
      showReason(Number(band.getAttribute('data-index')));
      seek(Number(band.getAttribute('data-start')), true);
    } else {
      seek(timeAt(ev.clientX), true);
    }
  });
  track.addEventListener('mousemove', function (ev) { cursorTime.textContent = clock(timeAt(ev.clientX)); });
  scroller.addEventListener('scroll', queueDraw, {passive: true});
  scroller.addEventListener('wheel', function (ev) {
    if (!ev.ctrlKey) return;
    ev.preventDefault();
    var rect = scroller.getBoundingClientRect();
    setZoom(pxPerSec * (ev.deltaY < 0 ? 1.25 : 0.8), (ev.clientX - rect.left) / rect.width);
  }, {passive: false});
  document.getElementById('zoom-in').addEventListener('click', function () { setZoom(pxPerSec * 2); });
  document.getElementById('zoom-out').addEventListener('click', function () { setZoom(pxPerSec / 2); });
  document.getElementById('zoom-fit').addEventListener('click', function () { setZoom(fitPx()); });
  window.addEventListener('resize', function () { setZoom(pxPerSec); });
  if (audio) {
    audio.addEventListener('timeupdate', function () {
      playhead.style.display = 'block';
      playhead.style.left = (audio.currentTime / duration * 100) + '%';
    });
  }
  setZoom(fitPx());
  draw();
  void track.offsetWidth;
  document.documentElement.setAttribute('data-ready-ms', String(Math.round(performance.now())));
})();
)JS";

}  // namespace

double waveform_step(double duration) {
  return std::clamp(duration / 4000.0, 0.05, 0.9);
}

// Keeps the loudest sample of each bin, so a short click stays visible where an average would
// flatten it. At 8000 Hz and 0.05 s a bin covers 400 samples; 1000 samples give ceil(2.5) = 3
// bins, the last only half filled. No samples give no peaks.
Waveform peak_envelope(const std::vector<short>& samples, int sample_rate, double step_sec) {
  Waveform wave;
  wave.step_sec = step_sec;
  // At least one sample per bin, so a tiny or zero step cannot lead to a division by zero below.
  const double per_bin = std::max(1.0, step_sec * sample_rate);
  const auto bins = static_cast<std::size_t>(std::ceil(static_cast<double>(samples.size()) / per_bin));
  wave.peaks.assign(bins, 0.0f);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The cap keeps a rounding error in the division from pointing past the last bin. bins - 1
    // cannot wrap around, because the loop only runs when there are samples and thus at least one
    // bin.
    const auto bin = std::min(bins - 1, static_cast<std::size_t>(static_cast<double>(i) / per_bin));
    // Division by 32768 puts the largest magnitude a sample can have, that of -32768, at exactly
    // 1.0.
    const float magnitude = std::abs(static_cast<float>(samples[i])) / 32768.0f;
    wave.peaks[bin] = std::max(wave.peaks[bin], magnitude);
  }
  return wave;
}

// Gathers what the page shows without changing the response. The origin is read first, as nearly
// everything after it depends on it.
HtmlReportData collect_html_report_data(const FinishedRun& run, const Json& response,
                                        const fs::path& report_path) {
  HtmlReportData data;
  data.mixdown_path = text_of(member(response, "path"));
  const Json& range = member(response, "analysisRange");
  data.origin = common::to_float(member(range, "startSeconds"), 0.0);
  std::optional<double> duration = number_of(member(range, "durationSeconds"));
  // The second of three sources for the duration; if this is missing as well, the end of the last
  // band or word decides further down.
  if (!duration) duration = run.silence.total_duration;

  const Json& options = member(response, "options");
  // Built once for the whole report, since its constructor may have to embed the phrase texts. It
  // refers into `response`, which outlives it here.
  const RetakeExplainer retakes(member(response, "retakeSummary"), data.origin, final_options(run));
  Ranges acoustic;
  for (const Range& r : run.features.acoustic_filler_ranges) {
    // These ranges are relative to the analysed stretch, while the response ranges they are
    // compared with are in host seconds.
    acoustic.push_back({r.start + data.origin, r.end + data.origin});
  }
  // Follows the furthest end seen among bands and words, as a stand-by for a missing duration.
  double last_end = data.origin;
  for (std::size_t k = 0; k < std::size(kKinds); ++k) {
    for (const Range& r : ranges_from_json(member(response, kRangeKeys[k]))) {
      ReportBand band{kKinds[k], r.start, r.end, "", {}};
      const std::string kind = kKinds[k];
      if (kind == "silence") {
        band.reason = silence_reason(options);
        band.headline = "Silence, " + seconds_text(r.end - r.start);
      } else if (kind == "retake") {
        band.reason = retakes.explain(r.start, r.end, band.headline);
      } else if (kind == "censor") {
        band.reason = censor_reason(response, r.start, r.end, band.headline);
      } else {
        band.reason = filler_reason(response, acoustic, r.start, r.end, band.headline);
      }
      last_end = std::max(last_end, r.end);
      // The position in this list becomes the band's data-index on the page, so it must not be
      // reordered separately from the markup.
      data.bands.push_back(std::move(band));
    }
  }
  // Needs the complete band list, because each word is marked by the cuts that cover it.
  data.words = transcript_words(run, response, data.origin, data.bands);
  if (!data.words.empty()) last_end = std::max(last_end, data.words.back().end);
  // A zero or negative duration is treated like a missing one. With origin 10 and a last end at 70
  // the duration becomes 60.
  data.duration = duration && *duration > 0.0 ? *duration : last_end - data.origin;
  // From here on the final duration is used, so these steps cannot move above the line that sets
  // it.
  data.keep_segments = keep_segments(data.bands, data.origin, data.duration);
  data.summary = summary_lines(data, response);
  // The request's own options are passed along so that only settings the user named can be listed.
  data.changed_options = changed_options(response, member(run.settings.payload, "options"));
  data.waveform = decode_waveform(run, data.duration);
  data.audio_src = audio_source(run.settings.input_file, report_path);
  return data;
}

// Writes the page in two parallel forms: HTML elements for bands and keeps, and a JSON block with
// the peaks, words and reasons that the script reads. The keys and array positions used here are a
// contract with kScript.
std::string render_html_report(const HtmlReportData& data) {
  Json page = Json::object();
  page["origin"] = data.origin;
  page["duration"] = data.duration;
  page["peakStep"] = data.waveform.step_sec;
  // Peaks are sent as whole numbers from 0 to 1000, so 0.5 becomes 500; that keeps thousands of
  // them short, and the script divides by 1000 again.
  Json peaks = Json::array();
  for (float p : data.waveform.peaks)
    peaks.push_back(static_cast<int>(std::lround(std::clamp(p, 0.0f, 1.0f) * 1000)));
  page["peaks"] = std::move(peaks);
  Json bands = Json::array();
  for (const ReportBand& b : data.bands) {
    Json reason = Json::array();
    for (const ReasonLine& l : b.reason) reason.push_back(Json::array({l.label, l.value}));
    bands.push_back(Json{
        {"kind", b.kind}, {"start", b.start}, {"end", b.end}, {"headline", b.headline}, {"reason", reason}});
  }
  page["bands"] = std::move(bands);
  // Words as [text, start, end, cut kind]; the page builds the elements of the visible stretch.
  Json words = Json::array();
  for (const ReportWord& w : data.words) {
    // Six decimals keep microseconds and cut off the long floating-point tails that adding the
    // origin can produce.
    words.push_back(
        Json::array({w.text, common::round_to(w.start, 6), common::round_to(w.end, 6), w.cut_by}));
  }
  page["words"] = std::move(words);

  const double o = data.origin, d = data.duration;
  std::string band_html, keep_html;
  for (std::size_t i = 0; i < data.bands.size(); ++i) {
    const ReportBand& b = data.bands[i];
    // The kind is written unescaped because it comes from kKinds; the headline can quote the
    // transcript and is escaped.
    band_html += "<div class=\"band\" data-kind=\"" + b.kind + "\" data-start=\"" +
                 common::format_fraction(b.start) + "\" data-end=\"" + common::format_fraction(b.end) +
                 "\" data-index=\"" + std::to_string(i) + "\" title=\"" + html_escape(b.headline) +
                 "\" style=\"left:" + percent_of(b.start, o, d) +
                 ";width:" + percent_of(o + b.end - b.start, o, d) + "\"></div>";
  }
  for (const Range& k : data.keep_segments) {
    keep_html += "<div class=\"keep\" data-start=\"" + common::format_fraction(common::round_to(k.start, 6)) +
                 "\" data-end=\"" + common::format_fraction(common::round_to(k.end, 6)) + "\" title=\"keep " +
                 html_escape(span_text(k.start, k.end)) + "\" style=\"left:" + percent_of(k.start, o, d) +
                 ";width:" + percent_of(o + k.end - k.start, o, d) + "\"></div>";
  }
  std::string html;
  html += "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">";
  // The policy lets the page run its inline script and styles and load media from file URLs, and
  // refuses other kinds of loading. A new asset such as an image or a font would need its own
  // directive here before it could show.
  html +=
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; script-src "
      "'unsafe-inline'; "
      "style-src 'unsafe-inline'; media-src file:\">";
  html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
  html += "<title>SonoTrim analysis: " + html_escape(fs::path(data.mixdown_path).filename().string()) +
          "</title>";
  html += "<style>" + std::string(kStyle) + "</style></head><body>";
  html += "<header><h1>SonoTrim analysis</h1><p class=\"path\">" + html_escape(data.mixdown_path) +
          "</p></header>";
  html += "<section id=\"facts\"><div><h2>Summary</h2>" + table_html(data.summary, "summary") + "</div>";
  html += "<div><h2>Options that differ from the defaults</h2>";
  html += data.changed_options.empty() ? "<p class=\"note\" id=\"options\">none</p>"
                                       : table_html(data.changed_options, "options");
  html += "</div></section><section id=\"player\">";
  // Without an audio element the script finds null, so a click on a band still shows its reason
  // while seeking does nothing.
  if (data.audio_src.empty()) {
    html += "<p class=\"note\">The mixdown could not be found, so it cannot be played here.</p>";
  } else {
    html += "<audio id=\"audio\" controls preload=\"metadata\" src=\"" + html_escape(data.audio_src) +
            "\"></audio>";
  }
  if (!data.waveform.error.empty()) {
    html += "<p class=\"note\">No waveform: " + html_escape(data.waveform.error) + "</p>";
  }
  html +=
      "</section><div id=\"controls\"><button id=\"zoom-out\" type=\"button\">−</button>"
      "<button id=\"zoom-fit\" type=\"button\">Fit</button><button id=\"zoom-in\" type=\"button\">+</button>"
      "<span class=\"note\">Ctrl + wheel zooms; click to play from a point.</span><span "
      "id=\"cursor-time\"></span>"
      "<span class=\"legend\"><span style=\"background:var(--silence)\">silence</span>"
      "<span style=\"background:var(--retake)\">retake</span><span "
      "style=\"background:var(--censor)\">censor</span>"
      "<span style=\"background:var(--filler)\">filler</span><span "
      "style=\"background:var(--keep)\">keep</span>"
      "</span></div>";
  // The canvas stands beside the scroller, not inside it, so it stays in place while the track
  // scrolls and is repainted for the visible span. #wave-space pushes the lanes below it.
  html +=
      "<div id=\"timeline\"><canvas id=\"wave\"></canvas><div id=\"scroller\"><div id=\"track\">"
      "<div id=\"wave-space\"></div>";
  html += "<div class=\"lane\" id=\"bands\">" + band_html + "</div>";
  html += "<div class=\"lane\" id=\"keeps\">" + keep_html + "</div>";
  // Left empty on purpose: the script adds elements just for the words near the visible stretch.
  html += "<div class=\"lane\" id=\"words\"></div>";
  html += "<div id=\"playhead\"></div></div></div></div>";
  html +=
      "<aside id=\"reason\" aria-live=\"polite\"><p class=\"note\">Click a band to see why it is "
      "cut.</p></aside>";
  // The data block and the elements above must come before the script, which runs as soon as it is
  // parsed and looks them up by id.
  html += "<script type=\"application/json\" id=\"report-data\">" + script_json(page) + "</script>";
  html += "<script>" + std::string(kScript) + "</script></body></html>\n";
  return html;
}

// Does nothing unless the request names htmlReportPath and the response is an object. The report
// is an extra, so a failure to build or write it becomes a warning and the analysis result itself
// is still returned.
void attach_html_report(const FinishedRun& run, Json& response) {
  const Json& target = member(run.settings.payload, "htmlReportPath");
  if (common::is_unset(target) || !response.is_object()) return;
  try {
    const fs::path path = common::absolute_path(common::plain_text(target));
    const std::string html = render_html_report(collect_html_report_data(run, response, path));
    // The path is put into the response only after the write has succeeded, and it is the path the
    // writer returned, not the requested one.
    const fs::path written = common::write_file_atomic(path, html, "report.html");
    response["htmlReportPath"] = written.string();
  } catch (const std::exception& error) {
    // A "warnings" member that is absent or not a list is replaced by an empty list, so the
    // message can be appended; an existing list keeps its entries.
    if (!response["warnings"].is_array()) response["warnings"] = Json::array();
    response["warnings"].push_back(std::string("html_report_failed: ") + error.what());
  }
}

}  // namespace sonotrim::analysis
