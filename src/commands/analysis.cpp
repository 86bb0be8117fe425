/*
 * Runs one audio analysis from the command line and delivers its answer as JSON. The arguments
 * become an input path and a payload text; the parsed payload and options drive both the pipeline
 * and the choice of transport. Output paths are checked for conflicts before the pipeline starts.
 * The answer then goes whole to standard output, or into a result file, with an optional sidecar
 * report, while standard output carries a short envelope pointing at them. Failures travel as
 * exceptions up to the entry function, which turns them into an ok:false answer.
 */
#include "commands/analysis.hpp"

#include <algorithm>
#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <vector>

#include "analysis/analysis.hpp"
#include "commands/request_files.hpp"
#include "common/files.hpp"
#include "common/json_write.hpp"
#include "common/loose.hpp"
#include "common/progress.hpp"
#include "common/text.hpp"

namespace sonotrim::analysis {
namespace {

// Written both into the result file's transport record and into the envelope, so the two agree.
constexpr const char* kProtocol = "analysis_file_v1";
constexpr const char* kUsage = "usage: sonotrim [-h] [--payload PAYLOAD] input [payload]";

// The argument parser's rejection: the usage text went to standard error; the answer's message
// says what was wrong ("0" for the help request, which is no error).
struct ArgumentRejected : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// payload_text stays unset when no payload was given or the flag was empty with no positional to
// replace it; the entry function then hands the payload parser a null pointer.
struct ParsedArgs {
  std::string input_path;
  std::optional<std::string> payload_text;
};

// The usage and error go to standard error because standard output is kept for the JSON answer,
// whose message comes from the exception thrown here.
[[noreturn]] void reject(const std::string& message) {
  std::cerr << kUsage << "\nsonotrim: error: " << message << std::endl;
  throw ArgumentRejected("Invalid arguments: " + message);
}

void print_help() {
  std::cerr << kUsage << "\n\nSonoTrim silence detection helper\n\npositional arguments:\n"
            << "  input              Path to input audio/video\n"
            << "  payload            JSON payload string\n\noptions:\n"
            << "  -h, --help         show this help message and exit\n"
            << "  --payload PAYLOAD  JSON payload string" << std::endl;
}

// The part before the dot may be empty and the part after it may not: "-.5" gives "" and "5" and
// passes, "-5." gives "5" and "" and fails. A second dot lands in the fraction, so "-1.2.3" fails
// on "2.3".
bool is_negative_number(const std::string& arg) {
  // "-5", "-0.5", "-.5"
  if (arg.size() < 2 || arg[0] != '-') return false;
  const std::size_t dot = arg.find('.');
  const std::string whole = arg.substr(1, dot == std::string::npos ? std::string::npos : dot - 1);
  const std::string fraction = dot == std::string::npos ? "" : arg.substr(dot + 1);
  auto digits = [](const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
  };
  if (dot == std::string::npos) return !whole.empty() && digits(whole);
  return !fraction.empty() && digits(whole) && digits(fraction);
}

// A leading dash marks a flag, except in a negative number or a text with a blank: those are
// values, so a path such as "-take 1.wav" or a payload "-1" is read as a positional argument.
bool looks_like_option(const std::string& arg) {
  // A lone "-" is too short to be a flag and counts as a positional.
  if (arg.size() < 2 || arg[0] != '-') return false;
  return !is_negative_number(arg) && arg.find(' ') == std::string::npos;
}

// Element 0 is the script name, so reading starts at 1. Unknown arguments are collected rather
// than refused on sight, so one message can list them together; a missing input is reported ahead
// of them.
ParsedArgs parse_arguments(const Argv& argv) {
  std::vector<std::string> positionals;
  std::optional<std::string> flag_payload;
  std::vector<std::string> unknown;
  bool only_positionals = false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    // Only the first "--" is a separator; a later one is taken as a positional, like everything
    // else after the first.
    if (!only_positionals && arg == "--") {
      only_positionals = true;
    } else if (!only_positionals && (arg == "-h" || arg == "--help")) {
      print_help();
      throw ArgumentRejected("0");
    } else if (!only_positionals && arg == "--payload") {
      // A following "-1" or "{...}" is accepted as the value, but "--" or "-x" is refused. The
      // "--payload=" form has no such test and can carry a value with a leading dash.
      if (i + 1 >= argv.size() || looks_like_option(argv[i + 1]))
        reject("argument --payload: expected one argument");
      flag_payload = argv[++i];
    } else if (!only_positionals && common::starts_with(arg, "--payload=")) {
      // 10 is the length of "--payload=". The value may come out empty, which later counts as no
      // flag payload.
      flag_payload = arg.substr(10);
    } else if (!only_positionals && looks_like_option(arg)) {
      unknown.push_back(arg);
    } else {
      positionals.push_back(arg);
    }
  }
  if (positionals.empty()) reject("the following arguments are required: input");
  // Only the input and one payload have a place, so a third positional and those after it join the
  // unknown arguments.
  for (std::size_t i = 2; i < positionals.size(); ++i) unknown.push_back(positionals[i]);
  if (!unknown.empty()) {
    const bool dashed = std::any_of(unknown.begin(), unknown.end(),
                                    [](const std::string& a) { return looks_like_option(a); });
    reject("unrecognized arguments: " + common::join(unknown, " ") +
           (dashed ? " (a file name that begins with \"-\" goes after \"--\": sonotrim analysis -- -name.wav "
                     "PAYLOAD)"
                   : ""));
  }
  ParsedArgs parsed;
  parsed.input_path = positionals[0];
  // A non-empty flag wins over the second positional, which is then ignored without an error; an
  // empty flag gives way to it.
  if (flag_payload && !flag_payload->empty()) {
    parsed.payload_text = flag_payload;
  } else if (positionals.size() > 1) {
    parsed.payload_text = positionals[1];
  }
  return parsed;
}

// First member that is set, by the "else" rule of the transport chains.
const Json& first_set(const Json& a, const Json& b) {
  // Gives back a reference to one of its arguments, so the result must not outlive them. When both
  // are unset the caller gets the unset second one.
  return common::is_unset(a) ? b : a;
}

// Null means no value was given. The text itself may still be empty, so users of the paths test
// for that as well.
Json optional_text(const Json& value) {
  if (common::is_unset(value)) return nullptr;
  return common::plain_text(value);
}

// Only two outcomes are possible: " Compact " matches "compact" after trimming and lowering, while
// a misspelt value silently gives the other profile.
std::string read_profile(const Json& value, const std::string& wanted, const std::string& otherwise) {
  if (common::is_unset(value)) return otherwise;
  return common::lower(common::trim(common::plain_text(value))) == wanted ? wanted : otherwise;
}

// A value that cannot be read as an integer falls back like a missing one. The range applies last:
// with bounds 8 and 1000, 3 becomes 8 and 5000 becomes 1000.
long long read_limit(const Json& value, long long fallback, long long lo, long long hi) {
  const long long v = common::is_unset(value) ? fallback : common::read_int(value).value_or(fallback);
  return std::clamp(v, lo, hi);
}

// Replaces the words and texts by their counts, so a reader can still tell an empty transcript
// from an omitted one. A transcript that is not an object passes through unchanged, and members of
// the wrong type count as 0.
Json compact_transcript_summary(const Json& transcript) {
  if (!transcript.is_object()) return transcript;
  auto text_chars = [&](const char* key) -> long long {
    const Json& v = common::member(transcript, key);
    return v.is_string() ? static_cast<long long>(common::char_length(v.get_ref<const std::string&>())) : 0;
  };
  const Json& words = common::member(transcript, "words");
  Json summary = Json::object();
  summary["language"] = common::member(transcript, "language");
  summary["wordCount"] = words.is_array() ? static_cast<long long>(words.size()) : 0LL;
  summary["wordsOmitted"] = true;
  summary["textOmitted"] = true;
  summary["textChars"] = text_chars("text");
  summary["censoredTextChars"] = text_chars("censoredText");
  summary["cleanTextChars"] = text_chars("cleanText");
  return summary;
}

// Matching ignores case and outer blanks, so "gapSamples" and "Matches" both qualify.
bool is_sample_key(const std::string& key) {
  const std::string k = common::lower(common::trim(key));
  return k == "samples" || common::ends_with(k, "samples") || k == "matches";
}

// Copies the value recursively and shortens only arrays held under a sample key; other arrays keep
// their length, though their items are still searched. With limit 4, a "gapSamples" of 6 items
// keeps the first 4 and gains "gapSamplesTruncated": true.
Json limit_arrays(const Json& value, std::size_t limit) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(limit_arrays(item, limit));
    return out;
  }
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    const Json& item = it.value();
    if (item.is_array() && is_sample_key(key)) {
      Json cut = Json::array();
      for (std::size_t i = 0; i < item.size() && i < limit; ++i) cut.push_back(limit_arrays(item[i], limit));
      out[key] = std::move(cut);
      const std::string flag = key + "Truncated";
      // A flag the input already carries is left to the loop's own copy of it, so its value is not
      // overwritten here.
      if (item.size() > limit && !value.contains(flag)) out[flag] = true;
    } else {
      out[key] = limit_arrays(item, limit);
    }
  }
  return out;
}

