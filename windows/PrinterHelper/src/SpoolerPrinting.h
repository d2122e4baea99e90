// Spooler printing: finding an installed printer in the spooler's registry list, its offline
// mark, and one RAW job of one page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "PrinterSystem.h"

namespace quorvel::printer {

struct InstalledPrinter {
  std::u16string name;  // "Name", or the subkey's name without a usable "Name"
  std::u16string port;  // "Port", empty without one
  bool offline = false; // bit 0x400 (work offline) of a REG_DWORD "Attributes"
};

// Registry subkey names are read into a buffer of this many UTF-16 units.
inline constexpr std::uint32_t kPrinterSubkeyNameCapacity = 512;
// The walk of the printers key ends after this many failing indexes in a row: a key deleted
// while it is walked fails at every index and would otherwise be walked for 2^32 indexes.
inline constexpr std::uint32_t kMaxConsecutiveSubkeyFailures = 1024;

// Never fails: an unreadable registry counts as no printer of that name. First match wins.
std::optional<InstalledPrinter> FindInstalledPrinter(const std::u16string& requestedName);

std::u16string ReadRegistryString(sys::RegistryKey* key, const char16_t* valueName,
                                  const std::u16string& defaultText);

// Whether a raw "Attributes" read marks the printer offline.
bool IsOfflineAttribute(bool readSucceeded, std::uint32_t type, std::string_view bytes);

// Returns the job id (never 0); throws std::runtime_error with a UTF-8 message.
std::uint32_t PrintRawToSpooler(const std::u16string& printerName, std::string_view bytes,
                                const std::u16string& documentName);

// Largest count handed to one WritePrinter or WriteFile call: it fits their 32-bit count.
inline constexpr std::uint32_t kMaxWritePiece = 1u << 30;

// Writes all bytes through `write` (one system write call: data, count, written -> ok) in pieces
// of at most `maxPiece` bytes, each from the first byte not yet written. On a failed call it calls
// `onFailure`, on a call that writes 0 bytes `onNothingWritten`; both must throw.
void WriteInPieces(std::string_view bytes, std::uint32_t maxPiece,
                   const std::function<bool(const char*, std::uint32_t, std::uint32_t&)>& write,
                   const std::function<void()>& onFailure, const std::function<void()>& onNothingWritten);

}  // namespace quorvel::printer
