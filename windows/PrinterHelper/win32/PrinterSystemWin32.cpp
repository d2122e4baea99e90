// The Win32 implementation of src/PrinterSystem.h: the only file of the helper that calls the
// registry, the spooler, SetupAPI / cfgmgr32, serial ports and the standard handles.
//
// - A handle is owned from the moment it is opened: when the object that carries it cannot be
//   allocated, the handle is closed before std::bad_alloc is thrown, and a buffer the system
//   allocated is freed before any failure leaves the function.
// - Nothing allocates between a failed system call and the caller's LastErrorCode().
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: the headers below need its types.
#include <initguid.h>
// initguid.h before devpkey.h, so that DEVPKEY_NAME is defined here.
#include <cfgmgr32.h>
#include <devpkey.h>
#include <setupapi.h>
#include <winspool.h>

// winspool.h maps OpenPrinter to OpenPrinterW; the seam has a function of that name.
#undef OpenPrinter

#include <cstddef>
#include <cstring>
#include <new>

#include "PrinterSystem.h"

// Every reinterpret_cast between char16_t and wchar_t in this file relies on the two having the
// same size, so UTF-16 text reaches the wide Win32 calls without conversion.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 code units are wchar_t on Windows");
// ReadLineSettings and ApplyLineSettings copy the flag word by byte offset, so the DCB layout is
// pinned here and a different record length stops the build.
static_assert(sizeof(DCB) == 28, "DCB record length");
// BaudRate's offset plus its own four bytes plus one four-byte word lands on wReserved, which
// proves the flag bit-fields fill exactly the word after BaudRate.
static_assert(offsetof(DCB, BaudRate) + sizeof(DWORD) + sizeof(DWORD) == offsetof(DCB, wReserved),
              "the DCB's bit-field word sits between BaudRate and wReserved");

namespace quorvel::printer::sys {
namespace {

// The pointer aliases the string's buffer, so it is valid only while that string lives unmodified.
const wchar_t* Wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }
const wchar_t* Wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

// Both handles stay INVALID_HANDLE_VALUE until TakeStandardHandles runs, so any read or write
// before that fails.
HANDLE StandardInput = INVALID_HANDLE_VALUE;
HANDLE StdoutHandle = INVALID_HANDLE_VALUE;

}  // namespace

std::uint32_t LastErrorCode() { return GetLastError(); }

// ---- Standard input and output ----

void TakeStandardHandles() {
  StdoutHandle = GetStdHandle(STD_OUTPUT_HANDLE);
  StandardInput = GetStdHandle(STD_INPUT_HANDLE);
}

// A true result with read set to 0 is end of input; read gets the count ReadFile reported even on
// failure.
bool ReadStandardInput(char* buffer, std::uint32_t capacity, std::uint32_t& read) {
  DWORD done = 0;
  const BOOL ok = ReadFile(StandardInput, buffer, capacity, &done, nullptr);
  read = done;
  return ok != FALSE;
}

bool WriteStandardOutput(const char* data, std::uint32_t count, std::uint32_t& written) {
  DWORD done = 0;
  const BOOL ok = WriteFile(StdoutHandle, data, count, &done, nullptr);
  written = done;
  return ok != FALSE;
}

// ---- Text ----

std::u16string Utf8ToUtf16(std::string_view text) {
  // Empty input, input too long for the API's int length and a failed conversion all yield an
  // empty string, so callers cannot tell them apart.
  if (text.empty() || text.size() > 0x7FFFFFFF) return {};
  const int length = static_cast<int>(text.size());
  // The first pass has no buffer and only counts code units: the two bytes of "é" count 1 and the
  // four bytes of an emoji count 2, and the second pass fills exactly that many.
  const int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  if (units <= 0) return {};
  std::u16string wide(static_cast<std::size_t>(units), u'\0');
  if (MultiByteToWideChar(CP_UTF8, 0, text.data(), length, reinterpret_cast<wchar_t*>(wide.data()), units) <= 0) {
    return {};
  }
  return wide;
}

// Same two-pass scheme as Utf8ToUtf16, asking the byte count first, with the same empty results.
std::string Utf16ToUtf8(std::u16string_view text) {
  if (text.empty() || text.size() > 0x7FFFFFFF) return {};
  const int length = static_cast<int>(text.size());
  const auto* wide = reinterpret_cast<const wchar_t*>(text.data());
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string narrow(static_cast<std::size_t>(bytes), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, wide, length, narrow.data(), bytes, nullptr, nullptr) <= 0) return {};
  return narrow;
}

