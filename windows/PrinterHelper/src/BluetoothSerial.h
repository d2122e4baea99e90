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

// Ascending address order; never fails.
std::vector<BluetoothDevice> EnumerateBluetoothDevices();
// The merge of one enumeration's device nodes, the part of EnumerateBluetoothDevices after the
// system's list.
std::vector<BluetoothDevice> MergeBluetoothDeviceNodes(const std::vector<sys::DeviceNode>& nodes);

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
