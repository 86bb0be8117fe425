// The profanity and filler dictionaries: the file readers and matching with what they hold.
#include <exception>

#include "fuzz_support.hpp"
#include "lexicon/filler_filter.hpp"
#include "lexicon/profanity_filter.hpp"

using namespace sonotrim;

// Each input replaces the same scratch file, and both loaders then read it from the path. An input
// that is no valid dictionary costs nothing but a caught exception.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = fuzz::write_scratch("dict.json", fuzz::input_text(data, size));
  // Three fixed words in time order, so that a dictionary that does load has something to be
  // compared with.
  const Json words = Json::array({Json{{"word", "блин"}, {"start", 0.0}, {"end", 0.4}},
                                  Json{{"word", "ну"}, {"start", 0.5}, {"end", 0.7}},
                                  Json{{"word", "эээ"}, {"start", 0.8}, {"end", 1.2}}});
  // Each loader has its own try block, so a file that makes the first one throw still reaches the
  // second.
  try {
    const auto dict = profanity_filter::load_dictionary(path);
    (void)profanity_filter::find_profanity_matches(dict, words);
  } catch (const std::exception&) {
  }
  try {
    const auto dict = filler_filter::load_dictionary(path);
    for (const Json& word : words) (void)filler_filter::classify_token(dict, word);
  } catch (const std::exception&) {
  }
  return 0;
}
