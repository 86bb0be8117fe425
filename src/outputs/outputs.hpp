#pragma once
// The outputs part, the files people read and other editors import: SRT and WebVTT subtitle
// files, and cut lists (OpenTimelineIO, Final Cut Pro XML, CMX 3600 EDL) written atomically
// wherever a payload asks for them.
#include "outputs/cut_lists.hpp"       // IWYU pragma: export
#include "outputs/subtitle_files.hpp"  // IWYU pragma: export
