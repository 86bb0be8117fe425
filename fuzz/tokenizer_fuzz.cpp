// The byte-level BPE tokenizer: texts through a real tokenizer (first byte 0), and tokenizer
// files (tokenizer.json, or vocab.json with merges.txt split at the first NUL) through the loaders.
#include <exception>

#include "embedding/encoder/bpe_tokenizer.hpp"
#include "fuzz_support.hpp"

using namespace sonotrim;
using platform::embed::BpeTokenizer;

namespace {
// Loaded at the first use and then kept, so later inputs skip the file read. If loading throws,
// the static stays uninitialised and the next call tries again.
const BpeTokenizer& fixture_tokenizer() {
  static const BpeTokenizer tokenizer =
      BpeTokenizer::from_tokenizer_json(std::filesystem::path(SONOTRIM_SOURCE_DIR) /
                                        "tests/fixtures/embed/tiny_roberta_cls_f32/tokenizer.json");
  return tokenizer;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte selects the path, so an empty input has none to take.
  if (size == 0) return 0;
  const std::string body = fuzz::input_text(data + 1, size - 1);
  try {
    // Zero is tested first because it is even and would otherwise fall into the last branch. Odd
    // values take tokenizer.json, other even values the file pair.
    if (data[0] == 0) {
      (void)fixture_tokenizer().encode(body);
      (void)fixture_tokenizer().encode_with_specials(body, 16);
    } else if (data[0] & 1) {
      const auto tok = BpeTokenizer::from_tokenizer_json(fuzz::write_scratch("tokenizer.json", body));
      (void)tok.encode("Привет, мир! hello 123");
    } else {
      // A body of "{}", NUL, "a b" gives the vocabulary "{}" and the merges "a b".
      const std::size_t cut = body.find('\0');
      const auto vocab = fuzz::write_scratch("vocab.json", body.substr(0, cut));
      // Without a NUL the merges file is empty. The check is needed because npos + 1 wraps to 0,
      // which would make the whole body the merges as well.
      const auto merges =
          fuzz::write_scratch("merges.txt", cut == std::string::npos ? std::string() : body.substr(cut + 1));
      const auto tok = BpeTokenizer::from_vocab_merges(vocab, merges);
      (void)tok.encode("Привет, мир! hello 123");
    }
  } catch (const std::exception&) {
  }
  return 0;
}
