/*
 * Checks that JSON reading answers bad input with a discarded value and an error text instead of a
 * crash or an exception. Nesting is tried on both sides of the limit, and parser failures are
 * checked for the full error and for the shorter reason taken from it.
 */
#include "common/json_read.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sonotrim::common {
namespace {

// Wraps inner in depth arrays: depth 2 gives [[1]].
std::string nested(std::size_t depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(JsonRead, NestingIsBoundedAndBracketsInTextsDoNotCount) {
  // The outer object, the array and the object in it make 3; the brackets in the text of b add
  // nothing.
  EXPECT_EQ(json_nesting_depth(R"({"a": [1, {"b": "[[[{{{\"]]]"}], "c": {}})"), 3u);
  EXPECT_TRUE(read_json(nested(kMaxJsonDepth)).ok());
  const JsonRead deep = read_json(nested(kMaxJsonDepth + 1));
  EXPECT_TRUE(deep.value.is_discarded());
  EXPECT_EQ(deep.error, "nesting deeper than 512 levels");
  // Tens of thousands of levels, the size of a command-line argument: refused, no crash.
  const JsonRead huge = read_json(R"({"options": {"deep": )" + nested(47000) + "}}");
  EXPECT_FALSE(huge.ok());
  EXPECT_TRUE(parse_json_or_discarded(nested(47000)).is_discarded());
  // Brackets inside a text, escaped quotes included, are not nesting.
  EXPECT_TRUE(read_json("\"" + std::string(5000, '[') + "\\\"" + std::string(5000, '{') + "\"").ok());
}

TEST(JsonRead, UnreadableTextsGiveTheParserReason) {
  struct Case {
    std::string text;
    std::string reason_part;
  };
  const Case cases[] = {
      {R"({"options":{"minSilenceMs":2000})", "unexpected end of input"},
      {"{\"a\": \"\xff\"}", "ill-formed UTF-8"},
      {R"({"a": 1e400})", "number overflow"},
      {"", "unexpected end of input"},
  };
  for (const Case& c : cases) {
    const JsonRead read = read_json(c.text);
    EXPECT_FALSE(read.ok()) << c.text;
    EXPECT_TRUE(read.value.is_discarded()) << c.text;
    EXPECT_NE(read.reason().find(c.reason_part), std::string::npos) << read.reason();
    // A search from the end limited to position 0 can match only at the start, so this tests the
    // prefix.
    EXPECT_EQ(read.error.rfind("[json.exception.", 0), 0u) << read.error;
    EXPECT_EQ(read.reason(), read.error.substr(read.error.find("] ") + 2));  // prefix removed
  }
  const JsonRead fine = read_json(R"({"a": [1, 2.0, "x"]})");
  EXPECT_TRUE(fine.ok());
  EXPECT_EQ(fine.value["a"][1], 2.0);
}

}  // namespace
}  // namespace sonotrim::common