Json failure(const std::string& message) {
  Json response = Json::object();
  response["ok"] = false;
  response["message"] = message;
  return response;
}

// Refuses outputs that would overwrite the mixdown, the FFmpeg the payload names or each other.
// Beside the table's options, the sidecar report lands beside the result file when no path is
// given for it.
std::optional<std::string> find_analysis_output_conflict(const std::string& input_path, const Json& payload,
                                                         const Json& options) {
  // Resolved by the same function that serves the delivery step, so the paths checked are the ones
  // that will be written.
  const Json config = resolve_transport_config(payload, options);
  std::vector<common::NamedPath> derived;
  const Json& result = config["resultPath"];
  const Json& sidecar = config["debugPayloadPath"];
  const auto given = [](const Json& path) { return path.is_string() && !path.get<std::string>().empty(); };
  const bool full_report = config["enabled"].get<bool>() && config["reportProfile"] == "full";
  // This must match the default sidecar name in emit_transport_stdout: "out.json" gives
  // "out.json.sidecar.json". If the two drift apart, the check looks at a file that is not the one
  // written.
  if (full_report && given(result) && !given(sidecar)) {
    derived.push_back(
        {"the sidecar report beside the result file", result.get<std::string>() + ".sidecar.json"});
  }
  return commands::find_request_file_conflict("analysis", payload, {{"mixdownPath", input_path}}, derived);
}

}  // namespace

