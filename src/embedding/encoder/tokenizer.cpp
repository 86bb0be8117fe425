/*
 * Picks and builds the tokenizer a model folder describes, and adds the special ids around a
 * text's own ids. The loader looks at the model type in tokenizer.json and passes the parsed JSON
 * to the matching class, or builds a BPE tokenizer from the directory when that file is absent.
 * The JSON helpers return an empty optional for any layout they do not recognise, which leaves it
 * to the caller to refuse it.
 */
#include "embedding/encoder/tokenizer.hpp"

#include "embedding/encoder/bpe_tokenizer.hpp"
#include "embedding/encoder/embed_error.hpp"
#include "embedding/encoder/unigram_tokenizer.hpp"
#include "embedding/encoder/wordpiece_tokenizer.hpp"

namespace sonotrim::platform::embed {
namespace {

// The id of a special token given as [token, id] (RobertaProcessing, BertProcessing).
std::optional<std::int64_t> pair_id(const Json& pair) {
  if (pair.is_array() && pair.size() == 2 && pair[1].is_number_integer()) return pair[1].get<std::int64_t>();
  return std::nullopt;
}

// The id of a template's special-token piece, looked up in its special_tokens table.
std::optional<std::int64_t> template_special_id(const Json& processor, const Json& piece) {
  if (!piece.is_object() || !piece.contains("SpecialToken")) return std::nullopt;
  const Json& special = piece["SpecialToken"];
  if (!special.is_object() || !special.contains("id") || !special["id"].is_string()) return std::nullopt;
  // The conditional yields a temporary, and binding it to a const reference keeps it alive to the
  // end of the function.
  const Json& table = processor.contains("special_tokens") ? processor["special_tokens"] : Json();
  const std::string name = special["id"].get<std::string>();
  if (!table.is_object() || !table.contains(name)) return std::nullopt;
  const Json& ids = table[name].is_object() && table[name].contains("ids") ? table[name]["ids"] : Json();
  // A special token that expands to several ids cannot be expressed as one first or last id, so it
  // counts as unrecognised.
  if (!ids.is_array() || ids.size() != 1 || !ids[0].is_number_integer()) return std::nullopt;
  return ids[0].get<std::int64_t>();
}

}  // namespace

// With max_length 5 and a body of 7 ids, 3 body ids are kept and 5 are returned. The two special
// ids are added even when max_length is below 2, so callers should pass at least 2.
std::vector<std::int64_t> Tokenizer::encode_with_specials(std::string_view text,
                                                          std::size_t max_length) const {
  std::vector<std::int64_t> body = encode(text);
  // Testing before subtracting keeps the unsigned difference from wrapping for limits of 0 or 1.
  const std::size_t room = max_length > 2 ? max_length - 2 : 0;
  if (body.size() > room) body.resize(room);
  std::vector<std::int64_t> ids;
  ids.reserve(body.size() + 2);
  ids.push_back(bos_id());
  ids.insert(ids.end(), body.begin(), body.end());
  ids.push_back(eos_id());
  return ids;
}

std::unique_ptr<Tokenizer> load_tokenizer(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / "tokenizer.json";
  if (!std::filesystem::is_regular_file(path))
    return std::make_unique<BpeTokenizer>(BpeTokenizer::from_directory(dir));
  const Json root = read_model_json(path);
  const Json& model = root.is_object() && root.contains("model") ? root["model"] : Json();
  if (tokenizer_json::type_of(model) == "Unigram") {
    return std::make_unique<UnigramTokenizer>(UnigramTokenizer::from_tokenizer_json(root, path));
  }
  if (tokenizer_json::type_of(model) == "WordPiece") {
    return std::make_unique<WordPieceTokenizer>(WordPieceTokenizer::from_tokenizer_json(root, path));
  }
  // Takes every remaining type, including a missing one, so rejecting an unsuitable model is left
  // to the BPE reader.
  return std::make_unique<BpeTokenizer>(BpeTokenizer::from_tokenizer_json(root, path));
}

namespace tokenizer_json {

// The fallback text equals none of the type names compared in the functions here, so an untyped
// step falls through their branches.
std::string type_of(const Json& step) {
  const Json& type = step.is_object() && step.contains("type") ? step["type"] : Json();
  return type.is_string() ? type.get<std::string>() : std::string("of no known type");
}

// For "cls": ["<s>", 0] and "sep": ["</s>", 2] the result is (0, 2). Both ids must be found, as
// half a pair is never returned.
std::optional<std::pair<std::int64_t, std::int64_t>> wrapping_ids(const Json& processor) {
  const std::string type = type_of(processor);
  if (type == "RobertaProcessing" || type == "BertProcessing") {
    const auto cls = pair_id(processor.contains("cls") ? processor["cls"] : Json());
    const auto sep = pair_id(processor.contains("sep") ? processor["sep"] : Json());
    if (cls && sep) return std::make_pair(*cls, *sep);
    return std::nullopt;
  }
  if (type == "TemplateProcessing") {
    const Json& single = processor.contains("single") ? processor["single"] : Json();
    // Only the exact form special, sequence, special is accepted; a template with an extra piece
    // would need ids that a pair cannot carry.
    if (!single.is_array() || single.size() != 3 || !single[1].is_object() ||
        !single[1].contains("Sequence")) {
      return std::nullopt;
    }
    const auto first = template_special_id(processor, single[0]);
    const auto last = template_special_id(processor, single[2]);
    if (first && last) return std::make_pair(*first, *last);
  }
  return std::nullopt;
}

// The field and the complaint are joined by a space into one phrase, so `what` should read on from
// the field name.
void refuse_field(const std::filesystem::path& path, const std::string& field, const std::string& what) {
  throw model_format_error("Unsupported tokenizer in " + path.string() + ": " + field + " " + what);
}

}  // namespace tokenizer_json
}  // namespace sonotrim::platform::embed
