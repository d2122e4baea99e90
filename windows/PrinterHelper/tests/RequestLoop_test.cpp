// The request loop against the stand-in system: framing, envelopes, the echoed id and the dispatch.
#include "RequestLoop.h"

#include <gtest/gtest.h>

#include "Base64.h"
#include "StandIn.h"
#include "TestLines.h"

namespace quorvel::printer {
namespace {

using testing::Answer;
using testing::FailureEnvelope;
using testing::RequestLine;
using testing::RunLoop;
using testing::SuccessEnvelope;

struct FramingCase {
  std::vector<std::string> chunks;
  std::vector<std::string> lines;
};

// Traced rules: only the one CR just before the LF is dropped ("a\r\r\n" gives "a\r"). Leading
// blanks and tabs are skipped but trailing ones are kept ("  x y \t\n" gives "x y \t"). A line
// left empty after that yields nothing, and a tail with no LF ("x", "tail", the "d" after "abc")
// is never returned.
const FramingCase kFramingCases[] = {
    {{"a\n"}, {"a"}},
    {{"a\r\n"}, {"a"}},
    {{"a\r\r\n"}, {"a\r"}},
    {{"a\rb\n"}, {"a\rb"}},
    {{"\n"}, {}},
    {{"\r\n"}, {}},
    {{" \t \n"}, {}},
    {{" \t \r\n"}, {}},
    {{"  x y \t\n"}, {"x y \t"}},
    {{"\t\r\r\n"}, {"\r"}},
    {{"x"}, {}},
    {{"a\nb\n"}, {"a", "b"}},
    {{"a\n\n\nb\ntail"}, {"a", "b"}},
    {{"ab", "c", "\nd"}, {"abc"}},
    {{"ab\r", "\n"}, {"ab"}},
    {{"a\n", "", "b\n"}, {"a", "b"}},
};

// Each case gets a fresh framer, and all complete lines are taken after every Append. This shows
// whether a line finished by a later chunk, or a CR and LF split across chunks, still comes out.
// Each line is copied into a std::string at once, so nothing depends on the pointer after later
// calls.
TEST(LineFramer, SplitsAtLfDropsOneCrAndSkipsBlankLines) {
  for (const FramingCase& c : kFramingCases) {
    std::string trace;
    for (const auto& chunk : c.chunks) trace += "[" + chunk + "]";
    SCOPED_TRACE(trace);
    LineFramer framer;
    std::vector<std::string> lines;
    for (const auto& chunk : c.chunks) {
      framer.Append(chunk);
      char* line = nullptr;
      std::size_t size = 0;
      while (framer.NextLine(line, size)) lines.emplace_back(line, size);
    }
    EXPECT_EQ(lines, c.lines);
  }
}

// Input of 100,000 lines, each about 15 bytes, is fed in slices of 777 bytes that cut lines
// anywhere. The bound says the pending bytes shifted across all calls total no more than the input
// itself.
TEST(LineFramer, MovesEachPendingByteAtMostAboutOnce) {
  // 100,000 requests split into blocks that cut lines anywhere.
  std::string input;
  for (int i = 0; i < 100000; ++i) input += "request-" + std::to_string(i) + "\r\n";
  LineFramer framer;
  std::size_t lines = 0;
  // substr clamps the last slice to whatever remains, so the final Append may be shorter than 777.
  for (std::size_t at = 0; at < input.size(); at += 777) {
    framer.Append(std::string_view(input).substr(at, 777));
    char* line = nullptr;
    std::size_t size = 0;
    while (framer.NextLine(line, size)) ++lines;
  }
  EXPECT_EQ(lines, 100000u);
  EXPECT_LE(framer.BytesMoved(), input.size());
  // The input ends with an LF, so nothing may stay pending.
  EXPECT_EQ(framer.PendingSize(), 0u);
}

// 200 blocks of 65,536 bytes with no LF give no line. The LF then completes one line of 13,107,200
// bytes, and BytesMoved stays 0 because the growing pending line is never shifted.
TEST(LineFramer, ALongLineInManyBlocksIsScannedOnce) {
  LineFramer framer;
  const std::string block(65536, 'Q');
  char* line = nullptr;
  std::size_t size = 0;
  for (int i = 0; i < 200; ++i) {
    framer.Append(block);
    ASSERT_FALSE(framer.NextLine(line, size));
  }
  framer.Append("\n");
  ASSERT_TRUE(framer.NextLine(line, size));
  EXPECT_EQ(size, 200u * 65536u);
  EXPECT_EQ(framer.BytesMoved(), 0u);
}

// "ready" is written and the loop returns 0 even when the first read already reports the end.
TEST(RequestLoop, ReadyComesFirstAlsoWithEmptyInput) {
  const auto transcript = RunLoop({});
  EXPECT_EQ(transcript.exitCode, 0);
  ASSERT_EQ(transcript.lines.size(), 1u);
  EXPECT_EQ(transcript.lines[0], "ready");
  EXPECT_EQ(standin::TheWorld().output, "ready\r\n");
}

// The leading chunk holds only blank or whitespace-only lines. The final "e30=" has no LF, so it
// is dropped at end of input rather than answered.
TEST(RequestLoop, BlankLinesAndAnUnterminatedTailGetNoAnswer) {
  const auto transcript = RunLoop({"\n\r\n \t \n\t\r\n", RequestLine(R"({"id":1,"op":"bt_list"})"), "e30="});
  EXPECT_EQ(transcript.exitCode, 0);
  ASSERT_EQ(transcript.answers.size(), 1u);
  EXPECT_EQ(transcript.answers[0], SuccessEnvelope("1", R"({"devices":[]})"));
  EXPECT_TRUE(transcript.allEndInCrLf);
}

// A request with no "op" fails with an empty operation name instead of being rejected as
// malformed.
TEST(RequestLoop, AnswersInOrderOneLinePerRequest) {
  const std::string block = RequestLine(R"({"id":1,"op":"x"})") + RequestLine(R"({"id":2,"op":"bt_list"})") +
                            RequestLine(R"({"id":3})");
  const auto transcript = RunLoop({block});
  ASSERT_EQ(transcript.answers.size(), 3u);
  EXPECT_EQ(transcript.answers[0], FailureEnvelope("1", "Operacion desconocida: x"));
  EXPECT_EQ(transcript.answers[1], SuccessEnvelope("2", R"({"devices":[]})"));
  EXPECT_EQ(transcript.answers[2], FailureEnvelope("3", "Operacion desconocida: "));
  EXPECT_TRUE(transcript.allEndInCrLf);
}

// The line is cut at bytes 5 and 12; the answer comes only after the third read supplies the LF.
TEST(RequestLoop, ARequestSplitOverReadsIsAnsweredOnceItsLfArrives) {
  const std::string line = RequestLine(R"({"id":"split","op":"bt_list"})");
  const auto transcript = RunLoop({line.substr(0, 5), line.substr(5, 7), line.substr(12)});
  ASSERT_EQ(transcript.answers.size(), 1u);
  EXPECT_EQ(transcript.answers[0], SuccessEnvelope(R"("split")", R"({"devices":[]})"));
}

// With 200,000 blanks plus the encoded line, the input is more than 3 × 65,536 and less than 4 ×
// 65,536 bytes. That takes four reads with data and a fifth that reports the end.
TEST(RequestLoop, ReadsInBlocksOf64KiB) {
  std::string big = RequestLine(R"({"id":1,"op":"bt_list"})");
  big.insert(0, 200000, ' ');  // leading blanks are skipped
  const auto transcript = RunLoop({big});
  ASSERT_EQ(transcript.answers.size(), 1u);
  EXPECT_EQ(standin::TheWorld().readCalls, 5u);  // 4 blocks of at most 65,536 bytes, then the end
}

// One CR is dropped and the remaining lone CR is not blank. It therefore counts as a request, gets
// through base64 decoding, and fails as JSON.
TEST(RequestLoop, CrCrLfLeavesARequestOfOneCr) {
  const auto transcript = RunLoop({"\r\r\n"});
  ASSERT_EQ(transcript.answers.size(), 1u);
  EXPECT_EQ(transcript.answers[0], FailureEnvelope("null", "El pedido no es un JSON valido."));
}

// Checks run in order: base64 first, then JSON. A top-level array and a truncated object are both
// invalid JSON, and the id stays null because no object was read.
TEST(RequestLoop, LinesThatAreNotRequests) {
  const std::pair<std::string, std::string> cases[] = {
      {"not base64!\n", FailureEnvelope("null", "El pedido no es base64 valido.")},
      {"QQ==\n", FailureEnvelope("null", "El pedido no es un JSON valido.")},
      {RequestLine(R"([{"id":1}])"), FailureEnvelope("null", "El pedido no es un JSON valido.")},
      {RequestLine(R"({"id":1,"op":"raw",)"), FailureEnvelope("null", "El pedido no es un JSON valido.")},
  };
  for (const auto& [line, answer] : cases) {
    SCOPED_TRACE(line);
    const auto transcript = RunLoop({line});
    ASSERT_EQ(transcript.answers.size(), 1u);
    EXPECT_EQ(transcript.answers[0], answer);
  }
}

// Numbers and number-like tokens ("-", "1.2.3", "007e+1") are echoed as written, and strings are
// re-quoted after decoding escapes. true, false, null and a missing id all give null, and with a
// duplicate key the last one wins.
TEST(RequestLoop, EchoesTheId) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"id":7,"op":"x"})", "7"},
      {R"({"id":"7","op":"x"})", R"("7")"},
      {R"({"id":true,"op":"x"})", "null"},
      {R"({"id":false,"op":"x"})", "null"},
      {R"({"id":null,"op":"x"})", "null"},
      {R"({"op":"x"})", "null"},
      {R"({"id":-,"op":"x"})", "-"},
      {R"({"id":1.2.3,"op":"x"})", "1.2.3"},
      {R"({"id":007e+1,"op":"x"})", "007e+1"},
      {R"({"id":"\u0041\n","op":"x"})", R"("A\n")"},
      {R"({"id":1,"id":"last","op":"x"})", R"("last")"},
  };
  for (const auto& [json, id] : cases) {
    SCOPED_TRACE(std::string(json));
    EXPECT_EQ(Answer(json), FailureEnvelope(id, "Operacion desconocida: x"));
  }
}

