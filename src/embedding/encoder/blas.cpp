/*
 * Binds OpenBLAS at run time: blas() runs load() on first use and hands every caller the same
 * object, whose routines symbol() has looked up by name, throwing on a missing one.
 */
#include "embedding/encoder/blas.hpp"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "common/appdirs.hpp"

namespace sonotrim::platform::embed {

namespace {

constexpr const char* kLibrary = "libopenblas.so.0";

std::string last_dl_error() {
  // dlerror returns null when no error is pending, and a std::string cannot be built from null.
  const char* text = ::dlerror();
  return text ? text : "unknown error";
}

void* symbol(void* library, const char* name) {
  void* address = ::dlsym(library, name);
  if (!address) throw std::runtime_error(std::string("BLAS library lacks ") + name + ": " + last_dl_error());
  return address;
}

Blas load() {
  common::default_blas_to_one_thread();
  // Kept loaded for the life of the process.
  void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!library) throw std::runtime_error(std::string("cannot load ") + kLibrary + ": " + last_dl_error());
  Blas out;
  out.sgemm = reinterpret_cast<decltype(out.sgemm)>(symbol(library, "cblas_sgemm"));
  out.set_num_threads =
      reinterpret_cast<decltype(out.set_num_threads)>(symbol(library, "openblas_set_num_threads"));
  const auto config = reinterpret_cast<char* (*)()>(symbol(library, "openblas_get_config"));
  const auto corename = reinterpret_cast<char* (*)()>(symbol(library, "openblas_get_corename"));
  out.kernel = std::string(config()) + " core " + corename();
  return out;
}

}  // namespace

const Blas& blas() {
  // If load() throws, the static stays uninitialised and the next call tries again; simultaneous
  // first callers wait for one load.
  static const Blas loaded = load();
  return loaded;
}

}  // namespace sonotrim::platform::embed