// Compares code unit by code unit with case folding and no locale rules; out-of-range sizes, or an
// API failure returning 0, give false.
bool EqualOrdinalIgnoreCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() > 0x7FFFFFFF || b.size() > 0x7FFFFFFF) return false;
  return CompareStringOrdinal(reinterpret_cast<const wchar_t*>(a.data()), static_cast<int>(a.size()),
                              reinterpret_cast<const wchar_t*>(b.data()), static_cast<int>(b.size()),
                              TRUE) == CSTR_EQUAL;
}

std::u16string SystemMessageText(std::uint32_t code) {
  wchar_t* buffer = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its pointer
  // through the buffer argument, hence the address of buffer; language 0 lets the system choose.
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::u16string text;
  // assign can throw std::bad_alloc; the catch frees the system buffer before rethrowing so it
  // cannot leak.
  try {
    if (length > 0 && buffer != nullptr) text.assign(reinterpret_cast<const char16_t*>(buffer), length);
  } catch (...) {
    LocalFree(buffer);
    throw;
  }
  if (buffer != nullptr) LocalFree(buffer);
  return text;
}

void SleepMilliseconds(std::uint32_t milliseconds) {
  // Zero is skipped, so a zero delay never reaches Sleep, which would give up the time slice.
  if (milliseconds > 0) Sleep(milliseconds);
}

// ---- Registry ----

struct RegistryKey {
  HKEY key;
};

// The owner of a key just opened; the key is closed when the owner cannot be allocated.
RegistryKey* OwnKey(HKEY key) {
  auto* owner = new (std::nothrow) RegistryKey{key};
  if (owner == nullptr) {
    RegCloseKey(key);
    throw std::bad_alloc();
  }
  return owner;
}

RegistryKey* OpenPrintersKey() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers", 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return nullptr;
  }
  return OwnKey(key);
}

// RegEnumKeyExW takes the capacity in characters and on success rewrites length to the name's
// length without terminator. The raw status is returned, so the caller sees ERROR_NO_MORE_ITEMS
// past the last subkey or ERROR_MORE_DATA when capacity is too small.
std::uint32_t EnumerateSubkey(RegistryKey* key, std::uint32_t index, std::uint32_t capacity, std::u16string& name) {
  std::u16string buffer(capacity, u'\0');
  DWORD length = capacity;
  const LONG status = RegEnumKeyExW(key->key, index, reinterpret_cast<wchar_t*>(buffer.data()), &length, nullptr,
                                    nullptr, nullptr, nullptr);
  if (status == ERROR_SUCCESS) name.assign(buffer.data(), length < capacity ? length : capacity);
  return static_cast<std::uint32_t>(status);
}

RegistryKey* OpenSubkey(RegistryKey* parent, const std::u16string& name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(parent->key, Wide(name), 0, KEY_READ, &key) != ERROR_SUCCESS) return nullptr;
  return OwnKey(key);
}

bool ReadRegistryValue(RegistryKey* key, const char16_t* valueName, std::uint32_t capacity, std::uint32_t& type,
                       std::string& bytes) {
  DWORD valueType = 0;
  DWORD size = capacity;
  // With capacity 0 the value's size is asked first and becomes the buffer size; otherwise
  // capacity is the limit, and a larger value makes the read fail.
  if (capacity == 0) {
    if (RegQueryValueExW(key->key, Wide(valueName), nullptr, &valueType, nullptr, &size) != ERROR_SUCCESS) {
      return false;
    }
  }
  // Two spare zero bytes beyond the size asked, so a string read is always terminated.
  std::string buffer(static_cast<std::size_t>(size) + 2, '\0');
  DWORD read = size;
  if (RegQueryValueExW(key->key, Wide(valueName), nullptr, &valueType, reinterpret_cast<BYTE*>(buffer.data()),
                       &read) != ERROR_SUCCESS) {
    return false;
  }
  // Trims to the bytes actually returned, never past the size asked.
  buffer.resize(read < size ? read : size);
  type = valueType;
  bytes = std::move(buffer);
  return true;
}

void CloseKey(RegistryKey* key) {
  RegCloseKey(key->key);
  delete key;
}

// ---- Spooler ----

struct PrinterConnection {
  HANDLE printer;
};

// Null reports failure; a null PRINTER_DEFAULTS requests the default access.
PrinterConnection* OpenPrinter(const std::u16string& printerName) {
  HANDLE printer = nullptr;
  if (!OpenPrinterW(const_cast<wchar_t*>(Wide(printerName)), &printer, nullptr)) return nullptr;
  auto* connection = new (std::nothrow) PrinterConnection{printer};
  if (connection == nullptr) {
    ::ClosePrinter(printer);
    throw std::bad_alloc();
  }
  return connection;
}

