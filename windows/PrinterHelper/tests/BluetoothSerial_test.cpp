// Bluetooth discovery and serial printing against the stand-in: node merging, address and
// COM-name resolution, serial writes.
#include "BluetoothSerial.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "StandIn.h"
#include "TextHelpers.h"

namespace quorvel::printer {
namespace {

using standin::TheWorld;

// Runs the action and answers the message of the std::runtime_error it throws, or "<no failure>"
// when it returns; other exception types are not caught, so they fail the test instead.
std::string FailureText(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<no failure>";
}

// Instance-id prefix of a Serial Port Profile node. PortNode appends the address and "_C00000000",
// so the twelve digits follow the last '&' and end at '_', the form read with marker "&" and
// terminator '_'.
const std::u16string kSpp = u"BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0002\\8&2F0E1F0&0&";

// The address appears twice, after "DEV_" and after "BLUETOOTHDEVICE_"; status 0x0180200A with
// problem 0 is what DeviceStatusText reports as "OK".
standin::DeviceNodeModel DeviceNode(std::u16string_view address, std::u16string_view name) {
  return {u"BTHENUM\\DEV_" + std::u16string(address) + u"\\7&1B0A5B1&0&BLUETOOTHDEVICE_" + std::u16string(address),
          std::u16string(name), true, 0x0180200A, 0};
}
// With the defaults the port reads "OK"; statusRead false gives "Unknown", and a problem such as 1
// or 28 gives "Error".
standin::DeviceNodeModel PortNode(std::u16string_view address, std::u16string_view name, bool statusRead = true,
                                  std::uint32_t status = 0x0180200A, std::uint32_t problem = 0) {
  return {kSpp + std::u16string(address) + u"_C00000000", std::u16string(name), statusRead, status, problem};
}

TEST(ExtractBluetoothAddress, FindsTheFirstRunOfTwelveHexDigits) {
  struct Case {
    std::u16string_view id, marker;
    char16_t terminator;
    std::u16string_view address;
  };
  // With terminator 0, twelve digits followed by a backslash or by the end are enough, and
  // lowercase digits come back uppercased. With '_', the run must end exactly at '_', so thirteen
  // digits, no '_' or a '&' give "". Eleven digits give "" in either form. A marker whose run
  // fails is passed over, and the search goes on to the next one.
  const Case cases[] = {
      {u"BTHENUM\\DEV_0011223344AA\\X", u"DEV_", 0, u"0011223344AA"},
      {u"BTHENUM\\DEV_0011223344aa", u"DEV_", 0, u"0011223344AA"},
      {u"BTHENUM\\DEV_0011223344A", u"DEV_", 0, u""},
      {u"BTHENUM\\DEV_00112233-4AA\\DEV_0011223344BB", u"DEV_", 0, u"0011223344BB"},
      {u"X&0011223344AA_C0", u"&", u'_', u"0011223344AA"},
      {u"X&0&0011223344AA_C0", u"&", u'_', u"0011223344AA"},
      {u"X&0011223344AA", u"&", u'_', u""},
      {u"X&0011223344AAB_", u"&", u'_', u""},
      {u"X&0011223344AA&", u"&", u'_', u""},
      {u"no marker", u"&", u'_', u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtractBluetoothAddress(c.id, c.marker, c.terminator), c.address) << WideToUtf8(c.id);
  }
}

TEST(ExtractComPortName, KeepsTheCaseAsWritten) {
  // Only "(COM" in either case, then digits, then ")" counts, kept as written. "(COM)", "(COMx)",
  // an unclosed "(COM3" and "(COM1a)" are passed over for a later match. A bare "COM5" gives "".
  const std::pair<std::u16string_view, std::u16string_view> cases[] = {
      {u"Standard Serial over Bluetooth link (COM7)", u"COM7"},
      {u"Serie (com12)", u"com12"},
      {u"(COM)(COMx)(COM3", u""},
      {u"(COM1a) (COM45)", u"COM45"},
      {u"((COM9))", u"COM9"},
      {u"COM5", u""},
      {u"", u""},
  };
  for (const auto& [name, port] : cases) EXPECT_EQ(ExtractComPortName(name), port) << WideToUtf8(name);
}

TEST(DeviceStatusText, UnknownErrorOrOk) {
  // An unread status gives "Unknown" whatever the values. Once read, a status of 0x400 or a
  // problem of 28 gives "Error".
  EXPECT_EQ(DeviceStatusText(false, 0, 0), u"Unknown");
  EXPECT_EQ(DeviceStatusText(true, 0x400, 0), u"Error");
  EXPECT_EQ(DeviceStatusText(true, 0, 28), u"Error");
  EXPECT_EQ(DeviceStatusText(true, 0x0180200A, 0), u"OK");
}

TEST(EnumerateBluetoothDevices, OneRowPerAddressInAscendingOrder) {
  // Traced: CCCC has only a device node, so it gets a name but no port or status. BBBB has only a
  // port with an unread status, so it gets COM9 and "Unknown". AAAA merges both and keeps "com5"
  // as written. The all-zero address, a port name without "(COM", a non-serial service and a USB
  // node give no row. The lowercase id is matched, and its address is uppercased.
  TheWorld().deviceNodes = {
      DeviceNode(u"CCCCCCCCCCCC", u"Solo nombre"),
      PortNode(u"BBBBBBBBBBBB", u"Puerto sin equipo (COM9)", false),
      DeviceNode(u"AAAAAAAAAAAA", u"Impresora"),
      PortNode(u"AAAAAAAAAAAA", u"Standard Serial over Bluetooth link (com5)", true, 0x0180200A, 0),
      PortNode(u"000000000000", u"Cero (COM3)"),
      PortNode(u"DDDDDDDDDDDD", u"Sin puerto"),
      {u"BTHENUM\\{0000110A-0000-1000-8000-00805F9B34FB}_LOCALMFG&0002\\8&2&EEEEEEEEEEEE_C0", u"Audio (COM8)", true, 0, 0},
      {u"USB\\VID_1234", u"Otro (COM1)", true, 0, 0},
      {u"bthenum\\dev_ffffffffffff\\x", u"minusculas", true, 0, 0},
  };
  const std::vector<BluetoothDevice> devices = EnumerateBluetoothDevices();
  const std::vector<BluetoothDevice> expected = {
      {u"AAAAAAAAAAAA", u"Impresora", u"com5", u"OK"},
      {u"BBBBBBBBBBBB", u"", u"COM9", u"Unknown"},
      {u"CCCCCCCCCCCC", u"Solo nombre", u"", u""},
      {u"FFFFFFFFFFFF", u"minusculas", u"", u""},
  };
  ASSERT_EQ(devices.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(devices[i].address, expected[i].address);
    EXPECT_EQ(devices[i].name, expected[i].name);
    EXPECT_EQ(devices[i].port, expected[i].port);
    EXPECT_EQ(devices[i].status, expected[i].status);
  }
}

TEST(EnumerateBluetoothDevices, TheLastRowOfAnAddressWins) {
  // Later nodes of one address overwrite earlier fields, even with an empty name, so the row keeps
  // "" rather than "primero". COM2 with problem 1 replaces COM1 and makes the status "Error".
  TheWorld().deviceNodes = {DeviceNode(u"AAAAAAAAAAAA", u"primero"), DeviceNode(u"AAAAAAAAAAAA", u""),
                            PortNode(u"AAAAAAAAAAAA", u"(COM1)"), PortNode(u"AAAAAAAAAAAA", u"(COM2)", true, 0, 1)};
  const std::vector<BluetoothDevice> devices = EnumerateBluetoothDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, u"");
  EXPECT_EQ(devices[0].port, u"COM2");
  EXPECT_EQ(devices[0].status, u"Error");
}

// UTF-16LE bytes of a text, without a terminating zero.
std::string Utf16Bytes(std::u16string_view text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
}

// The value as read into a buffer of its size plus two zero bytes: the characters up to the first
// zero unit, an odd last byte making one unit with the first byte of that padding.
TEST(DeviceNameFromProperty, UpToTheFirstZeroOfTheValueAndTwoZeroBytesAfterIt) {
  // Traced: Utf16Bytes(u"Pr") + "x" is the five bytes 50 00 72 00 78. The padding makes the last
  // byte the unit 0x0078, so the name is "Prx". A zero fifth byte instead makes a zero unit and
  // leaves "Pr".
  const struct {
    std::uint32_t type;
    std::string bytes;
    std::u16string name;
  } cases[] = {
      {sys::kDevPropTypeString, Utf16Bytes(u"Impresora") + std::string(2, '\0'), u"Impresora"},
      {sys::kDevPropTypeString, Utf16Bytes(u"Impresora"), u"Impresora"},  // no zero at all
      {sys::kDevPropTypeString, Utf16Bytes(u"Pr") + "x", u"Prx"},         // odd count: x and a zero
      {sys::kDevPropTypeString, Utf16Bytes(u"Pr") + std::string(1, '\0'), u"Pr"},
      {sys::kDevPropTypeString, "x", u"x"},
      {sys::kDevPropTypeString, "", u""},
      {sys::kDevPropTypeString, Utf16Bytes(u"ab") + std::string(2, '\0') + Utf16Bytes(u"cd"), u"ab"},
      {sys::kDevPropTypeString, Utf16Bytes(u"\u00f1\U0001F600"), u"\u00f1\U0001F600"},
      {0x11, Utf16Bytes(u"Impresora"), u""},  // DEVPROP_TYPE_STRING_LIST is no name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.name) + " from " + std::to_string(c.bytes.size()) + " bytes");
    EXPECT_EQ(DeviceNameFromProperty(c.type, c.bytes), c.name);
  }
}

TEST(EnumerateBluetoothDevices, AMalformedNameBreaksNothing) {
  // Names of an odd byte count without a zero: on the device node of a listed device, on a serial
  // port node, and on an unrelated service node.
  auto withName = [](standin::DeviceNodeModel node, std::string bytes) {
    node.nameBytes = std::move(bytes);
    return node;
  };
  // "Caja" plus "!" is nine bytes, so "!" pairs with a padding zero and the name reads "Caja!".
  // The odd name on the non-serial service node gives no row, and BBBB still resolves to COM7 by
  // its colon-separated address.
  TheWorld().deviceNodes = {
      withName(DeviceNode(u"AAAAAAAAAAAA", u""), Utf16Bytes(u"Caja") + "!"),
      withName(PortNode(u"AAAAAAAAAAAA", u""), Utf16Bytes(u"Link (COM4)") + "!"),
      withName({u"BTHENUM\\{0000110B-0000-1000-8000-00805F9B34FB}_LOCALMFG&0002\\8&2&BBBBBBBBBBBB_C0"}, "\x41\x00\x42"),
      DeviceNode(u"BBBBBBBBBBBB", u"Cocina"),
      PortNode(u"BBBBBBBBBBBB", u"Link (COM7)"),
  };
  const std::vector<BluetoothDevice> devices = EnumerateBluetoothDevices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].name, u"Caja!");
  EXPECT_EQ(devices[0].port, u"COM4");
  EXPECT_EQ(devices[1].name, u"Cocina");
  EXPECT_EQ(devices[1].port, u"COM7");
  EXPECT_EQ(ResolveBluetoothComPort(u"BB:BB:BB:BB:BB:BB", u"Cocina"), u"COM7");
}