// Operation names compare byte for byte, so case and a trailing space matter. Missing, empty and
// null give an empty name, while true shows as "True" and 12 as "12".
TEST(RequestLoop, OperationNamesAreExactBytes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"id":7,"op":"x"})", "Operacion desconocida: x"},
      {R"({"id":7,"op":"RAW"})", "Operacion desconocida: RAW"},
      {R"({"id":7,"op":"raw "})", "Operacion desconocida: raw "},
      {R"({"id":7})", "Operacion desconocida: "},
      {R"({"id":7,"op":""})", "Operacion desconocida: "},
      {R"({"id":7,"op":null})", "Operacion desconocida: "},
      {R"({"id":7,"op":true})", "Operacion desconocida: True"},
      {R"({"id":7,"op":12})", "Operacion desconocida: 12"},
      {R"({"id":7,"op":"\"q\""})", "Operacion desconocida: \"q\""},
  };
  for (const auto& [json, message] : cases) {
    SCOPED_TRACE(std::string(json));
    EXPECT_EQ(Answer(json), FailureEnvelope("7", message));
  }
}

// One paired node with address A0A0A0A0A0A0 and no port. The colon-free address in the last case
// matches it, so the "no COM port" message is the one produced.
TEST(RequestLoop, TextsFromTheRequestAreInsertedWholeANulIncluded) {
  standin::TheWorld().deviceNodes = {{u"BTHENUM\\DEV_A0A0A0A0A0A0\\1", u"Barra", true, 0, 0}};  // paired, no port
  using namespace std::string_literals;
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({"id":1,"op":"x\u0000y"})", "Operacion desconocida: x\0y"s},
      {R"({"id":1,"op":"raw","printer":"Co\u0000cina","data":""})",
       "La impresora \"Co\0cina\" no esta instalada en este equipo."s},
      {R"({"id":1,"op":"serial","address":"12:34:56:78:9A:BC","label":"Ba\u0000rra","data":""})",
       "La impresora Bluetooth Ba\0rra no esta emparejada con este equipo. Emparejela en Configuracion > Bluetooth."s},
      {R"({"id":1,"op":"serial","address":"A0A0A0A0A0A0","label":"Ba\u0000rra","data":""})",
       "La impresora Bluetooth Ba\0rra esta emparejada pero no tiene puerto COM de salida. Agreguelo en "
       "Configuracion > Bluetooth > Mas opciones > Puertos COM."s},
  };
  for (const auto& [json, message] : cases) {
    SCOPED_TRACE(std::string(json));
    const std::string answer = Answer(json);
    EXPECT_EQ(answer, FailureEnvelope("1", message));
    EXPECT_NE(answer.find("\\u0000"), std::string::npos) << "JsonQuote writes the NUL as \\u0000";
  }
}

