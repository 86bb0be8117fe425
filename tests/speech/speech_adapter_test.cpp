// The speech adapter's rules, driven by a scripted recogniser behind the recogniser interface.
#include "speech/speech_adapter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

#include "common/files.hpp"
#include "common/pcm_wav.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "speech/ctc/recognizer.hpp"
#include "support/tone_speech.hpp"

namespace sonotrim::retakes {
namespace {

namespace fs = std::filesystem;
using platform::asr::Recognition;
using platform::asr::RecognizerModel;
using platform::asr::RecognizerRuntime;
using platform::asr::TimestampedRecognizer;
using sonotrim::testing::ToneSpeech;

// Exercises the transcription calls without a real model: a scripted recogniser returns chosen
// tokens and times, and the tests check the words, segments, telemetry, log lines and temporary
// files that come out. The fixture installs a factory that hands the adapter a fake runtime, which
// also serves as the model and gives out the scripted recogniser. A test sets the reply first,
// then transcribes a generated file, then inspects what the recogniser saw. The reset in set-up
// and tear-down matters because loaded models and telemetry outlive a single call.
struct SeenChunk {
  std::string path;
  common::PcmWavFormat format;
  std::uint64_t frames = 0;
};

// Answers each recognition with `reply(call index)` and records what it was given.
class ScriptedRecognizer : public TimestampedRecognizer {
 public:
  // Until a test sets a reply, recognition yields no tokens, times or text, which is enough for
  // tests that look just at how the audio was cut.
  std::function<Recognition(std::size_t)> reply = [](std::size_t) { return Recognition{}; };
  std::vector<SeenChunk> seen;
  Recognition recognize(const std::string& audio_path) override {
    SeenChunk chunk{audio_path, {}, 0};
    // The file is measured during the call because the adapter writes successive chunks to the
    // same path and deletes them afterwards. A file that does not open as PCM WAV is still
    // recorded, with a default format and 0 frames.
    if (auto reader = common::PcmWavReader::open(audio_path)) {
      chunk.format = reader->format();
      chunk.frames = reader->frame_count();
    }
    // Recording comes before the reply, so a reply that throws still counts as a call. The index
    // is the list size less one, so clearing `seen` also restarts the script at call 0.
    seen.push_back(chunk);
    return reply(seen.size() - 1);
  }
};

// One object plays both the runtime and the model it loads, so a test can set failures and read
// the load history in one place.
class ScriptedRuntime : public RecognizerRuntime, public RecognizerModel {
 public:
  // Shared ownership lets the adapter keep the recogniser in its model cache while the test still
  // changes the reply and reads `seen` through the same object.
  std::shared_ptr<ScriptedRecognizer> recognizer = std::make_shared<ScriptedRecognizer>();
  std::vector<std::vector<std::string>> loads;  // providers of each load
  std::vector<std::string> loaded_names;
  std::string load_error;
  std::shared_ptr<RecognizerModel> load_model(const std::string& name,
                                              const std::vector<std::string>& providers) override {
    // The request is logged before the possible throw, so failed loads are counted too; the
    // failure test relies on this.
    loads.push_back(providers);
    loaded_names.push_back(name);
    if (!load_error.empty()) throw std::runtime_error(load_error);
    // The aliasing constructor with an empty owner gives a non-null pointer that owns nothing. The
    // runtime is a member of the fixture, so an owning pointer would try to delete memory that was
    // never allocated on its own.
    return std::shared_ptr<RecognizerModel>(std::shared_ptr<void>(), this);
  }
  std::shared_ptr<TimestampedRecognizer> with_timestamps() override { return recognizer; }
};

class RetakesAdapter : public ::testing::Test {
 protected:
  // State is reset before the factory goes in, so a model cached by an earlier test cannot answer
  // for this one. The factory counts its calls even when it throws, which lets a test prove that
  // the runtime was never asked for.
  void SetUp() override {
    reset_for_tests();
    platform::asr::set_runtime_factory_for_tests([this]() -> RecognizerRuntime& {
      ++imports_;
      if (!import_error_.empty()) throw std::runtime_error(import_error_);
      return runtime_;
    });
  }
  // The factory captures this fixture, so it is replaced by an empty one before the fixture is
  // destroyed; the second reset drops cached pointers into `runtime_`.
  void TearDown() override {
    platform::asr::set_runtime_factory_for_tests({});
    reset_for_tests();
  }