TEST(EnumerateBluetoothDevices, NamesAreReadOnlyForNodesThatGiveARow) {
  TheWorld().deviceNodes = {
      DeviceNode(u"AAAAAAAAAAAA", u"Impresora"),
      PortNode(u"000000000000", u"Cero (COM3)"),
      {u"BTHENUM\\{0000110A-0000-1000-8000-00805F9B34FB}_LOCALMFG&0002\\8&2&EEEEEEEEEEEE_C0", u"Audio (COM8)"},
      {u"BTHENUM\\DEV_XYZ", u"sin direccion"},
      {u"USB\\VID_1234", u"Otro (COM1)"},
      PortNode(u"AAAAAAAAAAAA", u"Link (COM5)"),
  };
  EXPECT_EQ(EnumerateBluetoothDevices().size(), 1u);
  // Only the device node and the AAAA port have their names read, in node order. The other four
  // nodes are ruled out by their ids alone.
  EXPECT_EQ(TheWorld().nameReads,
            (std::vector<std::u16string>{TheWorld().deviceNodes[0].instanceId, TheWorld().deviceNodes[5].instanceId}));
}

TEST(EnumerateBluetoothDevices, NoDeviceListIsAnEmptyList) {
  TheWorld().deviceNodes = {DeviceNode(u"AAAAAAAAAAAA", u"x")};
  // A device list that cannot be had gives an empty list, not a failure.
  TheWorld().deviceListAvailable = false;
  EXPECT_TRUE(EnumerateBluetoothDevices().empty());
}

