// Spooler printing against the stand-in: the registry walk, the offline mark and the RAW job.
#include "SpoolerPrinting.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <stdexcept>

#include "StandIn.h"

namespace quorvel::printer {
namespace {

using standin::AddPrinter;
using standin::TheWorld;

// Runs the action and returns the what() text of a std::runtime_error it throws, or "<no failure>"
// when the action returns normally; exceptions of other types pass on to the test.
std::string FailureText(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<no failure>";
}

// Names are compared ignoring case beyond ASCII, so the accented lowercase letter matches its
// uppercase form, while a mere prefix such as "Cocina" does not match; openKeys back at zero shows
// every registry key opened during the walk was closed again.
TEST(FindInstalledPrinter, MatchesTheNameIgnoringCase) {
  AddPrinter(u"Cocina Caf\u00e9", u"USB001");
  const auto found = FindInstalledPrinter(u"COCINA CAF\u00c9");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, u"Cocina Caf\u00e9");
  EXPECT_EQ(found->port, u"USB001");
  EXPECT_FALSE(found->offline);
  EXPECT_FALSE(FindInstalledPrinter(u"Cocina"));
  EXPECT_EQ(TheWorld().openKeys, 0);
}

// When the Name value is missing, has size 0 or is not a string, the subkey's own name is compared
// instead, so each of the three forms is still found by the lowercase query.
TEST(FindInstalledPrinter, SubkeyWithoutNameIsMatchedByTheSubkeyName) {
  standin::PrinterSubkey& subkey = AddPrinter(u"Barra", u"COM3:");
  subkey.values.erase(u"Name");
  EXPECT_TRUE(FindInstalledPrinter(u"barra"));
  subkey.values[u"Name"] = standin::StringValue(u"", sys::kRegSz, false);  // size 0: default
  EXPECT_TRUE(FindInstalledPrinter(u"barra"));
  subkey.values[u"Name"] = standin::DwordValue(1);  // not a string: default
  EXPECT_TRUE(FindInstalledPrinter(u"barra"));
}

// The Name value is read only up to its first NUL, or to its byte count when it has none, so
// trailing junk after a NUL is ignored; adding one byte to an even byte count leaves a lone last
// byte that is dropped, and "Caja" still matches.
TEST(FindInstalledPrinter, NameMayLackItsTerminatingZeroOrCarryMore) {
  standin::PrinterSubkey& subkey = AddPrinter(u"key", u"");
  subkey.values[u"Name"] = standin::StringValue(u"Caja", sys::kRegSz, false);
  EXPECT_TRUE(FindInstalledPrinter(u"Caja"));
  subkey.values[u"Name"] = standin::StringValue(std::u16string(u"Caja\0junk", 9));
  EXPECT_TRUE(FindInstalledPrinter(u"Caja"));
  subkey.values[u"Name"].bytes += "X";  // an odd byte count is cut to whole characters
  EXPECT_TRUE(FindInstalledPrinter(u"Caja"));
}

// Offline is set only by a REG_DWORD Attributes with bit 0x400 set: 0x3FF and 0x800 leave it
// clear, a string or REG_SZ holding the same digits or bytes never counts, a DWORD longer than 4
// bytes is ignored, and a 2-byte DWORD is read with its missing high bytes as zero, so the bytes
// 00 04 give 0x400 and mark it offline.
TEST(FindInstalledPrinter, OnlyADwordAttributesMarksOffline) {
  struct Case {
    standin::RegistryValue attributes;
    bool offline;
  };
  const Case cases[] = {
      {standin::DwordValue(0x400), true},
      {standin::DwordValue(0xFFFFFFFF), true},
      {standin::DwordValue(0x3FF), false},
      {standin::DwordValue(0x800), false},
      {standin::StringValue(u"1024"), false},
      {standin::RegistryValue{sys::kRegSz, std::string("\x00\x04\x00\x00", 4)}, false},
      {standin::RegistryValue{sys::kRegDword, std::string("\x00\x04\x00\x00\x00", 5)}, false},  // larger than 4 bytes
      {standin::RegistryValue{sys::kRegDword, std::string("\x00\x04", 2)}, true},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty printer list, so the lookup of "P" can only find the subkey
    // of this case.
    TheWorld().printerSubkeys.clear();
    AddPrinter(u"P", u"").values[u"Attributes"] = c.attributes;
    const auto found = FindInstalledPrinter(u"P");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->offline, c.offline) << c.attributes.bytes.size();
  }
}