  // A silent 16 kHz mono WAV of the given length.
  std::string silent_wav(const std::string& name, double seconds, int channels = 1, int bits = 16,
                         int rate = 16000) {
    const std::string path = (dir_.path() / name).string();
    // The vector holds one sample per frame whatever the channel count: 27.5 s at 8000 Hz is
    // 220000 values for mono and stereo alike.
    ToneSpeech::write_pcm_wav_file(path, std::vector<double>(static_cast<std::size_t>(seconds * rate), 0.0),
                                   channels, bits, rate);
    return path;
  }
  // The result is captured by value, so callers may pass a temporary, and the call index is
  // ignored.
  void reply_always(const Recognition& result) {
    runtime_.recognizer->reply = [result](std::size_t) { return result; };
  }

  common::TempDir dir_;
  ScriptedRuntime runtime_;
  int imports_ = 0;
  std::string import_error_;
};

struct W {
  std::string word;
  double start, end;
};

// The fatal size check leaves just this helper, not the calling test, and keeps the loop from
// indexing past the shorter list. Times are compared within 1e-9 because many are sums, such as
// 1.20 + 0.10.
void expect_words(const std::vector<Word>& got, const std::vector<W>& expected, const std::string& label) {
  ASSERT_EQ(got.size(), expected.size()) << label << ": " << words_to_json(got).dump();
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].word, expected[i].word) << label << " #" << i;
    EXPECT_NEAR(got[i].start, expected[i].start, 1e-9) << label << " #" << i;
    EXPECT_NEAR(got[i].end, expected[i].end, 1e-9) << label << " #" << i;
  }
}

// A word ends at the time of the token after its last piece, blanks included, if that time is
// later; otherwise at its last piece plus the default step. In the first case "привет" ends at
// 1.20, where "мир" starts, and "мир" ends at 1.20 + 0.10.
TEST_F(RetakesAdapter, AssemblesTokensIntoWords) {
  // The explicit length 1 keeps the NUL; built from the bare literal, the string would stop at it
  // and be empty. The piece must still be recognised as a word start once the NUL is gone.
  const std::string nul_piece = std::string("\0", 1) + "\u2581нет";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* label;
    std::vector<std::string> tokens;
    // May differ in length from the tokens. Pairs are formed up to the shorter list, so in the
    // malformed case the sixth time, 9.0, belongs to no token.
    std::vector<double> timestamps;
    std::vector<W> words;
    // Counts special markers, spaces, empty tokens and a lone word-start marker. A token skipped
    // for a bad time is not a blank: the malformed case loses "7" to the NaN but reports 1, for
    // the empty token.
    int blanks;
    // The default step is the median of the positive steps, at most 0.12. Times 1.00, 1.04, 1.20
    // give steps 0.04 and 0.16, so 0.10; times 0.0, 0.1, 0.1, 0.3 leave 0.1 and 0.2, whose median
    // 0.15 is cut to 0.12. With no positive step, as in the out-of-order case, it is 0.04.
    Json dt;
  } cases[] = {
      {"word-start pieces and the median step",
       {"\u2581при", "вет", "\u2581мир"},
       {1.00, 1.04, 1.20},
       {{"привет", 1.00, 1.20}, {"мир", 1.20, 1.30}},
       0,
       0.1},
      {"a blank joins, a space splits",
       {"при", "<blank>", "вет", " ", "мир"},
       {0.0, 0.04, 0.08, 0.12, 0.16},
       {{"привет", 0.0, 0.12}, {"мир", 0.16, 0.20}},
       2,
       0.04},
      {"the median step is clamped to 0.12",
       {"\u2581а", "\u2581б", "\u2581в", "\u2581г"},
       {0.0, 0.1, 0.1, 0.3},
       {{"а", 0.0, 0.1}, {"б", 0.1, 0.22}, {"в", 0.1, 0.3}, {"г", 0.3, 0.42}},
       0,
       0.12},
      {"malformed output: bad times skip tokens, lengths differ, NUL and empty tokens",
       {"\u2581да", "7", "", nul_piece, "5"},
       {0.0, nan, 0.2, 0.3, 0.5, 9.0},
       {{"да", 0.0, 0.12}, {"нет5", 0.3, 0.62}},  // steps 0.1 and 0.2 within the first 5
       1,
       0.12},
      {"words out of order are sorted",
       {"\u2581б", "\u2581а"},
       {1.0, 0.5},
       {{"а", 0.5, 0.54}, {"б", 1.0, 1.04}},
       0,
       0.04},
      {"direct results keep a repeated word (seam merging is for chunks only)",
       {"\u2581да", "\u2581да"},
       {0.0, 0.05},
       {{"да", 0.0, 0.05}, {"да", 0.05, 0.10}},
       0,
       0.05},
      {"every blank kind, and a marker alone",
       {"<pad>", "<s>", "</s>", "[PAD]", "[UNK]", "", "\u2581"},
       {0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6},
       {},
       7,
       0.1},
  };
  // At 1 s the file is far below the chunking limit, so the reply's times come back unshifted and
  // the telemetry describes the one call.
  const std::string wav = silent_wav("one.wav", 1.0);
  for (const auto& c : cases) {
    reply_always({c.tokens, c.timestamps, ""});
    expect_words(transcribe_words(wav, "m"), c.words, c.label);
    const Json telemetry = get_last_onnx_telemetry();
    // The totals are the raw lengths of the reply, before pairing: the malformed case reports 5
    // tokens and 6 timestamps.
    EXPECT_EQ(telemetry["tokensTotal"], c.tokens.size()) << c.label;
    EXPECT_EQ(telemetry["timestampsTotal"], c.timestamps.size()) << c.label;
    EXPECT_EQ(telemetry["blanksDropped"], c.blanks) << c.label;
    EXPECT_EQ(telemetry["wordsBuilt"], c.words.size()) << c.label;
    EXPECT_EQ(telemetry["wordExamples"].size(), c.words.size()) << c.label;
    EXPECT_NEAR(telemetry["dtDefault"].get<double>(), c.dt.get<double>(), 1e-12) << c.label;
  }
}