// "***" is not base64, yet the missing printer is reported first. The quotes in the name are
// inserted unchanged and escaped in the envelope.
TEST(RequestLoop, RawLooksThePrinterUpBeforeTheData) {
  EXPECT_EQ(Answer(R"({"id":1,"op":"raw","printer":"Caja \"1\"","data":"***"})"),
            FailureEnvelope("1", "La impresora \"Caja \"1\"\" no esta instalada en este equipo."));
}

// The address is resolved before the data is decoded, so an unpaired address is reported instead
// of the bad data.
TEST(RequestLoop, SerialResolvesTheAddressBeforeTheData) {
  EXPECT_EQ(Answer(R"({"id":2,"op":"serial","address":"00:11:22:33:44:55","label":"Barra","data":"***"})"),
            FailureEnvelope("2", "La impresora Bluetooth Barra no esta emparejada con este equipo. "
                                 "Emparejela en Configuracion > Bluetooth."));
}

// An unavailable device list also answers an empty array, not a failure.
TEST(RequestLoop, BtListWithoutDevicesIsAnEmptyArray) {
  EXPECT_EQ(Answer(R"({"id":3,"op":"bt_list"})"), SuccessEnvelope("3", R"({"devices":[]})"));
  standin::TheWorld().deviceListAvailable = false;
  EXPECT_EQ(Answer(R"({"id":4,"op":"bt_list"})"), SuccessEnvelope("4", R"({"devices":[]})"));
}

