/*
 * Looks up an installed printer in the spooler's registry list and sends raw bytes to it as one
 * document of one page. FindInstalledPrinter walks the printer subkeys, reading each one's Name,
 * Port and Attributes values, and stops at the first name equal to the requested one, case
 * ignored. PrintRawToSpooler opens the printer, starts the document and the page, writes the bytes
 * through WriteInPieces, then ends the page and the document. On any throw, the stages still open
 * are ended in reverse order, the printer is closed and the exception passes on.
 */
#include "SpoolerPrinting.h"

#include <cstring>
#include <stdexcept>

#include "RequestError.h"
#include "TextHelpers.h"

namespace quorvel::printer {
namespace {

constexpr std::uint32_t kOfflineAttribute = 0x400;  // PRINTER_ATTRIBUTE_WORK_OFFLINE

// Closes its registry key when it leaves scope, so each return and throw of FindInstalledPrinter
// releases the keys it opened; copying is deleted so a key is closed only once.
class ScopedRegKey {
 public:
  explicit ScopedRegKey(sys::RegistryKey* key) : key_(key) {}
  ~ScopedRegKey() {
    if (key_ != nullptr) sys::CloseKey(key_);
  }
  ScopedRegKey(const ScopedRegKey&) = delete;
  ScopedRegKey& operator=(const ScopedRegKey&) = delete;
  sys::RegistryKey* get() const { return key_; }

 private:
  sys::RegistryKey* key_;
};

}  // namespace

std::u16string ReadRegistryString(sys::RegistryKey* key, const char16_t* valueName,
                                  const std::u16string& defaultText) {
  std::uint32_t type = 0;
  std::string bytes;
  if (!sys::ReadRegistryValue(key, valueName, 0, type, bytes)) return defaultText;
  if ((type != sys::kRegSz && type != sys::kRegExpandSz) || bytes.empty()) return defaultText;
  // Whole UTF-16 units only; the value need not carry its terminating zero.
  std::u16string text(bytes.size() / 2, u'\0');
  // An odd byte count loses its last byte: 7 bytes give 3 units.
  std::memcpy(text.data(), bytes.data(), text.size() * 2);
  // The text ends at the first zero unit, which also removes the terminating zero when there is
  // one.
  const std::size_t zero = text.find(u'\0');
  if (zero != std::u16string::npos) text.resize(zero);
  return text;
}

bool IsOfflineAttribute(bool readSucceeded, std::uint32_t type, std::string_view bytes) {
  // A DWORD of up to 4 bytes is read little-endian with missing high bytes as zero, so the 2 bytes
  // 00 04 give 0x400, which is offline; a longer value, a failed read or any other type counts as
  // not offline.
  if (!readSucceeded || type != sys::kRegDword || bytes.size() > 4) return false;
  unsigned char word[4] = {0, 0, 0, 0};
  std::memcpy(word, bytes.data(), bytes.size());
  const std::uint32_t attributes = std::uint32_t{word[0]} | (std::uint32_t{word[1]} << 8) |
                                   (std::uint32_t{word[2]} << 16) | (std::uint32_t{word[3]} << 24);
  return (attributes & kOfflineAttribute) != 0;
}

std::optional<InstalledPrinter> FindInstalledPrinter(const std::u16string& requestedName) {
  ScopedRegKey printers(sys::OpenPrintersKey());
  if (printers.get() == nullptr) return std::nullopt;
  // Enumeration gives up after kMaxConsecutiveSubkeyFailures failing indexes in a row, so a list
  // whose entries keep failing still ends; any success resets the count.
  std::uint32_t consecutiveFailures = 0;
  for (std::uint32_t index = 0; consecutiveFailures < kMaxConsecutiveSubkeyFailures; ++index) {
    std::u16string subkeyName;
    const std::uint32_t status = sys::EnumerateSubkey(printers.get(), index, kPrinterSubkeyNameCapacity, subkeyName);
    if (status == sys::kErrorNoMoreItems) break;
    if (status != sys::kErrorSuccess) {
      ++consecutiveFailures;
      continue;
    }
    consecutiveFailures = 0;
    ScopedRegKey printerKey(sys::OpenSubkey(printers.get(), subkeyName));
    if (printerKey.get() == nullptr) continue;
    InstalledPrinter printer;
    // A printer without a readable Name value is known by its subkey name.
    printer.name = ReadRegistryString(printerKey.get(), u"Name", subkeyName);
    printer.port = ReadRegistryString(printerKey.get(), u"Port", std::u16string());
    std::uint32_t type = 0;
    std::string attributes;
    // With a capacity of 4, an Attributes value larger than a DWORD fails the read, which then
    // counts as not offline.
    const bool read = sys::ReadRegistryValue(printerKey.get(), u"Attributes", 4, type, attributes);
    printer.offline = IsOfflineAttribute(read, type, attributes);
    // The first case-insensitive match is returned, and its key is closed as the function returns.
    if (sys::EqualOrdinalIgnoreCase(printer.name, requestedName)) return printer;
  }
  return std::nullopt;
}

void WriteInPieces(std::string_view bytes, std::uint32_t maxPiece,
                   const std::function<bool(const char*, std::uint32_t, std::uint32_t&)>& write,
                   const std::function<void()>& onFailure, const std::function<void()>& onNothingWritten) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t rest = bytes.size() - done;
    const auto count = static_cast<std::uint32_t>(rest < maxPiece ? rest : maxPiece);
    std::uint32_t written = 0;
    // Both checks run on each piece: a failed write calls onFailure and a write of 0 bytes calls
    // onNothingWritten, and in PrintRawToSpooler both of these throw.
    if (!write(bytes.data() + done, count, written)) onFailure();
    if (written == 0) onNothingWritten();
    // A partial write advances by what was written, and the rest goes out in the next pieces: 100
    // of 300 bytes leaves 200.
    done += written < count ? written : count;
  }
}