// Telemetry is null until a first transcription, and afterwards is replaced by each run in this
// test, so the empty replies do not show leftovers of the twelve words.
TEST_F(RetakesAdapter, TelemetryKeepsTenExamplesAndOmitsTheStepWithoutTokens) {
  EXPECT_TRUE(get_last_onnx_telemetry().is_null());
  std::vector<std::string> tokens;
  std::vector<double> times;
  for (int i = 0; i < 12; ++i) {
    tokens.push_back("\u2581с" + std::to_string(i));
    times.push_back(i * 0.5);
  }
  const std::string wav = silent_wav("one.wav", 1.0);
  reply_always({tokens, times, ""});
  transcribe_words(wav, "m");
  const Json full = get_last_onnx_telemetry();
  std::vector<std::string> keys;
  for (const auto& item : full.items()) keys.push_back(item.key());
  // The keys are compared as a list, so their order is part of the contract as well as their
  // names.
  EXPECT_EQ(keys, (std::vector<std::string>{"tokensTotal", "timestampsTotal", "blanksDropped", "wordsBuilt",
                                            "wordExamples", "dtDefault"}));
  // The end is the next token's time, 0.5, and not 0.0 plus the default step, which could be at
  // most 0.12.
  EXPECT_EQ(full["wordExamples"][0], (Json{{"word", "с0"}, {"start", 0.0}, {"end", 0.5}}));
  EXPECT_EQ(full["wordsBuilt"], 12);
  ASSERT_EQ(full["wordExamples"].size(), 10u);
  EXPECT_EQ(full["wordExamples"][9]["word"], "с9");

  // Three ways to have nothing to pair: an empty reply, text alone, and twelve tokens without
  // times. The last also reports 0 tokens, unlike a reply with some times, whose totals are raw.
  // Comparing whole objects also proves that `dtDefault` is absent.
  for (const Recognition& reply :
       {Recognition{}, Recognition{{}, {}, "только текст"}, Recognition{tokens, {}, ""}}) {
    reply_always(reply);
    EXPECT_TRUE(transcribe_words(wav, "m").empty()) << reply.text << " " << reply.tokens.size();
    EXPECT_EQ(get_last_onnx_telemetry(), (Json{{"tokensTotal", 0},
                                               {"timestampsTotal", 0},
                                               {"blanksDropped", 0},
                                               {"wordsBuilt", 0},
                                               {"wordExamples", Json::array()}}))
        << reply.text << " " << reply.tokens.size();
  }
}

