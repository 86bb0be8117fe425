#include "embedding/encoder/bpe_tokenizer.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "embed_fixture.hpp"
#include "embedding/encoder/embed_error.hpp"

namespace sonotrim::platform::embed {
namespace {

using testing::embed_expected;
using testing::embed_model_dir;

// Ids in the fixture vocabulary: byte b is 5 + b, the merge of rank r is 261 + r. Ranks 0-32 join
// the two bytes of а..я, ё; then 33 "Ġ п", 34 "р и", 35 "Ġп ри", 36 "в е", 37 "т ы", 38 "Ġ м",
// 39 "и р", 40 "Ġм ир", 41 "Ġ t", 42 "h e", 43 "Ġt he", 44 "i n", 45 "2 0", 46 "! !", 47 "Ġ с",
// 48 "л о", 49 "в о" (Ġ is the blank's symbol).
struct Case {
  const char* text;
  std::vector<std::int64_t> ids;
};

const Case kCases[] = {
    // п (rank 15), р+и, в+е, т (rank 18); " мир": Ġ+м, then и+р, then Ġм+ир.
    {"привет мир", {276, 295, 297, 279, 301}},
    // Capital П has no merge: its bytes D0 9F stay apart (D0 printable, 9F mapped).
    {"Привет", {213, 164, 295, 297, 279}},
    // "the": h+e only; " cat" has no merges and stays bytes: Ġ c a t.
    {"the cat", {121, 303, 37, 104, 102, 121}},
    // Digits are one piece; only the first pair 2+0 merges.
    {"2024", {306, 55, 57}},
    // "!!!": the leftmost pair merges, the third mark stays a byte.
    {"!!!", {307, 38}},
    // Two blanks before a word: one blank alone, then " b" (the blank joins the word's piece).
    {"a  b", {102, 37, 37, 103}},
    // A word without any merge is its bytes.
    {"xyz", {125, 126, 127}},
    // Ġ+с (47) before л+о (48) before в+о (49).
    {" слово", {308, 309, 310}},
    // é is C3 A9, both printable Latin-1 bytes.
    {"é", {200, 174}},
    {"", {}},
};

TEST(BpeTokenizer, MergesByRankOnHandDerivedCases) {
  for (const auto& form : {"tiny_roberta_cls_f32", "tiny_roberta_mean_f16", "tiny_bert_mean_bf16"}) {
    const BpeTokenizer tokenizer = BpeTokenizer::from_directory(embed_model_dir(form));
    for (const Case& c : kCases) {
      EXPECT_EQ(tokenizer.encode(c.text), c.ids) << form << ": \"" << c.text << "\"";
    }
  }
}

TEST(BpeTokenizer, PreTokenizesByPattern) {
  const BpeTokenizer tokenizer = BpeTokenizer::from_directory(embed_model_dir("tiny_roberta_cls_f32"));
  EXPECT_EQ(tokenizer.pre_tokenize("Hi, it's 42 мира!  ok  "),
            (std::vector<std::string>{"Hi", ",", " it", "'s", " 42", " мира", "!", " ", " ok", "  "}));
}

TEST(BpeTokenizer, AddsSpecialsAndTruncates) {
  const BpeTokenizer tokenizer = BpeTokenizer::from_directory(embed_model_dir("tiny_roberta_cls_f32"));
  EXPECT_EQ(tokenizer.encode_with_specials("xyz", 512), (std::vector<std::int64_t>{0, 125, 126, 127, 2}));
  EXPECT_EQ(tokenizer.encode_with_specials("xyz", 4), (std::vector<std::int64_t>{0, 125, 126, 2}));
  EXPECT_EQ(tokenizer.encode_with_specials("", 512), (std::vector<std::int64_t>{0, 2}));
}

TEST(BpeTokenizer, MatchesTheReferenceTokenizerOnFixtureTexts) {
  for (const auto& [folder, data] : embed_expected().items()) {
    const BpeTokenizer tokenizer = BpeTokenizer::from_directory(embed_model_dir(folder));
    // The position tables hold 40 entries: 38 tokens with RoBERTa positions, 40 with BERT's.
    const std::size_t max_length = folder.rfind("tiny_bert", 0) == 0 ? 40 : 38;
    for (std::size_t i = 0; i < data["texts"].size(); ++i) {
      EXPECT_EQ(tokenizer.encode_with_specials(data["texts"][i].get<std::string>(), max_length),
                data["ids"][i].get<std::vector<std::int64_t>>())
          << folder << " text " << i;
    }
  }
}

// The fixture's tokenizer.json changed by `edit`, loaded from a temporary folder.
BpeTokenizer load_edited(const common::TempDir& dir, const std::function<void(Json&)>& edit) {
  Json root = Json::parse(common::read_file(embed_model_dir("tiny_roberta_cls_f32") / "tokenizer.json"));
  edit(root);
  common::write_file_atomic(dir.path() / "tokenizer.json", root.dump());
  return BpeTokenizer::from_tokenizer_json(dir.path() / "tokenizer.json");
}

Json template_processor(const char* first, std::int64_t first_id) {
  return Json::parse(R"({"type": "TemplateProcessing",
      "single": [{"SpecialToken": {"id": ")" +
                     std::string(first) + R"(", "type_id": 0}},
                 {"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}}],
      "special_tokens": {")" +
                     std::string(first) + R"(": {"id": "x", "ids": [)" + std::to_string(first_id) +
                     R"(], "tokens": ["x"]}, "</s>": {"id": "</s>", "ids": [2], "tokens": ["</s>"]}}})");
}

// A tokenizer.json whose pipeline differs from the one the runner implements is refused with the
// field that differs, instead of giving other ids than the model's own tokenizer.
TEST(BpeTokenizer, RefusesPipelinesItDoesNotImplement) {
  const struct {
    const char* field;
    std::function<void(Json&)> edit;
  } refused[] = {
      {"normalizer",
       [](Json& t) {
         t["normalizer"] = {{"type", "NFKC"}};
       }},
      {"pre_tokenizer",
       [](Json& t) {
         t["pre_tokenizer"] = {{"type", "Whitespace"}};
       }},
      {"pre_tokenizer", [](Json& t) { t["pre_tokenizer"] = nullptr; }},
      {"pre_tokenizer.use_regex", [](Json& t) { t["pre_tokenizer"]["use_regex"] = false; }},
      {"pre_tokenizer.add_prefix_space", [](Json& t) { t["pre_tokenizer"]["add_prefix_space"] = "yes"; }},
      {"model.dropout", [](Json& t) { t["model"]["dropout"] = 0.1; }},
      {"model.continuing_subword_prefix", [](Json& t) { t["model"]["continuing_subword_prefix"] = "##"; }},
      {"model.ignore_merges", [](Json& t) { t["model"]["ignore_merges"] = true; }},
      {"post_processor", [](Json& t) { t["post_processor"] = nullptr; }},
      {"post_processor",
       [](Json& t) {
         t["post_processor"] = {{"type", "ByteLevel"}};
       }},
      {"post_processor",
       [](Json& t) {
         t["post_processor"] = {{"type", "RobertaProcessing"}, {"cls", {"<s>", 5}}, {"sep", {"</s>", 2}}};
       }},
      {"post_processor", [](Json& t) { t["post_processor"] = template_processor("<mask>", 4); }},
  };
  for (const auto& c : refused) {
    const common::TempDir dir;
    try {
      load_edited(dir, c.edit);
      ADD_FAILURE() << c.field << ": expected an error";
    } catch (const EmbedError& e) {
      EXPECT_EQ(e.type_name(), "ModelFormatError");
      EXPECT_NE(std::string(e.what()).find(std::string(": ") + c.field + " "), std::string::npos) << e.what();
    }
  }

  // The forms the runner does implement load and tokenize as the fixture does.
  const std::function<void(Json&)> accepted[] = {
      [](Json& t) { t["normalizer"] = nullptr; },
      [](Json& t) {
        t["post_processor"] = {{"type", "RobertaProcessing"},
                               {"cls", {"<s>", 0}},
                               {"sep", {"</s>", 2}},
                               {"add_prefix_space", false},
                               {"trim_offsets", true}};
      },
      [](Json& t) {
        t["post_processor"] = {{"type", "Sequence"},
                               {"processors", {{{"type", "ByteLevel"}}, template_processor("<s>", 0)}}};
      },
      [](Json& t) {
        const Json byte_level = t["pre_tokenizer"];
        t["pre_tokenizer"] = {{"type", "Sequence"}, {"pretokenizers", Json::array({byte_level})}};
        t["model"]["dropout"] = nullptr;
        t["model"]["continuing_subword_prefix"] = "";
      },
  };
  for (const auto& edit : accepted) {
    const common::TempDir dir;
    EXPECT_EQ(load_edited(dir, edit).encode_with_specials("привет мир", 512),
              (std::vector<std::int64_t>{0, 276, 295, 297, 279, 301, 2}));
  }
  // add_prefix_space puts a blank before the text, as the byte-level pre-tokenizer does.
  const common::TempDir dir;
  const BpeTokenizer spaced =
      load_edited(dir, [](Json& t) { t["pre_tokenizer"]["add_prefix_space"] = true; });
  EXPECT_EQ(spaced.encode("слово"), (std::vector<std::int64_t>{308, 309, 310}));
  EXPECT_EQ(spaced.encode(" слово"), (std::vector<std::int64_t>{308, 309, 310}));
}

TEST(BpeTokenizer, MissingTokenizerFilesAreAFormatError) {
  const common::TempDir dir;
  try {
    BpeTokenizer::from_directory(dir.path());
    FAIL() << "expected an error";
  } catch (const EmbedError& e) {
    EXPECT_EQ(e.type_name(), "ModelFormatError");
    EXPECT_NE(std::string(e.what()).find("tokenizer.json"), std::string::npos);
  }
}

}  // namespace
}  // namespace sonotrim::platform::embed
