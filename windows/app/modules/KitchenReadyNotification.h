// "KitchenReadyNotification" rules that need no toast, for the module's own use and its tests.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// Toast text: drops control characters and the two non-characters U+FFFE and U+FFFF (tabs and
// line breaks stay), and cuts the text to 500 accepted UTF-16 code units followed by U+2026,
// never inside a surrogate pair.
std::wstring SanitizeToastText(std::wstring_view text);

}  // namespace quorvel