// The pause must be strictly longer than 0.8 s: from 1.0 to 1.8 it is 0.8 and the words stay
// together, while 1.81 splits them.
TEST_F(RetakesAdapter, SegmentsSplitAtPausesLongerThanEightTenths) {
  const std::string wav = silent_wav("three.wav", 3.0);
  const struct {
    double second_start;
    std::vector<std::string> texts;
  } cases[] = {{1.8, {"раз два"}}, {1.81, {"раз", "два"}}};
  for (const auto& c : cases) {
    // "раз" ends at 1.0 (the space token's time); "два" starts at second_start.
    reply_always({{"\u2581раз", " ", "\u2581два", " "}, {0.5, 1.0, c.second_start, 2.0}, "раз два"});
    // The flag decides just whether words are attached to the segments; the split, texts and times
    // must be the same without it.
    for (bool with_words : {false, true}) {
      TranscribeParams params;
      params.word_timestamps = with_words;
      const auto segments = transcribe_segments(wav, "m", params);
      ASSERT_EQ(segments.size(), c.texts.size()) << c.second_start;
      std::size_t words = 0;
      for (std::size_t i = 0; i < segments.size(); ++i) {
        EXPECT_EQ(segments[i].text, c.texts[i]);
        words += segments[i].words.size();
      }
      EXPECT_EQ(words, with_words ? 2u : 0u);
      // A segment takes its start from its first word and its end from its last, here the closing
      // space token at 2.0, so the outer bounds hold for one segment or two.
      EXPECT_DOUBLE_EQ(segments.front().start, 0.5);
      EXPECT_DOUBLE_EQ(segments.back().end, 2.0);
    }
  }
}

TEST_F(RetakesAdapter, TextWithoutTokensBecomesOneWholeFileSegment) {
  const std::string wav = silent_wav("two.wav", 2.0);
  // The surrounding spaces check that the fallback text is trimmed.
  reply_always({{}, {}, "  привет мир "});
  TranscribeParams params;
  params.word_timestamps = true;
  const auto segments = transcribe_segments(wav, "m", params);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segment_to_json(segments[0]),
            (Json{{"start", 0.0}, {"end", 2.0}, {"text", "привет мир"}, {"words", Json::array()}}));
  // The fallback exists for segments alone, since text without times cannot give words.
  EXPECT_TRUE(transcribe_words(wav, "m").empty());

  // Without a known WAV duration there is no fallback segment.
  const std::string not_wav = (dir_.path() / "speech.ogg").string();
  std::ofstream(not_wav) << "OggS";
  EXPECT_TRUE(transcribe_segments(not_wav, "m").empty());
}

