#pragma once
// The BLAS routines of the encoder, from OpenBLAS loaded when the first encoder is built, after
// common::default_blas_to_one_thread: OpenBLAS starts its thread pool as it loads, and the encoder
// makes only single-threaded calls from its own workers. Commands that embed nothing never load it.
#include <cblas.h>

#include <string>

namespace sonotrim::platform::embed {

struct Blas {
  decltype(&cblas_sgemm) sgemm = nullptr;
  decltype(&openblas_set_num_threads) set_num_threads = nullptr;
  // What decides the rounding of a GEMM: the library's build and the kernel family it chose for
  // this CPU (such as "OpenBLAS 0.3.21 DYNAMIC_ARCH ... Haswell"). Vectors computed under two
  // kernels differ in their last bits, so stored vectors are kept apart by it.
  std::string kernel;
};

// The loaded routines; the first call loads the library. Throws when it cannot be loaded.
const Blas& blas();

}  // namespace sonotrim::platform::embed
