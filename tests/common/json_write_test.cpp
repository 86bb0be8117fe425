/*
 * Checks the text written for JSON values: fractions, the four output forms and escaping. The
 * forms differ in spacing, key order and treatment of non-ASCII letters, so one value is written
 * in each and compared with the exact text.
 */
#include "common/json_write.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sonotrim::common {
namespace {

TEST(JsonWrite, FractionsUseShortestRoundTripDigits) {
  // Exponents begin at 1e16 and below 0.0001, so 1e15 is written in full. Whole values keep ".0",
  // which makes them read back as fractions.
  const std::pair<double, const char*> cases[] = {
      {0.1, "0.1"},
      {1.0, "1.0"},
      {1e-05, "1e-05"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {1.5e-10, "1.5e-10"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {2.675, "2.675"},
      {1.2345678901234568e+17, "1.2345678901234568e+17"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_fraction(value), text) << value;
}

TEST(JsonWrite, FourFormsOfTheSameValue) {
  Json v = Json::object();
  v["b"] = Json::array({1, 2.0, nullptr});
  v["a"] = "Привет";
  v["c"] = Json::object({{"z", true}, {"y", false}});
  EXPECT_EQ(dump_stdout(v), R"({"b": [1, 2.0, null], "a": "Привет", "c": {"z": true, "y": false}})");
  EXPECT_EQ(dump_compact(v), R"({"b":[1,2.0,null],"a":"Привет","c":{"z":true,"y":false}})");
  // This form sorts the keys at each level, so b, a, c becomes a, b, c: objects that differ only
  // in insertion order give the same key.
  EXPECT_EQ(dump_key(v),
            R"({"a":"\u041f\u0440\u0438\u0432\u0435\u0442","b":[1,2.0,null],"c":{"y":false,"z":true}})");
  EXPECT_EQ(dump_indented(v),
            "{\n  \"b\": [\n    1,\n    2.0,\n    null\n  ],\n  \"a\": \"Привет\",\n"
            "  \"c\": {\n    \"z\": true,\n    \"y\": false\n  }\n}");
  EXPECT_EQ(dump_indented(Json::object({{"e", Json::array()}, {"o", Json::object()}})),
            "{\n  \"e\": [],\n  \"o\": {}\n}");
}

TEST(JsonWrite, EscapesNonFiniteAndInvalidText) {
  Json v = Json::array({std::nan(""), std::numeric_limits<double>::infinity(), "a\"b\\c\n\x01",
                        "\xff"
                        "x",
                        "\xF0\x9F\x98\x80"});
  // JSON cannot express NaN or infinity, so both become null; the stray byte FF becomes U+FFFD.
  EXPECT_EQ(dump_compact(v), "[null,null,\"a\\\"b\\\\c\\n\\u0001\",\"\xEF\xBF\xBDx\",\"\xF0\x9F\x98\x80\"]");
  // A character above U+FFFF needs a surrogate pair: 0x1F600 - 0x10000 = 0xF600, which splits into
  // D83D and DE00.
  EXPECT_EQ(dump_key(Json("\xF0\x9F\x98\x80")), "\"\\ud83d\\ude00\"");
}

TEST(JsonWrite, ParseOrDiscarded) {
  EXPECT_TRUE(parse_json_or_discarded("{bad").is_discarded());
  EXPECT_EQ(parse_json_or_discarded("[1, 2.5]"), Json::array({1, 2.5}));
  EXPECT_TRUE(parse_json_or_discarded("1").is_number_integer());
  EXPECT_TRUE(parse_json_or_discarded("1.0").is_number_float());
}

}  // namespace
}  // namespace sonotrim::common
