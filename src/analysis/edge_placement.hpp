#pragma once
// Cut edges placed in the pauses around what a cut removes. Word times from a recogniser are
// imprecise by about one output frame, so an edge on a recognised word start can leave the first
// milliseconds of a removed word in the edit, or take the first sound of a kept one. Each edge
// moves into the pause between the last word that stays and the first word that goes (or the
// other way round at a cut's end), to the quiet point of that pause nearest to where the edge was,
// as the audio's energy envelope shows it; without audio, into a silence of the silence map.
#include <optional>
#include <string>
#include <vector>

#include "analysis/ranges.hpp"
#include "common/json.hpp"
#include "common/pcm_wav.hpp"

namespace sonotrim::analysis {

// The mixdown's audio as the envelope reads it: the input when it is a mono plain PCM WAV,
// otherwise its decode to 16 kHz mono (kept for the process); nothing when neither opens.
std::optional<common::PcmWavReader> open_edge_audio(const std::string& ffmpeg, const std::string& input);

struct EdgePlacementInputs {
  common::PcmWavReader* audio = nullptr;  // energy envelope source, or none
  Ranges silences;                        // the silence map, used without audio
  Ranges words;                           // recognised word spans, any order
  Ranges keep_blocks;                     // spans no edge may enter (kept phrases with their guard)
  std::optional<double> fps;              // edges land on frame boundaries where the pause allows
  std::optional<double> total;
};

struct EdgePlacement {
  Ranges cuts;
  Json report;  // enabled, source, cutsMoved, cutsKept, samples (the first 5 moves)
};

// A word belongs to what a cut removes when more than half of it lies inside the cut. A cut's
// start moves into the gap between the last word before it that stays and the first word it
// removes; its end into the gap between the last word it removes and the next word that stays.
// Within the gap the edge goes to its longest quiet stretch (of stretches of one length the
// nearest), at least 25 ms, or half the stretch, clear of its sound on both sides. On a side with
// no word the edge looks up to 1 s out and takes the quiet stretch nearest to it, so that it never
// crosses sound that no word stands for. A cut that removes no word keeps its own span as what it
// removes. Cuts that end up overlapping are merged.
EdgePlacement place_cut_edges_in_pauses(const Ranges& cuts, const EdgePlacementInputs& in);

// Word spans of transcript words (maps with numeric `start` < `end`).
Ranges word_spans(const Json& words);

}  // namespace sonotrim::analysis