// The printer is registered as "Cocina" but requested as "COCINA", so the lookup ignores case. The
// answer and the job both carry the name as sent, and all 9 bytes arrive, NUL and 0xFF included.
TEST(RequestLoop, RawSuccessAnswersNameAsSentBytesJobAndPort) {
  standin::AddPrinter(u"Cocina", u"C:\\jobs\\cocina.prn");
  const std::string data = std::string("\x1b@Hola\n\0\xff", 9);
  const std::string json = R"({"id":"r1","op":"raw","printer":"COCINA","document":"Ticket 12","data":")" +
                           Base64Encode(data) + "\"}";
  EXPECT_EQ(Answer(json), SuccessEnvelope(R"("r1")", R"({"printer_name":"COCINA","bytes":9,"job":1,"port":"C:\\jobs\\cocina.prn"})"));
  const auto& jobs = standin::TheWorld().jobs;
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].printer, u"COCINA");
  EXPECT_EQ(jobs[0].document, u"Ticket 12");
  EXPECT_EQ(jobs[0].bytes, data);
  EXPECT_TRUE(jobs[0].documentEnded);
}

// Empty data still opens and ends a job, and the answer reports 0 bytes.
TEST(RequestLoop, RawOfEmptyDataIsAJobOfNoBytesAndAnswersZero) {
  standin::AddPrinter(u"Vacia", u"C:\\jobs\\vacia.prn");
  EXPECT_EQ(Answer(R"({"id":1,"op":"raw","printer":"Vacia","data":""})"),
            SuccessEnvelope("1", R"({"printer_name":"Vacia","bytes":0,"job":1,"port":"C:\\jobs\\vacia.prn"})"));
  const auto& jobs = standin::TheWorld().jobs;
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].bytes, "");
  EXPECT_TRUE(jobs[0].documentEnded);
}

// Order of checks: installed, then offline, then data. Barra's status 0x400 gives the offline
// text, while Caja's status 0 passes through to the data check. None of the three creates a job.
TEST(RequestLoop, RawChecksInOrderInstalledOfflineData) {
  standin::AddPrinter(u"Barra", u"USB001", 0x400);
  standin::AddPrinter(u"Caja", u"USB002", 0);
  EXPECT_EQ(Answer(R"({"id":1,"op":"raw","printer":"Barra","data":"***"})"),
            FailureEnvelope("1", "Windows tiene la impresora \"Barra\" marcada como sin conexion."));
  EXPECT_EQ(Answer(R"({"id":2,"op":"raw","printer":"Caja","data":"***"})"),
            FailureEnvelope("2", "El pedido no es base64 valido."));
  EXPECT_EQ(Answer(R"({"id":3,"op":"raw","printer":"","data":""})"),
            FailureEnvelope("3", "La impresora \"\" no esta instalada en este equipo."));
  EXPECT_TRUE(standin::TheWorld().jobs.empty());
}

