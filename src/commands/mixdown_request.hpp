#pragma once
// The request shape shared by the commands that transcribe one mixdown and answer on the host's
// timeline (smart markers, topic colour map): payload reading, the mixdown and its timeline
// offset, and the transcription with word timestamps.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "speech/speech.hpp"

namespace sonotrim::mixdown_request {

// {ok: false, message}.
Json failure_answer(const std::string& message);

// The payload object, or the failure answer for a missing ("Missing payload argument.") or
// unreadable ("Invalid payload: …") payload. A payload that is not an object throws
// "{label} payload must be a JSON object." (the front door reports it).
struct PayloadRead {
  Json payload;
  std::optional<Json> failure;
};
PayloadRead read_payload(const std::string* payload_text, const std::string& label);

// The payload member as an object: a missing or empty value gives an empty object; any other
// non-object throws "{label} {what} must be a JSON object.".
Json object_member(const Json& payload, const std::string& key, const std::string& label,
                   const std::string& what);

struct MixdownSource {
  Json mixdown = Json::object();
  double offset = 0.0;     // timeline time of the mixdown's first sample
  std::string audio_path;  // empty when the mixdown names no existing file
};
// `mixdown.path`, and the offset from `analysisRange.startSeconds` (the payload's, else the
// mixdown's; 0 when missing or not a number).
MixdownSource read_mixdown_source(const Json& payload, const std::string& label);

// The refusal {ok: false, message} when a file the payload names for writing would overwrite the
// mixdown or another output (the command's rows of the request-file table), or nothing.
std::optional<Json> refuse_output_clash(std::string_view command, const Json& payload);

// The recogniser options the two commands share: `retakeModel` (trimmed; empty keeps `model`)
// and `retakeOnnxProviders` (a non-empty list replaces `providers`).
void read_recogniser_choice(const Json& merged, std::string& model, Json& providers);

// Transcribes with word timestamps into segments; on failure gives the answer "ASR failed: …" in
// `failure`.
struct Transcript {
  std::vector<retakes::Segment> segments;
  std::optional<Json> failure;
};
Transcript transcribe_mixdown(const std::string& audio_path, const std::string& model,
                              const std::string& language, const Json& providers);

}  // namespace sonotrim::mixdown_request