const std::string kNotPaired =
    "La impresora Bluetooth Barra no esta emparejada con este equipo. Emparejela en Configuracion > Bluetooth.";
const std::string kNoPort =
    "La impresora Bluetooth Barra esta emparejada pero no tiene puerto COM de salida. Agreguelo en Configuracion > "
    "Bluetooth > Mas opciones > Puertos COM.";

TEST(ResolveBluetoothComPort, ComNamesAndAddressesInAnyNotation) {
  TheWorld().deviceNodes = {DeviceNode(u"0011223344AA", u"Con puerto"), PortNode(u"0011223344AA", u"Link (COM5)"),
                            DeviceNode(u"00112233BBBB", u"Sin puerto")};
  struct Case {
    std::u16string_view address;
    std::string result;  // a port, or a failure text
  };
  // COM names are trimmed of blanks and line ends and uppercased; "COM123" is kept, but "COM1234",
  // "COM" and "COMX" fail as not paired. Addresses match in either case, with colons, dashes,
  // spaces or parentheses, but a "0x" prefix is not stripped. A paired device with no port gets
  // the no-port text.
  const Case cases[] = {
      {u"com3", "COM3"},
      {u"  COM3\t\r\n", "COM3"},
      {u"COM123", "COM123"},
      {u"COM", kNotPaired},
      {u"COM1234", kNotPaired},
      {u"COMX", kNotPaired},
      {u"00:11:22:33:44:AA", "COM5"},
      {u"00-11-22-33-44-aa", "COM5"},
      {u"0011223344aa", "COM5"},
      {u" (00 11 22 33 44 AA) ", "COM5"},
      {u"0x0011223344AA", kNotPaired},
      {u"00:11:22:33:BB:BB", kNoPort},
      {u"", kNotPaired},
      {u"99:99:99:99:99:99", kNotPaired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.address));
    std::string result;
    try {
      result = WideToUtf8(ResolveBluetoothComPort(std::u16string(c.address), u"Barra"));
    } catch (const std::runtime_error& e) {
      result = e.what();
    }
    EXPECT_EQ(result, c.result);
  }
}

