// Retake quality over a corpus of scripted short talks with known bad takes: false starts, full
// repeats, extended and corrected takes, aborted later takes, stutters, and sentences that are not
// retakes (parallel sentences sharing words, a long sentence and a later short one, short real
// words, a sentence said twice around another). Each talk is spoken by the tests' tiny recogniser
// (tone speech) and analysed by the built binary with retake removal on. The encoder is a tiny
// model written here whose word vectors carry designed topic directions, so sentences on one
// subject look alike to it as they do to a real encoder, and unrelated ones do not.
//
// Reports, over word time, the share of bad-take time that is cut and the share of good speech
// that is cut, and lists every good word lost (more than half of it cut) and every bad word kept,
// for the answer's retake ranges (what the host cuts; the goals are judged on these) and for the
// cleaner's own finished cuts before the retake stage fits them to the keep ranges.
// At the cut edges it measures each word's sound (its tones and its separator's): a sliver is a
// piece of 10 ms or more of a removed word's sound left in the edit next to a cut, and kept-word
// sound cut is counted in milliseconds per hour of audio.
// Goals: at least 95% of bad-take time cut, at most 1% of good speech cut, no good word lost,
// no sliver and no kept-word sound cut.
// Exits with 1 only when an analysis fails; the goals are reported as met or missed.
//
// Usage: retake_corpus_bench [--sonotrim PATH] [--verbose]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cleaner/lexical.hpp"
#include "common/appdirs.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/json_write.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "support/tone_speech.hpp"

