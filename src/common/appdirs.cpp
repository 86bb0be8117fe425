#include "common/appdirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <system_error>
#include "common/loose.hpp"

namespace sonotrim::common {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::filesystem::path home_dir() {
  if (auto home = env("HOME"); home && !home->empty()) return *home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return std::filesystem::path("/");
}

std::filesystem::path app_data_dir() {
  if (auto appdata = env("APPDATA"); appdata && !appdata->empty()) return *appdata;
  return home_dir();
}

std::filesystem::path default_model_cache_dir() {
  if (auto appdata = env("APPDATA"); appdata && !appdata->empty()) {
    return std::filesystem::path(*appdata) / "SonoTrim" / "hf_cache";
  }
  return home_dir() / ".cache" / "huggingface" / "hub";
}

std::filesystem::path model_cache_dir() {
  if (auto dir = env("SONOTRIM_MODEL_CACHE"); dir && !dir->empty()) return *dir;
  return default_model_cache_dir();
}

int worker_threads() {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  if (auto setting = env("SONOTRIM_THREADS")) {
    const auto wanted = read_int(Json(*setting));
    if (wanted && *wanted > 0 && *wanted < cores) return static_cast<int>(*wanted);
  }
  return cores;
}

std::filesystem::path executable_dir() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec);
  return self.parent_path();
}

std::filesystem::path data_dir() {
  if (auto dir = env("SONOTRIM_DATA_DIR"); dir && !dir->empty()) return *dir;
  std::error_code ec;
  const auto beside = executable_dir();
  const auto holds_data = [&ec](const std::filesystem::path& dir) {
    return std::filesystem::exists(dir / "profanity_dict.json", ec) ||
           std::filesystem::exists(dir / "filler_dict.json", ec);
  };
  if (holds_data(beside)) return beside;
  // An installed tree: bin/sonotrim with its data in share/sonotrim.
  const auto installed = beside.parent_path() / "share" / "sonotrim";
  if (holds_data(installed)) return installed;
  // Nowhere else: a missing dictionary is reported, never taken from a build's source tree.
  return beside;
}

}  // namespace sonotrim::common