// Stored segment records read back as the segments they were written from; a record that is not
// one (a time that is text or not finite, a word without its end, words that are not a list)
// makes the whole list unreadable rather than a segment with made-up values.
TEST(SegmentRecords, ReadBackWhatWasWrittenAndRefuseWhatIsNotASegment) {
  // The second segment has empty text and no words, so the round trip also covers a record with
  // nothing in it.
  const std::vector<Segment> segments = {{0.5, 1.25, "раз два", {{"раз", 0.5, 0.8}, {"два", 0.9, 1.25}}},
                                         {2.0, 2.5, "", {}}};
  EXPECT_EQ(segments_from_json(segments_to_json(segments)), segments);
  // An empty list is a valid result and differs from `nullopt`, which marks an unreadable one.
  EXPECT_EQ(segments_from_json(Json::array()), std::vector<Segment>{});
  // Members beyond the record's are ignored; a record without words has none.
  EXPECT_EQ(segments_from_json(Json::parse(R"([{"start": 1, "end": 2, "text": "x", "id": 7}])")),
            (std::vector<Segment>{{1.0, 2.0, "x", {}}}));
  // Each record breaks one rule, so a failure points to the check that was lost. The last puts a
  // stray string after a good segment, which must reject the list instead of returning its
  // readable part.
  for (const char* bad : {
           R"({"start": 0, "end": 1, "text": "x", "words": []})",
           R"([{"start": "0", "end": 1, "text": "x", "words": []}])",
           R"([{"start": 0, "end": 1, "text": null, "words": []}])",
           R"([{"start": 0, "end": 1, "text": "x", "words": {}}])",
           R"([{"start": 0, "end": 1, "text": "x", "words": [{"word": "x", "start": 0}]}])",
           R"([{"start": 0, "end": 1, "text": "x", "words": [{"word": 5, "start": 0, "end": 1}]}])",
           R"([{"start": 0, "end": 1, "text": "x", "words": []}, "junk"])",
       }) {
    EXPECT_EQ(segments_from_json(Json::parse(bad)), std::nullopt) << bad;
  }
  Json infinite = segments_to_json(segments);
  // JSON text has no infinity, so the value is set in the parsed tree and not through a string
  // like the cases above.
  infinite[0]["words"][1]["end"] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(segments_from_json(infinite), std::nullopt);
}

TEST_F(RetakesAdapter, ChunksOnlyAbove27SecondsAndShiftsByTheChunkStart) {
  // 27.0 s goes whole; 27.5 s goes in two chunks of the audio decoded to 16 kHz mono. In silence
  // the seam stays where it is planned, in the middle of the 0.3 s overlap at 24.7 s (24.85 s),
  // and each chunk hears 0.3 s beyond it, its start on the 40 ms frame grid of the planned start
  // 24.7 s: [0, 25.15] and [24.54, 27.5].
  const std::string exact = silent_wav("exact.wav", 27.0);
  reply_always({{"\u2581да"}, {1.0}, ""});
  transcribe_words(exact, "m");
  ASSERT_EQ(runtime_.recognizer->seen.size(), 1u);
  EXPECT_EQ(runtime_.recognizer->seen[0].path, exact);

  runtime_.recognizer->seen.clear();
  // Stereo, 24-bit and 8000 Hz on purpose: the chunks can be 16 kHz mono 16-bit just if the file
  // was decoded first.
  const std::string longer = silent_wav("longer.wav", 27.5, 2, 24, 8000);
  // The second chunk's times count from its own start, 24.54 s: 0.26 becomes 24.80, 0.51 becomes
  // 25.05 and 1.01 becomes 25.55. "два" has no later token, so it ends at 25.55 + 0.12 = 25.67,
  // its chunk's median step of 0.125 being capped.
  runtime_.recognizer->reply = [](std::size_t call) {
    if (call == 0) return Recognition{{"\u2581один", " ", "\u2581мир", " "}, {1.0, 1.5, 24.8, 24.9}, ""};
    return Recognition{{"\u2581мир", " ", "\u2581мир", " ", "\u2581два"}, {0.26, 0.36, 0.51, 0.61, 1.01}, ""};
  };
  const auto words = transcribe_words(longer, "m");
  const auto& seen = runtime_.recognizer->seen;
  ASSERT_EQ(seen.size(), 2u);
  // Both chunks use one file name in one temporary directory, each written before its recognition.
  EXPECT_EQ(seen[0].path, seen[1].path);
  EXPECT_EQ(fs::path(seen[0].path).filename(), "chunk.wav");
  EXPECT_TRUE(common::starts_with(fs::path(seen[0].path).parent_path().filename().string(), "sotrim_asr_"));
  // 25.15 s × 16000 = 402400 frames. The second chunk starts at 24.54 s × 16000 = 392640 and runs
  // to the end of the 440000 decoded frames.
  EXPECT_EQ(seen[0].frames, 402400u);
  EXPECT_EQ(seen[1].frames, 440000u - 392640u);
  for (const auto& chunk : seen) {
    EXPECT_EQ(chunk.format.channels, 1);
    EXPECT_EQ(chunk.format.sample_width, 2);
    EXPECT_EQ(chunk.format.frame_rate, 16000);
  }
  // Both chunks hear the seam's "мир" [24.8, 24.9]; its middle lies after the seam, so only the
  // second chunk gives it. The one 0.25 s later is a word of its own.
  expect_words(words, {{"один", 1.0, 1.5}, {"мир", 24.8, 24.9}, {"мир", 25.05, 25.15}, {"два", 25.55, 25.67}},
               "chunked");
  // The directory must be gone as soon as the call returns, not at the end of the process.
  EXPECT_FALSE(fs::exists(fs::path(seen[0].path).parent_path()));
  EXPECT_EQ(get_last_onnx_telemetry()["tokensTotal"], 5);  // describes the last chunk

  // The two chunks time the seam's word differently, each placing it on the other's side
  // ([24.8, 24.9] in the first, [24.74, 24.82] in the second): it still comes once, the
  // longer reading, and a fragment heard in a padding over a kept word does not.
  runtime_.recognizer->seen.clear();
  runtime_.recognizer->reply = [](std::size_t call) {
    if (call == 0)
      return Recognition{{"\u2581один", " ", "\u2581мир", " ", "\u2581д"}, {1.0, 1.5, 24.8, 24.9, 25.1}, ""};
    // Shifted by 24.54 s, "мир" is [24.74, 24.82] and "два" starts at 25.04. The first chunk's "д"
    // at 25.1 falls inside "два" [25.04, 25.16], so it is dropped as a fragment of a word already
    // kept.
    return Recognition{{"\u2581мир", " ", "\u2581два"}, {0.2, 0.28, 0.5}, ""};
  };
  expect_words(transcribe_words(longer, "m"),
               {{"один", 1.0, 1.5}, {"мир", 24.8, 24.9}, {"два", 25.04, 25.16}}, "seam word timed apart");

  // Segments over a chunked run: no fallback text.
  runtime_.recognizer->seen.clear();
  runtime_.recognizer->reply = [](std::size_t) { return Recognition{{}, {}, "только текст"}; };
  EXPECT_TRUE(transcribe_segments(longer, "m").empty());
  // Two calls show that the empty result comes from ignoring the chunks' text, not from skipping
  // recognition.
  EXPECT_EQ(runtime_.recognizer->seen.size(), 2u);
}