namespace {

namespace fs = std::filesystem;
using sonotrim::Json;

// ---- the corpus -------------------------------------------------------------------------------

struct Sentence {
  std::string text;
  std::string topic;
  bool bad = false;                 // the whole take should be cut
  std::set<std::size_t> bad_words;  // or only these words of it (stutters)
  double pause_after = 1.0;
};

// A take that stays, a bad take, and a take with bad words (by position).
Sentence good(std::string text, std::string topic, double pause = 1.0) {
  return Sentence{std::move(text), std::move(topic), false, {}, pause};
}
Sentence bad(std::string text, std::string topic, double pause = 1.0) {
  return Sentence{std::move(text), std::move(topic), true, {}, pause};
}
Sentence stutter(std::string text, std::string topic, std::set<std::size_t> bad_words) {
  return Sentence{std::move(text), std::move(topic), false, std::move(bad_words), 1.0};
}

struct Talk {
  std::string name;
  std::vector<Sentence> sentences;
};

std::vector<Talk> corpus() {
  return {
      {"false start",
       {bad("мы сегодня", "software", 0.6),
        good("мы сегодня поговорим о новых функциях программы", "software")}},
      {"false start ending in a stop word",
       {bad("давайте посмотрим на", "team", 0.8),
        good("давайте посмотрим на результаты работы команды", "team")}},
      {"full repeat",
       {bad("завтра будет теплая погода", "weather"), good("завтра будет теплая погода", "weather"),
        good("можно будет гулять в парке", "walk")}},
      {"extended take",
       {bad("я купил новый телефон", "phone"), good("я купил новый телефон вчера вечером", "phone")}},
      {"corrected take", {bad("купить хлеб и сыр", "food"), good("купить молоко и сыр", "food")}},
      {"aborted later take",
       {good("мы поедем на море летом", "sea"), bad("мы поедем на", "sea"),
        good("там очень красиво", "sea")}},
      {"stutter", {stutter("проект проект готов к запуску", "software", {0})}},
      {"cut-off word", {stutter("магаз магазин закрыт на ремонт", "shop", {0})}},
      {"parallel sentences",
       {good("в понедельник я иду на работу", "week"), good("во вторник я еду в офис на работу", "week")}},
      {"parallel sentences with a shared frame",
       {good("мы продаем красные яблоки на рынке", "market"),
        good("мы продаем зеленые груши на рынке", "market")}},
      {"long sentence and a later short one",
       {good("я пошел в магазин за хлебом и молоком сегодня утром", "shop", 30.0),
        good("я пошел в магазин за хлебом", "shop")}},
      {"sentence said twice around another",
       {bad("купить молоко и сыр", "food"), good("поезд в город с вокзала", "train"),
        good("купить молоко и сыр", "food")}},
      {"short real words",
       {good("мы не нести", "walk"), good("взяли с собой", "walk"), good("по поводу встречи", "team"),
        good("сели в вагон", "train")}},
  };
}

// ---- the topic encoder ------------------------------------------------------------------------

constexpr std::size_t kHidden = 64;
constexpr std::size_t kMaxPositions = 130;

// GPT-2 byte-to-symbol table of byte-level BPE.
std::string byte_symbol(unsigned char b) {
  static const std::vector<std::string> table = [] {
    std::vector<std::string> t(256);
    int extra = 0;
    for (int c = 0; c < 256; ++c) {
      const bool printable = (c >= 33 && c <= 126) || (c >= 161 && c <= 172) || (c >= 174 && c <= 255);
      t[static_cast<std::size_t>(c)] =
          sonotrim::common::to_utf8(static_cast<char32_t>(printable ? c : 256 + extra++));
    }
    return t;
  }();
  return table[b];
}

std::vector<std::string> symbols_of(const std::string& piece) {
  std::vector<std::string> out;
  for (unsigned char b : piece) out.push_back(byte_symbol(b));
  return out;
}

bool function_word(const std::string& word) {
  return sonotrim::cleaner::is_ru_stopword(word) || sonotrim::common::char_length(word) <= 2;
}

struct Tensor {
  std::string name;
  std::vector<std::size_t> shape;
  std::vector<float> data;
};

void write_safetensors(const fs::path& path, const std::vector<Tensor>& tensors) {
  Json header = Json::object();
  std::size_t offset = 0;
  for (const Tensor& t : tensors) {
    const std::size_t bytes = t.data.size() * sizeof(float);
    header[t.name] = Json{{"dtype", "F32"}, {"shape", t.shape}, {"data_offsets", {offset, offset + bytes}}};
    offset += bytes;
  }
  std::string text = header.dump();
  while (text.size() % 8 != 0) text.push_back(' ');
  std::ofstream out(path, std::ios::binary);
  const std::uint64_t size = text.size();
  for (int i = 0; i < 8; ++i) out.put(static_cast<char>((size >> (8 * i)) & 0xFF));
  out << text;
  for (const Tensor& t : tensors)
    out.write(reinterpret_cast<const char*>(t.data.data()), static_cast<std::streamsize>(t.data.size() * 4));
}

void write_json(const fs::path& path, const Json& value) {
  std::ofstream(path) << value.dump(1);
}

// The encoder's vocabulary: the special tokens, one token per corpus word (a merge chain from
// the word's leading blank), and their embeddings: a topic direction plus a word's own direction
// for content words, nothing for function words, one shared direction for the sentence markers.
struct TopicVocabulary {
  std::vector<std::string> specials = {"<s>", "<pad>", "</s>", "<unk>", "<mask>"};
  Json vocab = Json::object();
  Json merges = Json::array();
  std::vector<float> embeddings;
};

TopicVocabulary build_topic_vocabulary(const std::vector<Talk>& talks) {
  std::map<std::string, std::string> topic_of;  // word -> topic of its first sentence
  for (const Talk& talk : talks)
    for (const Sentence& s : talk.sentences)
      for (const auto& w : sonotrim::common::split_ws(s.text)) topic_of.emplace(w, s.topic);

  std::mt19937 rng(20240611);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  auto random_vector = [&] {
    std::vector<float> v(kHidden);
    for (float& x : v) x = normal(rng);
    return v;
  };
  std::map<std::string, std::vector<float>> topics;
  for (const auto& [word, topic] : topic_of)
    if (!topics.count(topic)) topics[topic] = random_vector();

  TopicVocabulary out;
  for (std::size_t i = 0; i < out.specials.size(); ++i) out.vocab[out.specials[i]] = i;
  out.embeddings.assign(out.specials.size() * kHidden, 0.0f);
  const std::vector<float> marker = random_vector();
  for (std::size_t id : {0u, 2u})
    std::copy(marker.begin(), marker.end(),
              out.embeddings.begin() + static_cast<std::ptrdiff_t>(id * kHidden));

  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& [word, topic] : topic_of) {
    const std::vector<std::string> symbols = symbols_of(" " + word);
    std::string joined = symbols[0];
    for (std::size_t i = 1; i < symbols.size(); ++i) {
      if (seen.insert({joined, symbols[i]}).second) out.merges.push_back(Json::array({joined, symbols[i]}));
      joined += symbols[i];
    }
    out.vocab[joined] = out.vocab.size();
    std::vector<float> v(kHidden, 0.0f);
    if (!function_word(word)) {
      const std::vector<float> own = random_vector();
      const std::vector<float>& t = topics[topic];
      for (std::size_t d = 0; d < kHidden; ++d) v[d] = t[d] + 0.9f * own[d];
    }
    out.embeddings.insert(out.embeddings.end(), v.begin(), v.end());
  }
  return out;
}

