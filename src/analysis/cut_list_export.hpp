#pragma once
// The kept program of an analysis as cut lists for other editors (payload members otioPath,
// fcpxmlPath, edlPath): one clip per kept range of the mixdown, and markers where retakes and
// fillers were cut and where words are bleeped.
#include "common/json.hpp"
#include "analysis/analysis_types.hpp"

namespace sonotrim::analysis {

// Writes the cut lists the payload asks for; the answer gains `cutListFiles` ({member: absolute
// path}) when any was written, and a warning "<member>_failed: reason" for each that was not.
void attach_cut_lists(const FinishedRun& run, Json& response);

}  // namespace sonotrim::analysis
