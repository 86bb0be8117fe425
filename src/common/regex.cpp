// Compiles a PCRE2 pattern once and runs it over UTF-8 text, giving matches as byte offsets plus
// copied group strings. search makes one attempt from a given offset; find_all calls it
// repeatedly, and the string list, replacement and splitting are built from what find_all returns.
// Match data is allocated per attempt, while the compiled pattern stays as the constructor left
// it. The width macro has to come before pcre2.h, which uses it to select the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "common/regex.hpp"

#include <pcre2.h>

#include <stdexcept>

namespace sonotrim::common {

struct Regex::Impl {
  // Stays null when compilation fails: impl_ already exists when the constructor throws and is
  // destroyed with this still unset.
  pcre2_code* code = nullptr;
  ~Impl() {
    if (code) pcre2_code_free(code);
  }
};

namespace {

struct MatchData {
  explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(data); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
  pcre2_match_data* data;
};

void fill_match(std::string_view subject, pcre2_match_data* data, int rc, RegexMatch* match) {
  if (!match) return;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
  match->groups.clear();
  match->begin = ov[0];
  match->end = ov[1];
  for (int g = 0; g < rc; ++g) {
    const PCRE2_SIZE b = ov[2 * g], e = ov[2 * g + 1];
    // A group that took no part has no offsets, and substr would throw on the unset value. For
    // (a)|(b) on "b", rc is 3, group 1 becomes empty and group 2 is "b".
    if (b == PCRE2_UNSET) {
      match->groups.emplace_back();
    } else {
      match->groups.emplace_back(subject.substr(b, e - b));
    }
  }
}

// Advances past one UTF-8 character after an empty match.
std::size_t next_char(std::string_view subject, std::size_t pos) {
  // Going one past the end is what stops the loop in find_all after an empty match there.
  if (pos >= subject.size()) return pos + 1;
  ++pos;
  while (pos < subject.size() && (static_cast<unsigned char>(subject[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

}  // namespace

Regex::Regex(std::string_view pattern, unsigned flags) : impl_(std::make_unique<Impl>()) {
  // With MATCH_INVALID_UTF a subject holding broken UTF-8 is searched around the bad bytes;
  // without it the match call would return an error, which search reports as no match.
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags & kIgnoreCase) options |= PCRE2_CASELESS;
  if (flags & kMultiline) options |= PCRE2_MULTILINE;
  if (flags & kDotAll) options |= PCRE2_DOTALL;
  int error = 0;
  PCRE2_SIZE offset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                              &offset, nullptr);
  if (!impl_->code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(error, buf, sizeof buf);
    throw std::invalid_argument("bad regular expression at " + std::to_string(offset) + ": " +
                                reinterpret_cast<const char*>(buf));
  }
  // The result is ignored because pcre2_match falls back to the interpreter when no JIT code
  // exists.
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);
}

Regex::~Regex() = default;
// Moving leaves the source with a null impl_, so it may then only be destroyed or assigned to.
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

bool Regex::search(std::string_view subject, RegexMatch* match, std::size_t start) const {
  if (start > subject.size()) return false;
  MatchData md(impl_->code);
  // The whole subject is passed with an offset, not a suffix, so lookbehind, ^ and \b still see
  // the text before start.
  const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                             0, md.data, nullptr);
  if (rc < 0) return false;
  const uint32_t pairs = pcre2_get_ovector_count(md.data);
  fill_match(subject, md.data, rc == 0 ? static_cast<int>(pairs) : rc, match);
  // rc stops at the last group that was set, so trailing ones are padded: (a)|(b) on "a" gives rc
  // 2 but three groups.
  if (match) {
    uint32_t captures = 0;
    pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &captures);
    while (match->groups.size() < captures + 1) match->groups.emplace_back();
  }
  return true;
}

bool Regex::full_match(std::string_view subject) const {
  RegexMatch m;
  if (!search(subject, &m, 0)) return false;
  if (m.begin == 0 && m.end == subject.size()) return true;
  // Retry anchored at both ends for patterns whose first match is shorter than the subject.
  MatchData md(impl_->code);
  // For a|ab on "ab" the search above stops at "a"; anchoring both ends forces the second branch.
  const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                             PCRE2_ANCHORED | PCRE2_ENDANCHORED, md.data, nullptr);
  return rc >= 0;
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> out;
  std::size_t pos = 0;
  while (pos <= subject.size()) {
    RegexMatch m;
    if (!search(subject, &m, pos)) break;
    // An empty match must still move on or the loop would not end. x* on "ax" gives an empty match
    // at 0, "x" at 1 and an empty match at 2.
    pos = m.end == m.begin ? next_char(subject, m.end) : m.end;
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<std::string> Regex::find_all_strings(std::string_view subject) const {
  std::vector<std::string> out;
  for (auto& m : find_all(subject)) out.push_back(m.str());
  return out;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  std::string out;
  std::size_t last = 0;
  for (const auto& m : find_all(subject)) {
    out.append(subject.substr(last, m.begin - last));
    for (std::size_t i = 0; i < replacement.size(); ++i) {
      const char c = replacement[i];
      // One digit is read, so "$12" means group 1 followed by "2", and "$0" is the whole match. A
      // number beyond the last group inserts nothing; a "$" without a digit is copied.
      if (c == '$' && i + 1 < replacement.size() && replacement[i + 1] >= '0' && replacement[i + 1] <= '9') {
        const std::size_t g = static_cast<std::size_t>(replacement[i + 1] - '0');
        if (g < m.groups.size()) out += m.groups[g];
        ++i;
      } else {
        out += c;
      }
    }
    last = m.end;
  }
  out.append(subject.substr(std::min(last, subject.size())));
  return out;
}

std::vector<std::string> Regex::split(std::string_view subject) const {
  std::vector<std::string> out;
  std::size_t last = 0;
  for (const auto& m : find_all(subject)) {
    // Empty matches do not cut. Adjacent separators do leave an empty piece: "," on "a,,b" gives
    // "a", "" and "b".
    if (m.begin == m.end) continue;
    out.emplace_back(subject.substr(last, m.begin - last));
    last = m.end;
  }
  out.emplace_back(subject.substr(std::min(last, subject.size())));
  return out;
}

}  // namespace sonotrim::common
