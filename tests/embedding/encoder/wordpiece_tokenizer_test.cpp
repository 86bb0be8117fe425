/*
 * Checks the WordPiece tokenizer against a small fixture directory: normalised texts and ids must
 * equal those stored in expected.json, and a tokenizer.json with one setting changed must be
 * refused with an error that names the setting. The JSON is parsed anew for each use, so a test
 * may edit its copy freely.
 */
#include "embedding/encoder/wordpiece_tokenizer.hpp"

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "embed_fixture.hpp"
#include "embedding/encoder/embed_error.hpp"

namespace sonotrim::platform::embed {
namespace {

namespace fs = std::filesystem;

// The tiny WordPiece tokenizer and its reference ids and normalised texts (make_tiny_wordpiece.py).
fs::path wordpiece_dir() {
  return testing::embed_fixture_dir() / "tiny_wordpiece";
}
Json wordpiece_json() {
  return Json::parse(common::read_file(wordpiece_dir() / "tokenizer.json"));
}

TEST(WordPieceTokenizer, MatchesTheReferenceIdsAndNormalisedTexts) {
  const auto tokenizer = load_tokenizer(wordpiece_dir());
  // A cast to a reference throws std::bad_cast on a mismatch, so this line also checks which
  // tokenizer class load_tokenizer chose.
  const auto& wordpiece = dynamic_cast<const WordPieceTokenizer&>(*tokenizer);
  const Json expected = Json::parse(common::read_file(wordpiece_dir() / "expected.json"));
  for (const Json& c : expected["cases"]) {
    const std::string text = c["text"].get<std::string>();
    EXPECT_EQ(wordpiece.normalize(text), c["normalized"].get<std::string>()) << text;
    EXPECT_EQ(tokenizer->encode_with_specials(text, 512), c["ids"].get<std::vector<std::int64_t>>()) << text;
  }
}

TEST(WordPieceTokenizer, RefusesPipelinesItDoesNotImplement) {
  struct Change {
    const char* what;
    void (*apply)(Json&);
    const char* field;
  };
  const Change changes[] = {
      {"no unknown piece", [](Json& j) { j["model"]["unk_token"] = "[NOPE]"; }, "model.unk_token"},
      {"another normalizer",
       [](Json& j) {
         j["normalizer"] = {{"type", "NFC"}};
       },
       "normalizer"},
      {"another pre-tokenizer",
       [](Json& j) {
         j["pre_tokenizer"] = {{"type", "Whitespace"}};
       },
       "pre_tokenizer"},
      {"no wrapping", [](Json& j) { j["post_processor"] = nullptr; }, "post_processor"},
  };
  for (const Change& change : changes) {
    // A fresh parse per case keeps one change from causing the next case's refusal.
    Json root = wordpiece_json();
    change.apply(root);
    try {
      (void)WordPieceTokenizer::from_tokenizer_json(root, "tokenizer.json");
      ADD_FAILURE() << change.what << " was accepted";
    } catch (const EmbedError& e) {
      // The field must follow the file name directly, as in "tokenizer.json: model.unk_token"; a
      // refusal for some other setting fails the test.
      EXPECT_NE(std::string(e.what()).find(std::string("tokenizer.json: ") + change.field), std::string::npos)
          << change.what << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace sonotrim::platform::embed
