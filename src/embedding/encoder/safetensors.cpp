/*
 * Maps a safetensors file read-only and hands out its tensors as float arrays. The constructor
 * parses the JSON header and checks the offsets of its tensors against the mapping, so load and
 * release can compute addresses without checking them again. load returns a view into the mapping
 * for aligned F32 data and an owned array for unaligned F32, F16 and BF16, so a view must not
 * outlive the SafeTensorsFile. release lets the kernel drop the pages of a tensor that is no
 * longer in use.
 */
#include "embedding/encoder/safetensors.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "common/json.hpp"
#include "common/json_read.hpp"
#include "embedding/encoder/embed_error.hpp"

namespace sonotrim::platform::embed {
namespace {

// Bytes per element, or 0 for a dtype outside this table; the constructor then skips the exact
// size match, and load rejects the tensor.
std::size_t dtype_size(const std::string& dtype) {
  if (dtype == "F32" || dtype == "I32" || dtype == "U32") return 4;
  if (dtype == "F16" || dtype == "BF16" || dtype == "I16" || dtype == "U16") return 2;
  if (dtype == "F64" || dtype == "I64" || dtype == "U64") return 8;
  if (dtype == "I8" || dtype == "U8" || dtype == "BOOL") return 1;
  return 0;
}

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& what) {
  throw model_format_error("Invalid safetensors file " + path.string() + ": " + what);
}

// Assembles the value byte by byte, so p needs no alignment and the host's byte order does not
// matter.
std::uint16_t read_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// The product of the dimensions and `width`; nothing when it does not fit in size_t. A header
// can claim any shape, and a wrapped product would pass the size check with a few bytes of data.
std::optional<std::size_t> checked_byte_count(const std::vector<std::int64_t>& shape, std::size_t width) {
  // Starting from the width makes an empty shape, a scalar, count as one element. Shape {2, 3}
  // with width 4 gives 24, and {0, 3} gives 0.
  std::size_t count = width;
  for (const std::int64_t d : shape) {
    if (d < 0 || __builtin_mul_overflow(count, static_cast<std::size_t>(d), &count)) return std::nullopt;
  }
  return count;
}

std::size_t element_count_of(const std::vector<std::int64_t>& shape) {
  const auto count = checked_byte_count(shape, 1);
  if (!count) throw model_format_error("Invalid safetensors tensor: its element count overflows");
  return *count;
}

}  // namespace

std::size_t TensorInfo::element_count() const {
  return element_count_of(shape);
}

FloatTensor::FloatTensor(const float* mapped, std::vector<std::int64_t> shape)
    : data_(mapped), shape_(std::move(shape)) {}

// data_ is taken from owned_ after the move, which requires owned_ to be declared before data_ in
// the class.
FloatTensor::FloatTensor(std::vector<float> owned, std::vector<std::int64_t> shape)
    : owned_(std::move(owned)), data_(owned_.data()), shape_(std::move(shape)) {}

std::size_t FloatTensor::size() const {
  return element_count_of(shape_);
}

float f16_to_f32(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  std::uint32_t exponent = (h >> 10) & 0x1Fu;
  std::uint32_t mantissa = h & 0x3FFu;
  std::uint32_t bits;
  if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {  // subnormal: normalise
      // A subnormal half is mantissa * 2^-24 with no implicit leading one. Shifting until bit 10
      // is set supplies that one, and each shift lowers the exponent: mantissa 1 takes ten shifts,
      // so 113 falls to 103, which encodes 2^-24.
      exponent = 127 - 15 + 1;
      while ((mantissa & 0x400u) == 0) {
        mantissa <<= 1;
        --exponent;
      }
      mantissa &= 0x3FFu;
      bits = sign | (exponent << 23) | (mantissa << 13);
    }
  } else if (exponent == 0x1F) {
    // A zero mantissa gives infinity and any other a NaN, whose payload bits are kept.
    bits = sign | 0x7F800000u | (mantissa << 13);
  } else {
    // Moves the exponent from bias 15 to bias 127: 0x3C00 has exponent 15, which becomes 127, so
    // the result is 1.0.
    bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
  }
  float out;
  std::memcpy(&out, &bits, sizeof out);
  return out;
}

// A bfloat16 is the upper half of a float: 0x3F80 becomes 0x3F800000, which is 1.0.
float bf16_to_f32(std::uint16_t h) {
  const std::uint32_t bits = static_cast<std::uint32_t>(h) << 16;
  float out;
  std::memcpy(&out, &bits, sizeof out);
  return out;
}

