/*
 * Reads a command's payload into checked inputs for a transcription and wraps what goes wrong as
 * answers. Problems take two routes: missing or unparsable text, an output clash and a failed
 * transcription come back as finished failure answers, while a member of the wrong JSON type
 * throws. The parsed payload is what ties the steps together, so it has to be read before the
 * mixdown, its offset and the clash check can be worked out from it.
 */
#include "commands/mixdown_request.hpp"

#include <exception>
#include <filesystem>
#include <stdexcept>

#include "commands/request_files.hpp"
#include "common/json_read.hpp"
#include "common/loose.hpp"
#include "common/progress.hpp"
#include "common/text.hpp"
#include "speech/speech.hpp"

namespace sonotrim::mixdown_request {

Json failure_answer(const std::string& message) {
  Json answer = Json::object();
  answer["ok"] = false;
  answer["message"] = message;
  return answer;
}

PayloadRead read_payload(const std::string* payload_text, const std::string& label) {
  PayloadRead read;
  if (!payload_text) {
    read.failure = failure_answer("Missing payload argument.");
    return read;
  }
  common::JsonRead parsed = common::read_json(*payload_text);
  if (!parsed.ok()) {
    read.failure = failure_answer("Invalid payload: " + parsed.error);
    return read;
  }
  read.payload = std::move(parsed.value);
  if (!read.payload.is_object()) throw std::runtime_error(label + " payload must be a JSON object.");
  common::configure_progress(read.payload);
  return read;
}

Json object_member(const Json& payload, const std::string& key, const std::string& label,
                   const std::string& what) {
  const Json& value = common::member(payload, key);
  // This test comes before the type check, so a falsy value that is no object counts as absent
  // instead of throwing.
  if (!common::truthy(value)) return Json::object();
  if (!value.is_object()) throw std::runtime_error(label + " " + what + " must be a JSON object.");
  return value;
}

MixdownSource read_mixdown_source(const Json& payload, const std::string& label) {
  MixdownSource source;
  source.mixdown = object_member(payload, "mixdown", label, "mixdown");
  Json range = object_member(payload, "analysisRange", label, "analysis range");
  // The two ranges are never merged: a payload range of {"endSeconds": 5} is not empty, so it wins
  // and the offset is 0, even when the mixdown's own range has a startSeconds.
  if (range.empty()) range = object_member(source.mixdown, "analysisRange", label, "analysis range");
  source.offset = common::read_number(common::member(range, "startSeconds")).value_or(0.0);
  const std::string path = common::text_or_empty(common::member(source.mixdown, "path"));
  std::error_code ec;
  // With the error code, a path that cannot be examined counts as no file instead of throwing.
  // Trimming serves the blank test alone; the path is kept as given.
  if (!common::trim(path).empty() && std::filesystem::is_regular_file(path, ec)) source.audio_path = path;
  return source;
}

std::optional<Json> refuse_output_clash(std::string_view command, const Json& payload) {
  if (const auto clash = commands::find_request_file_conflict(command, payload, {}, {}))
    return failure_answer(*clash);
  return std::nullopt;
}

void read_recogniser_choice(const Json& merged, std::string& model, Json& providers) {
  const std::string given = common::trim(common::text_or_empty(common::member(merged, "retakeModel")));
  if (!given.empty()) model = given;
  const Json& listed = common::member(merged, "retakeOnnxProviders");
  if (listed.is_array() && !listed.empty()) providers = listed;
}

Transcript transcribe_mixdown(const std::string& audio_path, const std::string& model,
                              const std::string& language, const Json& providers) {
  Transcript transcript;
  retakes::TranscribeParams params;
  params.language = language;
  params.onnx_providers = providers;
  params.word_timestamps = true;
  // When this throws, segments stays empty, so only failure tells an error from a transcription
  // without segments.
  try {
    transcript.segments = retakes::transcribe_segments(audio_path, model, params);
  } catch (const std::exception& error) {
    transcript.failure = failure_answer(std::string("ASR failed: ") + error.what());
  }
  return transcript;
}

}  // namespace sonotrim::mixdown_request
