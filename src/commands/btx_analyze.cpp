// The btx-analyze command: copies an original and a cut mixdown into an output directory,
// transcribes both copies, and writes their word lists and a metadata file for comparison.
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "commands/commands.hpp"
#include "commands/request_files.hpp"
#include "commands/subtitles.hpp"
#include "common/files.hpp"
#include "common/json_write.hpp"
#include "common/loose.hpp"
#include "common/numbers.hpp"
#include "common/progress.hpp"
#include "common/text.hpp"
#include "outputs/outputs.hpp"
#include "speech/speech.hpp"

namespace sonotrim::btx_analyze {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDefaultModel = "gigaam-v3-ctc";
constexpr const char* kDefaultLanguage = "ru";
// A payload file is a few kilobytes; the bound keeps /dev/zero or a huge file from being read.
constexpr std::uintmax_t kMaxPayloadFileBytes = 16u << 20;

// A failure that ends the command with {ok: false, message[, trace]} and exit status 1.
struct CommandFailure {
  std::string message;
  std::optional<std::string> trace;
};

// The payload text; `file` gets the payload file's path when the payload came from one.
std::string read_payload_text(const Argv& argv, std::string& file) {
  if (argv.size() < 2) throw CommandFailure{"Missing payload.", std::nullopt};
  const std::string& arg = argv[1];
  if (arg == "--payload-file") {
    if (argv.size() < 3) throw CommandFailure{"Missing payload file path.", std::nullopt};
    file = argv[2];
    try {
      return common::read_regular_file(argv[2], kMaxPayloadFileBytes);
    } catch (const std::exception&) {
      throw CommandFailure{"Unable to read payload file.", std::nullopt};
    }
  }
  if (!arg.empty() && arg[0] == '@') {
    const std::string path = arg.substr(1);
    if (common::trim(path).empty()) throw CommandFailure{"Invalid payload file path.", std::nullopt};
    file = path;
    try {
      return common::read_regular_file(path, kMaxPayloadFileBytes);
    } catch (const std::exception&) {
      throw CommandFailure{"Unable to read payload file.", std::nullopt};
    }
  }
  return arg;
}

Json parse_payload(const std::string& text) {
  // A payload file may start with a byte-order mark.
  const std::string body = common::starts_with(text, "\xEF\xBB\xBF") ? text.substr(3) : text;
  Json payload = common::parse_json_or_discarded(body);
  if (payload.is_discarded()) throw CommandFailure{"Invalid payload JSON.", std::nullopt};
  // Not a record: an error for the front door, like any other fault in the caller's data.
  if (!payload.is_object()) throw std::runtime_error("The btx-analyze payload must be a JSON object.");
  return payload;
}

std::string string_member(const Json& payload, const std::string& key) {
  const Json& value = common::member(payload, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

// The stamp becomes part of file names, so path separators in it are replaced: the files always
// stay inside the output directory.
std::string read_stamp(const Json& payload) {
  const Json& value = common::member(payload, "stamp");
  std::string stamp = common::truthy(value) ? common::plain_text(value) : std::string("btx");
  for (char& c : stamp) {
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  }
  return stamp;
}

bool is_file(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

// Writes a file the command does not depend on: a failure only skips it.
void write_optional_file(const fs::path& path, const std::string& content) {
  try {
    common::write_file_atomic(path, content);
  } catch (const std::exception& error) {
    common::write_stderr_line("[SOTrim][btx] unable to write " + path.string() + ": " + error.what() + "\n");
  }
}

// One line per word, "start-end<TAB>word", stopping at the first word whose times are not numbers.
std::string word_lines(const std::vector<retakes::Word>& words) {
  std::string text;
  for (const auto& word : words) {
    if (!common::is_finite(word.start) || !common::is_finite(word.end)) break;
    text += common::format_fixed(word.start, 3) + "-" + common::format_fixed(word.end, 3) + "\t" + word.word +
            "\n";
  }
  return text;
}

struct SttSettings {
  std::string model;
  retakes::TranscribeParams params;
  bool write_txt = true;
};

SttSettings read_stt(const Json& stt) {
  SttSettings settings;
  const Json& model = common::member(stt, "model");
  settings.model = common::truthy(model) ? common::plain_text(model) : std::string(kDefaultModel);
  const Json& language = common::member(stt, "language");
  settings.params.language = common::truthy(language) ? language : Json(kDefaultLanguage);
  settings.params.task = "transcribe";
  settings.params.onnx_providers = common::member(stt, "onnxProviders");
  if (stt.is_object() && stt.contains("writeTxt")) settings.write_txt = common::truthy(stt["writeTxt"]);
  return settings;
}

// Transcribes one copy, writes its word files and gives its words.
std::vector<retakes::Word> transcribe_copy(const fs::path& wav, const fs::path& json_path,
                                           const std::optional<fs::path>& txt_path, const SttSettings& stt,
                                           const std::string& failure_message) {
  std::vector<retakes::Word> words;
  try {
    words = retakes::transcribe_words(wav.string(), stt.model, stt.params);
  } catch (const std::exception& error) {
    throw CommandFailure{failure_message,
                         "transcribe_words(" + wav.string() + ", " + stt.model + "): " + error.what()};
  }
  Json record = Json::object();
  record["words"] = retakes::words_to_json(words);
  write_optional_file(json_path, common::dump_indented(record, 2));
  if (txt_path) write_optional_file(*txt_path, word_lines(words));
  return words;
}

// The subtitle files asked for one transcript, as cues of the balanced profile (or the one in
// stt.subtitleProfile); a file that cannot be written is skipped like the word files.
void write_transcript_subtitles(const std::vector<retakes::Word>& words, const Json& payload,
                                const std::string& side, const Json& stt, Json& written) {
  const subtitles::SubtitleFileRequest request =
      subtitles::read_subtitle_file_request(payload, side + "SrtPath", side + "VttPath");
  if (!request.any()) return;
  const retakes::Segment segment{words.empty() ? 0.0 : words.front().start,
                                 words.empty() ? 0.0 : words.back().end, "", words};
  const subtitles::Profile profile = subtitles::resolve_profile(common::member(stt, "subtitleProfile"));
  const std::vector<subtitles::Cue> cues = subtitles::build_cues({segment}, profile, std::nullopt).cues;
  const std::pair<std::string, subtitles::SubtitleFormat> outputs[] = {
      {request.srt_path, subtitles::SubtitleFormat::srt}, {request.vtt_path, subtitles::SubtitleFormat::vtt}};
  for (const auto& [path, format] : outputs) {
    if (path.empty()) continue;
    try {
      const std::string key = side + (format == subtitles::SubtitleFormat::srt ? "Srt" : "Vtt");
      written[key] = subtitles::write_subtitle_file(cues, path, format);
    } catch (const std::exception& error) {
      common::write_stderr_line("[SOTrim][btx] unable to write " + std::string(error.what()) + "\n");
    }
  }
}

Json path_or_null(const std::optional<fs::path>& path) {
  return path ? Json(path->string()) : Json(nullptr);
}

// Refuses a run whose outputs would overwrite one of its inputs or each other, before anything
// is copied or written.
void refuse_output_conflicts(const Json& payload, const std::vector<common::NamedPath>& inputs,
                             const std::vector<common::NamedPath>& files) {
  if (const auto conflict = commands::find_request_file_conflict("btx-analyze", payload, inputs, files))
    throw CommandFailure{*conflict, std::nullopt};
}

Json run(const Argv& argv) {
  std::string payload_file;
  const Json payload = parse_payload(read_payload_text(argv, payload_file));
  common::configure_progress(payload);

  const std::string out_dir_text = string_member(payload, "outDir");
  if (common::trim(out_dir_text).empty())
    throw CommandFailure{"Unable to create output directory.", std::nullopt};
  const fs::path out_dir(out_dir_text);
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec || !fs::is_directory(out_dir, ec))
    throw CommandFailure{"Unable to create output directory.", std::nullopt};

  const std::string stamp = read_stamp(payload);
  const std::string orig_path = string_member(payload, "origPath");
  const std::string cut_path = string_member(payload, "cutPath");
  if (!is_file(orig_path)) throw CommandFailure{"Original mixdown not found.", std::nullopt};
  if (!is_file(cut_path)) throw CommandFailure{"Cut mixdown not found.", std::nullopt};

  const Json stt_given =
      payload.contains("stt") && !payload["stt"].is_null() ? payload["stt"] : Json::object();
  const SttSettings stt = read_stt(stt_given);
  const std::string base = "btx_" + stamp;
  const fs::path orig_wav = out_dir / (base + "_orig.wav");
  const fs::path cut_wav = out_dir / (base + "_cut.wav");
  const fs::path orig_json = out_dir / (base + "_orig.json");
  const fs::path cut_json = out_dir / (base + "_cut.json");
  const auto orig_txt =
      stt.write_txt ? std::optional<fs::path>(out_dir / (base + "_orig.txt")) : std::nullopt;
  const auto cut_txt = stt.write_txt ? std::optional<fs::path>(out_dir / (base + "_cut.txt")) : std::nullopt;
  const fs::path meta_json = out_dir / (base + "_meta.json");
  const auto text_of = [](const std::optional<fs::path>& path) {
    return path ? path->string() : std::string();
  };
  refuse_output_conflicts(payload, {{"the payload file", payload_file}},
                          {{"files.origWav", orig_wav.string()},
                           {"files.cutWav", cut_wav.string()},
                           {"files.origJson", orig_json.string()},
                           {"files.cutJson", cut_json.string()},
                           {"files.origTxt", text_of(orig_txt)},
                           {"files.cutTxt", text_of(cut_txt)},
                           {"the metadata file", meta_json.string()}});

  try {
    common::copy_file_atomic(orig_path, orig_wav);
  } catch (const std::exception&) {
    throw CommandFailure{"Failed to copy original mixdown.", std::nullopt};
  }
  try {
    common::copy_file_atomic(cut_path, cut_wav);
  } catch (const std::exception&) {
    throw CommandFailure{"Failed to copy cut mixdown.", std::nullopt};
  }

  Json subtitle_files;  // null unless a subtitle file was asked for
  const auto orig_words =
      transcribe_copy(orig_wav, orig_json, orig_txt, stt, "Failed to transcribe original mixdown.");
  write_transcript_subtitles(orig_words, payload, "orig", stt_given, subtitle_files);
  const auto cut_words =
      transcribe_copy(cut_wav, cut_json, cut_txt, stt, "Failed to transcribe cut mixdown.");
  write_transcript_subtitles(cut_words, payload, "cut", stt_given, subtitle_files);

  Json files = Json::object();
  files["origWav"] = orig_wav.string();
  files["origJson"] = orig_json.string();
  files["origTxt"] = path_or_null(orig_txt);
  files["cutWav"] = cut_wav.string();
  files["cutJson"] = cut_json.string();
  files["cutTxt"] = path_or_null(cut_txt);

  const auto echoed = [&payload](const std::string& key, Json fallback) {
    return payload.contains(key) && !payload[key].is_null() ? payload[key] : fallback;
  };
  Json meta = Json::object();
  meta["ok"] = true;
  meta["stamp"] = stamp;
  meta["sequenceName"] = echoed("sequenceName", "");
  meta["mode"] = echoed("mode", "");
  meta["origPath"] = orig_path;
  meta["cutPath"] = cut_path;
  meta["analysisOptions"] = echoed("analysisOptions", Json::object());
  meta["stt"] = stt_given;
  meta["files"] = files;
  write_optional_file(meta_json, common::dump_indented(meta, 2));
  meta["outDir"] = out_dir_text;
  if (!subtitle_files.is_null()) meta["subtitleFiles"] = subtitle_files;
  meta["transcriptCache"] = retakes::get_transcript_cache_stats();
  return meta;
}

}  // namespace

Json main(const Argv& argv) {
  try {
    common::emit_stdout(run(argv));
    return 0;
  } catch (const CommandFailure& failure) {
    Json answer = Json::object();
    answer["ok"] = false;
    answer["message"] = failure.message;
    if (failure.trace) answer["trace"] = *failure.trace;
    common::emit_stdout(answer);
    return 1;
  }
}

}  // namespace sonotrim::btx_analyze
