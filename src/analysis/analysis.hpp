#pragma once
// The analysis part: one run of the mixdown analysis over the host's payload and options (silence,
// speech transcription, censor and filler words, retakes, cut ranges and the response), the
// option table with its defaults, and the payload reader.
#include "analysis/options.hpp"                // IWYU pragma: export
#include "analysis/pipeline_orchestrator.hpp"  // IWYU pragma: export
