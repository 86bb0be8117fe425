#pragma once
// The retake cleaner's public entry, for the retake stage.
#include "cleaner/semantic_api.hpp"  // IWYU pragma: export
