/*
 * Turns the command line into one command call and an exit status. run passes the arguments and
 * the built-in table to run_with_table, which answers the information options directly and
 * otherwise has dispatch find the row, check the argument count and call its entry. Failures on
 * the way become a JSON error object on standard output, with status 2 for a missing or unknown
 * command and 1 for other exceptions. A failed write to standard output is handled outermost,
 * since no further JSON could be delivered there.
 */
#include "commands/runtime_entry.hpp"

#include <cmath>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "commands/model_manager.hpp"
#include "common/json_write.hpp"
#include "common/loose.hpp"
#include "common/progress.hpp"
#include "common/text.hpp"
#include "embedding/embedding.hpp"
#include "speech/ctc/onnx_ctc_model.hpp"
#include "speech/ctc/recognizer.hpp"

namespace sonotrim {

Json not_available_answer(const std::string& command) {
  Json answer = Json::object();
  answer["ok"] = false;
  answer["message"] = command + " is not available yet.";
  return answer;
}

namespace runtime_entry {
namespace {

// A failure of the hand-over, reported with code runtime_dispatch_error.
struct DispatchError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An unknown command: reported without a code, exit status 2.
struct UnsupportedCommand {
  // Trimmed and lower-cased, so " Foo " is reported as "foo". The type does not derive from
  // std::exception, which keeps it apart from the general handler.
  std::string normalized;
};

}  // namespace

// These names go into every error object, while dispatch looks only at the command table; a new
// command has to be added in both places.
const std::vector<std::string>& supported_commands() {
  static const std::vector<std::string> kCommands = {"analysis",      "btx-analyze", "model-manager",
                                                     "smart-markers", "subtitles",   "topic-color-map"};
  return kCommands;
}

// Each row holds the typed name, the number of required arguments, the name passed as argv[0], the
// message for too few arguments and the function to call.
const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> kTable = {
      {"analysis", 2, "sonotrim", "analysis expects <mixdownPath> <payloadJson>.", &analysis::main},
      {"subtitles", 1, "subtitles", "subtitles expects <payloadJson>.", &subtitles::main},
      {"model-manager", 1, "model_manager", "model-manager expects <payloadJson>.", &model_manager::main},
      {"smart-markers", 1, "smart_markers_search", "smart-markers expects <payloadJson>.",
       &smart_markers_search::main},
      {"topic-color-map", 1, "topic_color_map", "topic-color-map expects <payloadJson>.",
       &topic_color_map::main},
      {"btx-analyze", 1, "btx_analyze", "btx-analyze expects <payloadJson>.", &btx_analyze::main},
  };
  return kTable;
}

// An empty command or code leaves its member out of the object, whereas an empty message is
// replaced by a general one, so "message" is always present.
Json error_object(const std::string& message, const std::string& command, const std::string& code) {
  Json obj = Json::object();
  obj["ok"] = false;
  obj["message"] = message.empty() ? "Runtime error." : message;
  if (!command.empty()) obj["command"] = command;
  if (!code.empty()) obj["code"] = code;
  obj["commands"] = supported_commands();
  return obj;
}

// Maps whatever a command returns to a process status: 2.9 gives 2, " 3 " gives 3, and null,
// booleans, objects and arrays give 0.
int exit_status_of(const Json& result) {
  if (result.is_number_float()) {
    const double d = result.get<double>();
    return std::isfinite(d) ? static_cast<int>(std::trunc(d)) : 0;
  }
  if (result.is_number_integer() || result.is_string()) {
    if (result.is_string()) {
      const std::string text = common::trim(result.get_ref<const std::string&>());
      try {
        std::size_t used = 0;
        const long long v = std::stoll(text, &used, 10);
        // stoll stops at the first character it cannot use, so "3x" would pass as 3; requiring the
        // whole text to be consumed makes it 0. Empty or out-of-range text throws and also ends as
        // 0.
        if (used != text.size()) return 0;
        return static_cast<int>(v);
      } catch (const std::exception&) {
        return 0;
      }
    }
    return static_cast<int>(common::to_int(result, 0));
  }
  return 0;
}

std::string help_text() {
  return R"(Usage: sonotrim <command> <arguments>

SonoTrim analyses an audio mixdown for a video editor: silences, retakes, profanity and
filler words, subtitles, semantic search markers and a topic colour map. Each command prints
one JSON object on standard output.

Commands:
  analysis <mixdownPath> <payloadJson>
      silence, retake, profanity and filler ranges for one mixdown
  subtitles <payloadJson>
      subtitle cues from speech recognition; "srtPath" / "vttPath" also write SRT / WebVTT
  smart-markers <payloadJson>
      markers where the transcript matches a search query ("query") by meaning
  topic-color-map <payloadJson>
      the transcript split into coloured topic ranges
  model-manager <payloadJson> | check | download
      checks the speech and embedding models in the model cache and downloads them
  btx-analyze <payloadJson>
      transcribes an original and a cut mixdown side by side into word files

  sonotrim --help, -h    this text
  sonotrim --version     the version, the ONNX Runtime version and the model names

A payload with "progress": true makes the long commands (analysis with a speech feature,
subtitles, smart-markers, topic-color-map, btx-analyze) print progress lines on standard
error: __SOTRIM_PROGRESS__ followed by a JSON object (stage, done, total, percent). On a
terminal they show one progress line by themselves.

Environment:
  APPDATA               base directory of the transcript cache (SonoTrim/cache/pass1) and
                        the model cache (SonoTrim/hf_cache); the home directory when unset
  SONOTRIM_MODEL_CACHE  where the recogniser and the embedding runner look for models
                        (default: the model manager's cache)
  SONOTRIM_DATA_DIR     where profanity_dict.json and filler_dict.json are read (default:
                        beside the executable, else ../share/sonotrim relative to it)
  SONOTRIM_THREADS      upper bound for the recogniser's and encoder's worker threads
  HF_ENDPOINT, HF_TOKEN, HF_HOME
                        model hub address, access token and the token file's directory
  PATH                  where FFmpeg is found when the payload names none

Read more: README.md (installed as share/doc/sonotrim/README.md), with payload examples.
)";
}

std::string version_text() {
  std::string text = std::string("sonotrim ") + SONOTRIM_VERSION + "\n";
  text += "ONNX Runtime " + platform::asr::onnx_runtime_version() + "\n";
  std::string speech_repo;
  // Without an "asr" definition the bracketed repository is simply left out and the model name
  // still prints.
  if (const auto* asr = model_manager::find_definition("asr")) speech_repo = " (" + asr->repo_id + ")";
  text += std::string("speech model: ") + platform::asr::kDefaultModelName + speech_repo + "\n";
  text += std::string("embedding model: ") + semantic_embed::kDefaultModel + "\n";
  return text;
}

namespace {

void print_stdout(const std::string& text) {
  common::write_stdout(text);
}

// The informational options that the front door answers itself (exit status 0).
bool answer_information_option(const std::string& command_text) {
  // Trimmed but not lower-cased, unlike command names: "--HELP" is not recognised here and goes on
  // to dispatch, which looks for a command of that name.
  const std::string option = common::trim(command_text);
  if (option == "--help" || option == "-h") {
    print_stdout(help_text());
    return true;
  }
  if (option == "--version") {
    print_stdout(version_text());
    return true;
  }
  return false;
}

// Finds the row by the normalized name, checks the arguments and runs the entry. Refusals are
// thrown rather than printed, so that answer_request alone chooses the error object and the
// status.
int dispatch(const std::string& command_text, const std::vector<std::string>& rest,
             const std::vector<CommandSpec>& table) {
  const std::string normalized = common::lower(common::trim(command_text));
  const CommandSpec* command = nullptr;
  for (const auto& row : table) {
    if (row.name == normalized) command = &row;
  }
  if (!command) throw UnsupportedCommand{normalized};
  // For the analysis a leading "--" ends its options (so a mixdown name may begin with "-"); it is
  // passed on and not counted as an argument.
  const std::size_t marker = command->name == "analysis" && !rest.empty() && rest.front() == "--" ? 1 : 0;
  // With the marker, analysis needs three items: "--", "-mix.wav" and the payload. Without it, two
  // are enough.
  if (rest.size() < command->required_args + marker) throw DispatchError(command->missing_message);
  // A table handed to run_with_table may hold a row without a function; calling it would be
  // undefined or throw a less helpful error.
  if (!command->entry)
    throw DispatchError("Module " + (command->script_name.empty() ? "?" : command->script_name) +
                        " has no callable main().");
  // argv[0] is the script name, as in a normal main, so the user's arguments start at index 1.
  // Arguments beyond the required count are dropped; the size check above keeps the end iterator
  // within rest.
  Argv argv{command->script_name};
  argv.insert(argv.end(), rest.begin(),
              rest.begin() + static_cast<std::ptrdiff_t>(command->required_args + marker));
  return exit_status_of(command->entry(argv));
}

int answer_request(const std::vector<std::string>& args, const std::vector<CommandSpec>& table) {
  if (args.empty()) {
    common::emit_stdout(error_object("Missing runtime command.", "", "missing_command"));
    return 2;
  }
  const std::string& command_text = args[0];
  // Comes before dispatch, because these options are not in the table and would otherwise be
  // refused as unknown commands.
  if (answer_information_option(command_text)) return 0;
  try {
    return dispatch(command_text, std::vector<std::string>(args.begin() + 1, args.end()), table);
  } catch (const UnsupportedCommand& unsupported) {
    // This answer carries the normalized name and no code; the handlers below report the command
    // as it was typed, with a code.
    common::emit_stdout(error_object("Unsupported runtime command.", unsupported.normalized, ""));
    return 2;
  } catch (const std::exception& error) {
    common::emit_stdout(error_object(error.what(), command_text, "runtime_dispatch_error"));
    return 1;
  } catch (...) {
    // Nothing is known about such an exception, so the empty message lets error_object supply
    // "Runtime error."
    common::emit_stdout(error_object("", command_text, "runtime_dispatch_error"));
    return 1;
  }
}

}  // namespace

// Takes the table as a parameter, so the same handling can run with other rows. A StdoutWriteError
// raised while a handler in answer_request is printing is not caught by the sibling handlers
// there; it leaves that function and arrives here.
int run_with_table(const std::vector<std::string>& args, const std::vector<CommandSpec>& table) {
  try {
    return answer_request(args, table);
  } catch (const common::StdoutWriteError& error) {
    // The host never got the answer: say so where it can still be read, and fail.
    common::write_stderr_line("sonotrim: " + error.message + "\n");
    // A command that succeeded still ends with 1 if its answer could not be written.
    return 1;
  }
}

int run(const std::vector<std::string>& args) {
  return run_with_table(args, command_table());
}

}  // namespace runtime_entry
}  // namespace sonotrim