SafeTensorsFile::SafeTensorsFile(const std::filesystem::path& path) : path_(path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(path, std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so it is saved for the message.
    const int err = errno;
    ::close(fd);
    fail(path, std::strerror(err));
  }
  map_size_ = static_cast<std::size_t>(st.st_size);
  // The length prefix takes eight bytes; this check also keeps map_size_ - 8 below from wrapping.
  if (map_size_ < 8) {
    ::close(fd);
    fail(path, "file too short");
  }
  void* mapped = ::mmap(nullptr, map_size_, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) fail(path, std::strerror(errno));
  map_ = static_cast<const std::uint8_t*>(mapped);

  // The destructor does not run when a constructor throws, so both handlers must unmap the file
  // themselves before the exception leaves.
  try {
    std::uint64_t header_len = 0;
    for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | map_[i];
    if (header_len > map_size_ - 8) fail(path, "header length exceeds the file");
    data_ = map_ + 8 + header_len;
    data_size_ = map_size_ - 8 - static_cast<std::size_t>(header_len);
    const Json header = common::parse_json_or_discarded(
        std::string_view(reinterpret_cast<const char*>(map_ + 8), static_cast<std::size_t>(header_len)));
    if (!header.is_object()) fail(path, "header is not a JSON object");
    for (const auto& [name, entry] : header.items()) {
      if (name == "__metadata__") continue;
      if (!entry.is_object() || !entry.contains("dtype") || !entry.contains("shape") ||
          !entry.contains("data_offsets")) {
        fail(path, "malformed entry for tensor " + name);
      }
      TensorInfo info;
      if (!entry["dtype"].is_string() || !entry["shape"].is_array())
        fail(path, "malformed entry for tensor " + name);
      info.dtype = entry["dtype"].get<std::string>();
      for (const Json& d : entry["shape"]) {
        if (!d.is_number_integer() || d.get<std::int64_t>() < 0) fail(path, "bad shape of " + name);
        info.shape.push_back(d.get<std::int64_t>());
      }
      const Json& offsets = entry["data_offsets"];
      if (!offsets.is_array() || offsets.size() != 2 || !offsets[0].is_number_unsigned() ||
          !offsets[1].is_number_unsigned()) {
        fail(path, "bad data offsets of " + name);
      }
      info.begin = offsets[0].get<std::size_t>();
      info.end = offsets[1].get<std::size_t>();
      if (info.begin > info.end || info.end > data_size_)
        fail(path, "data of " + name + " lies outside the file");
      const std::size_t width = dtype_size(info.dtype);
      // An unknown dtype is counted with width 1, so a shape whose element count overflows is
      // refused here and not later in element_count.
      const auto bytes = checked_byte_count(info.shape, width == 0 ? 1 : width);
      if (!bytes) fail(path, "the shape of " + name + " is too large");
      if (width != 0 && *bytes != info.end - info.begin) {
        fail(path, "size of " + name + " does not match its shape");
      }
      tensors_.emplace(name, std::move(info));
    }
  } catch (const EmbedError&) {
    ::munmap(const_cast<std::uint8_t*>(map_), map_size_);
    throw;
  } catch (const std::exception& e) {
    ::munmap(const_cast<std::uint8_t*>(map_), map_size_);
    fail(path, e.what());
  }
}

SafeTensorsFile::~SafeTensorsFile() {
  if (map_) ::munmap(const_cast<std::uint8_t*>(map_), map_size_);
}

const TensorInfo& SafeTensorsFile::info(const std::string& name) const {
  const auto it = tensors_.find(name);
  if (it == tensors_.end()) fail(path_, "tensor " + name + " is missing");
  return it->second;
}

void SafeTensorsFile::release(const std::string& name) const {
  const TensorInfo& t = info(name);
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(data_ + t.begin);
  const auto end = reinterpret_cast<std::uintptr_t>(data_ + t.end);
  // Rounds inward to whole pages, so pages shared with neighbouring tensors stay. With 4096-byte
  // pages, addresses 5000 to 13000 give 8192 to 12288, one page; a tensor that covers no whole
  // page is left alone. Dropped pages are read from the file again on the next access.
  const std::uintptr_t first = (begin + page - 1) / page * page, last = end / page * page;
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

FloatTensor SafeTensorsFile::load(const std::string& name) const {
  const TensorInfo& t = info(name);
  const std::uint8_t* bytes = data_ + t.begin;
  const std::size_t count = t.element_count();
  if (t.dtype == "F32") {
    // The header can have any length, so tensor data may start at an address unfit for float
    // reads; such data is copied with memcpy.
    if (reinterpret_cast<std::uintptr_t>(bytes) % alignof(float) == 0) {
      return FloatTensor(reinterpret_cast<const float*>(bytes), t.shape);
    }
    std::vector<float> copy(count);
    std::memcpy(copy.data(), bytes, count * sizeof(float));
    return FloatTensor(std::move(copy), t.shape);
  }
  if (t.dtype == "F16" || t.dtype == "BF16") {
    const bool half = t.dtype == "F16";
    std::vector<float> converted(count);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint16_t bits = read_u16(bytes + 2 * i);
      converted[i] = half ? f16_to_f32(bits) : bf16_to_f32(bits);
    }
    return FloatTensor(std::move(converted), t.shape);
  }
  fail(path_, "tensor " + name + " has the unsupported dtype " + t.dtype);
}

}  // namespace sonotrim::platform::embed
