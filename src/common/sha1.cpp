/*
 * Hashes bytes in memory or a file's content through OpenSSL's EVP interface and returns the
 * digest as hex text. Each call sets up its own context, feeds it and finishes it once.
 */
#include "common/sha1.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

namespace sonotrim::common {
namespace {

struct Digest {
  explicit Digest(const EVP_MD* md = EVP_sha1()) : ctx(EVP_MD_CTX_new()) {
    if (!ctx || EVP_DigestInit_ex(ctx, md, nullptr) != 1) throw std::runtime_error("digest unavailable");
  }
  ~Digest() { EVP_MD_CTX_free(ctx); }
  // The context has one owner; a copy would free it twice.
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx, data, size); }
  // Finishes the context, so neither update nor a second hex may follow. Each byte gives two
  // digits, high half first: 0xAF becomes "af".
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      out += kHex[md[i] >> 4];
      out += kHex[md[i] & 15];
    }
    return out;
  }
  EVP_MD_CTX* ctx;
};

std::string hex_file(const std::filesystem::path& path, const EVP_MD* md) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  Digest d(md);
  std::vector<char> block(1 << 20);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    // The last, short read sets the stream's fail state but still delivers bytes, so the count
    // decides what is hashed.
    const auto got = in.gcount();
    if (got > 0) d.update(block.data(), static_cast<std::size_t>(got));
  }
  // Tells a read error from the normal end of the file; without it the digest of a partial read
  // would be returned.
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return d.hex();
}

}  // namespace

std::string sha1_hex(std::string_view data) {
  Digest d;
  d.update(data.data(), data.size());
  return d.hex();
}

std::string sha1_hex_file(const std::filesystem::path& path) {
  return hex_file(path, EVP_sha1());
}

std::string sha256_hex_file(const std::filesystem::path& path) {
  return hex_file(path, EVP_sha256());
}

}  // namespace sonotrim::common
