#pragma once
// Application directories and environment settings.
#include <filesystem>
#include <optional>
#include <string>

namespace sonotrim::common {

// The value of an environment variable, or nothing when unset.
std::optional<std::string> env(const char* name);
// The user's home directory (HOME, else the password database).
std::filesystem::path home_dir();
// APPDATA when set and not empty, else the home directory.
std::filesystem::path app_data_dir();
// The model manager's default cache: APPDATA/SonoTrim/hf_cache when APPDATA is set and not
// empty, else ~/.cache/huggingface/hub.
std::filesystem::path default_model_cache_dir();
// Where the model runners look: SONOTRIM_MODEL_CACHE when set and not empty, else the default.
std::filesystem::path model_cache_dir();
// Worker threads for the compute-heavy runners: the number of cores, or SONOTRIM_THREADS when it
// is a smaller positive whole number.
int worker_threads();
// The directory of the running executable (where the dictionaries and FFmpeg may live).
std::filesystem::path executable_dir();
// The directory that holds the data files: SONOTRIM_DATA_DIR when set and not empty, else beside
// the executable, else ../share/sonotrim relative to it (an installed tree). When neither holds a
// dictionary, the directory beside the executable (so the missing file is reported there).
std::filesystem::path data_dir();

}  // namespace sonotrim::common