// Returns the spooler's job id, 0 on failure. RAW hands the bytes to the printer unchanged, so
// they must already be in its own language. The spooler expects StartPage, WritePrinterBytes,
// EndPage and EndDocument in that order before ClosePrinter.
std::uint32_t StartRawDocument(PrinterConnection* printer, const std::u16string& documentName) {
  DOC_INFO_1W info{};
  info.pDocName = const_cast<wchar_t*>(Wide(documentName));
  info.pOutputFile = nullptr;
  info.pDatatype = const_cast<wchar_t*>(L"RAW");
  return StartDocPrinterW(printer->printer, 1, reinterpret_cast<BYTE*>(&info));
}

bool StartPage(PrinterConnection* printer) { return StartPagePrinter(printer->printer) != FALSE; }

// written may be less than count even on success, so the caller must check it.
bool WritePrinterBytes(PrinterConnection* printer, const char* data, std::uint32_t count, std::uint32_t& written) {
  DWORD done = 0;
  const BOOL ok = WritePrinter(printer->printer, const_cast<char*>(data), count, &done);
  written = done;
  return ok != FALSE;
}

bool EndPage(PrinterConnection* printer) { return EndPagePrinter(printer->printer) != FALSE; }
bool EndDocument(PrinterConnection* printer) { return EndDocPrinter(printer->printer) != FALSE; }

void ClosePrinter(PrinterConnection* printer) {
  ::ClosePrinter(printer->printer);
  delete printer;
}

// ---- Bluetooth device nodes ----

namespace {

// Destroys the device list on every exit from VisitBthenumDeviceNodes, including when the visitor
// throws; copying is deleted so it is destroyed once.
class ScopedDeviceInfoSet {
 public:
  explicit ScopedDeviceInfoSet(HDEVINFO set) : set_(set) {}
  ~ScopedDeviceInfoSet() {
    if (set_ != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set_);
  }
  ScopedDeviceInfoSet(const ScopedDeviceInfoSet&) = delete;
  ScopedDeviceInfoSet& operator=(const ScopedDeviceInfoSet&) = delete;
  HDEVINFO get() const { return set_; }

 private:
  HDEVINFO set_;
};

}  // namespace

// Both fields are borrowed from VisitBthenumDeviceNodes, set from its scoped list and device from
// one loop iteration, so a node is valid only inside the visit call that receives it.
struct DeviceNode {
  HDEVINFO set;
  SP_DEVINFO_DATA* device;
};

bool ReadDeviceNameProperty(DeviceNode* node, std::uint32_t& type, std::string& bytes) {
  DEVPROPTYPE propertyType = 0;
  DWORD size = 0;
  // This sizing call has no buffer and fails by design; only the size it reports matters, and 0
  // means the device has no name property.
  SetupDiGetDevicePropertyW(node->set, node->device, &DEVPKEY_NAME, &propertyType, nullptr, 0, &size, 0);
  if (size == 0) return false;
  std::string buffer(static_cast<std::size_t>(size), '\0');
  DWORD reported = 0;
  if (!SetupDiGetDevicePropertyW(node->set, node->device, &DEVPKEY_NAME, &propertyType,
                                 reinterpret_cast<BYTE*>(buffer.data()), size, &reported, 0)) {
    return false;
  }
  // Trimmed to what the second call reported; type is the raw DEVPROPTYPE, such as
  // DEVPROP_TYPE_STRING for UTF-16 text.
  if (reported < size) buffer.resize(reported);
  type = propertyType;
  bytes = std::move(buffer);
  return true;
}

bool ReadDeviceNodeStatus(DeviceNode* node, std::uint32_t& status, std::uint32_t& problem) {
  ULONG bits = 0;
  ULONG number = 0;
  // The status bits and the problem number are passed on unchanged for the caller to interpret.
  if (CM_Get_DevNode_Status(&bits, &number, node->device->DevInst, 0) != CR_SUCCESS) return false;
  status = bits;
  problem = number;
  return true;
}

