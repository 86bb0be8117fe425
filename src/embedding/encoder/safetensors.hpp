#pragma once
// Read-only access to a safetensors file through a memory map. F32 tensors whose data is 4-byte
// aligned are used in place; F16, BF16 and unaligned F32 tensors are converted to float32.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sonotrim::platform::embed {

struct TensorInfo {
  std::string dtype;  // "F32", "F16", "BF16", ...
  std::vector<std::int64_t> shape;
  std::size_t begin = 0;  // byte offsets into the data section
  std::size_t end = 0;
  std::size_t element_count() const;
};

// A float32 view of a tensor: either the mapped bytes or an owned converted copy.
class FloatTensor {
 public:
  FloatTensor() = default;
  FloatTensor(const float* mapped, std::vector<std::int64_t> shape);
  FloatTensor(std::vector<float> owned, std::vector<std::int64_t> shape);
  FloatTensor(FloatTensor&&) noexcept = default;
  FloatTensor& operator=(FloatTensor&&) noexcept = default;

  const float* data() const { return data_; }
  const std::vector<std::int64_t>& shape() const { return shape_; }
  std::size_t size() const;

 private:
  std::vector<float> owned_;
  const float* data_ = nullptr;
  std::vector<std::int64_t> shape_;
};

class SafeTensorsFile {
 public:
  // Maps the file and parses its header; throws EmbedError ("ModelFormatError") when the file is
  // missing, truncated or its header is malformed.
  explicit SafeTensorsFile(const std::filesystem::path& path);
  ~SafeTensorsFile();
  SafeTensorsFile(const SafeTensorsFile&) = delete;
  SafeTensorsFile& operator=(const SafeTensorsFile&) = delete;

  bool contains(const std::string& name) const { return tensors_.count(name) != 0; }
  const TensorInfo& info(const std::string& name) const;
  const std::map<std::string, TensorInfo>& tensors() const { return tensors_; }
  // The tensor as float32; throws when absent or of an unsupported dtype.
  FloatTensor load(const std::string& name) const;
  // Gives the mapped pages that lie wholly inside the tensor's bytes back to the system, once the
  // tensor has been copied elsewhere, so the model is not held twice. Reading them again reads the
  // file again.
  void release(const std::string& name) const;

 private:
  std::filesystem::path path_;
  const std::uint8_t* map_ = nullptr;
  std::size_t map_size_ = 0;
  const std::uint8_t* data_ = nullptr;  // first byte after the header
  std::size_t data_size_ = 0;
  std::map<std::string, TensorInfo> tensors_;
};

// Half-precision conversions (round to nearest even is not needed on the way in).
float f16_to_f32(std::uint16_t bits);
float bf16_to_f32(std::uint16_t bits);

}  // namespace sonotrim::platform::embed