// Needs an `ffmpeg` program that can be started by name; its error output is shown if making the
// file fails.
TEST_F(RetakesAdapter, ChunksWavsWrittenByFfmpeg) {
  // FFmpeg adds a LIST chunk before the samples and writes 24-bit PCM with the extensible header.
  for (const std::string codec : {"pcm_s16le", "pcm_s24le"}) {
    const std::string path = (dir_.path() / (codec + ".wav")).string();
    const auto made = common::run_process({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                           "anullsrc=r=16000:cl=stereo", "-t", "28", "-c:a", codec, path});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // The fixture is shared by both codecs, so the first round's calls must be cleared for the
    // count of two to hold.
    runtime_.recognizer->seen.clear();
    transcribe_words(path, "m");
    ASSERT_EQ(runtime_.recognizer->seen.size(), 2u) << codec;
    // Decoded once to 16 kHz mono 16-bit; chunks [0, 25.15] and [24.54, 28].
    EXPECT_EQ(runtime_.recognizer->seen[0].frames, 402400u) << codec;
    EXPECT_EQ(runtime_.recognizer->seen[1].frames, 448000u - 392640u) << codec;
    EXPECT_EQ(runtime_.recognizer->seen[1].format.sample_width, 2);
    EXPECT_EQ(runtime_.recognizer->seen[1].format.channels, 1);
  }
}

