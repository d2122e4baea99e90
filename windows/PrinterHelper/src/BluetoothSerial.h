// Bluetooth discovery (paired devices and the COM ports of their Serial Port Profile service) and
// printing through a serial port.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "PrinterSystem.h"

namespace quorvel::printer {

struct BluetoothDevice {
  std::u16string address;  // 12 upper-case hexadecimal digits
  std::u16string name;     // DEVPKEY_NAME of the device node, or empty
  std::u16string port;     // "COM" + digits of the Serial Port Profile node, or empty
  std::u16string status;   // "OK", "Error" or "Unknown" for that node, or empty
};

// Ascending address order; never fails (one node that cannot be read does not fail the others).
std::vector<BluetoothDevice> EnumerateBluetoothDevices();

// DEVPKEY_NAME as text: the UTF-16LE units up to the first zero one, or all whole units when
// there is none; empty unless the type is DEVPROP_TYPE_STRING.
std::u16string DeviceNameFromProperty(std::uint32_t type, std::string_view bytes);
// DEVPKEY_NAME of one visited node, or empty; never throws.
std::u16string GetDeviceNameProperty(sys::DeviceNode* node);

// `terminator` 0 means none is asked.
std::u16string ExtractBluetoothAddress(std::u16string_view instanceId, std::u16string_view marker,
                                       char16_t terminator);
std::u16string ExtractComPortName(std::u16string_view deviceName);
// "OK", "Error" or "Unknown" from a CM_Get_DevNode_Status result.
std::u16string DeviceStatusText(bool statusRead, std::uint32_t status, std::uint32_t problem);

// Throws the two pairing texts, with the label inserted.
std::u16string ResolveBluetoothComPort(const std::u16string& requestedAddress, const std::u16string& label);

// The fixed line settings applied over the ones the port had.
sys::LineSettings PrinterLineSettings(const sys::LineSettings& current);
inline constexpr std::uint32_t kSerialWriteTimeoutMs = 8000;

// `waitMilliseconds` at least 0. Throws the connection, time-out or Windows error texts.
void WriteToSerialPort(const std::u16string& portName, std::string_view bytes, std::uint32_t waitMilliseconds);

[[noreturn]] void ThrowBluetoothConnectError(const std::u16string& portName, std::uint32_t code);

}  // namespace quorvel::printer
