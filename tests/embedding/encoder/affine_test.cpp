#include "embedding/encoder/affine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace sonotrim::platform::embed {
namespace {

// Every value must equal its bias plus its row's products added one input position at a time with
// fused multiply-adds: then it depends on its own row and weight row alone, whatever block, tile,
// row count or code path computes it. Shapes cover partial tiles and panels, one and several input
// slices, and blocks that start inside the matrix.
TEST(AffineBlock, EveryValueIsItsOwnRowsSequentialSumOnEveryCodePath) {
  struct Shape {
    std::size_t rows, in, out, c0, c1;
  };
  const Shape shapes[] = {{1, 3, 1, 0, 1},      {5, 16, 15, 0, 15},     {6, 300, 16, 0, 16},
                          {7, 513, 17, 16, 17}, {13, 1030, 70, 32, 70}, {100, 64, 128, 0, 128}};
  std::mt19937 random(7);
  std::normal_distribution<float> normal;
  for (const Shape& s : shapes) {
    SCOPED_TRACE(std::to_string(s.rows) + "x" + std::to_string(s.in) + "->" + std::to_string(s.out));
    std::vector<float> x(s.rows * s.in), w(s.out * s.in), bias(s.out);
    for (float& v : x) v = normal(random);
    for (float& v : w) v = normal(random);
    for (float& v : bias) v = normal(random);
    std::vector<float> packed(packed_rows_size(s.rows, s.in));
    pack_rows(x.data(), s.rows, s.in, packed.data());
    const std::vector<float> panels = pack_weights(w.data(), s.out, s.in);
    for (const AffineCode code : {AffineCode::kFastest, AffineCode::kPortable}) {
      std::vector<float> out(s.rows * s.out, -1.0f), scratch;
      affine_block(packed.data(), s.rows, s.in, panels.data(), bias.data(), s.c0, s.c1, out.data(), s.out, scratch,
                   code);
      for (std::size_t r = 0; r < s.rows; ++r) {
        for (std::size_t c = 0; c < s.out; ++c) {
          float expected = -1.0f;
          if (c >= s.c0 && c < s.c1) {
            expected = bias[c];
            for (std::size_t k = 0; k < s.in; ++k) expected = std::fma(x[r * s.in + k], w[c * s.in + k], expected);
          }
          const float got = out[r * s.out + c];
          ASSERT_EQ(std::memcmp(&got, &expected, sizeof(float)), 0)
              << "row " << r << " column " << c << " (" << affine_kernel_path() << ", code "
              << static_cast<int>(code) << "): " << got << " vs " << expected;
        }
      }
    }
  }
}

}  // namespace
}  // namespace sonotrim::platform::embed