// The Port value is returned as stored, with %TEMP% left unexpanded even for REG_EXPAND_SZ, and a
// missing Port gives an empty port rather than no printer.
TEST(FindInstalledPrinter, PortIsReadUnexpandedOrEmpty) {
  AddPrinter(u"A", u"").values[u"Port"] = standin::StringValue(u"%TEMP%\\a.prn", sys::kRegExpandSz);
  AddPrinter(u"B", u"").values.erase(u"Port");
  EXPECT_EQ(FindInstalledPrinter(u"A")->port, u"%TEMP%\\a.prn");
  EXPECT_EQ(FindInstalledPrinter(u"B")->port, u"");
}

// Both subkeys match the query ignoring case; the walk stops at the first one enumerated, so its
// port and its clear attributes win over the second's 0x400.
TEST(FindInstalledPrinter, FirstMatchInEnumerationOrderWins) {
  AddPrinter(u"Doble", u"first", 0);
  AddPrinter(u"doble", u"second", 0x400);
  const auto found = FindInstalledPrinter(u"DOBLE");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->port, u"first");
  EXPECT_FALSE(found->offline);
}

// The 600-character name does not fit the subkey name buffer, so its index is skipped and that
// printer can never be found; an index whose enumeration fails with 1018 and a subkey that cannot
// be opened are skipped too, and the walk still reaches Target.
TEST(FindInstalledPrinter, SkipsIndexesAndSubkeysThatFail) {
  AddPrinter(std::u16string(600, u'x'), u"too long for the 512-character buffer");
  AddPrinter(u"Mid", u"").enumerationStatus = 1018;
  AddPrinter(u"Closed", u"").opens = false;
  AddPrinter(u"Target", u"LPT1:");
  EXPECT_FALSE(FindInstalledPrinter(std::u16string(600, u'x')));
  EXPECT_FALSE(FindInstalledPrinter(u"Closed"));
  const auto found = FindInstalledPrinter(u"Target");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->port, u"LPT1:");
  EXPECT_EQ(TheWorld().openKeys, 0);
}

// If the printers key itself cannot be opened, the lookup answers no printer instead of throwing.
TEST(FindInstalledPrinter, UnreadableKeyIsNoPrinter) {
  AddPrinter(u"P", u"");
  TheWorld().printersKeyOpens = false;
  EXPECT_FALSE(FindInstalledPrinter(u"P"));
}

// With every index failing, the walk gives up after kMaxConsecutiveSubkeyFailures enumeration
// calls in a row rather than looping without end, and still closes the printers key.
TEST(FindInstalledPrinter, TheWalkEndsWhenEveryIndexKeepsFailing) {
  AddPrinter(u"P", u"");
  TheWorld().everyIndexFailsWith = 1018;  // ERROR_KEY_DELETED
  EXPECT_FALSE(FindInstalledPrinter(u"P"));
  EXPECT_EQ(TheWorld().enumerateCalls, kMaxConsecutiveSubkeyFailures);
  EXPECT_EQ(TheWorld().openKeys, 0);
}

// A job is one document with one page, the bytes arrive unchanged including NUL and 0xFF, the
// printer handle is closed at the end, and the first job of a fresh world returns 1.
TEST(PrintRawToSpooler, OneRawJobOfOnePage) {
  const std::string data("\x1b@\x00\xff text", 9);
  EXPECT_EQ(PrintRawToSpooler(u"Caja", data, u"Pedido 4"), 1u);
  ASSERT_EQ(TheWorld().jobs.size(), 1u);
  const standin::Job& job = TheWorld().jobs[0];
  EXPECT_EQ(job.printer, u"Caja");
  EXPECT_EQ(job.document, u"Pedido 4");
  EXPECT_EQ(job.bytes, data);
  EXPECT_TRUE(job.pageEnded);
  EXPECT_TRUE(job.documentEnded);
  EXPECT_EQ(TheWorld().calls,
            (std::vector<std::string>{"OpenPrinter", "StartDoc", "StartPage", "Write", "EndPage", "EndDoc", "ClosePrinter"}));
  EXPECT_EQ(TheWorld().openPrinters, 0);
}

// Empty data still makes a document and a page, but no Write call at all.
TEST(PrintRawToSpooler, EmptyDataIsAJobWithoutWrites) {
  EXPECT_EQ(PrintRawToSpooler(u"Caja", "", u""), 1u);
  EXPECT_EQ(TheWorld().calls,
            (std::vector<std::string>{"OpenPrinter", "StartDoc", "StartPage", "EndPage", "EndDoc", "ClosePrinter"}));
}

// The spooler here takes at most 4 bytes per write; each retry asks for everything not yet
// written, so the requested counts go 10, then 10 - 4 = 6, then 6 - 4 = 2, and the bytes arrive in
// order.
TEST(PrintRawToSpooler, ShortWritesContinueFromTheFirstByteNotWritten) {
  TheWorld().maxBytesPerPrinterWrite = 4;
  const std::string data = "0123456789";
  PrintRawToSpooler(u"Caja", data, u"");
  EXPECT_EQ(TheWorld().jobs[0].bytes, data);
  EXPECT_EQ(TheWorld().printerWriteCounts, (std::vector<std::uint32_t>{10, 6, 2}));
}

