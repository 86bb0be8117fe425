#include "embedding/encoder/unigram_tokenizer.hpp"

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "embed_fixture.hpp"
#include "embedding/encoder/embed_error.hpp"
#include "embedding/encoder/precompiled_charsmap.hpp"

namespace sonotrim::platform::embed {
namespace {

namespace fs = std::filesystem;
using testing::embed_fixture_dir;

// The tiny Unigram tokenizer and its reference ids and normalised texts (make_tiny_unigram.py).
fs::path unigram_dir() {
  return embed_fixture_dir() / "tiny_unigram";
}
const Json& unigram_expected() {
  static const Json expected = Json::parse(common::read_file(unigram_dir() / "expected.json"));
  return expected;
}
Json unigram_json() {
  return Json::parse(common::read_file(unigram_dir() / "tokenizer.json"));
}

TEST(UnigramTokenizer, MatchesTheReferenceIdsAndNormalisedTexts) {
  const auto tokenizer = load_tokenizer(unigram_dir());
  const auto& unigram = dynamic_cast<const UnigramTokenizer&>(*tokenizer);
  for (const Json& c : unigram_expected()["cases"]) {
    const std::string text = c["text"].get<std::string>();
    EXPECT_EQ(unigram.normalize(text), c["normalized"].get<std::string>()) << text;
    EXPECT_EQ(tokenizer->encode_with_specials(text, 512), c["ids"].get<std::vector<std::int64_t>>()) << text;
  }
}

TEST(UnigramTokenizer, CutsLongTextsToTheMaximumWithTheSpecialsKept) {
  const UnigramTokenizer tokenizer = UnigramTokenizer::from_tokenizer_json(unigram_dir() / "tokenizer.json");
  const std::vector<std::int64_t> body = tokenizer.encode("привет мир привет мир");
  ASSERT_GT(body.size(), 6u);
  const std::vector<std::int64_t> cut = tokenizer.encode_with_specials("привет мир привет мир", 6);
  EXPECT_EQ(cut, (std::vector<std::int64_t>{0, body[0], body[1], body[2], body[3], 2}));
}

TEST(UnigramTokenizer, ARunOfUnknownCharactersIsOneUnknownId) {
  const UnigramTokenizer tokenizer = UnigramTokenizer::from_tokenizer_json(unigram_dir() / "tokenizer.json");
  // "▁" is a piece of its own; the three snowmen after it are one unknown id.
  EXPECT_EQ(tokenizer.segment("\xE2\x96\x81☃☃☃"), (std::vector<std::int64_t>{4, tokenizer.unk_id()}));
  // A special token's text is not a piece: a text cannot spell one.
  for (std::int64_t id : tokenizer.encode("<s></s><mask>")) {
    EXPECT_NE(id, tokenizer.bos_id());
    EXPECT_NE(id, tokenizer.eos_id());
  }
}

TEST(UnigramTokenizer, RefusesPipelinesItDoesNotImplement) {
  struct Change {
    const char* what;
    void (*apply)(Json&);
    const char* field;
  };
  const Change changes[] = {
      {"byte fallback", [](Json& j) { j["model"]["byte_fallback"] = true; }, "model.byte_fallback"},
      {"no unknown id", [](Json& j) { j["model"]["unk_id"] = nullptr; }, "model.unk_id"},
      {"a bad piece", [](Json& j) { j["model"]["vocab"][5] = "x"; }, "model.vocab[5]"},
      {"an unknown normalizer",
       [](Json& j) {
         j["normalizer"]["normalizers"][1] = {{"type", "NFD"}};
       },
       "normalizer.normalizers[1]"},
      {"split after the marker",
       [](Json& j) {
         std::swap(j["pre_tokenizer"]["pretokenizers"][0], j["pre_tokenizer"]["pretokenizers"][1]);
       },
       "pre_tokenizer.pretokenizers[1]"},
      {"a pair-only processor",
       [](Json& j) {
         j["post_processor"] = {{"type", "ByteLevel"}};
       },
       "post_processor"},
  };
  for (const Change& change : changes) {
    Json root = unigram_json();
    change.apply(root);
    try {
      (void)UnigramTokenizer::from_tokenizer_json(root, "tokenizer.json");
      ADD_FAILURE() << change.what << " was accepted";
    } catch (const EmbedError& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("tokenizer.json: ") + change.field), std::string::npos)
          << change.what << ": " << e.what();
    }
  }
}

TEST(PrecompiledCharsmap, ReplacesKnownClustersAndCodePoints) {
  const PrecompiledCharsmap map =
      PrecompiledCharsmap::from_base64(unigram_expected()["charsmap"].get<std::string>());
  struct Case {
    const char* text;
    const char* normalized;
  };
  const Case cases[] = {
      {"", ""},
      {"plain текст", "plain текст"},
      // Single code points with a rule; Ｂ has none and stays.
      {"ＡＢ１①", "AＢ11"},
      {"ﬁ", "fi"},
      // Two-code-point keys match as one cluster.
      {"е\u0308 и\u0306", "ё й"},
      // A short cluster that starts with a key is replaced as a whole by that key's replacement,
      // its mark dropped, as the reference tokenizer does.
      {"Ａ\u0301", "A"},
      // A cluster of six bytes or more is looked up code point by code point.
      {"Ａ\u0301\u0301", "A\u0301\u0301"},
      {"a\u00a0b\u3000c\u200bd", "a b cd"},
  };
  for (const Case& c : cases) EXPECT_EQ(map.normalize(c.text), c.normalized) << c.text;
}

TEST(PrecompiledCharsmap, RefusesMapsWhoseSizesDoNotFit) {
  EXPECT_THROW(PrecompiledCharsmap(std::string_view("\x01\x00", 2)), EmbedError);
  // A trie size larger than the whole map.
  EXPECT_THROW(PrecompiledCharsmap(std::string_view("\xFF\x00\x00\x00\x00\x00", 6)), EmbedError);
  EXPECT_THROW(PrecompiledCharsmap::from_base64("abc"), EmbedError);
  // An empty trie maps nothing.
  EXPECT_EQ(PrecompiledCharsmap(std::string_view("\x00\x00\x00\x00", 4)).normalize("ＡＢ"), "ＡＢ");
}

}  // namespace
}  // namespace sonotrim::platform::embed