// The weights of one encoder layer that adds nothing (zero output weights) over the embeddings.
std::vector<Tensor> pass_through_tensors(const std::vector<float>& embeddings, std::size_t vocab_size,
                                         std::size_t inter) {
  const std::size_t h = kHidden;
  auto zeros = [](std::size_t n) { return std::vector<float>(n, 0.0f); };
  auto ones = [](std::size_t n) { return std::vector<float>(n, 1.0f); };
  std::vector<Tensor> tensors = {
      {"embeddings.word_embeddings.weight", {vocab_size, h}, embeddings},
      {"embeddings.position_embeddings.weight", {kMaxPositions, h}, zeros(kMaxPositions * h)},
      {"embeddings.token_type_embeddings.weight", {1, h}, zeros(h)},
      {"embeddings.LayerNorm.weight", {h}, ones(h)},
      {"embeddings.LayerNorm.bias", {h}, zeros(h)},
  };
  const std::string l = "encoder.layer.0.";
  for (const char* name :
       {"attention.self.query", "attention.self.key", "attention.self.value", "attention.output.dense"}) {
    tensors.push_back({l + name + ".weight", {h, h}, zeros(h * h)});
    tensors.push_back({l + name + ".bias", {h}, zeros(h)});
  }
  for (const char* name : {"attention.output.LayerNorm", "output.LayerNorm"}) {
    tensors.push_back({l + name + ".weight", {h}, ones(h)});
    tensors.push_back({l + name + ".bias", {h}, zeros(h)});
  }
  tensors.push_back({l + "intermediate.dense.weight", {inter, h}, zeros(inter * h)});
  tensors.push_back({l + "intermediate.dense.bias", {inter}, zeros(inter)});
  tensors.push_back({l + "output.dense.weight", {h, inter}, zeros(h * inter)});
  tensors.push_back({l + "output.dense.bias", {h}, zeros(h)});
  return tensors;
}

// The model folder's descriptions: the model config, the sentence-transformer modules with mean
// pooling, and the byte-level BPE tokenizer.
void write_encoder_configs(const fs::path& dir, const TopicVocabulary& words, std::size_t inter) {
  const std::size_t h = kHidden;
  write_json(dir / "config.json", Json{{"architectures", {"XLMRobertaModel"}},
                                       {"model_type", "roberta"},
                                       {"hidden_size", h},
                                       {"num_hidden_layers", 1},
                                       {"num_attention_heads", 1},
                                       {"intermediate_size", inter},
                                       {"hidden_act", "gelu"},
                                       {"layer_norm_eps", 1e-5},
                                       {"max_position_embeddings", kMaxPositions},
                                       {"type_vocab_size", 1},
                                       {"vocab_size", words.vocab.size()},
                                       {"pad_token_id", 1}});
  write_json(dir / "modules.json", Json::array({Json{{"idx", 0},
                                                     {"name", "0"},
                                                     {"path", ""},
                                                     {"type", "sentence_transformers.models.Transformer"}},
                                                Json{{"idx", 1},
                                                     {"name", "1"},
                                                     {"path", "1_Pooling"},
                                                     {"type", "sentence_transformers.models.Pooling"}},
                                                Json{{"idx", 2},
                                                     {"name", "2"},
                                                     {"path", "2_Normalize"},
                                                     {"type", "sentence_transformers.models.Normalize"}}}));
  write_json(dir / "1_Pooling" / "config.json", Json{{"word_embedding_dimension", h},
                                                     {"pooling_mode_cls_token", false},
                                                     {"pooling_mode_mean_tokens", true},
                                                     {"pooling_mode_max_tokens", false},
                                                     {"pooling_mode_mean_sqrt_len_tokens", false}});
  Json added = Json::array();
  for (std::size_t i = 0; i < words.specials.size(); ++i)
    added.push_back(Json{{"id", i}, {"content", words.specials[i]}, {"special", true}});
  write_json(
      dir / "tokenizer.json",
      Json{{"version", "1.0"},
           {"added_tokens", added},
           {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}}},
           {"model", {{"type", "BPE"}, {"vocab", words.vocab}, {"merges", words.merges}}}});
}

// A one-layer encoder whose layers add nothing (zero output weights), so a sentence vector is the
// mean of its tokens' embeddings (see build_topic_vocabulary).
void write_topic_encoder(const fs::path& dir, const std::vector<Talk>& talks) {
  const TopicVocabulary words = build_topic_vocabulary(talks);
  const std::size_t inter = 4;
  fs::create_directories(dir / "1_Pooling");
  write_safetensors(dir / "model.safetensors",
                    pass_through_tensors(words.embeddings, words.vocab.size(), inter));
  write_encoder_configs(dir, words, inter);
}