// A length of 5 GiB + 7 cannot travel in one 32-bit count, so the data goes in pieces of
// kMaxWritePiece; five full pieces followed by 7 bytes cover the size only when a piece is 1 GiB.
TEST(PrintRawToSpooler, MoreThan4GiBGoesInPiecesThatFitTheCount) {
  // An untouched, unbacked mapping: the stand-in spooler counts bytes without reading them.
  const std::size_t size = (std::size_t{5} << 30) + 7;
  void* memory = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  // Set before printing so the 5 GiB are counted in byteCount and never copied into the job; the
  // mapping is only unmapped after PrintRawToSpooler has returned.
  TheWorld().discardPrintedBytes = true;
  PrintRawToSpooler(u"Caja", std::string_view(static_cast<const char*>(memory), size), u"");
  munmap(memory, size);
  EXPECT_EQ(TheWorld().jobs[0].byteCount, size);
  EXPECT_EQ(TheWorld().printerWriteCounts,
            (std::vector<std::uint32_t>{kMaxWritePiece, kMaxWritePiece, kMaxWritePiece, kMaxWritePiece, kMaxWritePiece, 7}));
}

// A spooler step to fail, chosen by a pointer to the World field holding that step's error code,
// with the exact call sequence expected when it fails.
struct SpoolerFailureCase {
  const char* name;
  std::uint32_t standin::World::*error;
  std::vector<std::string> calls;
};

// Cleanup covers only what was opened: a failed OpenPrinter closes nothing, a failed StartDoc
// closes the printer without EndDoc, a failed StartPage ends the document without EndPage, and
// after a failed Write, EndPage or EndDoc every end and close call still runs; the thrown text is
// the system message with its CR LF trimmed.
TEST(PrintRawToSpooler, EachFailureCleansUpWhatIsOpen) {
  const SpoolerFailureCase cases[] = {
      {"OpenPrinter", &standin::World::openPrinterError, {"OpenPrinter"}},
      {"StartDoc", &standin::World::startDocumentError, {"OpenPrinter", "StartDoc", "ClosePrinter"}},
      {"StartPage", &standin::World::startPageError, {"OpenPrinter", "StartDoc", "StartPage", "EndDoc", "ClosePrinter"}},
      {"Write", &standin::World::writeError,
       {"OpenPrinter", "StartDoc", "StartPage", "Write", "EndPage", "EndDoc", "ClosePrinter"}},
      {"EndPage", &standin::World::endPageError,
       {"OpenPrinter", "StartDoc", "StartPage", "Write", "EndPage", "EndDoc", "ClosePrinter"}},
      {"EndDoc", &standin::World::endDocumentError,
       {"OpenPrinter", "StartDoc", "StartPage", "Write", "EndPage", "EndDoc", "ClosePrinter"}},
  };
  for (const SpoolerFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto& world = TheWorld();
    // The world is reset for each case so the error and the call log of the previous case do not
    // carry over.
    world = standin::World();
    world.systemMessages[1234] = u"Mensaje del sistema.\r\n";
    world.*c.error = 1234;
    EXPECT_EQ(FailureText([] { PrintRawToSpooler(u"Caja", "abc", u"doc"); }), "Mensaje del sistema.");
    EXPECT_EQ(world.calls, c.calls);
    EXPECT_EQ(world.openPrinters, 0);
  }
}

// With no system message for the code, the failure text is the fixed form with the code in
// decimal.
TEST(PrintRawToSpooler, AFailureWithoutSystemTextGivesTheCode) {
  TheWorld().openPrinterError = 1801;
  EXPECT_EQ(FailureText([] { PrintRawToSpooler(u"Nada", "", u""); }), "Error de Windows 1801.");
}

// A write that succeeds but accepts zero bytes is a failure with its own text rather than a retry
// without end, and the page, document and printer are still ended and closed.
TEST(PrintRawToSpooler, ZeroBytesAcceptedIsItsOwnFailure) {
  TheWorld().spoolerAcceptsNothing = true;
  EXPECT_EQ(FailureText([] { PrintRawToSpooler(u"Caja", "abc", u""); }), "El spooler no acepto los datos.");
  EXPECT_EQ(TheWorld().calls,
            (std::vector<std::string>{"OpenPrinter", "StartDoc", "StartPage", "Write", "EndPage", "EndDoc", "ClosePrinter"}));
}

}  // namespace
}  // namespace quorvel::printer
