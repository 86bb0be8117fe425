// Quality of the shipped profanity and filler dictionaries, measured with the real matcher and
// classifier:
//   - ordinary Russian word forms (the expanded hunspell-ru list, prepared by
//     bench/dictionary_quality.sh) that are bleeped under the default editorial policy;
//   - the committed ordinary words that contain profanity-like letters, bleeped or taken for fillers;
//   - the committed profane forms that are missed;
//   - the committed filler words, sounds and two-word fillers that are recognised.
//
// Usage: dictionary_quality [--forms=FILE] [--data=DIR] [--lists=DIR] [--check]
//   --forms  one word form per line (default: bench_data/hunspell_ru_forms.txt beside this program)
//   --data   the folder of profanity_dict.json and filler_dict.json (default: the repository's data/)
//   --lists  the folder of the committed lists (default: the repository's bench/data/)
//   --check  exit with 1 when a goal is not met
// Other arguments (the benchmark runner's flags) are ignored.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/appdirs.hpp"
#include "common/json.hpp"
#include "lexicon/filler_filter.hpp"
#include "lexicon/profanity_filter.hpp"
#include "support/word_lists.hpp"

namespace {

namespace fs = std::filesystem;
namespace pf = sonotrim::profanity_filter;
namespace ff = sonotrim::filler_filter;
using sonotrim::Json;

// Runs word lists through the profanity matcher and the filler classifier, prints what was caught
// or missed, and compares the figures with the goals below. main() loads both dictionaries, then
// handles the large hunspell list, the ordinary words, the profane forms and the fillers in turn.
// bleeped_by_default() answers what the default policy bleeps, while is_filler() answers for one
// filler entry. Any unmet goal clears the shared goals_met flag, which affects the exit code only
// with --check.
constexpr long long kMaxOrdinaryBleeped = 100;
// Compared with a strict "greater than", so a share equal to the limit still passes: 4 missed of
// 200 is 0.02 and meets the goal, 5 is 0.025 and does not.
constexpr double kMaxProfaneMissedShare = 0.02;
constexpr double kMinFillerRecall = 0.98;
constexpr std::size_t kWorstShown = 30;
// Number of words per matcher call, which bounds the size of the JSON batch and of its result.
constexpr std::size_t kChunk = 20000;

struct Bleep {
  std::string word;
  std::string rule;  // the matched root or exact word
};

// The words that the matcher bleeps under the default editorial policy, in input order.
std::vector<Bleep> bleeped_by_default(const pf::Dictionary& dict, const std::vector<std::string>& words) {
  // Asks for the full hit list with merging and samples off, because the callers count and name
  // individual words. Other options keep their defaults, and those defaults are the editorial
  // policy being measured.
  std::vector<Bleep> out;
  pf::MatchOptions options;
  options.merge = false;
  options.match_sample_limit = 0;
  options.return_hits = true;
  for (std::size_t begin = 0; begin < words.size(); begin += kChunk) {
    Json batch = Json::array();
    for (std::size_t i = begin; i < std::min(words.size(), begin + kChunk); ++i) {
      // Gives each word a made-up time slot, one second apart and half a second long, so
      // neighbours never overlap. Times restart with each batch: word 20000 begins at 0 again.
      const double at = static_cast<double>(i - begin);
      batch.push_back(Json{{"word", words[i]}, {"start", at}, {"end", at + 0.5}});
    }
    const Json result = pf::find_profanity_matches(dict, batch, options);
    for (const Json& hit : result.value("hits", Json::array())) {
      // A hit whose root is not a string must carry a string in matchedExact, or the conversion
      // throws.
      const Json& root = hit["matchedRoot"];
      out.push_back(Bleep{hit["word"].get<std::string>(), root.is_string()
                                                              ? root.get<std::string>()
                                                              : hit["matchedExact"].get<std::string>()});
    }
  }
  return out;
}

// Returns the text after "--name=" from the first argument that has it. An absent option and an
// empty value both give an empty string, which main() replaces with the default path.
std::string option_value(int argc, char** argv, const std::string& name) {
  const std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind(prefix, 0) == 0) return arg.substr(prefix.size());
  }
  return std::string();
}

