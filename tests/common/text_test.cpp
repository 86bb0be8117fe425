/*
 * Checks Unicode text helpers, the regex wrapper and decimal rounding against fixed examples,
 * mostly Cyrillic, where handling bytes instead of characters would give wrong results. The last
 * test instead compares the rounding function with a slower reference over generated values.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

#include "common/numbers.hpp"
#include "common/regex.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace sonotrim::common {
namespace {

TEST(Text, UnicodeTrimLowerAndForms) {
  EXPECT_EQ(trim("\u00a0\u3000 Слово\t\n"), "Слово");
  EXPECT_EQ(lower("ПРИВЕТ Ёж ABC"), "привет ёж abc");
  EXPECT_EQ(yo_to_ye("Ёлка ещё"), "Елка еще");
  EXPECT_EQ(nfkc("ﬁ１"), "fi1");
  EXPECT_EQ(char_length("ёж"), 2u);
  // The last argument is an end index, not a count: characters 1 and 2 are "ри", while a count of
  // 3 would give "рив".
  EXPECT_EQ(substr_chars("привет", 1, 3), "ри");
  // The byte FF cannot occur in UTF-8, so it is replaced by U+FFFD, the three bytes expected here.
  EXPECT_EQ(sanitize_utf8("a\xff"), "a\xEF\xBF\xBD");
}

TEST(Text, SplittingAndJoining) {
  EXPECT_EQ(split_ws("  раз\u00a0два  три "), (std::vector<std::string>{"раз", "два", "три"}));
  // Unlike split_ws, an explicit separator keeps the empty piece between two neighbours.
  EXPECT_EQ(split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(collapse_ws(" a \n b "), "a b");
  EXPECT_EQ(join({"a", "b"}, "-"), "a-b");
}

TEST(Text, Categories) {
  // The letter ё lies outside the code range а to я, so a plain range check would miss it; the
  // pattern in the regex test lists it separately for the same reason.
  EXPECT_TRUE(is_latin_or_cyrillic_letter_or_digit(U'ё'));
  EXPECT_TRUE(is_latin_or_cyrillic_letter_or_digit(U'7'));
  EXPECT_FALSE(is_latin_or_cyrillic_letter_or_digit(U'-'));
  EXPECT_FALSE(is_latin_or_cyrillic_letter_or_digit(U'α'));
  EXPECT_TRUE(is_alpha(U'α'));
  EXPECT_TRUE(is_punct(U'—'));
}

TEST(Regex, UnicodeClassesAndReplacement) {
  Regex word(R"([a-zа-яё0-9]+)", Regex::kIgnoreCase);
  EXPECT_EQ(word.find_all_strings("Ну, ЭТО — test-42!"),
            (std::vector<std::string>{"Ну", "ЭТО", "test", "42"}));
  Regex letters(R"(\p{L}+)");
  EXPECT_EQ(letters.replace_all("ab 12 вг", "<$0>"), "<ab> 12 <вг>");
  EXPECT_TRUE(Regex(R"(\d+)").full_match("123"));
  EXPECT_FALSE(Regex(R"(\d+)").full_match("123a"));
  EXPECT_EQ(Regex(R"(\s*,\s*)").split("a , b,c"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Numbers, RoundHalfEvenOnTheBinaryValue) {
  // 2.675 is stored slightly below the tie and goes down. 0.125 and 0.375 are exact ties and go to
  // the even digit, 0.12 and 0.38.
  EXPECT_DOUBLE_EQ(round_to(2.675, 2), 2.67);
  EXPECT_DOUBLE_EQ(round_to(0.125, 2), 0.12);
  EXPECT_DOUBLE_EQ(round_to(0.375, 2), 0.38);
  EXPECT_DOUBLE_EQ(round_to(1.0000004, 6), 1.0);
  EXPECT_DOUBLE_EQ(round_to(-1.2345675, 6), -1.234568);
  EXPECT_EQ(format_fixed(1.5, 3), "1.500");
}

}  // namespace
}  // namespace sonotrim::common

namespace sonotrim::common {
namespace {

// The fast rounding path must agree with rounding the printed digits.
TEST(Numbers, RoundingAgreesWithPrintedDigits) {
  // A fixed seed repeats the same values on each run. It must not be zero, because shifts and xors
  // would then yield zero forever.
  std::uint64_t state = 88172645463325252ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 200000; ++i) {
    const int digits = static_cast<int>(next() % 7);
    const double magnitude = std::pow(10.0, static_cast<double>(next() % 9) - 3.0);
    double value = (static_cast<double>(next() % 2000001) - 1000000.0) / 1000000.0 * magnitude;
    // Every third value lands close to a tie at three digits: 0.1234 becomes 0.123 + 0.0005 =
    // 0.1235, halfway between 0.123 and 0.124.
    if (i % 3 == 0) value = std::round(value * 1000.0) / 1000.0 + 0.0005;  // near ties
    const double slow = std::strtod(format_fixed(value, digits).c_str(), nullptr);
    // The comparison is exact, without the small tolerance of EXPECT_DOUBLE_EQ, and the first
    // mismatch ends the test.
    ASSERT_EQ(round_to(value, digits), slow == 0.0 ? std::copysign(0.0, value) : slow)
        << value << " " << digits;
  }
}

}  // namespace
}  // namespace sonotrim::common