// ---- running and judging ----------------------------------------------------------------------

struct Word {
  std::string text;
  double start = 0.0, end = 0.0;
  bool bad = false;
  std::string where;  // talk and sentence, for the listing
};

double cut_inside(const Json& ranges, double start, double end) {
  double total = 0.0;
  if (!ranges.is_array()) return total;
  for (const auto& r : ranges)
    total += std::max(0.0, std::min(end, r[1].get<double>()) - std::max(start, r[0].get<double>()));
  return total;
}

struct Totals {
  double bad_time = 0.0, bad_cut = 0.0, good_time = 0.0, good_cut = 0.0;
  double audio_sec = 0.0;       // length of every talk's audio
  long long slivers = 0;        // pieces >= 10 ms of a partly cut bad word's sound left in the edit
  double good_sound_cut = 0.0;  // seconds of good words' sound inside cuts
  std::vector<std::string> good_lost, bad_kept, sliver_list, good_touched;
};

constexpr double kSliverSec = 0.010;

// The parts of [start, end] outside every cut, in order.
std::vector<std::pair<double, double>> uncut_pieces(const Json& ranges, double start, double end) {
  std::vector<std::pair<double, double>> cuts;
  if (ranges.is_array())
    for (const auto& r : ranges) cuts.emplace_back(r[0].get<double>(), r[1].get<double>());
  std::sort(cuts.begin(), cuts.end());
  std::vector<std::pair<double, double>> out;
  double at = start;
  for (const auto& [s, e] : cuts) {
    if (e <= at || s >= end) continue;
    if (s > at) out.emplace_back(at, s);
    at = std::max(at, e);
  }
  if (at < end) out.emplace_back(at, end);
  return out;
}

void judge(const Json& ranges, const std::vector<Word>& words, double audio_sec, Totals& totals) {
  totals.audio_sec += audio_sec;
  for (const Word& w : words) {
    const double length = w.end - w.start;
    const double cut = std::min(length, cut_inside(ranges, w.start, w.end));
    const double sound_end = w.end + sonotrim::testing::kToneSeconds;
    const double sound_cut = cut_inside(ranges, w.start, sound_end);
    char where[64];
    if (w.bad && sound_cut > 0.0) {
      for (const auto& [s, e] : uncut_pieces(ranges, w.start, sound_end)) {
        if (e - s < kSliverSec) continue;
        ++totals.slivers;
        std::snprintf(where, sizeof where, " %.0f ms at %.3f", (e - s) * 1000.0, s);
        totals.sliver_list.push_back(w.where + " «" + w.text + "»" + where);
      }
    }
    if (!w.bad && sound_cut > 0.0) {
      totals.good_sound_cut += sound_cut;
      std::snprintf(where, sizeof where, " %.0f ms", sound_cut * 1000.0);
      totals.good_touched.push_back(w.where + " «" + w.text + "»" + where);
    }
    if (w.bad) {
      totals.bad_time += length;
      totals.bad_cut += cut;
      if (cut * 2.0 <= length) totals.bad_kept.push_back(w.where + " «" + w.text + "»");
    } else {
      totals.good_time += length;
      totals.good_cut += cut;
      if (cut * 2.0 > length) totals.good_lost.push_back(w.where + " «" + w.text + "»");
    }
  }
}