// "wait" is read with std::stod, and its exception texts are passed through unchanged. No port
// stays open and no byte reaches it.
TEST(RequestLoop, StandardLibraryFailuresKeepTheirTexts) {
  standin::AddSerialPort(u"COM4");
  EXPECT_EQ(Answer(R"({"id":1,"op":"serial","address":"COM4","data":"QQ==","wait":"abc"})"),
            FailureEnvelope("1", "invalid stod argument"));
  EXPECT_EQ(Answer(R"({"id":2,"op":"serial","address":"COM4","data":"QQ==","wait":1e999})"),
            FailureEnvelope("2", "stod argument out of range"));
  EXPECT_EQ(standin::TheWorld().openSerialPorts, 0);
  EXPECT_TRUE(standin::FindSerialPort(u"COM4")->received.empty());
}

// The address node and the serial-service node, whose path ends with the same address and whose
// name holds "(COM7)", together map the address to COM7. The address given in lower case, with
// colons and spaces, still matches and is echoed as sent. A wait of "2.9" sleeps 2: the fraction
// is dropped.
TEST(RequestLoop, SerialSuccessAnswersAddressAsSentPortAndBytes) {
  standin::AddSerialPort(u"COM7");
  standin::TheWorld().deviceNodes = {
      {u"BTHENUM\\DEV_0011223344AA\\7&1", u"MTP-II", true, 0, 0},
      {u"BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0002\\8&2&0011223344AA_C00000000",
       u"Standard Serial over Bluetooth link (COM7)", true, 0, 0}};
  EXPECT_EQ(Answer(R"({"id":5,"op":"serial","address":" 00:11:22:33:44:aa ","label":"MTP","data":"AAH/","wait":"2.9"})"),
            SuccessEnvelope("5", R"({"address":" 00:11:22:33:44:aa ","port":"COM7","bytes":3})"));
  EXPECT_EQ(standin::FindSerialPort(u"COM7")->received, std::string("\x00\x01\xff", 3));
  EXPECT_EQ(standin::TheWorld().sleptMilliseconds, 2u);
}

// Each of these values, including 3000000000 and the string "nan", sends the data without any
// sleep.
TEST(RequestLoop, WaitBelowOneMeansNoWait) {
  standin::AddSerialPort(u"COM2");
  for (std::string_view wait : {"-5", "0.5", "3000000000", "\"nan\"", "0"}) {
    SCOPED_TRACE(std::string(wait));
    standin::TheWorld().calls.clear();
    const std::string json = R"({"id":1,"op":"serial","address":"COM2","data":"","wait":)" + std::string(wait) + "}";
    EXPECT_EQ(Answer(json), SuccessEnvelope("1", R"({"address":"COM2","port":"COM2","bytes":0})"));
    EXPECT_EQ(standin::TheWorld().sleptMilliseconds, 0u);
  }
}

// Rows come out A0 before B0 although the nodes list B0 first. The port keeps the case written in
// the service node's name ("com12"), and status 0x400 on that node shows as "Error".
TEST(RequestLoop, BtListAnswersTheMergedRows) {
  standin::TheWorld().deviceNodes = {
      {u"BTHENUM\\DEV_B0B0B0B0B0B0\\1", u"Impresora \"B\"", true, 0, 0},
      {u"BTHENUM\\DEV_A0A0A0A0A0A0\\1", u"", true, 0, 0},
      {u"BTHENUM\\{00001101-0000-1000-8000-00805f9b34fb}_LOCALMFG&0000\\1&2&A0A0A0A0A0A0_C0", u"Serie (com12)", true,
       0x400, 0}};
  EXPECT_EQ(Answer(R"({"id":1,"op":"bt_list"})"),
            SuccessEnvelope("1", R"({"devices":[{"address":"A0A0A0A0A0A0","name":"","port":"com12","status":"Error"},)"
                                 R"({"address":"B0B0B0B0B0B0","name":"Impresora \"B\"","port":"","status":""}]})"));
}

// An exception without a message gets the same fixed text used for lines memory cannot hold.
TEST(RequestLoop, AFailureWithoutAMessageGetsTheFixedText) {
  standin::TheWorld().deviceListThrowsWithoutMessage = true;
  EXPECT_EQ(Answer(R"({"id":9,"op":"bt_list"})"),
            FailureEnvelope("9", "Error desconocido del programa de impresion."));
}

