// The stand-in implementation of src/PrinterSystem.h for native tests; see StandIn.h.
//
// - A key, printer or serial port counts as open (openKeys, openPrinters, openSerialPorts) from
//   the moment it is opened; when the object that carries it cannot be allocated it is closed
//   again before std::bad_alloc leaves, as the Win32 side closes its handle.
#include <algorithm>
#include <cstring>
#include <new>

#include "PrinterSystem.h"
#include "StandIn.h"

namespace quorvel::printer {
namespace standin {

// A function-local static, so the single World is built on first use and lives for the whole
// process; every function below reads and changes the world through this.
World& TheWorld() {
  static World world;
  return world;
}

// Builds raw registry data as UTF-16LE, each unit low byte first; `terminated` appends one zero
// unit, so "AB" terminated gives the 6 bytes 'A',0,'B',0,0,0.
RegistryValue StringValue(std::u16string_view text, std::uint32_t type, bool terminated) {
  std::u16string units(text);
  if (terminated) units.push_back(u'\0');
  RegistryValue value{type, std::string(units.size() * 2, '\0')};
  for (std::size_t i = 0; i < units.size(); ++i) {
    value.bytes[2 * i] = static_cast<char>(units[i] & 0xFF);
    value.bytes[2 * i + 1] = static_cast<char>(units[i] >> 8);
  }
  return value;
}

// Stores the value little-endian in four bytes, as a REG_DWORD is laid out: 0x400 gives 00 04 00
// 00.
RegistryValue DwordValue(std::uint32_t v) {
  RegistryValue value{sys::kRegDword, std::string(4, '\0')};
  for (int i = 0; i < 4; ++i) value.bytes[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return value;
}

// A negative `attributes` leaves the subkey without an "Attributes" value. The returned reference
// points into printerSubkeys and stays valid only until a later push_back reallocates that vector.
PrinterSubkey& AddPrinter(std::u16string_view name, std::u16string_view port, std::int64_t attributes) {
  PrinterSubkey subkey;
  subkey.name = std::u16string(name);
  subkey.values[u"Name"] = StringValue(name);
  subkey.values[u"Port"] = StringValue(port);
  if (attributes >= 0) subkey.values[u"Attributes"] = DwordValue(static_cast<std::uint32_t>(attributes));
  TheWorld().printerSubkeys.push_back(std::move(subkey));
  return TheWorld().printerSubkeys.back();
}

SerialPortModel& AddSerialPort(std::u16string_view name) {
  return TheWorld().serialPorts[u"\\\\.\\" + std::u16string(name)];
}

SerialPortModel* FindSerialPort(std::u16string_view name) {
  auto found = TheWorld().serialPorts.find(u"\\\\.\\" + std::u16string(name));
  return found == TheWorld().serialPorts.end() ? nullptr : &found->second;
}

}  // namespace standin

namespace sys {

using standin::TheWorld;

namespace {

// Records the code for LastErrorCode and returns false, so a failing call can end with `return
// Fail(code);`.
bool Fail(std::uint32_t code) {
  TheWorld().lastError = code;
  return false;
}

}  // namespace

std::uint32_t LastErrorCode() { return TheWorld().lastError; }

// ---- Standard input and output ----

void TakeStandardHandles() {}

// Input comes from `inputSource` when it is set, and a return of 0 from it ends input with error
// 109; otherwise bytes come from inputChunks in order.
bool ReadStandardInput(char* buffer, std::uint32_t capacity, std::uint32_t& read) {
  auto& world = TheWorld();
  ++world.readCalls;
  read = 0;
  if (world.inputSource) {
    read = static_cast<std::uint32_t>(world.inputSource(buffer, capacity));
    return read > 0 || Fail(109);  // ERROR_BROKEN_PIPE: the writer closed its end
  }
  // Drops chunks already read to their end, and empty chunks too, so a read never returns 0 bytes
  // while a later chunk still holds data.
  while (!world.inputChunks.empty() && world.inputOffset == world.inputChunks.front().size()) {
    world.inputChunks.pop_front();
    world.inputOffset = 0;
  }
  // With no chunk left the read fails with inputEndError and `read` stays 0.
  if (world.inputChunks.empty()) return Fail(world.inputEndError);
  const std::string& chunk = world.inputChunks.front();
  // One read copies from one chunk only, never across chunks: capacity 4 on the chunks "abcdef"
  // and "gh" gives "abcd", then "ef", then "gh".
  const std::size_t count = std::min<std::size_t>(capacity, chunk.size() - world.inputOffset);
  std::memcpy(buffer, chunk.data() + world.inputOffset, count);
  world.inputOffset += count;
  read = static_cast<std::uint32_t>(count);
  // A partial read of one message still delivers its bytes but fails with more-data, as a
  // message-mode pipe does.
  if (world.inputIsMessages && world.inputOffset < chunk.size()) return Fail(sys::kErrorMoreData);
  return true;
}

bool WriteStandardOutput(const char* data, std::uint32_t count, std::uint32_t& written) {
  auto& world = TheWorld();
  written = 0;
  if (world.outputClosed) return Fail(232);  // ERROR_NO_DATA: the pipe is being closed
  // Each write is cut to the room left, so output.size() never exceeds outputBytesBeforeClose and
  // this subtraction does not wrap.
  const std::size_t room = world.outputBytesBeforeClose - world.output.size();
  // The write that finds no room marks the pipe closed, so every later write fails at the check
  // above.
  if (room == 0) {
    world.outputClosed = true;
    return Fail(232);
  }
  // With 3 bytes of room a 10-byte write stores 3 and succeeds; the caller sees a short write and
  // must retry the rest.
  written = static_cast<std::uint32_t>(std::min<std::size_t>(count, room));
  world.output.append(data, written);
  return true;
}

// ---- Text ----
// UTF-8 decoding replaces each maximal invalid subpart by U+FFFD, as the system does.

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    std::uint32_t cp = 0;
    std::size_t length = 0;
    // These bounds apply to the first continuation byte only; they exclude overlong forms (after
    // E0 or F0), UTF-16 surrogates (after ED) and code points above U+10FFFF (after F4).
    unsigned char low = 0x80, high = 0xBF;
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3, cp = c & 0x0F;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4, cp = c & 0x07;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j < length && i + j < n; ++j) {
      const unsigned char t = s[i + j];
      // A byte outside the allowed range ends the sequence; the bytes read so far form one invalid
      // subpart.
      if (t < (j == 1 ? low : 0x80) || t > (j == 1 ? high : 0xBF)) break;
      cp = (cp << 6) | (t & 0x3F);
    }
    // Either a continuation byte was wrong or the input ended mid-sequence: one U+FFFD replaces
    // the lead byte and the j-1 good continuations, and the stopping byte is decoded afresh, so E2
    // 82 41 gives U+FFFD then 'A'.
    if (j < length) {
      out.push_back(0xFFFD);
      i += j;
      continue;
    }
    // Code points above the BMP go out as a surrogate pair: U+1F600 minus 0x10000 is 0xF600, which
    // gives D83D DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += length;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t cp = text[i];
    // A high surrogate joins only with a directly following low surrogate; a lone surrogate of
    // either kind becomes U+FFFD, which is encoded as EF BF BD.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    // Picks the shortest UTF-8 form by range (below 0x80 one byte, below 0x800 two, below 0x10000
    // three, otherwise four), so U+00E9 gives C3 A9.
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

namespace {
// Simple upper-case mapping of ASCII and Latin-1 letters: enough for the stand-in's printer names.
char16_t FoldCase(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
  // Latin-1 small letters U+00E0..U+00FE move 32 down to their capitals; U+00F7, the division
  // sign, has no case and is skipped, and U+00FF stays as it is.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
  return c;
}
}  // namespace

// Lengths must match first; then units compare after FoldCase, so "hp" equals "HP" and é equals É,
// while units outside those ranges must be identical.
bool EqualOrdinalIgnoreCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

// An unknown code gives empty text, which makes WindowsErrorMessage fall back to its numbered
// message.
std::u16string SystemMessageText(std::uint32_t code) {
  const auto found = TheWorld().systemMessages.find(code);
  return found == TheWorld().systemMessages.end() ? std::u16string() : found->second;
}

// Nothing waits: the milliseconds are added to sleptMilliseconds and the call is logged as "Sleep
// <n>".
void SleepMilliseconds(std::uint32_t milliseconds) {
  TheWorld().sleptMilliseconds += milliseconds;
  TheWorld().calls.push_back("Sleep " + std::to_string(milliseconds));
}

// ---- Registry ----
// A RegistryKey* is the printers key itself or one of its subkeys.

struct RegistryKey {
  standin::PrinterSubkey* subkey = nullptr;  // null for the printers key
};

// A key just opened gets its owner, or is closed again when the owner cannot be allocated.
RegistryKey* OwnKey(standin::PrinterSubkey* subkey) {
  ++TheWorld().openKeys;
  // Nothrow new returns null instead of throwing, so the open count can be taken back before
  // std::bad_alloc is thrown.
  auto* owner = new (std::nothrow) RegistryKey{subkey};
  if (owner == nullptr) {
    --TheWorld().openKeys;
    throw std::bad_alloc();
  }
  return owner;
}

// When printersKeyOpens is false the open fails with null, records no error code and counts no
// open key.
RegistryKey* OpenPrintersKey() {
  if (!TheWorld().printersKeyOpens) return nullptr;
  return OwnKey(nullptr);
}

// The key argument is ignored and indexes always address world.printerSubkeys. The checks run in
// order: a failure for every index, then the end of the list, then the subkey's own status, then
// whether its name fits.
std::uint32_t EnumerateSubkey(RegistryKey*, std::uint32_t index, std::uint32_t capacity, std::u16string& name) {
  auto& world = TheWorld();
  ++world.enumerateCalls;
  if (world.everyIndexFailsWith != 0) return world.everyIndexFailsWith;
  if (index >= world.printerSubkeys.size()) return kErrorNoMoreItems;
  const standin::PrinterSubkey& subkey = world.printerSubkeys[index];
  if (subkey.enumerationStatus != kErrorSuccess) return subkey.enumerationStatus;
  // capacity includes the terminating zero, so a 511-unit name fits a capacity of 512 and a
  // 512-unit name fails with more-data.
  if (subkey.name.size() + 1 > capacity) return 234;  // ERROR_MORE_DATA
  name = subkey.name;
  return kErrorSuccess;
}

// Names match exactly and case-sensitively; the first subkey with the name decides, so one with
// `opens` false gives null even when a later subkey of the same name would open.
RegistryKey* OpenSubkey(RegistryKey*, const std::u16string& name) {
  for (auto& subkey : TheWorld().printerSubkeys) {
    if (subkey.name == name) {
      if (!subkey.opens) return nullptr;
      return OwnKey(&subkey);
    }
  }
  return nullptr;
}

bool ReadRegistryValue(RegistryKey* key, const char16_t* valueName, std::uint32_t capacity, std::uint32_t& type,
                       std::string& bytes) {
  // The printers key itself holds no values here.
  if (key->subkey == nullptr) return Fail(2);
  const auto found = key->subkey->values.find(valueName);
  if (found == key->subkey->values.end()) return Fail(2);  // ERROR_FILE_NOT_FOUND
  // A capacity of 0 means no limit; otherwise data longer than capacity bytes fails with more-data
  // and leaves type and bytes unchanged.
  if (capacity != 0 && found->second.bytes.size() > capacity) return Fail(234);
  type = found->second.type;
  bytes = found->second.bytes;
  return true;
}

// Every key made by OwnKey, the printers key included, is closed here, and its open count is taken
// back.
void CloseKey(RegistryKey* key) {
  --TheWorld().openKeys;
  delete key;
}

// ---- Spooler ----

using standin::Job;

struct PrinterConnection {
  std::u16string name;
};

// Every call is logged, whether it fails or not; on success the connection keeps the given name,
// which StartRawDocument copies into the job.
PrinterConnection* OpenPrinter(const std::u16string& printerName) {
  auto& world = TheWorld();
  world.calls.push_back("OpenPrinter");
  if (world.openPrinterError != 0) {
    Fail(world.openPrinterError);
    return nullptr;
  }
  ++world.openPrinters;
  PrinterConnection* connection = nullptr;
  // Unlike OwnKey this uses throwing new, so the open count is undone in the catch and the
  // exception is rethrown.
  try {
    connection = new PrinterConnection{printerName};
  } catch (...) {
    --world.openPrinters;
    throw;
  }
  return connection;
}

// A failure returns 0, which no job id can be because nextJobId starts at 1; each success adds a
// Job and hands out the next id.
std::uint32_t StartRawDocument(PrinterConnection* printer, const std::u16string& documentName) {
  auto& world = TheWorld();
  world.calls.push_back("StartDoc");
  if (world.startDocumentError != 0) {
    Fail(world.startDocumentError);
    return 0;
  }
  Job job;
  job.printer = printer->name;
  job.document = documentName;
  job.id = world.nextJobId++;
  world.jobs.push_back(std::move(job));
  return world.jobs.back().id;
}

namespace {
// Returns the job most recently started; page, write and end calls act on it, so StartRawDocument
// must succeed before them.
Job& CurrentJob() { return TheWorld().jobs.back(); }
}  // namespace

bool StartPage(PrinterConnection*) {
  TheWorld().calls.push_back("StartPage");
  if (TheWorld().startPageError != 0) return Fail(TheWorld().startPageError);
  return true;
}

// The requested count is kept in printerWriteCounts before any failure, so a test can see the
// piece sizes even when writes fail.
bool WritePrinterBytes(PrinterConnection*, const char* data, std::uint32_t count, std::uint32_t& written) {
  auto& world = TheWorld();
  world.calls.push_back("Write");
  world.printerWriteCounts.push_back(count);
  written = 0;
  if (world.writeError != 0) return Fail(world.writeError);
  // Succeeds with written 0, which is the case WriteInPieces reports through onNothingWritten.
  if (world.spoolerAcceptsNothing) return true;
  // maxBytesPerPrinterWrite forces short writes: with a cap of 100, a 250-byte call takes 100
  // bytes and the caller must send the rest.
  written = std::min(count, world.maxBytesPerPrinterWrite);
  // In checksum mode the bytes fold into one FNV-1a value shared by all jobs and none are kept; in
  // discard mode none are kept either, but byteCount counts the written bytes in every mode.
  if (world.checksumPrintedBytes) {
    for (std::uint32_t i = 0; i < written; ++i) {
      world.printedChecksum = (world.printedChecksum ^ static_cast<unsigned char>(data[i])) * 1099511628211ull;
    }
  } else if (!world.discardPrintedBytes) {
    CurrentJob().bytes.append(data, written);
  }
  CurrentJob().byteCount += written;
  return true;
}

// An error leaves pageEnded false, so a test can tell that the page was not finished.
bool EndPage(PrinterConnection*) {
  TheWorld().calls.push_back("EndPage");
  if (TheWorld().endPageError != 0) return Fail(TheWorld().endPageError);
  CurrentJob().pageEnded = true;
  return true;
}

bool EndDocument(PrinterConnection*) {
  TheWorld().calls.push_back("EndDoc");
  if (TheWorld().endDocumentError != 0) return Fail(TheWorld().endDocumentError);
  CurrentJob().documentEnded = true;
  return true;
}

// Closing is logged and counted however the job ended.
void ClosePrinter(PrinterConnection* printer) {
  TheWorld().calls.push_back("ClosePrinter");
  --TheWorld().openPrinters;
  delete printer;
}

// ---- Bluetooth device nodes ----

struct DeviceNode {
  const standin::DeviceNodeModel* model;
};

// The read is logged first. A set nameBytes gives those exact bytes, and an empty one fails with
// not-found; otherwise `name` is returned as its UTF-16 units plus the terminating zero, so "AB"
// gives 6 bytes.
bool ReadDeviceNameProperty(DeviceNode* node, std::uint32_t& type, std::string& bytes) {
  const standin::DeviceNodeModel& model = *node->model;
  TheWorld().nameReads.push_back(model.instanceId);
  if (model.nameBytes) {
    if (model.nameBytes->empty()) return Fail(1168);  // ERROR_NOT_FOUND
    type = model.nameType;
    bytes = *model.nameBytes;
    return true;
  }
  type = model.nameType;
  bytes.assign(reinterpret_cast<const char*>(model.name.c_str()), (model.name.size() + 1) * 2);
  return true;
}

bool ReadDeviceNodeStatus(DeviceNode* node, std::uint32_t& status, std::uint32_t& problem) {
  // This failure records no error code.
  if (!node->model->statusRead) return false;
  status = node->model->status;
  problem = node->model->problem;
  return true;
}

// Walks a copy of deviceNodes, so a visitor that changes the world's list does not disturb this
// walk; each DeviceNode lives only for its own visit call.
bool VisitBthenumDeviceNodes(const std::function<void(std::u16string_view instanceId, DeviceNode* node)>& visit) {
  ++TheWorld().deviceListCalls;
  // Throws an int to model a failure that is no std::exception; this check comes before the
  // availability check.
  if (TheWorld().deviceListThrowsWithoutMessage) throw 42;
  if (!TheWorld().deviceListAvailable) return false;
  const std::vector<standin::DeviceNodeModel> nodes = TheWorld().deviceNodes;
  for (const standin::DeviceNodeModel& model : nodes) {
    DeviceNode node{&model};
    visit(model.instanceId, &node);
  }
  return true;
}

// ---- Serial ports ----

struct SerialPort {
  standin::SerialPortModel* model = nullptr;
  LineSettings read{};
};

SerialPort* OpenSerialPort(const std::u16string& devicePath) {
  auto& world = TheWorld();
  world.calls.push_back("OpenSerial");
  const auto found = world.serialPorts.find(devicePath);
  // A missing or absent path fails with error 2 before openError is looked at.
  if (found == world.serialPorts.end() || !found->second.present) {
    Fail(2);  // ERROR_FILE_NOT_FOUND
    return nullptr;
  }
  if (found->second.openError != 0) {
    Fail(found->second.openError);
    return nullptr;
  }
  ++world.openSerialPorts;
  auto* port = new (std::nothrow) SerialPort{&found->second};
  if (port == nullptr) {
    --world.openSerialPorts;
    throw std::bad_alloc();
  }
  return port;
}

bool ReadLineSettings(SerialPort* port, LineSettings& settings) {
  // Always gives initialSettings, not the settings ApplyLineSettings last stored.
  if (port->model->readStateError != 0) return Fail(port->model->readStateError);
  settings = port->model->initialSettings;
  return true;
}

bool ApplyLineSettings(SerialPort* port, const LineSettings& settings) {
  TheWorld().calls.push_back("SetCommState");
  if (port->model->applyStateError != 0) return Fail(port->model->applyStateError);
  // Applied settings and timeouts stay on the model, so a test can read what the helper left on
  // the port after it closed.
  port->model->settings = settings;
  return true;
}

bool ApplyTimeouts(SerialPort* port, const SerialTimeouts& timeouts) {
  TheWorld().calls.push_back("SetCommTimeouts");
  if (port->model->timeoutsError != 0) return Fail(port->model->timeoutsError);
  port->model->timeouts = timeouts;
  return true;
}

bool WriteSerialBytes(SerialPort* port, const char* data, std::uint32_t count, std::uint32_t& written) {
  TheWorld().calls.push_back("WriteSerial");
  written = 0;
  if (port->model->writeError != 0) return Fail(port->model->writeError);
  // Succeeds with 0 written, and the clock advances by writeTotalConstant from the timeouts last
  // applied.
  if (port->model->neverReads) {
    // The whole write time-out passes on the port's clock.
    TheWorld().sleptMilliseconds += port->model->timeouts.writeTotalConstant;
    return true;
  }
  // maxBytesPerWrite cuts writes short in the same way as the printer's cap.
  written = std::min(count, port->model->maxBytesPerWrite);
  port->model->received.append(data, written);
  return true;
}

// Only logged; nothing is held back to flush.
void FlushSerialPort(SerialPort*) { TheWorld().calls.push_back("Flush"); }

void CloseSerialPort(SerialPort* port) {
  TheWorld().calls.push_back("CloseSerial");
  --TheWorld().openSerialPorts;
  delete port;
}

}  // namespace sys
}  // namespace quorvel::printer
