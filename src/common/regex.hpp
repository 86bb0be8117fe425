#pragma once
// PCRE2 regular expressions over UTF-8 with Unicode classes (UTF + UCP).
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sonotrim::common {

struct RegexMatch {
  std::size_t begin = 0;  // byte offsets into the subject
  std::size_t end = 0;
  std::vector<std::string> groups;  // group 0 is the whole match; unset groups are empty
  std::string str() const { return groups.empty() ? std::string() : groups[0]; }
};

class Regex {
 public:
  enum Flags : unsigned { kNone = 0, kIgnoreCase = 1, kMultiline = 2, kDotAll = 4 };
  explicit Regex(std::string_view pattern, unsigned flags = kNone);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  bool search(std::string_view subject, RegexMatch* match = nullptr, std::size_t start = 0) const;
  bool full_match(std::string_view subject) const;
  std::vector<RegexMatch> find_all(std::string_view subject) const;
  std::vector<std::string> find_all_strings(std::string_view subject) const;
  // Replaces every match; `replacement` may use $1.. group references.
  std::string replace_all(std::string_view subject, std::string_view replacement) const;
  std::vector<std::string> split(std::string_view subject) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sonotrim::common