// Members of runtimeTransport come before those of the options, and a runtimeTransport that is not
// an object counts as empty.
Json resolve_transport_config(const Json& payload, const Json& options) {
  const Json& given = common::member(payload, "runtimeTransport");
  const Json rt = given.is_object() ? given : Json::object();
  const Json result_path =
      optional_text(first_set(common::member(rt, "outputJsonPath"), common::member(rt, "resultPath")));
  const Json debug_path =
      optional_text(first_set(common::member(rt, "debugPayloadPath"), common::member(rt, "reportPath")));
  const Json& mode_value = common::member(rt, "mode");
  const bool mode_file =
      mode_value.is_string() && common::lower(common::trim(mode_value.get<std::string>())) == "file";
  // Any one of three signs turns file transport on: the flag, a non-empty result path, or mode
  // "file". The flag or mode alone leaves no path, which emit_transport_stdout refuses with an
  // exception.
  const bool enabled = common::to_bool_truthy(common::member(rt, "enabled"), false) ||
                       (result_path.is_string() && !result_path.get<std::string>().empty()) || mode_file;

  Json config = Json::object();
  config["enabled"] = enabled;
  // Derived from the decision above, not copied: a request with mode "stdout" and a result path
  // ends up as "file".
  config["mode"] = enabled ? "file" : "stdout";
  config["resultPath"] = result_path;
  config["debugPayloadPath"] = debug_path;
  // The result is delivered whole unless "compact" is asked for, and the sidecar below is written
  // only when "full" is asked for.
  config["transportProfile"] = read_profile(
      first_set(common::member(rt, "transportProfile"), common::member(options, "transportProfile")),
      "compact", "full");
  config["reportProfile"] =
      read_profile(first_set(common::member(rt, "reportProfile"), common::member(options, "reportProfile")),
                   "full", "none");
  config["reportSampleLimit"] = read_limit(
      first_set(common::member(rt, "reportSampleLimit"), common::member(options, "reportSampleLimit")), 160,
      8, 1000);
  // Unlike the report limit, this one is not looked up in the options.
  config["compactDiagSampleLimit"] = read_limit(common::member(rt, "compactDiagSampleLimit"), 40, 8, 200);
  return config;
}

