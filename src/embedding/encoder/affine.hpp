#pragma once
// The encoder's affine products, out = bias + in · weightᵀ, with the project's own kernel. Every
// output value is accumulated from its bias in input order with fused multiply-adds, one value per
// vector lane, so it depends on its own input row and weight row alone: not on the rows beside it,
// the row count, the tiling, the thread count or the machine (the AVX2 path and the portable path
// give the same bits).
#include <cstddef>
#include <vector>

namespace sonotrim::platform::embed {

// Output columns per packed weight panel.
inline constexpr std::size_t kPanelColumns = 16;

// The name of the arithmetic the products follow; stored vectors are kept apart by it.
const char* affine_kernel_name();

// Which code runs the products here ("avx2-fma" or "portable"); both give the same bits.
const char* affine_kernel_path();

// Rows per tile of packed rows; a block of packed rows starts on a tile.
inline constexpr std::size_t kTileRows = 6;

// Floats that pack_rows writes for `rows` rows.
std::size_t packed_rows_size(std::size_t rows, std::size_t in_dim);

// Copies input rows [0, rows) (row-major, in_dim wide) into tiles of kTileRows rows laid out
// [in_dim][kTileRows], zero past the last row, so the kernel reads one input position of a
// tile's rows from one place. Packing once per product serves every column block.
void pack_rows(const float* input, std::size_t rows, std::size_t in_dim, float* packed);

// A weight matrix [out][in_dim] (row-major) as panels of kPanelColumns output columns, each laid
// out [in_dim][kPanelColumns] and zero past the last column: the form affine_block reads.
std::vector<float> pack_weights(const float* weight, std::size_t out, std::size_t in_dim);

// Which code computes the products: the fastest this CPU runs, or the portable one (for checking
// that both give the same bits).
enum class AffineCode { kFastest, kPortable };

// out[r * out_stride + c] = bias[c] + Σ_k x[r][k] · weight[c][k] for rows [0, rows) of
// `packed_rows` (from pack_rows, starting on a tile) and columns [c0, c1) of the packed weights
// `panels` (from pack_weights; c0 a multiple of kPanelColumns, at most 128 columns). `scratch` is
// space the caller keeps (reused between calls).
void affine_block(const float* packed_rows, std::size_t rows, std::size_t in_dim, const float* panels,
                  const float* bias, std::size_t c0, std::size_t c1, float* output, std::size_t out_stride,
                  std::vector<float>& scratch, AffineCode code = AffineCode::kFastest);

}  // namespace sonotrim::platform::embed