// The error must reach the caller unchanged, and the chunk directory must be removed on this path
// as well as on success.
TEST_F(RetakesAdapter, AFailingChunkPropagatesAndTheTemporaryDirectoryGoes) {
  const std::string longer = silent_wav("longer.wav", 30.0);
  runtime_.recognizer->reply = [](std::size_t call) -> Recognition {
    if (call == 1) throw std::runtime_error("chunk recognition broke");
    return Recognition{};
  };
  // EXPECT_THROW checks just the type, so the inner handler compares the message and rethrows for
  // the outer check.
  EXPECT_THROW(
      {
        try {
          transcribe_segments(longer, "m");
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "chunk recognition broke");
          throw;
        }
      },
      std::runtime_error);
  // The failing call is in the count because it is recorded before it throws. The fatal check also
  // guards the access to the first entry below.
  ASSERT_EQ(runtime_.recognizer->seen.size(), 2u);
  EXPECT_FALSE(fs::exists(fs::path(runtime_.recognizer->seen[0].path).parent_path()));
}

TEST_F(RetakesAdapter, LongFilesAreDecodedForChunksAndUndecodableOnesGoWhole) {
  // A 30 s float WAV (format code 3) is decoded to 16 kHz mono and chunked; a file that FFmpeg
  // cannot read goes whole to the recogniser.
  std::string wav;
  const std::uint32_t frames = 30 * 8000;
  // WAV numbers are little-endian, so the lowest byte goes first, whatever the byte order of the
  // machine.
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) wav.push_back(static_cast<char>(v >> (8 * i)));
  };
  wav += "RIFF";
  // The RIFF size leaves out its own 8-byte header: 4 bytes for "WAVE", 8 + 16 for the format
  // chunk and 8 for the data header make 36, plus the samples.
  put32(36 + frames * 4);
  wav += "WAVEfmt ";
  put32(16);
  // Two 16-bit fields, format code 3 and one channel. The length 4 is needed because the bytes
  // contain NULs that would end a plain literal.
  wav += std::string("\x03\x00\x01\x00", 4);
  put32(8000);
  // Bytes per second: 8000 frames of 4 bytes. The next four bytes give the same 4-byte frame and
  // 32 bits per sample.
  put32(32000);
  wav += std::string("\x04\x00\x20\x00", 4);
  wav += "data";
  put32(frames * 4);
  wav += std::string(frames * 4, '\0');
  const std::string path = (dir_.path() / "float.wav").string();
  std::ofstream(path, std::ios::binary) << wav;
  transcribe_words(path, "m");
  ASSERT_EQ(runtime_.recognizer->seen.size(), 2u);
  EXPECT_EQ(fs::path(runtime_.recognizer->seen[0].path).filename(), "chunk.wav");
  EXPECT_EQ(runtime_.recognizer->seen[0].format.frame_rate, 16000);

  runtime_.recognizer->seen.clear();
  const std::string garbage = (dir_.path() / "noise.bin").string();
  // One mebibyte of a repeated byte has no header to read a format or duration from, so decoding
  // fails and the original path goes to the recogniser.
  std::ofstream(garbage, std::ios::binary) << std::string(1 << 20, '\x7f');
  transcribe_words(garbage, "m");
  ASSERT_EQ(runtime_.recognizer->seen.size(), 1u);
  EXPECT_EQ(runtime_.recognizer->seen[0].path, garbage);
}