bool VisitBthenumDeviceNodes(const std::function<void(std::u16string_view instanceId, DeviceNode* node)>& visit) {
  // Lists only present device nodes created by the BTHENUM bus enumerator, across all setup
  // classes.
  ScopedDeviceInfoSet set(SetupDiGetClassDevsW(nullptr, L"BTHENUM", nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES));
  if (set.get() == INVALID_HANDLE_VALUE) return false;
  for (DWORD index = 0;; ++index) {
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    // The walk ends at the first index SetupDiEnumDeviceInfo refuses, normally after the last
    // device.
    if (!SetupDiEnumDeviceInfo(set.get(), index, &device)) break;
    wchar_t id[1024] = {};
    // A device whose instance id does not fit the 1024-character buffer is skipped rather than
    // ending the walk.
    if (!SetupDiGetDeviceInstanceIdW(set.get(), &device, id, 1024, nullptr)) continue;
    DeviceNode node{set.get(), &device};
    // The id view and the node point into this iteration's locals and must not be kept after visit
    // returns.
    visit(std::u16string_view(reinterpret_cast<const char16_t*>(id)), &node);
  }
  // True even when no device was visited; false only when the list could not be built.
  return true;
}

// ---- Serial ports ----

struct SerialPort {
  HANDLE handle;
  // Keeps the full record from the last ReadLineSettings, so ApplyLineSettings writes back every
  // field LineSettings does not carry as the port reported it.
  DCB dcb;  // as GetCommState read it
};

SerialPort* OpenSerialPort(const std::u16string& devicePath) {
  const HANDLE handle =
      CreateFileW(Wide(devicePath), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  auto* port = new (std::nothrow) SerialPort{handle, {}};
  if (port == nullptr) {
    CloseHandle(handle);
    throw std::bad_alloc();
  }
  return port;
}

bool ReadLineSettings(SerialPort* port, LineSettings& settings) {
  std::memset(&port->dcb, 0, sizeof(port->dcb));
  port->dcb.DCBlength = sizeof(DCB);
  if (!GetCommState(port->handle, &port->dcb)) return false;
  settings.baudRate = port->dcb.BaudRate;
  settings.byteSize = port->dcb.ByteSize;
  settings.parity = port->dcb.Parity;
  settings.stopBits = port->dcb.StopBits;
  // Copies the bit-field word after BaudRate as raw bytes, since C++ cannot take the address of
  // bit-fields.
  std::memcpy(&settings.flags, reinterpret_cast<const char*>(&port->dcb) + offsetof(DCB, BaudRate) + sizeof(DWORD),
              sizeof(settings.flags));
  return true;
}

// Starts from the DCB stored by ReadLineSettings, which must run first; before that the record is
// the zeroed one from OpenSerialPort.
bool ApplyLineSettings(SerialPort* port, const LineSettings& settings) {
  port->dcb.BaudRate = settings.baudRate;
  port->dcb.ByteSize = settings.byteSize;
  port->dcb.Parity = settings.parity;
  port->dcb.StopBits = settings.stopBits;
  std::memcpy(reinterpret_cast<char*>(&port->dcb) + offsetof(DCB, BaudRate) + sizeof(DWORD), &settings.flags,
              sizeof(settings.flags));
  return SetCommState(port->handle, &port->dcb) != FALSE;
}

// The write limit is writeTotalMultiplier times the byte count plus writeTotalConstant
// milliseconds: 2 and 100 give 50 bytes 200 ms; 0 for both means no write timeout.
bool ApplyTimeouts(SerialPort* port, const SerialTimeouts& timeouts) {
  COMMTIMEOUTS values{};
  values.ReadIntervalTimeout = timeouts.readInterval;
  values.ReadTotalTimeoutMultiplier = timeouts.readTotalMultiplier;
  values.ReadTotalTimeoutConstant = timeouts.readTotalConstant;
  values.WriteTotalTimeoutMultiplier = timeouts.writeTotalMultiplier;
  values.WriteTotalTimeoutConstant = timeouts.writeTotalConstant;
  return SetCommTimeouts(port->handle, &values) != FALSE;
}

// When the write timeout expires WriteFile still succeeds with fewer bytes done, so written below
// count is how a timeout shows.
bool WriteSerialBytes(SerialPort* port, const char* data, std::uint32_t count, std::uint32_t& written) {
  DWORD done = 0;
  const BOOL ok = WriteFile(port->handle, data, count, &done, nullptr);
  written = done;
  return ok != FALSE;
}

// Waits until buffered output is sent; the result is discarded.
void FlushSerialPort(SerialPort* port) { FlushFileBuffers(port->handle); }

// Closes the handle and frees the port with its stored DCB; the pointer must not be used
// afterwards.
void CloseSerialPort(SerialPort* port) {
  CloseHandle(port->handle);
  delete port;
}

}  // namespace quorvel::printer::sys