bool analyse_talk(const Talk& talk, const std::string& sonotrim, const fs::path& encoder, const fs::path& dir,
                  Totals& totals, Totals& cleaner_totals, bool verbose) {
  sonotrim::testing::ToneSpeech speech;
  speech.silence(0.5);
  std::vector<Word> words;
  for (std::size_t si = 0; si < talk.sentences.size(); ++si) {
    const Sentence& s = talk.sentences[si];
    const auto texts = sonotrim::common::split_ws(s.text);
    for (std::size_t wi = 0; wi < texts.size(); ++wi) {
      speech.word(texts[wi]);
      const auto& spoken = speech.spoken().back();
      words.push_back({texts[wi], spoken.start, spoken.end, s.bad || s.bad_words.count(wi) > 0,
                       talk.name + " #" + std::to_string(si + 1)});
    }
    speech.silence(s.pause_after);
  }
  const fs::path mixdown = dir / "talk.wav";
  speech.write_wav(mixdown.string());
  const Json options = {{"removeRetakes", true},
                        {"retakeModel", sonotrim::testing::tiny_asr_model_dir()},
                        {"retakeSemanticModel", encoder.string()}};
  const auto run = sonotrim::common::run_process(
      {sonotrim, "analysis", mixdown.string(), sonotrim::common::dump_stdout(Json{{"options", options}})},
      600.0);
  const Json answer = Json::parse(run.out, nullptr, false);
  if (!answer.is_object() || answer.value("ok", false) != true) {
    std::fprintf(stderr, "%s: analysis failed: %s %s\n", talk.name.c_str(), run.out.c_str(), run.err.c_str());
    return false;
  }
  const Json& ranges = answer["retakeRanges"];
  judge(ranges, words, speech.duration(), totals);
  // The cleaner's own finished cuts, before the retake stage narrows them to the keep ranges
  // (at most five per talk are reported; the talks here have fewer).
  judge(answer["retakeSummary"]["finalRangesSample"], words, speech.duration(), cleaner_totals);
  if (verbose) {
    const Json& summary = answer["retakeSummary"];
    std::printf("%-40s ranges %s cleaner %s\n  removed %s\n", talk.name.c_str(), ranges.dump().c_str(),
                summary["finalRangesSample"].dump().c_str(),
                (summary["phraseRemovalProvenance"]["samples"].dump() + " guard " +
                 summary["uniqueContentGuard"].dump())
                    .c_str());
    for (const Word& w : words)
      std::printf("    %s %.2f-%.2f%s\n", w.text.c_str(), w.start, w.end, w.bad ? " bad" : "");
  }
  return true;
}

double percent(double part, double whole, double empty) {
  return whole > 0 ? 100.0 * part / whole : empty;
}

// Prints the figures of one set of cuts; true when they meet the goals.
bool report(const char* what, const Totals& t) {
  const double bad_pct = percent(t.bad_cut, t.bad_time, 100.0);
  const double good_pct = percent(t.good_cut, t.good_time, 0.0);
  std::printf("%s:\n", what);
  std::printf("  bad-take time cut   %6.2f %%  (goal >= 95 %%)\n", bad_pct);
  std::printf("  good speech cut     %6.2f %%  (goal <= 1 %%)\n", good_pct);
  std::printf("  good words lost     %6zu    (goal 0)\n", t.good_lost.size());
  for (const auto& w : t.good_lost) std::printf("    lost: %s\n", w.c_str());
  for (const auto& w : t.bad_kept) std::printf("    bad word kept: %s\n", w.c_str());
  const double hours = t.audio_sec / 3600.0;
  std::printf("  slivers             %6lld    (goal 0; %.1f per hour)\n", t.slivers,
              hours > 0 ? static_cast<double>(t.slivers) / hours : 0.0);
  for (const auto& w : t.sliver_list) std::printf("    sliver: %s\n", w.c_str());
  const double good_ms_per_hour = hours > 0 ? t.good_sound_cut * 1000.0 / hours : 0.0;
  std::printf("  kept-word sound cut %8.1f ms per hour  (goal 0; %.1f ms in %.1f s)\n", good_ms_per_hour,
              t.good_sound_cut * 1000.0, t.audio_sec);
  for (const auto& w : t.good_touched) std::printf("    kept word touched: %s\n", w.c_str());
  return bad_pct >= 95.0 && good_pct <= 1.0 && t.good_lost.empty() && t.slivers == 0 &&
         t.good_sound_cut == 0.0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string sonotrim = (sonotrim::common::executable_dir() / "sonotrim").string();
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--sonotrim") == 0 && i + 1 < argc)
      sonotrim = argv[++i];
    else if (std::strcmp(argv[i], "--verbose") == 0)
      verbose = true;
  }
  sonotrim::common::TempDir dir("sonotrim-retake-bench-");
  // The transcript cache goes to the temporary directory, not the user's.
  setenv("APPDATA", dir.path().c_str(), 1);
  const std::vector<Talk> talks = corpus();
  const fs::path encoder = dir.path() / "topic_encoder";
  write_topic_encoder(encoder, talks);

  Totals totals, cleaner_totals;
  for (const Talk& talk : talks) {
    if (!analyse_talk(talk, sonotrim, encoder, dir.path(), totals, cleaner_totals, verbose)) return 1;
  }
  std::printf("retake corpus: %zu talks, bad-take time %.2f s, good speech %.2f s\n", talks.size(),
              totals.bad_time, totals.good_time);
  const bool met = report("the answer's retake cuts", totals);
  report("the cleaner's own cuts", cleaner_totals);
  std::printf("goals %s\n", met ? "met" : "missed");
  return 0;
}