TEST_F(RetakesAdapter, LoadsEachModelOnceOnTheCpuProviderAndLeavesStdoutEmpty) {
  const std::string wav = silent_wav("one.wav", 1.0);
  reply_always({{"\u2581да"}, {0.2}, ""});
  TranscribeParams params;
  // Asks for another provider to show that the request is logged but the load still uses the CPU.
  params.onnx_providers = Json::array({"CUDAExecutionProvider"});
  params.word_timestamps = true;

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The spaces around the name are trimmed for loading and caching, so the second call with "m"
  // finds the same model, while the segment log lines repeat the name as given.
  transcribe_segments(wav, " m ", params);
  transcribe_words(wav, "m", params);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(out, "");
  ASSERT_EQ(runtime_.loads.size(), 1u);
  EXPECT_EQ(runtime_.loads[0], std::vector<std::string>{"CPUExecutionProvider"});
  EXPECT_EQ(runtime_.loaded_names[0], "m");
  const std::string p = "[SOTrim][retakes] ";
  // The full trace in order: the first call misses the cache, imports, loads and stores, and the
  // second goes straight from its start to a cache hit.
  const std::vector<std::string> expected{
      p + "transcribe_segments_start | audio=" + wav +
          " | model= m  | providers_effective=CPUExecutionProvider | "
          "providers_requested=[\"CUDAExecutionProvider\"]",
      p + "model_cache_miss | model=m | providers=CPUExecutionProvider",
      p + "import_recognizer_start | model=m",
      p + "import_recognizer_ok | model=m",
      p + "load_model_start | model=m | providers=CPUExecutionProvider",
      p + "load_model_ok | model=m | providers=CPUExecutionProvider",
      p + "with_timestamps_start | model=m",
      p + "with_timestamps_ok | model=m",
      p + "model_cache_store | model=m",
      p + "transcribe_segments_chunked_skip | model= m ",
      p + "transcribe_segments_direct_ok | model= m  | words=1",
      p + "transcribe_segments_done | model= m  | segments=1",
      p + "transcribe_words_start | audio=" + wav +
          " | model=m | providers_effective=CPUExecutionProvider | "
          "providers_requested=[\"CUDAExecutionProvider\"]",
      p + "model_cache_hit | model=m | providers=CPUExecutionProvider",
      p + "transcribe_words_direct_ok | model=m | words=1",
  };
  // The trailing newline is removed first, as splitting would otherwise add an empty last line.
  // The match is exact, so an extra, lost or reordered log line fails.
  EXPECT_THAT(common::split(common::rtrim(err), "\n"), ::testing::ElementsAreArray(expected));
}

TEST_F(RetakesAdapter, MissingAudioLoadsNothing) {
  const std::string missing = (dir_.path() / "nope.wav").string();
  // An empty path and a path to no file are treated alike: an empty result and one skip line per
  // call.
  for (const std::string& path : {std::string(), missing}) {
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(transcribe_words(path, "m").empty());
    EXPECT_TRUE(transcribe_segments(path, "m").empty());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[SOTrim][retakes] transcribe_words_skip_missing_audio | audio=" + path +
                       " | model=m\n[SOTrim][retakes] transcribe_segments_skip_missing_audio | audio=" +
                       path + " | model=m\n");
  }
  // The audio check comes before the runtime is requested, so a wrong path costs no import or
  // model load.
  EXPECT_EQ(imports_, 0);
  EXPECT_TRUE(runtime_.loads.empty());
}

TEST_F(RetakesAdapter, RuntimeAndModelFailures) {
  const std::string wav = silent_wav("one.wav", 1.0);
  import_error_ = "libonnxruntime.so.1: cannot open shared object file";
  ::testing::internal::CaptureStderr();
  try {
    // The empty model name also checks the default, which shows up in the log as gigaam-v3-ctc.
    transcribe_words(wav, "");
    ADD_FAILURE() << "expected an error";
  } catch (const std::runtime_error& error) {
    // A runtime failure is wrapped in a readable sentence, with the cause kept at its end; the log
    // line carries the bare cause.
    EXPECT_EQ(std::string(error.what()),
              "The speech recogniser runtime is not available: libonnxruntime.so.1: cannot open shared "
              "object file");
  }
  EXPECT_THAT(
      ::testing::internal::GetCapturedStderr(),
      ::testing::HasSubstr("[SOTrim][retakes] import_recognizer_fail | error=libonnxruntime.so.1: cannot "
                           "open shared object file | model=gigaam-v3-ctc\n"));

  // A model that fails to load propagates unchanged and is not cached.
  import_error_.clear();
  runtime_.load_error = "Cannot load recogniser model x.onnx (corrupt or not an ONNX model)";
  // The second attempt must reach the loader again. Two recorded loads prove that neither the
  // failed model nor the earlier runtime failure was remembered.
  for (int attempt = 0; attempt < 2; ++attempt) {
    ::testing::internal::CaptureStderr();
    try {
      transcribe_segments(wav, "m");
      ADD_FAILURE() << "expected an error";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), runtime_.load_error);
    }
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                ::testing::Not(::testing::HasSubstr("model_cache_store")));
  }
  EXPECT_EQ(runtime_.loads.size(), 2u);
}

}  // namespace
}  // namespace sonotrim::retakes
