/*
 * Checks a language tag when it is built and throws E_INVALIDARG unless it is hyphen-separated
 * subtags of one to eight ASCII letters or digits.
 */
#include "platform/language.h"

#include "platform/error.h"

namespace plat {

namespace {

bool IsAsciiAlphanumeric(wchar_t c) {
  return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9');
}

// For example "en-US" passes, while "", "-en", "en--US", "en-" and a nine-character subtag fail.
bool IsWellFormed(std::wstring_view tag) {
  if (tag.empty()) return false;
  size_t subtagLength = 0;
  for (wchar_t c : tag) {
    if (c == L'-') {
      if (subtagLength == 0) return false;
      subtagLength = 0;
    } else if (IsAsciiAlphanumeric(c) && subtagLength < 8) {
      ++subtagLength;
    } else {
      return false;
    }
  }
  return subtagLength != 0;
}

}  // namespace

Language::Language(std::wstring_view languageTag) : tag_(languageTag) {
  if (!IsWellFormed(languageTag)) throw hresult_error(E_INVALIDARG, L"The parameter is incorrect.");
}

}  // namespace plat