// The 7 bytes are exactly "ready\r\n". The first request runs, its answer fails to write, and the
// loop stops: the second request in the block never runs and no second read happens.
TEST(RequestLoop, ClosedStdoutEndsTheLoopAtTheNextAnswer) {
  auto& world = standin::TheWorld();
  world.outputBytesBeforeClose = 7;  // "ready" and its CR LF only
  const std::string block = RequestLine(R"({"id":1,"op":"raw","printer":"P","data":""})") +
                            RequestLine(R"({"id":2,"op":"raw","printer":"P","data":""})");
  standin::AddPrinter(u"P", u"LPT1:");
  world.inputChunks.push_back(block);
  world.inputChunks.push_back(block);
  EXPECT_EQ(RunRequestLoop(), 0);
  EXPECT_EQ(world.output, "ready\r\n");
  EXPECT_EQ(world.jobs.size(), 1u);   // the first request ran; its answer could not be written
  EXPECT_EQ(world.readCalls, 1u);     // nothing more was read
}

// The 12 bytes are "ready\r\n" plus 5 bytes of the first answer. The write is cut off, so the
// second bt_list is never dispatched.
TEST(RequestLoop, AnAnswerCutOffMidLineEndsTheLoop) {
  auto& world = standin::TheWorld();
  world.outputBytesBeforeClose = 12;
  world.inputChunks.push_back(RequestLine(R"({"id":1,"op":"bt_list"})") + RequestLine(R"({"id":2,"op":"bt_list"})"));
  EXPECT_EQ(RunRequestLoop(), 0);
  EXPECT_EQ(world.output.size(), 12u);
  EXPECT_EQ(world.deviceListCalls, 1);
}

// With stdout already closed, "ready" cannot be written, and the loop returns before its first
// read.
TEST(RequestLoop, ClosedStdoutBeforeReadyEndsAtOnce) {
  auto& world = standin::TheWorld();
  world.outputClosed = true;
  world.inputChunks.push_back(RequestLine(R"({"id":1,"op":"bt_list"})"));
  EXPECT_EQ(RunRequestLoop(), 0);
  EXPECT_EQ(world.readCalls, 0u);
}

TEST(RequestLoop, APartialMessageReadIsInputNotTheEnd) {
  // A message-mode pipe: a message over the 65,536-byte block arrives over several reads, each
  // but the last failing with ERROR_MORE_DATA after delivering its bytes.
  auto& world = standin::TheWorld();
  // 150,000 bytes encode to 200,000 base64 characters, so the first message spans several 64 KiB
  // reads. Each read failing with ERROR_MORE_DATA still counts as data.
  world.inputIsMessages = true;
  standin::AddPrinter(u"P", u"LPT1:");
  const std::string data = Base64Encode(std::string(150000, 'x'));
  world.inputChunks.push_back(RequestLine(R"({"id":1,"op":"raw","printer":"P","data":")" + data + "\"}") +
                              RequestLine(R"({"id":2,"op":"bt_list"})"));
  world.inputChunks.push_back(RequestLine(R"({"id":3,"op":"bt_list"})"));
  const auto transcript = RunLoop({});
  EXPECT_EQ(transcript.exitCode, 0);
  ASSERT_EQ(transcript.answers.size(), 3u);
  EXPECT_EQ(transcript.answers[0],
            SuccessEnvelope("1", R"({"printer_name":"P","bytes":150000,"job":1,"port":"LPT1:"})"));
  EXPECT_EQ(transcript.answers[1], SuccessEnvelope("2", R"({"devices":[]})"));
  EXPECT_EQ(transcript.answers[2], SuccessEnvelope("3", R"({"devices":[]})"));
}

// The first read delivers the request and is answered. The second read fails with this error,
// which ends the loop with exit code 0.
TEST(RequestLoop, AFailedReadOfAnyOtherKindEndsTheLoop) {
  auto& world = standin::TheWorld();
  world.inputEndError = 6;  // ERROR_INVALID_HANDLE
  const auto transcript = RunLoop({RequestLine(R"({"id":1,"op":"bt_list"})")});
  EXPECT_EQ(transcript.exitCode, 0);
  EXPECT_EQ(transcript.answers.size(), 1u);
  EXPECT_EQ(world.readCalls, 2u);
}

}  // namespace
}  // namespace quorvel::printer
