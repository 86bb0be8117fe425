/*
 * Runs the speech recogniser on synthetic tone speech and a tiny committed model, so expected
 * texts and times are known exactly. Audio becomes log-mel features, the ONNX network turns those
 * into log-probabilities per frame, and greedy decoding yields tokens, times and text. The model
 * file tests build folders and a cache layout in temporary directories, then damage one file at a
 * time to see which message comes out. The last test covers the thread count given to the runtime.
 */
#include <gtest/gtest.h>

#include "common/appdirs.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/files.hpp"
#include "common/process.hpp"
#include "speech/ctc/audio.hpp"
#include "speech/ctc/ctc_decode.hpp"
#include "speech/ctc/model_files.hpp"
#include "speech/ctc/onnx_ctc_model.hpp"
#include "speech/ctc/recognizer.hpp"
#include "support/scoped_env.hpp"
#include "support/tone_speech.hpp"

namespace sonotrim::platform::asr {
namespace {

namespace fs = std::filesystem;
using sonotrim::testing::ScopedEnv;
using sonotrim::testing::tiny_asr_model_dir;
using sonotrim::testing::ToneSpeech;

// Replaces the whole file and creates missing parent folders. The stream is a temporary that
// closes at the end of the statement, so the text is on disk before the next call reads it.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Copies one flat folder. The tests damage the copy, so the committed fixture stays intact for the
// others.
void copy_model(const fs::path& to) {
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(tiny_asr_model_dir())) {
    fs::copy_file(entry.path(), to / entry.path().filename());
  }
}

// A broken ONNX Runtime install fails here first: load the committed model and run it.
TEST(OnnxCtcModel, RunsTheTinyModelOnOnnxRuntime) {
  OnnxCtcModel model(resolve_model_files(tiny_asr_model_dir()));
  ToneSpeech speech;
  speech.silence(0.2).word("да");
  const auto samples = speech.samples();
  // The synthesiser's samples are converted to float, the type the feature extractor takes.
  const Features features = log_mel_features(std::vector<float>(samples.begin(), samples.end()));
  const LogProbs out = model.run(features);
  // The network keeps one output frame for four feature frames, rounded up: 99 feature frames give
  // 98 / 4 + 1 = 25.
  EXPECT_EQ(out.frames, (features.frames - 1) / 4 + 1);
  ASSERT_EQ(out.vocab_size, 34u);
  for (std::size_t t = 0; t < out.frames; ++t) {
    // The values are natural logarithms, so the exponentials of one frame must add up to 1 over
    // the vocabulary. Raw network scores would fail here.
    double sum = 0.0;
    for (std::size_t v = 0; v < out.vocab_size; ++v) sum += std::exp(out.values[t * out.vocab_size + v]);
    ASSERT_NEAR(sum, 1.0, 1e-4) << "frame " << t;
  }
  EXPECT_EQ(model.decode(out).text, "да");
}

TEST(OnnxCtcModel, RecognisesEveryAudioFormatTheSame) {
  ToneSpeech speech;
  speech.silence(0.3).words({"съешь", "еще"}).silence(0.2);
  common::TempDir dir;
  const std::string base = (dir.path() / "base.wav").string();
  speech.write_wav(base);
  const std::string flac = (dir.path() / "speech.flac").string();
  // The FLAC copy is made by the ffmpeg program, which must be on the path for this test to pass.
  const auto converted = common::run_process({"ffmpeg", "-nostdin", "-v", "error", "-i", base, flac});
  ASSERT_EQ(converted.exit_code, 0) << converted.err;

  const struct {
    const char* name;
    int channels, bits, rate;
  } wavs[] = {{"mono16k_s16", 1, 16, 16000},
              {"stereo48k_s24", 2, 24, 48000},
              {"stereo44k_s32", 2, 32, 44100},
              {"mono22k_u8", 1, 8, 22050}};
  std::vector<std::string> files{flac};
  for (const auto& w : wavs) {
    files.push_back((dir.path() / (std::string(w.name) + ".wav")).string());
    speech.write_wav(files.back(), w.channels, w.bits, w.rate);
  }
  // One model instance serves all the files, so state left over from one recognition would show up
  // in the next.
  OnnxCtcModel model(resolve_model_files(tiny_asr_model_dir()));
  for (const auto& file : files) {
    const Recognition decoded = model.recognize_file(file);
    EXPECT_EQ(decoded.text, "съешь еще") << file;
    ASSERT_FALSE(decoded.timestamps.empty()) << file;
    // The tolerance is one output frame: a 10 ms feature hop times the subsampling of 4.
    EXPECT_NEAR(decoded.timestamps.front(), speech.spoken()[0].start, 0.04) << file;
    ASSERT_EQ(decoded.tokens.size(), decoded.timestamps.size());
  }
}

TEST(OnnxCtcModel, ShortOrUnreadableAudio) {
  common::TempDir dir;
  OnnxCtcModel model(resolve_model_files(tiny_asr_model_dir()));
  const std::string tiny = (dir.path() / "tiny.wav").string();
  ToneSpeech::write_pcm_wav_file(tiny, std::vector<double>(300, 0.1), 1, 16, 16000);  // under one frame
  // Too little audio is an empty result and not an error, unlike the unreadable file below.
  const Recognition none = model.recognize_file(tiny);
  EXPECT_TRUE(none.tokens.empty());
  EXPECT_EQ(none.text, "");

  const std::string junk = (dir.path() / "junk.wav").string();
  write_text(junk, "not audio at all");
  try {
    model.recognize_file(junk);
    FAIL() << "expected an error";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("Cannot read audio file"), std::string::npos) << error.what();
  }
}

