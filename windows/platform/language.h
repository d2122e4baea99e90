#pragma once
// Languages of the globalization API, named by their BCP-47 tags.
#include <string>
#include <string_view>

namespace plat {

class Language {
 public:
  // Raises E_INVALIDARG for a tag that is not well formed: subtags of 1 to 8 ASCII letters or
  // digits separated by "-" (so "es_MX" is refused).
  explicit Language(std::wstring_view languageTag);

  std::wstring LanguageTag() const { return tag_; }

 private:
  std::wstring tag_;
};

}  // namespace plat