TEST(ResolveBluetoothComPort, AComNameIsNotLookedUp) {
  EXPECT_EQ(ResolveBluetoothComPort(u"com4", u""), u"COM4");
  // A COM name is answered without asking for the device list.
  EXPECT_EQ(TheWorld().deviceListCalls, 0);
}

TEST(ResolveBluetoothComPort, TheLabelIsInsertedUnquoted) {
  // The label goes in as given: an empty one leaves two spaces, and the quotes and "é" stay, the
  // latter as UTF-8 bytes.
  EXPECT_EQ(FailureText([] { ResolveBluetoothComPort(u"", u""); }),
            "La impresora Bluetooth  no esta emparejada con este equipo. Emparejela en Configuracion > Bluetooth.");
  EXPECT_EQ(FailureText([] { ResolveBluetoothComPort(u"1", u"\"Caf\u00e9\""); }),
            "La impresora Bluetooth \"Caf\xC3\xA9\" no esta emparejada con este equipo. Emparejela en Configuracion > "
            "Bluetooth.");
}

TEST(WriteToSerialPort, FixedLineSettingsThenWriteFlushWaitClose) {
  standin::SerialPortModel& port = standin::AddSerialPort(u"COM5");
  // Every starting value differs from the expected one, so each setting checked below is shown to
  // be written.
  port.initialSettings = {115200, 7, 2, 2, 0xFFFFFFFFu};
  const std::string data("\x00\xff\x1b@abc", 6);
  WriteToSerialPort(u"COM5", data, 250);
  EXPECT_EQ(port.received, data);
  EXPECT_EQ(port.settings.baudRate, 9600u);
  EXPECT_EQ(port.settings.byteSize, 8);
  EXPECT_EQ(port.settings.parity, 0);
  EXPECT_EQ(port.settings.stopBits, 0);
  // From all-ones flags, bits 16 to 31 and bits 7, 10 and 15 are kept, bit 0 is set and the rest
  // are cleared: 0xFFFF8481. Reads return at once, and a write gets 8000 ms whatever its length.
  EXPECT_EQ(port.settings.flags, 0xFFFF8481u);
  EXPECT_EQ(port.timeouts.readInterval, 0xFFFFFFFFu);
  EXPECT_EQ(port.timeouts.readTotalMultiplier, 0u);
  EXPECT_EQ(port.timeouts.readTotalConstant, 0u);
  EXPECT_EQ(port.timeouts.writeTotalMultiplier, 0u);
  EXPECT_EQ(port.timeouts.writeTotalConstant, 8000u);
  // The given wait is slept only after the flush, and the close leaves no port open.
  EXPECT_EQ(TheWorld().calls, (std::vector<std::string>{"OpenSerial", "SetCommState", "SetCommTimeouts", "WriteSerial",
                                                        "Flush", "Sleep 250", "CloseSerial"}));
  EXPECT_EQ(TheWorld().openSerialPorts, 0);
}

