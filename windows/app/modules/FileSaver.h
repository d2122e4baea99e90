// "FileSaver" rules that need no dialog or file, for the module's own use and its tests.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// The name the save dialog suggests: without `extension` (with its full stop, lower case) at its
// end, once, in any letter case; "-" for every code unit below 0x20 and every character a file
// name cannot hold (\ / : * ? " < > |); "Reporte" when nothing is left.
std::wstring SanitizeFileName(const std::wstring& requested, std::wstring_view extension);

}  // namespace quorvel
