/*
 * Checks that the first call of blas() loads OpenBLAS without adding threads, that later calls
 * return the same object, and that sgemm computes a small product correctly.
 */
#include "embedding/encoder/blas.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"

namespace sonotrim::platform::embed {
namespace {

std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Without a count from the user, loading the library starts no thread pool, and its routines work.
TEST(Blas, LoadsSingleThreadedUnlessTheUserChoseACount) {
  // RTLD_NOLOAD only reports whether the library is already resident; if it is, the load this test
  // measures has already happened.
  if (::dlopen("libopenblas.so.0", RTLD_NOW | RTLD_NOLOAD))
    GTEST_SKIP() << "an earlier test of this process loaded the library";
  testing::ScopedEnv openblas("OPENBLAS_NUM_THREADS", std::nullopt);
  testing::ScopedEnv goto_threads("GOTO_NUM_THREADS", std::nullopt);
  testing::ScopedEnv omp("OMP_NUM_THREADS", std::nullopt);
  const std::size_t before = thread_count();
  const Blas& routines = blas();
  EXPECT_EQ(thread_count(), before);
  EXPECT_STREQ(std::getenv("OPENBLAS_NUM_THREADS"), "1");
  EXPECT_EQ(&blas(), &routines);

  // [1 2; 3 4] times the transpose of [1 0; 1 1], added to C.
  const std::vector<float> a = {1, 2, 3, 4}, b = {1, 0, 1, 1};
  std::vector<float> c = {10, 10, 10, 10};
  // The transposed b is [1 1; 0 1], so the product is [1 3; 3 7]; beta 1 keeps the tens already in
  // c.
  routines.sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, 2, 2, 2, 1.0f, a.data(), 2, b.data(), 2, 1.0f,
                 c.data(), 2);
  EXPECT_EQ(c, (std::vector<float>{11, 13, 13, 17}));
}

}  // namespace
}  // namespace sonotrim::platform::embed
