#pragma once
// Seams of a chunked recognition placed where speech pauses, and the ownership rule that gives
// every recognised word to exactly one chunk.
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "common/pcm_wav.hpp"

namespace sonotrim::common {

// One chunk: the words whose midpoint lies in [core_start, core_end) belong to it; its audio
// reaches `pad` beyond the core on each side so that a word at a seam is heard whole.
struct ChunkSpan {
  double core_start = 0.0;
  double core_end = 0.0;
  double audio_start = 0.0;
  double audio_end = 0.0;
};

// Moves each planned seam to the quietest short window within `radius` of it (read from
// `source`, when there is one), in order, never closer than 1 s to the seam before it and never
// more than `max_core` seconds after it. Without a source the planned seams stay.
std::vector<double> place_chunk_seams(PcmWavReader* source, const std::vector<double>& planned, double radius,
                                      double max_core);

// The chunks between `start`, the seams and `end`, their audio padded by `pad` within [start, end].
// Each chunk's audio starts on a `grid` step from its planned start (`planned_starts`, one per
// chunk), so that word times, which a recogniser gives in whole output frames from the start of
// its audio, fall on the same grid as in the planned chunk.
std::vector<ChunkSpan> chunk_spans(double start, double end, const std::vector<double>& seams, double pad,
                                   const std::vector<double>& planned_starts, double grid);

// Whether a word of the chunk `index` of `spans` (times in mixdown seconds) belongs to it: its
// midpoint lies in the chunk's core (the first and last cores are open towards the outside).
bool chunk_owns_word(const std::vector<ChunkSpan>& spans, std::size_t index, double start, double end);

// A word that chunk `index` heard across one of its seams and on to within `slack` of the edge of
// its audio: longer than the padding on that side, so that neither chunk heard it whole. Gives
// the seam's index (seam i lies between chunks i and i + 1), or nothing.
std::optional<std::size_t> seam_clipped_by_word(const std::vector<ChunkSpan>& spans, std::size_t index,
                                                double start, double end, double slack);

// Two chunks at a seam may each place their own reading of one word just across it, so that
// neither owns it. Of such words (`unowned`, spans in seconds) those that overlap no kept word
// and no word rescued before them are kept after all, longest first; gives their indices.
std::vector<std::size_t> rescued_words(const std::vector<std::pair<double, double>>& kept,
                                       const std::vector<std::pair<double, double>>& unowned);

}  // namespace sonotrim::common
