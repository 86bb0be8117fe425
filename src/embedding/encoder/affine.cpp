#include "embedding/encoder/affine.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SONOTRIM_AFFINE_X86 1
#endif

namespace sonotrim::platform::embed {
namespace {


// Panels one block may hold (its columns over kPanelColumns).
constexpr std::size_t kMaxPanels = 8;
// Input positions per pass: a tile's 12 KB slice of rows and each panel's 32 KB slice.
constexpr std::size_t kDepthSlice = 512;

// Copies weight rows [c0, c0 + 16) into a panel laid out [in_dim][16], zero past c1, so the kernel
// reads 16 columns of one input position as two contiguous vectors.
void pack_panel(const float* weight, std::size_t in_dim, std::size_t c0, std::size_t c1, float* panel) {
  const std::size_t width = std::min(kPanelColumns, c1 - c0);
  if (width < kPanelColumns) std::fill(panel, panel + in_dim * kPanelColumns, 0.0f);
  for (std::size_t j = 0; j < width; ++j) {
    const float* row = weight + (c0 + j) * in_dim;
    for (std::size_t k = 0; k < in_dim; ++k) panel[k * kPanelColumns + j] = row[k];
  }
}

// Writes the tile's 16 columns, or the first `width` of them at the right edge.
inline void store_row(const float* values, float* out, std::size_t width) {
  std::memcpy(out, values, width * sizeof(float));
}

// Reads a row's running sums, zero past `width`.
inline void load_row(const float* from, std::size_t width, float* values) {
  std::memcpy(values, from, width * sizeof(float));
  std::fill(values + width, values + kPanelColumns, 0.0f);
}

// A tile of kTileRows rows (packed [in_dim][kTileRows]) times one packed panel,
// written to out (stride out_stride): full width, or the first `width` columns at the right edge.
void tile_portable(const float* x, std::size_t depth, const float* panel, const float* start,
                   std::size_t start_stride, float* out, std::size_t out_stride, std::size_t width) {
  float acc[kTileRows][kPanelColumns];
  for (std::size_t r = 0; r < kTileRows; ++r) load_row(start + r * start_stride, width, acc[r]);
  for (std::size_t k = 0; k < depth; ++k) {
    const float* w = panel + k * kPanelColumns;
    for (std::size_t r = 0; r < kTileRows; ++r) {
      const float xv = x[k * kTileRows + r];
      for (std::size_t j = 0; j < kPanelColumns; ++j) acc[r][j] = std::fma(xv, w[j], acc[r][j]);
    }
  }
  for (std::size_t r = 0; r < kTileRows; ++r) store_row(acc[r], out + r * out_stride, width);
}

#ifdef SONOTRIM_AFFINE_X86
// The same tile with the 12 accumulators in registers: one row's 16 columns are two vectors.
__attribute__((target("avx2,fma"))) void tile_avx2(const float* x, std::size_t depth, const float* panel,
                                                   const float* start, std::size_t start_stride, float* out,
                                                   std::size_t out_stride, std::size_t width) {
  alignas(32) float values[kTileRows][kPanelColumns];
  const float* from = start;
  std::size_t from_stride = start_stride;
  if (width != kPanelColumns) {
    for (std::size_t r = 0; r < kTileRows; ++r) load_row(start + r * start_stride, width, values[r]);
    from = values[0];
    from_stride = kPanelColumns;
  }
  __m256 a00 = _mm256_loadu_ps(from), a01 = _mm256_loadu_ps(from + 8);
  __m256 a10 = _mm256_loadu_ps(from + from_stride), a11 = _mm256_loadu_ps(from + from_stride + 8);
  __m256 a20 = _mm256_loadu_ps(from + 2 * from_stride), a21 = _mm256_loadu_ps(from + 2 * from_stride + 8);
  __m256 a30 = _mm256_loadu_ps(from + 3 * from_stride), a31 = _mm256_loadu_ps(from + 3 * from_stride + 8);
  __m256 a40 = _mm256_loadu_ps(from + 4 * from_stride), a41 = _mm256_loadu_ps(from + 4 * from_stride + 8);
  __m256 a50 = _mm256_loadu_ps(from + 5 * from_stride), a51 = _mm256_loadu_ps(from + 5 * from_stride + 8);
  const float* w = panel;
  const float* xk = x;
  for (std::size_t k = 0; k < depth; ++k, w += kPanelColumns, xk += kTileRows) {
    const __m256 w0 = _mm256_loadu_ps(w), w1 = _mm256_loadu_ps(w + 8);
    __m256 v = _mm256_broadcast_ss(xk);
    a00 = _mm256_fmadd_ps(v, w0, a00);
    a01 = _mm256_fmadd_ps(v, w1, a01);
    v = _mm256_broadcast_ss(xk + 1);
    a10 = _mm256_fmadd_ps(v, w0, a10);
    a11 = _mm256_fmadd_ps(v, w1, a11);
    v = _mm256_broadcast_ss(xk + 2);
    a20 = _mm256_fmadd_ps(v, w0, a20);
    a21 = _mm256_fmadd_ps(v, w1, a21);
    v = _mm256_broadcast_ss(xk + 3);
    a30 = _mm256_fmadd_ps(v, w0, a30);
    a31 = _mm256_fmadd_ps(v, w1, a31);
    v = _mm256_broadcast_ss(xk + 4);
    a40 = _mm256_fmadd_ps(v, w0, a40);
    a41 = _mm256_fmadd_ps(v, w1, a41);
    v = _mm256_broadcast_ss(xk + 5);
    a50 = _mm256_fmadd_ps(v, w0, a50);
    a51 = _mm256_fmadd_ps(v, w1, a51);
  }
  const bool direct = width == kPanelColumns;
  float* to = direct ? out : values[0];
  const std::size_t to_stride = direct ? out_stride : kPanelColumns;
  _mm256_storeu_ps(to, a00);
  _mm256_storeu_ps(to + 8, a01);
  _mm256_storeu_ps(to + to_stride, a10);
  _mm256_storeu_ps(to + to_stride + 8, a11);
  _mm256_storeu_ps(to + 2 * to_stride, a20);
  _mm256_storeu_ps(to + 2 * to_stride + 8, a21);
  _mm256_storeu_ps(to + 3 * to_stride, a30);
  _mm256_storeu_ps(to + 3 * to_stride + 8, a31);
  _mm256_storeu_ps(to + 4 * to_stride, a40);
  _mm256_storeu_ps(to + 4 * to_stride + 8, a41);
  _mm256_storeu_ps(to + 5 * to_stride, a50);
  _mm256_storeu_ps(to + 5 * to_stride + 8, a51);
  if (direct) return;
  for (std::size_t r = 0; r < kTileRows; ++r) store_row(values[r], out + r * out_stride, width);
}

bool cpu_has_avx2_fma() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
#endif

bool use_avx2() {
#ifdef SONOTRIM_AFFINE_X86
  static const bool has = cpu_has_avx2_fma();
  return has;
#else
  return false;
#endif
}

using TileFn = void (*)(const float*, std::size_t, const float*, const float*, std::size_t, float*, std::size_t,
                        std::size_t);

TileFn tile_kernel() {
#ifdef SONOTRIM_AFFINE_X86
  if (use_avx2()) return tile_avx2;
#endif
  return tile_portable;
}

}  // namespace

const char* affine_kernel_name() { return "sonotrim-fma-sequential-1"; }

const char* affine_kernel_path() { return use_avx2() ? "avx2-fma" : "portable"; }

std::size_t packed_rows_size(std::size_t rows, std::size_t in_dim) {
  return (rows + kTileRows - 1) / kTileRows * kTileRows * in_dim;
}

void pack_rows(const float* input, std::size_t rows, std::size_t in_dim, float* packed) {
  const std::size_t tiles = (rows + kTileRows - 1) / kTileRows;
  for (std::size_t t = 0; t < tiles; ++t) {
    float* tile = packed + t * in_dim * kTileRows;
    for (std::size_t r = 0; r < kTileRows; ++r) {
      const std::size_t row = t * kTileRows + r;
      if (row >= rows) {
        for (std::size_t k = 0; k < in_dim; ++k) tile[k * kTileRows + r] = 0.0f;
        continue;
      }
      const float* from = input + row * in_dim;
      for (std::size_t k = 0; k < in_dim; ++k) tile[k * kTileRows + r] = from[k];
    }
  }
}

std::vector<float> pack_weights(const float* weight, std::size_t out, std::size_t in_dim) {
  const std::size_t panels = (out + kPanelColumns - 1) / kPanelColumns;
  std::vector<float> packed(panels * in_dim * kPanelColumns);
  for (std::size_t p = 0; p < panels; ++p) {
    pack_panel(weight, in_dim, p * kPanelColumns, out, packed.data() + p * in_dim * kPanelColumns);
  }
  return packed;
}

void affine_block(const float* packed_rows, std::size_t rows, std::size_t in_dim, const float* panels,
                  const float* bias, std::size_t c0, std::size_t c1, float* output, std::size_t out_stride,
                  std::vector<float>& scratch, AffineCode code) {
  // Scratch: one tile's output per panel for the last, partial tile of rows (whose padding rows
  // are zero and change no other row's values).
  const std::size_t tiles = (rows + kTileRows - 1) / kTileRows, count = (c1 - c0 + kPanelColumns - 1) / kPanelColumns;
  const std::size_t panel_size = in_dim * kPanelColumns, tile_size = in_dim * kTileRows;
  scratch.resize(count * kTileRows * kPanelColumns);
  float* last_out = scratch.data();
  const float* panel = panels + c0 / kPanelColumns * panel_size;
  alignas(32) float bias16[kMaxPanels][kPanelColumns] = {};
  for (std::size_t p = 0; p < count; ++p) {
    const std::size_t c = c0 + p * kPanelColumns;
    std::copy(bias + c, bias + std::min(c1, c + kPanelColumns), bias16[p]);
  }
  const TileFn tile = code == AffineCode::kPortable ? tile_portable : tile_kernel();
  // The input positions run in slices, so a tile's rows stay in the first-level cache while they
  // meet every panel's slice; the running sums wait in the output between slices, which keeps
  // each value's order of additions.
  for (std::size_t k0 = 0; k0 < in_dim; k0 += kDepthSlice) {
    const std::size_t depth = std::min(kDepthSlice, in_dim - k0);
    for (std::size_t t = 0; t < tiles; ++t) {
      const std::size_t r0 = t * kTileRows;
      const bool whole = rows - r0 >= kTileRows;
      const float* x = packed_rows + t * tile_size + k0 * kTileRows;
      for (std::size_t p = 0; p < count; ++p) {
        const std::size_t c = c0 + p * kPanelColumns, width = std::min(kPanelColumns, c1 - c);
        float* out = whole ? output + r0 * out_stride + c : last_out + p * kTileRows * kPanelColumns;
        const std::size_t stride = whole ? out_stride : kPanelColumns;
        tile(x, depth, panel + p * panel_size + k0 * kPanelColumns, k0 == 0 ? bias16[p] : out, k0 == 0 ? 0 : stride,
             out, stride, width);
      }
    }
  }
  if (rows % kTileRows) {
    const std::size_t r0 = (tiles - 1) * kTileRows;
    for (std::size_t p = 0; p < count; ++p) {
      const std::size_t c = c0 + p * kPanelColumns, width = std::min(kPanelColumns, c1 - c);
      for (std::size_t r = r0; r < rows; ++r) {
        store_row(last_out + (p * kTileRows + r - r0) * kPanelColumns, output + r * out_stride + c, width);
      }
    }
  }
}

}  // namespace sonotrim::platform::embed