std::filesystem::path write_json_atomic(const std::filesystem::path& path, const Json& value) {
  return common::write_file_atomic(path, common::dump_compact(value), "analysis.json");
}

// Zero means the default of 120. Clamping happens while the number is still signed, since a
// negative one cast to size_t would become a huge limit. The range 4 to 2000 contains both
// configured ranges, so limits from the resolved config pass unchanged.
Json limit_report_debug_arrays(const Json& value, long long sample_limit) {
  const long long limit = std::clamp<long long>(sample_limit == 0 ? 120 : sample_limit, 4, 2000);
  return limit_arrays(value, static_cast<std::size_t>(limit));
}

Json build_compact_transport_response(const Json& response, const std::string& profile,
                                      long long sample_limit) {
  if (profile != "compact" || !response.is_object()) return response;
  // Zero is replaced here because limit_report_debug_arrays would read it as 120 instead of 40.
  const long long limit = sample_limit == 0 ? 40 : sample_limit;
  Json out = response;
  for (const char* key : {"censorTranscript", "fillerTranscript"}) {
    if (out.contains(key)) out[key] = compact_transcript_summary(out[key]);
  }
  for (const char* key : {"censorDiagnostics", "fillerDiagnostics", "retakeSummary"}) {
    if (out.contains(key) && out[key].is_object()) out[key] = limit_report_debug_arrays(out[key], limit);
  }
  return out;
}