// A limit of 0 means no limit. Otherwise a trailing ellipsis shows that items were left out: 41
// items with a limit of 40 print 40 and the mark.
std::string joined(const std::vector<std::string>& items, std::size_t limit = 0) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && (limit == 0 || i < limit); ++i) {
    if (!out.empty()) out += ", ";
    out += items[i];
  }
  if (limit && items.size() > limit) out += ", …";
  return out;
}

bool is_filler(const ff::Dictionary& dict, const std::string& entry) {
  std::vector<std::string> parts;
  std::string part;
  // The added space flushes the last word through the same branch as the others; repeated spaces
  // yield no empty parts.
  for (char c : entry + " ") {
    if (c == ' ') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  // Two words arrive as two transcript tokens: only the two-word lookup can find them.
  if (parts.size() == 2) {
    return !ff::phrase_key(dict, ff::word_form(Json(parts[0])), ff::word_form(Json(parts[1]))).empty();
  }
  // Entries that do not split into exactly two words are classified whole, and either a sound or a
  // word counts as recognised.
  const auto [sound, word] = ff::classify_token(dict, Json(entry));
  return sound || word;
}

// Ordinary hunspell forms: the list's forms in word normalisation, without the committed profane
// forms (the list carries a few real profanities such as "блядь" and "сука").
std::vector<std::string> ordinary_forms(const fs::path& path,
                                        const std::unordered_set<std::string>& profane) {
  std::ifstream in(path);
  // The set drops forms that become equal after normalisation and sorts the rest, so batches and
  // reports keep the same order whatever the order of the file.
  std::set<std::string> forms;
  std::string line;
  while (std::getline(in, line)) {
    // Keeps the text before the first slash; without a slash, find() gives npos and the whole line
    // is taken.
    const std::string form = pf::normalize_word(Json(line.substr(0, line.find('/'))));
    if (!form.empty() && !profane.count(form)) forms.insert(form);
  }
  return std::vector<std::string>(forms.begin(), forms.end());
}

// hunspell-ru lists the verbs in -овать/-евать by their infinitive; their present-tense,
// imperative and gerund forms ("психуем", "страхуй", "штрихуя") are made here from it, since
// the matcher meets those forms in speech and roots hide inside them.
std::vector<std::string> conjugated_verb_forms(const std::vector<std::string>& forms,
                                               const std::unordered_set<std::string>& profane) {
  static const std::vector<std::string> kEndings = {"ю", "ешь", "ет", "ем", "ете", "ют", "й", "йте", "я"};
  auto ends = [](const std::string& word, const std::string& tail) {
    return word.size() > tail.size() && word.compare(word.size() - tail.size(), tail.size(), tail) == 0;
  };
  std::set<std::string> out;
  for (const auto& form : forms) {
    std::string verb = form, reflexive;
    if (ends(verb, "ся")) {
      verb.resize(verb.size() - std::string("ся").size());
      reflexive = "ся";
    }
    std::string stem, vowel;
    if (ends(verb, "овать")) {
      stem = verb.substr(0, verb.size() - std::string("овать").size());
      vowel = "у";
    } else if (ends(verb, "евать")) {
      stem = verb.substr(0, verb.size() - std::string("евать").size());
      static const std::vector<std::string> kHushing = {"ж", "ш", "ч", "щ", "ц"};
      vowel =
          std::any_of(kHushing.begin(), kHushing.end(), [&](const std::string& c) { return ends(stem, c); })
              ? "у"
              : "ю";
    } else {
      continue;
    }
    if (stem.empty()) continue;
    for (const auto& ending : kEndings) {
      std::string word = stem + vowel + ending;
      // The reflexive ending is "сь" after a vowel, "ся" after a consonant.
      if (!reflexive.empty()) word += ends(word, "ю") || ends(word, "я") || ends(word, "е") ? "сь" : "ся";
      const std::string normalized = pf::normalize_word(Json(word));
      if (!normalized.empty() && !profane.count(normalized)) out.insert(normalized);
    }
  }
  return std::vector<std::string>(out.begin(), out.end());
}

// The hunspell-ru ordinary forms (and -овать/-евать verbs conjugated from them): how many the
// default policy bleeps, by rule, and how many the filler classifier takes. True when the goals hold.
bool report_hunspell_forms(const pf::Dictionary& profanity, const ff::Dictionary& fillers,
                           const fs::path& forms_path, const std::unordered_set<std::string>& profane_forms) {
  bool goals_met = true;
  const auto forms = ordinary_forms(forms_path, profane_forms);
  const auto bleeps = bleeped_by_default(profanity, forms);
  std::map<std::string, std::vector<std::string>> by_rule;
  for (const auto& bleep : bleeps) by_rule[bleep.rule].push_back(bleep.word);
  std::vector<std::pair<std::string, std::vector<std::string>>> rules(by_rule.begin(), by_rule.end());
  std::stable_sort(rules.begin(), rules.end(),
                   [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
  const long long count = static_cast<long long>(bleeps.size());
  std::cout << "hunspell-ru ordinary forms: " << forms.size() << " (" << forms_path.string() << ")\n"
            << "  bleeped by default: " << count << " (goal <= " << kMaxOrdinaryBleeped << ")\n";
  std::vector<std::string> worst;
  for (const auto& [rule, words] : rules) {
    for (const auto& word : words) {
      if (worst.size() < kWorstShown) worst.push_back(word + " [" + rule + "]");
    }
  }
  std::cout << "  worst " << worst.size() << " (most frequent rules first): " << joined(worst) << "\n";
  std::cout << "  by rule:";
  for (const auto& [rule, words] : rules) std::cout << " " << rule << "=" << words.size();
  std::cout << "\n";

  const auto verbs = conjugated_verb_forms(forms, profane_forms);
  const auto verb_bleeps = bleeped_by_default(profanity, verbs);
  std::vector<std::string> verb_worst;
  for (const auto& bleep : verb_bleeps) {
    if (verb_worst.size() < kWorstShown) verb_worst.push_back(bleep.word + " [" + bleep.rule + "]");
  }
  std::cout << "hunspell-ru verbs in -овать/-евать, conjugated here: " << verbs.size() << " forms\n"
            << "  bleeped by default: " << verb_bleeps.size() << " (goal 0) " << joined(verb_worst) << "\n";
  if (!verb_bleeps.empty()) goals_met = false;

  long long filler_hits = 0;
  std::vector<std::string> filler_samples;
  for (const auto& form : forms) {
    if (!ff::is_filler_word(fillers, form)) continue;
    ++filler_hits;
    filler_samples.push_back(form);
  }
  std::cout << "  classified as filler words (cut only where frequent): " << filler_hits << ": "
            << joined(filler_samples, 40) << "\n\n";
  if (count > kMaxOrdinaryBleeped) goals_met = false;
  return goals_met;
}

// The committed ordinary words: none may be bleeped or taken for a filler.
bool report_ordinary_words(const pf::Dictionary& profanity, const ff::Dictionary& fillers,
                           const std::vector<std::string>& ordinary_list) {
  std::vector<std::string> ordinary_bleeped;
  for (const auto& bleep : bleeped_by_default(profanity, ordinary_list))
    ordinary_bleeped.push_back(bleep.word + " [" + bleep.rule + "]");
  std::vector<std::string> ordinary_fillers;
  for (const auto& word : ordinary_list) {
    if (is_filler(fillers, word)) ordinary_fillers.push_back(word);
  }
  std::cout << "Committed ordinary words: " << ordinary_list.size() << "\n"
            << "  bleeped by default: " << ordinary_bleeped.size() << " " << joined(ordinary_bleeped) << "\n"
            << "  classified as fillers: " << ordinary_fillers.size() << " " << joined(ordinary_fillers)
            << "\n\n";
  return ordinary_bleeped.empty() && ordinary_fillers.empty();
}

// The committed profane forms: the share the matcher misses, and those the default policy withholds.
bool report_profane_forms(const pf::Dictionary& profanity, const std::vector<std::string>& profane_list) {
  std::vector<std::string> missed;
  for (const auto& word : profane_list) {
    if (!pf::match_word(profanity, pf::normalize_word(Json(word)))) missed.push_back(word);
  }
  const auto withheld =
      profane_list.size() - missed.size() - bleeped_by_default(profanity, profane_list).size();
  const double missed_share =
      profane_list.empty() ? 0.0
                           : static_cast<double>(missed.size()) / static_cast<double>(profane_list.size());
  std::printf("Committed profane forms: %zu\n  missed: %zu (%.2f%%, goal <= %.0f%%) %s\n",
              profane_list.size(), missed.size(), 100.0 * missed_share, 100.0 * kMaxProfaneMissedShare,
              joined(missed).c_str());
  std::printf("  recognised but withheld by the default editorial policy: %zu\n\n", withheld);
  return !(missed_share > kMaxProfaneMissedShare);
}

// The committed filler words and sounds: the share the classifier recognises.
bool report_filler_recall(const ff::Dictionary& fillers, const std::vector<std::string>& filler_list) {
  std::vector<std::string> unrecognised;
  for (const auto& entry : filler_list) {
    if (!is_filler(fillers, entry)) unrecognised.push_back(entry);
  }
  const double recall = filler_list.empty() ? 1.0
                                            : 1.0 - static_cast<double>(unrecognised.size()) /
                                                        static_cast<double>(filler_list.size());
  std::printf("Committed filler words and sounds: %zu\n  recognised: %.2f%% (goal >= %.0f%%); missed: %s\n",
              filler_list.size(), 100.0 * recall, 100.0 * kMinFillerRecall, joined(unrecognised).c_str());
  return !(recall < kMinFillerRecall);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path source(SONOTRIM_SOURCE_DIR);
  fs::path data = option_value(argc, argv, "data");
  if (data.empty()) data = source / "data";
  fs::path lists = option_value(argc, argv, "lists");
  if (lists.empty()) lists = sonotrim::testing::word_list_dir();
  fs::path forms_path = option_value(argc, argv, "forms");
  if (forms_path.empty())
    forms_path = sonotrim::common::executable_dir() / "bench_data" / "hunspell_ru_forms.txt";

  const pf::Dictionary profanity = pf::load_dictionary(data / "profanity_dict.json");
  const ff::Dictionary fillers = ff::load_dictionary(data / "filler_dict.json");
  const auto profane_list = sonotrim::testing::read_word_list(lists / "profane_forms.txt");
  const auto ordinary_list = sonotrim::testing::read_word_list(lists / "ordinary_forms.txt");
  const auto filler_list = sonotrim::testing::read_word_list(lists / "filler_forms.txt");
  bool goals_met = true;

  std::unordered_set<std::string> profane_forms;
  for (const auto& word : profane_list) profane_forms.insert(pf::normalize_word(Json(word)));

  std::cout << "Dictionaries: " << data.string() << "\n\n";
  if (fs::exists(forms_path)) {
    if (!report_hunspell_forms(profanity, fillers, forms_path, profane_forms)) goals_met = false;
  } else {
    std::cout << "hunspell-ru forms not found at " << forms_path.string()
              << ": run bench/dictionary_quality.sh\n\n";
  }
  if (!report_ordinary_words(profanity, fillers, ordinary_list)) goals_met = false;
  if (!report_profane_forms(profanity, profane_list)) goals_met = false;
  if (!report_filler_recall(fillers, filler_list)) goals_met = false;

  std::cout << "\n" << (goals_met ? "All goals met." : "Some goals are NOT met.") << "\n";
  bool check = false;
  for (int i = 1; i < argc; ++i) check = check || std::string(argv[i]) == "--check";
  return goals_met || !check ? 0 : 1;
}
