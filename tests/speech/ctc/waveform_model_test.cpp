// The config-driven front end on the tiny waveform model (tests/fixtures/asr/tiny_waveform_ctc):
// a 24 kHz normalised-waveform network with the wav2vec2 vocabulary layout (blank first, "|" as
// the word delimiter) that hears the same tone alphabet as the log-mel tiny model.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "speech/ctc/ctc_decode.hpp"
#include "speech/ctc/model_files.hpp"
#include "speech/ctc/onnx_ctc_model.hpp"
#include "speech/ctc/recognizer.hpp"
#include "support/tone_speech.hpp"

namespace sonotrim::platform::asr {
namespace {

namespace fs = std::filesystem;
using sonotrim::testing::tiny_asr_model_dir;
using sonotrim::testing::ToneSpeech;

// One output frame of the waveform model.
constexpr double kFrame = 0.02 + 1e-9;

// The path is built from the source directory set at compile time, so the test does not depend on
// the working directory.
std::string waveform_model_dir() {
  return std::string(SONOTRIM_SOURCE_DIR) + "/tests/fixtures/asr/tiny_waveform_ctc";
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Returns the destination, so a test can copy a model and name the copy in one expression.
fs::path copy_model(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from))
    fs::copy_file(entry.path(), to / entry.path().filename());
  return to;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The model's config with one key's value replaced (the key must be present).
void set_config_value(const fs::path& dir, const std::string& key, const std::string& value) {
  // Works on the text of the config, not on parsed JSON. The key must be followed by a colon and
  // exactly one space.
  std::string config = read_text(dir / "config.json");
  const std::string needle = "\"" + key + "\": ";
  const std::size_t at = config.find(needle);
  // A fatal assertion leaves this helper but not the calling test, which goes on with the config
  // unchanged.
  ASSERT_NE(at, std::string::npos) << key;
  const std::size_t from = at + needle.size();
  // The old value ends at the first comma, newline or closing brace, so this suits numbers,
  // booleans and plain strings, but not arrays or objects. The new value is inserted as raw JSON,
  // and a string must bring its own quotes.
  const std::size_t to = config.find_first_of(",\n}", from);
  config.replace(from, to - from, value);
  write_text(dir / "config.json", config);
}

// Covers both resolving the files and loading the network, because a config can be valid by itself
// and still not fit the network.
std::string error_of(const std::string& dir) {
  try {
    OnnxCtcModel model(resolve_model_files(dir));
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "no error";
}

TEST(WaveformModel, ConfigNamesFrontEndRateVocabularyAndFrames) {
  const ModelFiles files = resolve_model_files(waveform_model_dir());
  EXPECT_EQ(files.front_end, FrontEnd::waveform);
  EXPECT_EQ(files.model_type, "wav2vec2");
  EXPECT_EQ(files.sample_rate, 24000);
  EXPECT_TRUE(files.normalize_waveform);
  // The smallest input is 600 samples, which is 25 ms at 24 kHz.
  EXPECT_EQ(files.min_samples, 600);
  EXPECT_DOUBLE_EQ(files.frame_seconds, 0.02);
  EXPECT_TRUE(files.report_blank_runs);
  ASSERT_EQ(files.vocabulary.size(), 37u);
  // Here the blank is the first entry, while the log-mel model has it last, so code must use
  // blank_id and not assume a position.
  EXPECT_EQ(files.blank_id, 0);
  EXPECT_EQ(files.vocabulary[0], "<pad>");
  EXPECT_EQ(files.vocabulary[4], " ");  // the "|" delimiter
  EXPECT_EQ(files.vocabulary[5], "а");

  // The log-mel folder keeps the defaults of its form.
  const ModelFiles mel = resolve_model_files(tiny_asr_model_dir());
  // These values must stay as they are when waveform settings are added, or existing log-mel
  // models would be read differently.
  EXPECT_EQ(mel.front_end, FrontEnd::log_mel);
  EXPECT_EQ(mel.sample_rate, 16000);
  EXPECT_DOUBLE_EQ(mel.frame_seconds, 0.04);
  EXPECT_EQ(mel.blank_id, 33);
  EXPECT_FALSE(mel.report_blank_runs);
}

// Files of any rate and layout are resampled to the model's 24 kHz.
TEST(WaveformModel, RecognisesFilesOfAnyRateAndLayout) {
  ToneSpeech speech;
  // The long pause before the last word gives the decoder a stretch of blanks to cross without
  // losing the word or its space.
  speech.silence(0.3).words({"съешь", "еще"}).silence(0.5).word("мир").silence(0.3);
  common::TempDir dir;
  const struct {
    const char* name;
    int channels, bits, rate;
  } wavs[] = {{"stereo48k_s24", 2, 24, 48000}, {"mono16k_s16", 1, 16, 16000}, {"mono24k_s16", 1, 16, 24000}};
  OnnxCtcModel model(resolve_model_files(waveform_model_dir()));
  for (const auto& w : wavs) {
    const std::string path = (dir.path() / (std::string(w.name) + ".wav")).string();
    speech.write_wav(path, w.channels, w.bits, w.rate);
    const Recognition heard = model.recognize_file(path);
    EXPECT_EQ(heard.text, "съешь еще мир") << w.name;
    ASSERT_EQ(heard.tokens.size(), heard.timestamps.size());
    ASSERT_FALSE(heard.timestamps.empty());
    // Timestamps are in seconds of the original audio, so resampling must not shift them. The
    // tolerance is one 20 ms output frame plus a little slack for floating point.
    EXPECT_NEAR(heard.timestamps.front(), speech.spoken()[0].start, kFrame) << w.name;
  }
}

// The normalisation the config asks for is what makes quiet speech audible to this network.
TEST(WaveformModel, NormalisesTheWaveformOnlyWhenTheConfigSaysSo) {
  ToneSpeech speech;
  speech.silence(0.2).words({"да", "нет"}).silence(0.2);
  std::vector<double> quiet = speech.samples(24000);
  // Brings the speech down to 2 % of its amplitude.
  for (double& x : quiet) x *= 0.02;
  common::TempDir dir;
  const std::string path = (dir.path() / "quiet.wav").string();
  ToneSpeech::write_pcm_wav_file(path, quiet, 1, 16, 24000);

  EXPECT_EQ(OnnxCtcModel(resolve_model_files(waveform_model_dir())).recognize_file(path).text, "да нет");
  // The same quiet file is run again on a copy that differs in one config value. The empty text
  // shows that the setting reaches the front end and that the first result depended on it.
  const fs::path raw = copy_model(waveform_model_dir(), dir.path() / "raw");
  set_config_value(raw, "do_normalize", "false");
  EXPECT_EQ(OnnxCtcModel(resolve_model_files(raw.string())).recognize_file(path).text, "");
}

TEST(WaveformModel, InputShorterThanTheWindowGivesNothing) {
  common::TempDir dir;
  OnnxCtcModel model(resolve_model_files(waveform_model_dir()));
  // 599 samples at 24 kHz, one short of the network's window.
  const std::string path = (dir.path() / "short.wav").string();
  ToneSpeech::write_pcm_wav_file(path, std::vector<double>(599, 0.2), 1, 16, 24000);
  const Recognition none = model.recognize_file(path);
  EXPECT_TRUE(none.tokens.empty());
  EXPECT_EQ(none.text, "");
  // The limit is inclusive: exactly 600 samples fill one window and give one frame, even when they
  // are all zero. This call feeds the samples in directly, without a file or resampling.
  EXPECT_EQ(model.run_waveform(std::vector<float>(600, 0.0f)).frames, 1u);
}

TEST(WaveformModel, ConfigsThatCannotDescribeTheModelAreRefused) {
  common::TempDir dir;
  const struct {
    const char* name;
    const char* key;
    // Raw JSON text, which is why the strings carry escaped quotes. The blank id 37 is the first
    // one out of range, as the 37 entries have ids 0 to 36. The last case changes just the front
    // end, so the 24000 Hz rate stays behind and conflicts with log-mel features.
    const char* value;
    const char* needle;
  } cases[] = {
      {"unknown_front_end", "front_end", "\"spectrogram\"", "an unknown front end 'spectrogram'"},
      {"rate_too_low", "sample_rate", "100", "an invalid sample rate"},
      {"blank_outside", "blank_id", "37", "a blank_id outside the vocabulary"},
      {"vocab_size_differs", "vocab_size", "40", "vocab_size 40 but the vocabulary has 37 entries"},
      {"frame_zero", "frame_seconds", "0", "an invalid frame duration"},
      {"frame_negative", "frame_seconds", "-0.02", "an invalid frame duration"},
      {"window_zero", "min_samples", "0", "invalid sizes"},
      {"mel_at_24k", "front_end", "\"log_mel\"", "wants log-mel features of 24000 Hz audio"},
  };
  for (const auto& c : cases) {
    // Each case edits its own copy, so one bad value cannot hide behind another.
    const fs::path model = copy_model(waveform_model_dir(), dir.path() / c.name);
    set_config_value(model, c.key, c.value);
    const std::string message = error_of(model.string());
    EXPECT_NE(message.find(c.needle), std::string::npos) << c.name << ": " << message;
  }
  // A chunk too short to move a seam into a pause, or too long to be a chunk.
  for (const char* chunk : {"2", "0", "-8", "601"}) {
    const fs::path model = copy_model(waveform_model_dir(), dir.path() / ("chunk" + std::string(chunk)));
    // The helper can replace a value but not add a key, so the new key rides along with the value
    // of blank_id. For "2" the config then reads "blank_id": 0, "chunk_seconds": 2.
    set_config_value(model, "blank_id", std::string("0, \"chunk_seconds\": ") + chunk);
    const std::string message = error_of(model.string());
    EXPECT_NE(message.find("an invalid chunk length"), std::string::npos) << chunk << ": " << message;
  }
  // The config and the network disagree about the input's form.
  const fs::path wave = copy_model(waveform_model_dir(), dir.path() / "mel_config_waveform_net");
  // The whole config is replaced, so no 24 kHz rate is left to be refused first, and the error
  // comes from comparing the config with the network's inputs.
  write_text(wave / "config.json", R"({"front_end": "log_mel", "blank_id": 0})");
  const std::string no_lengths = error_of(wave.string());
  EXPECT_NE(no_lengths.find("lacks the inputs features/feature_lengths"), std::string::npos) << no_lengths;
  const fs::path mel = copy_model(tiny_asr_model_dir(), dir.path() / "waveform_config_mel_net");
  // The reverse mismatch: this network's features input has three dimensions, which a plain
  // waveform does not fill.
  write_text(mel / "config.json", R"({"front_end": "waveform"})");
  const std::string rank = error_of(mel.string());
  EXPECT_NE(rank.find("takes features of rank 3, but its config names the waveform front end"),
            std::string::npos)
      << rank;
}

TEST(GreedyCtcDecode, ReportsWhereEachTokensRunEndsWhenAsked) {
  const std::vector<std::string> vocab{"<pad>", " ", "а", "б"};
  // Frame arg-maxes: а а pad б " " pad pad а б b pad
  const int path[] = {2, 2, 0, 3, 1, 0, 0, 2, 3, 3, 0};
  std::vector<float> log_probs;
  for (int id : path) {
    for (int v = 0; v < 4; ++v) log_probs.push_back(v == id ? -0.1f : -5.0f);
  }
  // The last argument asks for a blank token where a blank follows a run. The "а" of frames 0 and
  // 1 is closed at 2 * 0.02 = 0.04, and the two blanks at frames 5 and 6 give a single marker at
  // 0.10. The "б" at frame 3 gets no marker, because the space at frame 4 follows it directly and
  // its start already shows where the "б" ended.
  const Recognition decoded = greedy_ctc_decode(log_probs.data(), 11, 4, vocab, 0, 0.02, true);
  EXPECT_EQ(decoded.tokens,
            (std::vector<std::string>{"а", kBlankToken, "б", " ", kBlankToken, "а", "б", kBlankToken}));
  const std::vector<double> expected{0.0, 0.04, 0.06, 0.08, 0.10, 0.14, 0.16, 0.20};
  ASSERT_EQ(decoded.timestamps.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(decoded.timestamps[i], expected[i], 1e-9);
  // The markers appear among the tokens but stay out of the text.
  EXPECT_EQ(decoded.text, "аб аб");
  // Without the request the same frames give the plain token list, so callers that do not ask for
  // markers never meet one.
  EXPECT_EQ(greedy_ctc_decode(log_probs.data(), 11, 4, vocab, 0, 0.02, false).tokens,
            (std::vector<std::string>{"а", "б", " ", "а", "б"}));
}

}  // namespace
}  // namespace sonotrim::platform::asr