// The order matters: the sidecar is written first because the result records its path, and the
// envelope is printed last, so whoever reads it finds the files in place. If a write throws,
// nothing has reached standard output yet and the caller can still print a single answer.
void emit_transport_stdout(const Json& response, const Json& config) {
  if (!config.value("enabled", false)) {
    common::emit_stdout(response);
    return;
  }
  const Json& result_path = config["resultPath"];
  if (!result_path.is_string() || result_path.get<std::string>().empty()) {
    throw std::runtime_error("runtimeTransport.outputJsonPath is required for file transport.");
  }
  const std::string transport_profile = config["transportProfile"].get<std::string>();
  const std::string report_profile = config["reportProfile"].get<std::string>();
  const long long report_limit = config["reportSampleLimit"].get<long long>();

  std::optional<std::filesystem::path> sidecar_path;
  if (report_profile == "full") {
    const Json& debug_path = config["debugPayloadPath"];
    const std::string target = debug_path.is_string() && !debug_path.get<std::string>().empty()
                                   ? debug_path.get<std::string>()
                                   : result_path.get<std::string>() + ".sidecar.json";
    // Built from the full response, before compaction, so the sidecar keeps the words and texts a
    // compact result drops.
    sidecar_path = write_json_atomic(target, limit_report_debug_arrays(response, report_limit));
  }

  Json result = build_compact_transport_response(response, transport_profile,
                                                 config["compactDiagSampleLimit"].get<long long>());
  // A result that is not an object has no room for these members and is written as it is.
  if (result.is_object()) {
    if (sidecar_path) result["analysisDebugSidecarPath"] = sidecar_path->string();
    Json meta = Json::object();
    meta["mode"] = "file";
    meta["protocol"] = kProtocol;
    meta["transportProfile"] = transport_profile;
    meta["reportProfile"] = report_profile;
    meta["reportSampleLimit"] = report_limit;
    meta["fileBacked"] = true;
    result["analysisTransportMeta"] = std::move(meta);
  }
  const std::filesystem::path written = write_json_atomic(result_path.get<std::string>(), result);

  // Reports the analysis, not the delivery: a response with ok:false is still written to the
  // result file, and a missing or non-boolean ok counts as false.
  const Json& ok_value = common::member(response, "ok");
  const bool ok = ok_value.is_boolean() && ok_value.get<bool>();
  const Json& summary = common::member(response, "summary");
  Json envelope = Json::object();
  envelope["ok"] = ok;
  envelope["transport"] = "file";
  envelope["protocol"] = kProtocol;
  envelope["resultPath"] = written.string();
  envelope["summary"] = summary.is_object() ? summary : Json(nullptr);
  envelope["transportProfile"] = transport_profile;
  envelope["reportProfile"] = report_profile;
  if (sidecar_path) envelope["reportPath"] = sidecar_path->string();
  if (!ok) {
    const Json& message = common::member(response, "message");
    const std::string text = common::is_unset(message) ? "" : common::plain_text(message);
    // A failed envelope thus carries a non-empty message even when the response has none.
    envelope["message"] = text.empty() ? "Audio analysis failed." : text;
  }
  common::emit_stdout(envelope);
}

// Analysis and delivery have separate try blocks, so a delivery error gets its own answer. The
// return value is null on failure too; success or failure is told by "ok" in the printed JSON.
Json main(const Argv& argv) {
  Json payload = Json::object();
  Json options = Json::object();
  Json response;
  try {
    const ParsedArgs args = parse_arguments(argv);
    std::string unreadable;
    auto parsed = parse_payload(args.payload_text ? &*args.payload_text : nullptr, &unreadable);
    payload = std::move(parsed.first);
    options = std::move(parsed.second);
    common::configure_progress(payload);
    std::vector<std::string> warnings;
    // An unreadable payload does not stop the run; it is passed on to the pipeline as a warning.
    if (!unreadable.empty()) warnings.push_back(unreadable_payload_warning(unreadable));
    if (const auto conflict = find_analysis_output_conflict(args.input_path, payload, options)) {
      // Answered on standard output: the files the transport would write are the ones refused.
      payload = Json::object();
      options = Json::object();
      response = failure(*conflict);
    } else {
      response = run_pipeline(args.input_path, payload, options, warnings);
    }
  } catch (const std::exception& error) {
    // Clearing both makes the transport resolve to standard output, so an exception is answered
    // there even when a result file was requested. A failure that run_pipeline returns as a
    // response keeps the requested transport.
    payload = Json::object();
    options = Json::object();
    response = failure(error.what());
  }
  try {
    emit_transport_stdout(response, resolve_transport_config(payload, options));
  } catch (const std::exception& error) {
    // Goes straight to standard output, bypassing the transport that just failed; the analysis
    // response itself is not included.
    Json answer = failure(std::string("Failed to emit analysis transport: ") + error.what());
    answer["transportError"] = error.what();
    common::emit_stdout(answer);
  }
  return nullptr;
}

}  // namespace sonotrim::analysis
