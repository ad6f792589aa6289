/*
 * Decodes UTF-8 into ICU's UTF-16 strings, maps them there and encodes the result back. Both
 * functions use the root locale, so the result does not depend on the machine's language setting.
 */
#include "base/unicode_case.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace tq::base {

std::string full_lowercase(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::string normalize_nfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString composed = U_SUCCESS(status) ? nfc->normalize(s, status) : s;
  // When ICU reports a failure the uncomposed text is used, still lowercased.
  if (U_FAILURE(status)) composed = s;
  composed.toLower(icu::Locale::getRoot());
  std::string out;
  composed.toUTF8String(out);
  return out;
}

}  // namespace tq::base
