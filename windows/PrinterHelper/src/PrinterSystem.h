// The printer helper's one seam to the operating system.
//
// Everything the helper needs of Windows is declared here, as plain functions over the helper's
// own types. win32/PrinterSystemWin32.cpp implements them with Win32 calls; the native tests link
// standin/PrinterSystemStandIn.cpp instead. Nothing else in src/ calls the platform.
//
// Texts of the platform (registry names, printer names, device ids) are UTF-16 (char16_t, the
// same code units as Windows' wchar_t). Every function here is called from the single request
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::printer::sys {

// Win32 codes the portable code interprets.
inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorNoMoreItems = 259;  // ERROR_NO_MORE_ITEMS
inline constexpr std::uint32_t kErrorMoreData = 234;     // ERROR_MORE_DATA
inline constexpr std::uint32_t kRegSz = 1;               // REG_SZ
inline constexpr std::uint32_t kRegExpandSz = 2;         // REG_EXPAND_SZ
inline constexpr std::uint32_t kRegDword = 4;            // REG_DWORD

// GetLastError of the calling thread, read right after a failed call of this seam.
std::uint32_t LastErrorCode();

// ---- Standard input and output (taken once at start) ----
void TakeStandardHandles();
// One ReadFile call of at most `capacity` bytes; false when it failed. A failed call can still
// have delivered bytes: a message-mode pipe whose message is longer than the buffer gives the
// first `capacity` bytes and fails with ERROR_MORE_DATA.
bool ReadStandardInput(char* buffer, std::uint32_t capacity, std::uint32_t& read);
// One WriteFile call; false when it failed. `written` may be 0 on success (a dead pipe).
bool WriteStandardOutput(const char* data, std::uint32_t count, std::uint32_t& written);

// ---- Text ----
// The system's UTF-8 <-> UTF-16 conversion over the whole text; empty on failure.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);
// CompareStringOrdinal over both whole texts, case ignored: true on CSTR_EQUAL.
bool EqualOrdinalIgnoreCase(std::u16string_view a, std::u16string_view b);
// FormatMessageW from the system for a Win32 code, untrimmed; empty when the system has none.
std::u16string SystemMessageText(std::uint32_t code);
void SleepMilliseconds(std::uint32_t milliseconds);

// ---- Registry (the spooler's printer list) ----
struct RegistryKey;
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\Print\Printers for reading; null on failure.
RegistryKey* OpenPrintersKey();
// RegEnumKeyExW at `index` into a buffer of `capacity` UTF-16 units; returns the Win32 status.
std::uint32_t EnumerateSubkey(RegistryKey* key, std::uint32_t index, std::uint32_t capacity,
                              std::u16string& name);
RegistryKey* OpenSubkey(RegistryKey* parent, const std::u16string& name);
// Reads a value as its type and raw bytes. When `capacity` is 0 the size is first asked and the
// value read with that size; otherwise it is read into a buffer of `capacity` bytes. False when
// the query or the read fails (a value larger than the buffer included).
bool ReadRegistryValue(RegistryKey* key, const char16_t* valueName, std::uint32_t capacity,
                       std::uint32_t& type, std::string& bytes);
void CloseKey(RegistryKey* key);

// ---- Spooler ----
struct PrinterConnection;
PrinterConnection* OpenPrinter(const std::u16string& printerName);  // null on failure
// StartDocPrinterW level 1: document name, no output file, data type "RAW"; the job id, 0 on failure.
std::uint32_t StartRawDocument(PrinterConnection* printer, const std::u16string& documentName);
bool StartPage(PrinterConnection* printer);
bool WritePrinterBytes(PrinterConnection* printer, const char* data, std::uint32_t count,
                       std::uint32_t& written);
bool EndPage(PrinterConnection* printer);
bool EndDocument(PrinterConnection* printer);
void ClosePrinter(PrinterConnection* printer);

// ---- Bluetooth device nodes ----
inline constexpr std::uint32_t kDevPropTypeString = 0x12;  // DEVPROP_TYPE_STRING
// One device of a walk over the present devices under the enumerator "BTHENUM"; valid only while
// it is visited.
struct DeviceNode;
// DEVPKEY_NAME: its property type and exactly the bytes the system reported (any count, odd ones
// included, with or without a terminating zero). False when it cannot be read or is missing.
bool ReadDeviceNameProperty(DeviceNode* node, std::uint32_t& type, std::string& bytes);
// CM_Get_DevNode_Status: the DN_* bits and the CM_PROB_* number; false when the call fails.
bool ReadDeviceNodeStatus(DeviceNode* node, std::uint32_t& status, std::uint32_t& problem);
// Walks the present devices of every class under "BTHENUM" in the system's order and visits each
// with its instance id as the system gives it; devices whose id cannot be read are passed over.
// False when the system gives no device list.
bool VisitBthenumDeviceNodes(const std::function<void(std::u16string_view instanceId, DeviceNode* node)>& visit);

// ---- Serial ports ----
struct SerialPort;
// CreateFileW of a device path ("\\.\COM5"): read and write, no sharing, open existing.
SerialPort* OpenSerialPort(const std::u16string& devicePath);  // null on failure
// The part of the port's DCB the helper sets; the rest of the DCB stays as GetCommState read it.
struct LineSettings {
  std::uint32_t baudRate = 0;
  std::uint8_t byteSize = 0;
  std::uint8_t parity = 0;
  std::uint8_t stopBits = 0;
  std::uint32_t flags = 0;  // the DCB's bit-field word (fBinary is bit 0)
};
bool ReadLineSettings(SerialPort* port, LineSettings& settings);         // GetCommState
bool ApplyLineSettings(SerialPort* port, const LineSettings& settings);  // SetCommState
struct SerialTimeouts {
  std::uint32_t readInterval = 0;
  std::uint32_t readTotalMultiplier = 0;
  std::uint32_t readTotalConstant = 0;
  std::uint32_t writeTotalMultiplier = 0;
  std::uint32_t writeTotalConstant = 0;  // ms
};
bool ApplyTimeouts(SerialPort* port, const SerialTimeouts& timeouts);  // SetCommTimeouts
bool WriteSerialBytes(SerialPort* port, const char* data, std::uint32_t count,
                      std::uint32_t& written);
void FlushSerialPort(SerialPort* port);  // FlushFileBuffers, result not used
void CloseSerialPort(SerialPort* port);

}  // namespace quorvel::printer::sys