TEST(GreedyCtcDecode, CollapsesRunsDropsBlanksAndTimesTokensAtTheirFirstFrame) {
  const std::vector<std::string> vocab{" ", "а", "б", "<blk>"};
  // Frame arg-maxes: blank а а blank а б б " " " " б
  const int path[] = {3, 1, 1, 3, 1, 2, 2, 0, 0, 2};
  // Builds a frames by vocabulary table in row order. Decoding compares values within a frame, so
  // the rows need not be normalised.
  std::vector<float> log_probs;
  for (int id : path) {
    for (int v = 0; v < 4; ++v) log_probs.push_back(v == id ? -0.1f : -5.0f);
  }
  // The blank is id 3 and a frame lasts 0.04 s. The blank at frame 3 separates two runs of "а",
  // which therefore stay two tokens, at 1 * 0.04 = 0.04 and 4 * 0.04 = 0.16. The two frames of "б"
  // at 5 and 6 merge into one token at 0.20.
  const Recognition decoded = greedy_ctc_decode(log_probs.data(), 10, 4, vocab, 3, 0.04);
  EXPECT_EQ(decoded.tokens, (std::vector<std::string>{"а", "а", "б", " ", "б"}));
  const std::vector<double> expected{0.04, 0.16, 0.20, 0.28, 0.36};
  ASSERT_EQ(decoded.timestamps.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(decoded.timestamps[i], expected[i], 1e-9);
  EXPECT_EQ(decoded.text, "ааб б");
  // Joining trims spaces at both ends and squeezes a run of them into one.
  EXPECT_EQ(join_tokens({" ", "а", " ", " ", "б", " "}), "а б");
}

TEST(ModelFiles, ResolvesDirectoriesAndTheHubCacheLayout) {
  common::TempDir cache;
  ScopedEnv env("SONOTRIM_MODEL_CACHE", cache.path().string());
  const fs::path repo = cache.path() / "models--kestrovin--gigaam-v3-onnx";
  const std::string rev = "98d41fb4a121e12908195dde243e52d282bbc89d";
  copy_model(repo / "snapshots" / rev);
  // The revision ends in a newline, which must be stripped before it can name the snapshot folder.
  write_text(repo / "refs" / "main", rev + "\n");
  // A second, empty snapshot that sorts first, so taking the first folder found would give the
  // wrong answer.
  fs::create_directories(repo / "snapshots" / "0000000000000000000000000000000000000000");

  // A blank name means the default model, and the short name and the repository name lead to the
  // same folder.
  for (const std::string name : {"gigaam-v3-ctc", "  ", "", "kestrovin/gigaam-v3-onnx"}) {
    const ModelFiles files = resolve_model_files(name);
    EXPECT_EQ(files.dir, repo / "snapshots" / rev) << "'" << name << "'";
    EXPECT_EQ(files.onnx.filename(), "v3_ctc.onnx");
    ASSERT_EQ(files.vocabulary.size(), 34u);
    EXPECT_EQ(files.vocabulary[0], " ");
    EXPECT_EQ(files.vocabulary[1], "а");
    EXPECT_EQ(files.blank_id, 33);
    EXPECT_EQ(files.subsampling_factor, 4);
  }
  // refs/main naming a missing snapshot: the last snapshot in name order.
  write_text(repo / "refs" / "main", "ffffffffffffffffffffffffffffffffffffffff");
  EXPECT_EQ(find_model_dir("gigaam-v3-ctc"), repo / "snapshots" / rev);

  // A directory given as the name, with another ONNX file name of the v?ctc family.
  const fs::path own = cache.path() / "own";
  copy_model(own);
  // The renamed file is the sole ONNX file in the folder, so it has to be found by pattern and not
  // by a fixed name.
  fs::rename(own / "v3_ctc.onnx", own / "v2_ctc_int8.onnx");
  EXPECT_EQ(resolve_model_files(own.string()).onnx, own / "v2_ctc_int8.onnx");
}

TEST(ModelFiles, FailuresNameTheirCause) {
  common::TempDir cache;
  ScopedEnv env("SONOTRIM_MODEL_CACHE", cache.path().string());
  // Builds the model as well as resolving its files, since a fault may surface at either stage. A
  // run without a failure returns a text that contains none of the expected parts.
  auto message_of = [](const std::string& name) {
    try {
      OnnxCtcModel model(resolve_model_files(name));
    } catch (const std::runtime_error& error) {
      return std::string(error.what());
    }
    return std::string("no error");
  };
  const std::string missing = message_of("gigaam-v3-ctc");
  EXPECT_NE(missing.find("sonotrim model-manager download"), std::string::npos) << missing;
  EXPECT_NE(missing.find(cache.path().string()), std::string::npos) << missing;

  const fs::path corrupt = cache.path() / "corrupt";
  copy_model(corrupt);
  write_text(corrupt / "v3_ctc.onnx", std::string(4096, '\x07'));
  const std::string bad_onnx = message_of(corrupt.string());
  EXPECT_NE(bad_onnx.find("corrupt"), std::string::npos) << bad_onnx;
  EXPECT_NE(bad_onnx.find("v3_ctc.onnx"), std::string::npos) << bad_onnx;

  const fs::path bad_vocab = cache.path() / "bad_vocab";
  copy_model(bad_vocab);
  // The ids jump from 0 to 2. They index the vocabulary, so a gap would leave an entry without a
  // token.
  write_text(bad_vocab / "v3_vocab.txt", "а 0\nб 2\n");
  EXPECT_NE(message_of(bad_vocab.string()).find("vocabulary"), std::string::npos);

  const fs::path no_onnx = cache.path() / "no_onnx";
  copy_model(no_onnx);
  fs::remove(no_onnx / "v3_ctc.onnx");
  EXPECT_NE(message_of(no_onnx.string()).find("v3_ctc.onnx"), std::string::npos);

  // Model files are untrusted input: sizes and values outside what a recogniser can have.
  const struct {
    const char* name;
    const char* file;
    // Replaces the named file completely. The feature size 4294967360 is 2^32 + 64, so it must be
    // checked before it is narrowed: cut to 32 bits it would pass for 64. The id 4000000000 is
    // likewise beyond a signed 32-bit integer.
    std::string content;
    const char* needle;
  } untrusted[] = {
      {"empty_onnx", "v3_ctc.onnx", "", "implausible size of 0 bytes"},
      {"huge_vocab", "v3_vocab.txt", std::string(2u << 20, 'a') + " 0\n", "larger than"},
      {"vocab_id_far_out", "v3_vocab.txt", "а 0\nб 4000000000\n", "malformed at line 2"},
      {"vocab_invalid_utf8", "v3_vocab.txt", "\xff\xfe 0\n", "malformed at line 1"},
      {"features_overflow", "config.json", R"({"features_size": 4294967360})", "invalid sizes"},
      {"subsampling_huge", "config.json", R"({"subsampling_factor": 100000})", "invalid sizes"},
  };
  for (const auto& c : untrusted) {
    // A fresh copy for each case keeps the other files valid, so the message can be traced to the
    // one replaced.
    const fs::path dir = cache.path() / c.name;
    copy_model(dir);
    write_text(dir / c.file, c.content);
    const std::string message = message_of(dir.string());
    EXPECT_NE(message.find(c.needle), std::string::npos) << c.name << ": " << message;
  }
}

TEST(OnnxRuntimeSettings, IntraOpThreadsFollowTheSetting) {
  // The expected default is computed from the CPU affinity and the cgroup quota, so the test also
  // holds in a container with fewer CPUs than the host.
  const int cores = common::usable_cpus(common::affinity_cpus(), common::cgroup_cpu_quota());
  const struct {
    std::optional<std::string> setting;
    int expected;
  } cases[] = {{std::nullopt, cores}, {"1", 1},        {"0", cores},
               {"-3", cores},         {"many", cores}, {std::to_string(cores + 5), cores}};
  // Zero, negative and non-numeric settings fall back to the usable cores, and a larger number is
  // capped at them.
  for (const auto& c : cases) {
    ScopedEnv env("SONOTRIM_THREADS", c.setting);
    EXPECT_EQ(intra_op_threads(), c.expected) << c.setting.value_or("(unset)");
  }
}

}  // namespace
}  // namespace sonotrim::platform::asr
