// Steering of the printer helper's stand-in system (the native tests' implementation of
// src/PrinterSystem.h). The stand-in models a small Windows: a spooler printer list in the
// registry, a spooler that keeps each job's bytes, present Bluetooth device nodes, serial ports
// that keep what is written to them, standard input and output, and the system's message table.
// Each gtest case runs in its own process, so the world starts empty in every case.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "PrinterSystem.h"

namespace quorvel::printer::standin {

struct RegistryValue {
  std::uint32_t type = 0;
  std::string bytes;  // raw value data (UTF-16LE for strings)
};
RegistryValue StringValue(std::u16string_view text, std::uint32_t type = sys::kRegSz, bool terminated = true);
RegistryValue DwordValue(std::uint32_t value);

struct PrinterSubkey {
  std::u16string name;
  std::map<std::u16string, RegistryValue> values;
  bool opens = true;
  std::uint32_t enumerationStatus = sys::kErrorSuccess;  // anything else: this index fails so
};

struct Job {
  std::u16string printer;   // the name given to OpenPrinter
  std::u16string document;
  std::uint32_t id = 0;
  std::string bytes;        // left empty when the world discards printed bytes
  std::uint64_t byteCount = 0;
  bool pageEnded = false;
  bool documentEnded = false;
};

struct SerialPortModel {
  bool present = true;                // false: opening fails with error 2
  std::uint32_t openError = 0;        // non-zero: opening fails with it (a port held elsewhere)
  std::uint32_t readStateError = 0;   // GetCommState fails with it
  std::uint32_t applyStateError = 0;  // SetCommState fails with it
  std::uint32_t timeoutsError = 0;    // SetCommTimeouts fails with it
  std::uint32_t writeError = 0;       // WriteFile fails with it
  bool neverReads = false;            // the write time-out passes: WriteFile writes 0 bytes
  std::uint32_t maxBytesPerWrite = 0xFFFFFFFFu;
  sys::LineSettings initialSettings{1200, 7, 2, 2, 0xFFFFFFFFu};
  // What the helper left on the port.
  sys::LineSettings settings{};
  sys::SerialTimeouts timeouts{};
  std::string received;
};

// One present device node under "BTHENUM".
struct DeviceNodeModel {
  DeviceNodeModel(std::u16string id, std::u16string deviceName = {}, bool statusReads = true,
                  std::uint32_t statusBits = 0, std::uint32_t problemNumber = 0)
      : instanceId(std::move(id)), name(std::move(deviceName)), statusRead(statusReads), status(statusBits),
        problem(problemNumber) {}

  std::u16string instanceId;
  std::u16string name;        // DEVPKEY_NAME, given with its terminating zero
  bool statusRead = true;     // CM_Get_DevNode_Status succeeds
  std::uint32_t status = 0;   // DN_* bits
  std::uint32_t problem = 0;  // CM_PROB_* number
  std::uint32_t nameType = sys::kDevPropTypeString;
  // When set, DEVPKEY_NAME is exactly these bytes instead of `name` (empty: the node has none).
  std::optional<std::string> nameBytes;
};

struct World {
  // Standard input, handed out one chunk per read (a read asks for at most the block size, so a
  // longer chunk is handed out over several reads). `inputSource`, when set, is used instead.
  std::deque<std::string> inputChunks;
  std::size_t inputOffset = 0;  // bytes of the first chunk already read
  std::function<std::size_t(char*, std::size_t)> inputSource;  // 0: the end of input
  // A message-mode pipe: each chunk is one message, and a read that leaves part of it unread
  // delivers the bytes and fails with ERROR_MORE_DATA.
  bool inputIsMessages = false;
  std::uint32_t inputEndError = 109;  // ERROR_BROKEN_PIPE; what a read fails with at the end
  std::uint64_t readCalls = 0;
  std::string output;
  bool outputClosed = false;                    // WriteFile fails
  std::size_t outputBytesBeforeClose = SIZE_MAX;  // the pipe closes after this many bytes

  // Registry: HKLM\SYSTEM\CurrentControlSet\Control\Print\Printers.
  bool printersKeyOpens = true;
  std::vector<PrinterSubkey> printerSubkeys;
  std::uint32_t everyIndexFailsWith = 0;  // non-zero: a deleted key, every index fails
  std::uint64_t enumerateCalls = 0;
  int openKeys = 0;

  // Spooler: any name opens unless `openPrinterError` is set.
  std::uint32_t openPrinterError = 0;
  std::uint32_t startDocumentError = 0;
  std::uint32_t startPageError = 0;
  std::uint32_t writeError = 0;
  std::uint32_t endPageError = 0;
  std::uint32_t endDocumentError = 0;
  bool spoolerAcceptsNothing = false;
  std::uint32_t maxBytesPerPrinterWrite = 0xFFFFFFFFu;
  bool discardPrintedBytes = false;  // count without reading them
  bool checksumPrintedBytes = false;  // FNV-1a 64 of the bytes instead of keeping them
  std::uint64_t printedChecksum = 14695981039346656037ull;
  std::vector<Job> jobs;
  std::vector<std::uint32_t> printerWriteCounts;
  int openPrinters = 0;
  std::uint32_t nextJobId = 1;

  // Present BTHENUM device nodes.
  bool deviceListAvailable = true;
  std::vector<DeviceNodeModel> deviceNodes;
  std::vector<std::u16string> nameReads;  // the instance id of every DEVPKEY_NAME read
  bool deviceListThrowsWithoutMessage = false;  // a failure that is no std::exception
  int deviceListCalls = 0;

  // Serial ports by device path ("\\.\COM5").
  std::map<std::u16string, SerialPortModel> serialPorts;
  int openSerialPorts = 0;
  std::uint64_t sleptMilliseconds = 0;

  // System messages by code, as FormatMessageW gives them (with their CR LF).
  std::map<std::uint32_t, std::u16string> systemMessages;
  std::uint32_t lastError = 0;

  // The calls that change something, in order ("OpenPrinter", "StartDoc", "Write", "EndPage",
  // "EndDoc", "ClosePrinter", "OpenSerial", "Flush", "Sleep 20", "CloseSerial", ...).
  std::vector<std::string> calls;
};

World& TheWorld();

// Adds a printer subkey with "Name" and "Port" (REG_SZ) and, when given, "Attributes".
PrinterSubkey& AddPrinter(std::u16string_view name, std::u16string_view port, std::int64_t attributes = -1);
// A serial port at "\\.\<name>".
SerialPortModel& AddSerialPort(std::u16string_view name);
SerialPortModel* FindSerialPort(std::u16string_view name);

}  // namespace quorvel::printer::standin