std::uint32_t PrintRawToSpooler(const std::u16string& printerName, std::string_view bytes,
                                const std::u16string& documentName) {
  sys::PrinterConnection* printer = sys::OpenPrinter(printerName);
  // No printer handle was opened, so this error is thrown before the cleanup block is entered.
  if (printer == nullptr) ThrowWindowsError(sys::LastErrorCode());
  bool documentOpen = false;
  bool pageOpen = false;
  try {
    const std::uint32_t job = sys::StartRawDocument(printer, documentName);
    if (job == 0) ThrowWindowsError(sys::LastErrorCode());
    documentOpen = true;
    if (!sys::StartPage(printer)) ThrowWindowsError(sys::LastErrorCode());
    pageOpen = true;
    WriteInPieces(
        bytes, kMaxWritePiece,
        [printer](const char* data, std::uint32_t count, std::uint32_t& written) {
          return sys::WritePrinterBytes(printer, data, count, written);
        },
        [] { ThrowWindowsError(sys::LastErrorCode()); },
        [] { throw RequestError("El spooler no acepto los datos."); });
    // Each flag is cleared before its end call, so a failed EndPage or EndDocument is not called a
    // second time by the cleanup below.
    pageOpen = false;
    if (!sys::EndPage(printer)) ThrowWindowsError(sys::LastErrorCode());
    documentOpen = false;
    if (!sys::EndDocument(printer)) ThrowWindowsError(sys::LastErrorCode());
    sys::ClosePrinter(printer);
    return job;
  } catch (...) {
    // Cleanup ends only the stages still open, page before document, closes the printer once and
    // rethrows the original failure; the results of these calls are not used.
    if (pageOpen) sys::EndPage(printer);
    if (documentOpen) sys::EndDocument(printer);
    sys::ClosePrinter(printer);
    throw;
  }
}

}  // namespace quorvel::printer