TEST(PrinterLineSettings, SetsBinaryAndClearsFlowControl) {
  EXPECT_EQ(PrinterLineSettings({0, 0, 0, 0, 0}).flags, 1u);
  EXPECT_EQ(PrinterLineSettings({0, 0, 0, 0, 0x7FFE}).flags, 0x0481u);  // keeps bits 7 and 10 only
  // Bit 0 is set even from zero, and bits above 15 pass through.
  EXPECT_EQ(PrinterLineSettings({0, 0, 0, 0, 0xFFFF0000u}).flags, 0xFFFF0001u);
}

TEST(WriteToSerialPort, EmptyDataStillFlushesWaitsAndCloses) {
  standin::AddSerialPort(u"COM5");
  // No data means no WriteSerial call, yet the flush, the wait and the close still happen.
  WriteToSerialPort(u"COM5", "", 30);
  EXPECT_EQ(TheWorld().calls, (std::vector<std::string>{"OpenSerial", "SetCommState", "SetCommTimeouts", "Flush",
                                                        "Sleep 30", "CloseSerial"}));
}

TEST(WriteToSerialPort, ShortWritesContinue) {
  standin::SerialPortModel& port = standin::AddSerialPort(u"COM5");
  // Two bytes per write means "12345" takes three writes, each resuming where the last stopped.
  port.maxBytesPerWrite = 2;
  WriteToSerialPort(u"COM5", "12345", 0);
  EXPECT_EQ(port.received, "12345");
}

TEST(WriteToSerialPort, ATimedOutWriteAnswersTheTimeoutTextAndClosesThePort) {
  // The write runs out its 8000 ms time-out. The flush and the wait are skipped, the port is still
  // closed, and the text names the port.
  standin::AddSerialPort(u"COM5").neverReads = true;
  EXPECT_EQ(FailureText([] { WriteToSerialPort(u"COM5", "ticket", 100); }),
            "La impresora Bluetooth por COM5 no recibio los datos a tiempo.");
  EXPECT_EQ(TheWorld().calls,
            (std::vector<std::string>{"OpenSerial", "SetCommState", "SetCommTimeouts", "WriteSerial", "CloseSerial"}));
  EXPECT_EQ(TheWorld().sleptMilliseconds, 8000u);  // the write time-out, and no wait after it
  EXPECT_EQ(TheWorld().openSerialPorts, 0);
}

TEST(WriteToSerialPort, AFailedWriteAnswersThePlainWindowsText) {
  TheWorld().systemMessages[22] = u"The device does not recognize the command.\r\n";
  standin::AddSerialPort(u"COM5").writeError = 22;
  // The system text for the code is used with its trailing "\r\n" dropped and nothing added.
  EXPECT_EQ(FailureText([] { WriteToSerialPort(u"COM5", "x", 0); }), "The device does not recognize the command.");
  EXPECT_EQ(TheWorld().openSerialPorts, 0);
}

TEST(WriteToSerialPort, OpenAndSetupFailuresAnswerTheConnectionText) {
  TheWorld().systemMessages[2] = u"The system cannot find the file specified.\r\n";
  // With no port added, opening fails with code 2, and that code's trimmed system text goes inside
  // the parentheses.
  const std::string prefix = "No se pudo conectar con la impresora Bluetooth por COM5: verifique que este encendida, "
                             "emparejada y cerca del equipo. (";
  EXPECT_EQ(FailureText([] { WriteToSerialPort(u"COM5", "x", 0); }),
            prefix + "The system cannot find the file specified.)");
  struct Case {
    std::uint32_t standin::SerialPortModel::*error;
    int opened;
  };
  for (const Case c : {Case{&standin::SerialPortModel::openError, 0}, Case{&standin::SerialPortModel::readStateError, 1},
                       Case{&standin::SerialPortModel::applyStateError, 1},
                       Case{&standin::SerialPortModel::timeoutsError, 1}}) {
    TheWorld().calls.clear();
    TheWorld().serialPorts.clear();
    // The world lasts for the whole test, so each case starts from a cleared one. Code 5 has no
    // system text, so "Error de Windows 5." fills the parentheses.
    standin::AddSerialPort(u"COM5").*c.error = 5;
    EXPECT_EQ(FailureText([] { WriteToSerialPort(u"COM5", "x", 0); }), prefix + "Error de Windows 5.)");
    EXPECT_EQ(TheWorld().openSerialPorts, 0);
    // A port that opened must end with CloseSerial; a failed open leaves nothing to close.
    const bool closed = !TheWorld().calls.empty() && TheWorld().calls.back() == "CloseSerial";
    EXPECT_EQ(closed, c.opened == 1);
    EXPECT_TRUE(standin::FindSerialPort(u"COM5")->received.empty());
  }
}

}  // namespace
}  // namespace quorvel::printer
