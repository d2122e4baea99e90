/*
 * Finds the paired Bluetooth devices and the COM ports of their serial-port nodes, and sends bytes
 * to a printer through such a port. EnumerateBluetoothDevices visits the BTHENUM device nodes, and
 * AddDeviceNode files each one in a name map (DEV_ nodes) or a port map (nodes of the {00001101
 * service). Both maps are keyed by the 12-digit upper-case address, and the enumeration then
 * merges them into one row per address. ResolveBluetoothComPort turns a requested address, or a
 * literal COMn, into a port name from that list. WriteToSerialPort opens the port, applies
 * PrinterLineSettings and the time-outs, writes in pieces, flushes and waits, and closes the port
 * whether it succeeds or throws.
 */
#include "BluetoothSerial.h"

#include <map>
#include <stdexcept>

#include "RequestError.h"
#include "SpoolerPrinting.h"
#include "TextHelpers.h"

namespace quorvel::printer {
namespace {

constexpr std::uint32_t kDeviceHasProblem = 0x400;  // DN_HAS_PROBLEM

bool IsHexDigit(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f');
}
bool IsDecimalDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

struct PortRow {
  std::u16string port;
  std::u16string status;
};

}  // namespace

// Tries each occurrence of the marker in turn and returns the first one that is followed by 12 hex
// digits, and then by the terminator when one is asked. Example: marker "&" and terminator '_' on
// an id ending "&0002&0012AB34CD56_C00000000" reject "0002&0012AB3" (it holds '&') and accept
// "0012AB34CD56".
std::u16string ExtractBluetoothAddress(std::u16string_view id, std::u16string_view marker, char16_t terminator) {
  std::size_t found = id.find(marker);
  while (found != std::u16string_view::npos) {
    const std::size_t start = found + marker.size();
    // start never passes the end of id, so this subtraction cannot wrap.
    if (id.size() - start >= 12) {
      bool allHex = true;
      for (std::size_t i = start; i < start + 12; ++i) allHex = allHex && IsHexDigit(id[i]);
      // With a terminator, the unit right after the 12 digits must exist and equal it; an address
      // that ends the id fails.
      const bool terminated = terminator == 0 || (id.size() > start + 12 && id[start + 12] == terminator);
      if (allHex && terminated) return UpperAsciiLetters(id.substr(start, 12));
    }
    // The search resumes one past the previous hit, so a marker inside a rejected candidate is
    // still tried.
    found = id.find(marker, found + 1);
  }
  return {};
}

// The search runs on an upper-cased copy, so "(com5)" matches as well as "(COM5)". The returned
// text is taken from the original, so its case is kept. Example: "Serial link (COM12)" gives
// "COM12".
std::u16string ExtractComPortName(std::u16string_view deviceName) {
  const std::u16string upper = UpperAsciiLetters(deviceName);
  std::size_t found = upper.find(u"(COM");
  while (found != std::u16string::npos) {
    const std::size_t digitsStart = found + 4;
    std::size_t digitsEnd = digitsStart;
    while (digitsEnd < upper.size() && IsDecimalDigit(upper[digitsEnd])) ++digitsEnd;
    // At least one digit and a closing ')' are required; "(COM)" and "(COM5" are skipped and the
    // search goes on.
    if (digitsEnd > digitsStart && digitsEnd < upper.size() && upper[digitsEnd] == u')') {
      return std::u16string(deviceName.substr(found + 1, digitsEnd - found - 1));
    }
    found = upper.find(u"(COM", found + 1);
  }
  return {};
}

std::u16string DeviceStatusText(bool statusRead, std::uint32_t status, std::uint32_t problem) {
  if (!statusRead) return u"Unknown";
  // Either the problem bit of the status word or any nonzero problem code counts as an error.
  if ((status & kDeviceHasProblem) != 0 || problem != 0) return u"Error";
  return u"OK";
}

std::u16string DeviceNameFromProperty(std::uint32_t type, std::string_view bytes) {
  if (type != sys::kDevPropTypeString) return {};
  // The value is read into a buffer two zero bytes longer than its size, so a last odd byte
  // pairs with the first zero of that padding into one unit (its low byte), and a value without
  // a terminating zero still ends at the padding.
  std::u16string name;
  name.reserve(bytes.size() / 2 + 1);
  for (std::size_t at = 0; at < bytes.size(); at += 2) {
    const auto low = static_cast<unsigned char>(bytes[at]);
    const auto high = at + 1 < bytes.size() ? static_cast<unsigned char>(bytes[at + 1]) : 0u;
    const auto unit = static_cast<char16_t>(low | high << 8);
    // The first zero unit ends the name; later units are ignored.
    if (unit == u'\0') break;
    name.push_back(unit);
  }
  return name;
}

std::u16string GetDeviceNameProperty(sys::DeviceNode* node) {
  try {
    std::uint32_t type = 0;
    std::string bytes;
    if (!sys::ReadDeviceNameProperty(node, type, bytes)) return {};
    return DeviceNameFromProperty(type, bytes);
  } catch (...) {
    return {};  // a name that cannot be had (memory for a huge value) is a missing one
  }
}

namespace {

// The two maps of one enumeration; both keep the last row seen for an address.
struct DeviceMaps {
  std::map<std::u16string, std::u16string> names;
  std::map<std::u16string, PortRow> ports;
};

// Names and status are read only for the nodes that give a row.
void AddDeviceNode(std::u16string_view instanceId, sys::DeviceNode* node, DeviceMaps& maps) {
  // The id is upper-cased first, so both prefix tests ignore ASCII letter case.
  const std::u16string id = UpperAsciiLetters(instanceId);
  if (id.size() >= 12 && id.starts_with(u"BTHENUM\\DEV_")) {
    // With no terminator, the first 12 hex digits after any "DEV_" are taken as the address.
    std::u16string address = ExtractBluetoothAddress(id, u"DEV_", 0);
    if (!address.empty()) maps.names[std::move(address)] = GetDeviceNameProperty(node);
  } else if (id.size() > 16 && id.starts_with(u"BTHENUM\\{00001101")) {
    std::u16string address = ExtractBluetoothAddress(id, u"&", u'_');
    // A node gives a port row only with a real address and a "(COMn)" in its name; the status is
    // read only after both are found.
    if (address.empty() || address == u"000000000000") return;
    std::u16string port = ExtractComPortName(GetDeviceNameProperty(node));
    if (port.empty()) return;
    std::uint32_t status = 0;
    std::uint32_t problem = 0;
    const bool statusRead = sys::ReadDeviceNodeStatus(node, status, problem);
    maps.ports[std::move(address)] = PortRow{std::move(port), DeviceStatusText(statusRead, status, problem)};
  }
}

}  // namespace

std::vector<BluetoothDevice> EnumerateBluetoothDevices() {
  DeviceMaps maps;
  // The per-node catch keeps a failure in one node from ending the visit of the others.
  const bool listed = sys::VisitBthenumDeviceNodes([&maps](std::u16string_view instanceId, sys::DeviceNode* node) {
    try {
      AddDeviceNode(instanceId, node, maps);
    } catch (...) {
      // One node that cannot be taken in (memory ran out) leaves only itself out of the list.
    }
  });
  // A visit that fails as a whole gives an empty list, never a partial one.
  if (!listed) return {};
  // Both maps are in ascending address order; merge them into one row per address.
  std::vector<BluetoothDevice> devices;
  auto name = maps.names.begin();
  auto port = maps.ports.begin();
  while (name != maps.names.end() || port != maps.ports.end()) {
    BluetoothDevice device;
    // Example: names {A, C} and ports {B, C} give row A (name only), then B (port only), then C,
    // where both flags are set and one row takes the name and the port.
    const bool takeName = name != maps.names.end() && (port == maps.ports.end() || name->first <= port->first);
    const bool takePort = port != maps.ports.end() && (name == maps.names.end() || port->first <= name->first);
    if (takeName) {
      device.address = name->first;
      device.name = name->second;
      ++name;
    }
    if (takePort) {
      device.address = port->first;
      device.port = port->second.port;
      device.status = port->second.status;
      ++port;
    }
    devices.push_back(std::move(device));
  }
  return devices;
}

// An address is first tried as a literal port: "COM" plus 1 to 3 digits, after trimming and
// upper-casing, so " com7 " gives "COM7". Otherwise only its hex digits are kept, so
// "00:12:ab:34:cd:56" is matched as "0012AB34CD56".
std::u16string ResolveBluetoothComPort(const std::u16string& requestedAddress, const std::u16string& label) {
  const std::u16string address = UpperAsciiLetters(TrimWhitespace(requestedAddress));
  if (address.size() >= 4 && address.size() <= 6 && address.starts_with(u"COM")) {
    bool digitsOnly = true;
    for (std::size_t i = 3; i < address.size(); ++i) digitsOnly = digitsOnly && IsDecimalDigit(address[i]);
    if (digitsOnly) return address;
  }
  std::u16string digits;
  for (const char16_t c : address) {
    if (IsHexDigit(c)) digits.push_back(c);
  }
  // The devices are enumerated afresh on each call, and the merged list holds each address once.
  // The first match therefore decides between returning its port and the "paired but no COM port"
  // error.
  for (const BluetoothDevice& device : EnumerateBluetoothDevices()) {
    if (device.address != digits) continue;
    if (!device.port.empty()) return device.port;
    throw RequestError("La impresora Bluetooth " + WideToUtf8(label) +
                             " esta emparejada pero no tiene puerto COM de salida. Agreguelo en "
                             "Configuracion > Bluetooth > Mas opciones > Puertos COM.");
  }
  throw RequestError("La impresora Bluetooth " + WideToUtf8(label) +
                           " no esta emparejada con este equipo. Emparejela en Configuracion > Bluetooth.");
}

void ThrowBluetoothConnectError(const std::u16string& portName, std::uint32_t code) {
  throw RequestError("No se pudo conectar con la impresora Bluetooth por " + WideToUtf8(portName) +
                           ": verifique que este encendida, emparejada y cerca del equipo. (" +
                           WindowsErrorMessage(code) + ")");
}

sys::LineSettings PrinterLineSettings(const sys::LineSettings& current) {
  // The result starts from the port's own settings, so fields not set here keep their values.
  sys::LineSettings settings = current;
  settings.baudRate = 9600;
  settings.byteSize = 8;
  settings.parity = 0;    // NOPARITY
  settings.stopBits = 0;  // ONESTOPBIT
  // Keeps fTXContinueOnXoff (bit 7), fErrorChar (bit 10) and the reserved bits 15-31; clears
  // parity checking, CTS/DSR flow, DTR and RTS control (both disabled), DSR sensitivity, XON/XOFF,
  // null stripping and abort-on-error; sets fBinary (bit 0).
  settings.flags = (current.flags & 0xFFFF8481u) | 1u;
  return settings;
}

void WriteToSerialPort(const std::u16string& portName, std::string_view bytes, std::uint32_t waitMilliseconds) {
  // The "\\.\" device-namespace prefix lets names such as COM10 be opened, not only COM1 to COM9.
  sys::SerialPort* port = sys::OpenSerialPort(u"\\\\.\\" + portName);
  // ThrowBluetoothConnectError never returns, so a null port never reaches the try block.
  if (port == nullptr) ThrowBluetoothConnectError(portName, sys::LastErrorCode());
  // Any throw inside the block closes the port before rethrowing; the normal path closes it after
  // the wait.
  try {
    sys::LineSettings current;
    if (!sys::ReadLineSettings(port, current)) ThrowBluetoothConnectError(portName, sys::LastErrorCode());
    if (!sys::ApplyLineSettings(port, PrinterLineSettings(current))) {
      ThrowBluetoothConnectError(portName, sys::LastErrorCode());
    }
    sys::SerialTimeouts timeouts;
    timeouts.readInterval = 0xFFFFFFFFu;  // MAXDWORD: reads return at once
    // The constant part of each write call's time-out is kSerialWriteTimeoutMs, 8000 ms.
    timeouts.writeTotalConstant = kSerialWriteTimeoutMs;
    if (!sys::ApplyTimeouts(port, timeouts)) ThrowBluetoothConnectError(portName, sys::LastErrorCode());
    // A failed write throws the Windows error text, and the last callback throws the time-out text
    // with the port name.
    WriteInPieces(
        bytes, kMaxWritePiece,
        [port](const char* data, std::uint32_t count, std::uint32_t& written) {
          return sys::WriteSerialBytes(port, data, count, written);
        },
        [] { ThrowWindowsError(sys::LastErrorCode()); },
        [&portName] {
          throw RequestError("La impresora Bluetooth por " + WideToUtf8(portName) +
                                   " no recibio los datos a tiempo.");
        });
    sys::FlushSerialPort(port);
    // The wait happens before the close, so the port stays open that long after the flush.
    sys::SleepMilliseconds(waitMilliseconds);
  } catch (...) {
    sys::CloseSerialPort(port);
    throw;
  }
  sys::CloseSerialPort(port);
}

}  // namespace quorvel::printer
