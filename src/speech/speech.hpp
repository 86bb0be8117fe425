#pragma once
// The speech part: recognition of an audio file into timed words and segments (Recognition,
// Segment, Word) through the one recogniser of the process, long audio recognised in chunks that
// give every word once and whole, and a result cache keyed by the audio's content and the
// recognition settings. The recogniser engine underneath lives in speech/ctc/.
#include "speech/speech_adapter.hpp"  // IWYU pragma: export
