/*
 * Wraps ICU for UTF-8 text, and every routine walks the bytes with one decoder that steps past
 * either a code point or one maximal ill-formed run. Validation, replacement, trimming and
 * splitting therefore agree on where characters begin and end. Trimming and splitting return views
 * into the caller's text, which must outlive them. Lowering first repairs the bytes, then runs an
 * ICU case map.
 */
#include "core/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>

namespace tidora {
namespace {

// Decodes the code point at `i` and advances past it; ill-formed input yields a negative value
// and advances past one maximal ill-formed subsequence.
UChar32 next(std::string_view s, std::int32_t& i) {
  UChar32 c;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), i, static_cast<std::int32_t>(s.size()), c);
  return c;
}

bool is_space_at(std::string_view s, std::int32_t& i) {
  const UChar32 c = next(s, i);
  // A negative value marks ill-formed bytes, which count as non-space; `i` has moved past them
  // either way.
  return c >= 0 && u_isUWhiteSpace(c);
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::int32_t i = 0;
  while (i < static_cast<std::int32_t>(bytes.size())) {
    if (next(bytes, i) < 0) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::int32_t i = 0;
  while (i < static_cast<std::int32_t>(bytes.size())) {
    const std::int32_t start = i;
    if (next(bytes, i) < 0) {
      // These three bytes are U+FFFD in UTF-8, appended once per ill-formed run, so a truncated
      // three-byte sequence yields a single replacement.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(start, i - start));
    }
  }
  return out;
}

std::string_view trim_unicode(std::string_view text) {
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < n) {
    std::int32_t i = begin;
    if (!is_space_at(text, i)) break;
    begin = i;
  }
  // Walk forwards remembering where the last non-space code point ends.
  std::int32_t end = begin;
  std::int32_t i = begin;
  while (i < n) {
    // `end` moves only after a non-space code point, to the index just past it: for "a b " it
    // stops at 3, dropping the trailing space, and all-space input leaves it at `begin`.
    if (!is_space_at(text, i)) end = i;
  }
  return text.substr(begin, end - begin);
}

std::string to_lower_unicode(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale with default options gives locale-independent lowering; if opening the map
  // fails, the repaired text comes back unlowered.
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status),
                                                           &ucasemap_close);
  if (U_FAILURE(status)) return valid;
  // Lowering can lengthen text (İ becomes i plus a combining dot), so 16 spare bytes are allowed.
  // On overflow ICU reports the needed length, and the second attempt uses exactly that.
  std::string out(valid.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const std::int32_t len = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<std::int32_t>(out.size()),
                                                  valid.data(), static_cast<std::int32_t>(valid.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(len), '\0');
      continue;
    }
    if (U_FAILURE(status)) return valid;
    out.resize(static_cast<std::size_t>(len));
    return out;
  }
  return valid;
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  std::int32_t piece_start = -1;
  while (i < n) {
    const std::int32_t start = i;
    if (is_space_at(text, i)) {
      // A piece ends where the space began, since `i` has already moved past that space.
      if (piece_start >= 0) pieces.push_back(text.substr(piece_start, start - piece_start));
      piece_start = -1;
    } else if (piece_start < 0) {
      piece_start = start;
    }
  }
  if (piece_start >= 0) pieces.push_back(text.substr(piece_start));
  return pieces;
}

}  // namespace tidora
