// Transcript tests of the real quorvel-printer.exe under wine64: the lines sent on standard
// input, the lines expected on standard output, and what reached the printer's file port or the
// pseudo-terminal behind a COM port. All cases share the wine prefix that setup-prefix.sh made
// for this ctest run, or for this run of the program by hand (printers and Bluetooth device nodes
// in its registry).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Base64.h"
#include "ExactReading.h"
#include "Json.h"
#include "WaitTexts.h"
#include "test_runner.h"

// The test program's environment, copied into each spawned helper apart from the two wine
// variables set explicitly.
extern char** environ;

namespace {

using quorvel::printer::Base64Decode;
using quorvel::printer::Base64Encode;
using quorvel::printer::JsonQuote;
using Clock = std::chrono::steady_clock;

// One prefix for every case: printers and device nodes come from its registry, and files printed
// to its file ports are read from its drive_c.
const std::string kPrefix = QUORVEL_WINE_PREFIX;
// Bound for each waiting loop in Send, ReadUntil and Finish, so a helper that hangs fails the case
// instead of stalling the run.
constexpr int kDeadlineSeconds = 60;

std::string Request(std::string_view json) { return Base64Encode(json) + "\n"; }
// The id is pasted in as raw JSON, so a string id must be passed with its quotes, as in R"("r1")".
std::string Success(std::string_view id, std::string_view result) {
  return "{\"id\":" + std::string(id) + ",\"ok\":true,\"result\":" + std::string(result) + "}";
}
std::string Failure(std::string_view id, std::string_view message) {
  return "{\"id\":" + std::string(id) + ",\"ok\":false,\"error\":" + JsonQuote(message) + "}";
}

// exitedBeforeInputClosed is true only when the process had ended on its own while the test still
// held its standard input open.
struct HelperRun {
  int exitCode = -1;
  bool exitedBeforeInputClosed = false;
  std::string output;
};

// Runs one program under the wine loader with pipes on its standard input and output and standard
// error sent to /dev/null. Send, ReadUntil and Finish all drain standard output while they wait,
// so the child never blocks on a full output pipe while the test is still writing; the destructor
// kills and reaps a process still running.
class Helper {
 public:
  // The helper itself, or another program of the cross build.
  explicit Helper(std::string exe = QUORVEL_PRINTER_EXE) {
    // O_CLOEXEC keeps the parent's ends of both pipes out of the child; the dup2 copies onto
    // descriptors 0 and 1 do not carry the flag, so the child keeps those.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // WINEPREFIX and WINEDEBUG come first and any inherited copies are dropped, so the prefix is
    // always kPrefix and wine's debug output is off.
    std::vector<std::string> env = {"WINEPREFIX=" + kPrefix, "WINEDEBUG=-all"};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "WINEPREFIX=", 11) != 0 && std::strncmp(*e, "WINEDEBUG=", 10) != 0) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string loader = QUORVEL_WINE_LOADER;
    // The loader is argv[0] and the Windows executable it runs is argv[1].
    char* argv[] = {loader.data(), exe.data(), nullptr};
    if (posix_spawn(&pid_, loader.c_str(), &actions, nullptr, argv, envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends so that end of file on stdout_ arrives once the child
    // exits and the child sees end of input once stdin_ is closed.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    // Non-blocking writes let Send write only what the pipe takes and go back to reading output in
    // between.
    fcntl(stdin_, F_SETFL, O_NONBLOCK);
    // A write to a helper that has already exited then fails with EPIPE instead of killing the
    // test process.
    signal(SIGPIPE, SIG_IGN);
  }
  ~Helper() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) close(stdin_);
    if (stdout_ >= 0) close(stdout_);
  }

  // Writes all input while reading output; closes standard input when `closeInput`.
  void Send(std::string_view input, bool closeInput) {
    // Writes at most 64 KiB at a time when the pipe has room and reads output whenever some is
    // waiting, so a helper answering while input still arrives is never stuck on a full output
    // pipe; POLLERR or POLLHUP on the input means the reader is gone and the rest of the input is
    // dropped.
    std::size_t sent = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(kDeadlineSeconds);
    while (sent < input.size() && Clock::now() < deadline) {
      pollfd fds[2] = {{stdin_, POLLOUT, 0}, {stdout_, POLLIN, 0}};
      // After CloseOutput only the input descriptor is polled.
      poll(fds, stdout_ >= 0 ? 2 : 1, 1000);
      if (fds[0].revents & (POLLERR | POLLHUP)) break;
      if (fds[0].revents & POLLOUT) {
        const ssize_t n = write(stdin_, input.data() + sent, std::min<std::size_t>(input.size() - sent, 65536));
        if (n > 0) sent += static_cast<std::size_t>(n);
      }
      if (stdout_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP))) ReadSome();
    }
    if (closeInput) {
      close(stdin_);
      stdin_ = -1;
    }
  }

  // Reads until the output holds `text` (or the process ends).
  bool ReadUntil(std::string_view text) {
    const auto deadline = Clock::now() + std::chrono::seconds(kDeadlineSeconds);
    // When the output reaches end of file before the text appears, the method returns false at
    // once instead of waiting out the deadline.
    while (output_.find(text) == std::string::npos && Clock::now() < deadline) {
      pollfd fd{stdout_, POLLIN, 0};
      poll(&fd, 1, 1000);
      if ((fd.revents & (POLLIN | POLLHUP)) && !ReadSome()) return false;
    }
    return output_.find(text) != std::string::npos;
  }

  // Closing the read end makes the helper's next write to standard output fail.
  void CloseOutput() {
    close(stdout_);
    stdout_ = -1;
  }

  // Reads to the end of the output and waits for the exit code.
  HelperRun Finish() {
    const auto deadline = Clock::now() + std::chrono::seconds(kDeadlineSeconds);
    // Output is drained to end of file first, then the exit is polled every 20 ms, both under one
    // shared deadline; if the deadline passes, exitCode stays -1 and the destructor kills the
    // process.
    while (stdout_ >= 0 && Clock::now() < deadline) {
      pollfd fd{stdout_, POLLIN, 0};
      poll(&fd, 1, 1000);
      if ((fd.revents & (POLLIN | POLLHUP)) && !ReadSome()) break;
    }
    HelperRun run;
    int status = 0;
    while (Clock::now() < deadline) {
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        // A process ended by a signal is given 128 plus the signal number, the way shells report
        // it.
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      usleep(20000);
    }
    // Input can still be open here only when the caller passed closeInput false, so this tells an
    // exit caused by something other than end of input.
    run.exitedBeforeInputClosed = stdin_ >= 0 && pid_ < 0;
    run.output = output_;
    return run;
  }

 private:
  // Returns false on end of file or a read error; every caller stops reading then.
  bool ReadSome() {
    char buffer[65536];
    const ssize_t n = read(stdout_, buffer, sizeof buffer);
    if (n <= 0) return false;
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string output_;
};

// Sends the whole input, closes it so the helper sees end of input, then collects all output and
// the exit code.
HelperRun RunTranscript(std::string_view input) {
  Helper helper;
  helper.Send(input, true);
  return helper.Finish();
}

// The answer lines after "ready", decoded; checks that every line ends in CR LF.
std::vector<std::string> Answers(const HelperRun& run) {
  std::vector<std::string> answers;
  std::size_t start = 0;
  bool first = true;
  while (start < run.output.size()) {
    // Every line must end in CR LF; a bare LF or an unterminated tail fails the case and stops the
    // split.
    const std::size_t end = run.output.find("\r\n", start);
    EXPECT_NE(end, std::string::npos) << "a line without CR LF";
    if (end == std::string::npos) break;
    const std::string line = run.output.substr(start, end - start);
    // The first line must be exactly "ready" and is not decoded; every later line is an answer.
    if (first) {
      EXPECT_EQ(line, "ready");
    } else {
      answers.push_back(Base64Decode(line));
    }
    first = false;
    start = end + 2;
  }
  // Empty output leaves first true and fails here as a missing ready line.
  EXPECT_FALSE(first) << "no ready line";
  return answers;
}

// One request, an exit code of 0, and a count text such as "<0 answers>" whenever there is not
// exactly one answer.
std::string Answer(std::string_view json) {
  const HelperRun run = RunTranscript(Request(json));
  EXPECT_EQ(run.exitCode, 0);
  const auto answers = Answers(run);
  if (answers.size() == 1) return answers[0];
  std::string count = "<";
  count.append(std::to_string(answers.size())).append(" answers>");
  return count;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// i*7 runs through all 256 byte values in each block of 256 because 7 is odd, and adding i/256
// shifts each block so consecutive blocks differ; for example i = 256 gives (1792 + 1) & 0xFF = 1
// where i = 0 gave 0.
std::string AllByteValues(std::size_t size) {
  std::string bytes;
  for (std::size_t i = 0; i < size; ++i) bytes.push_back(static_cast<char>((i * 7 + i / 256) & 0xFF));
  return bytes;
}

// A pseudo-terminal in raw mode that the prefix maps to a COM port.
class MappedComPort {
 public:
  // The prefix's dosdevices entry of that name becomes a symlink to the slave, so the helper's COM
  // port opens this pseudo-terminal.
  explicit MappedComPort(const std::string& dosName) : link_(kPrefix + "/dosdevices/" + dosName) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) std::abort();
    const std::string slaveName = ptsname(master_);
    slave_ = open(slaveName.c_str(), O_RDWR | O_NOCTTY);  // kept open so the terminal stays up
    termios mode{};
    tcgetattr(slave_, &mode);
    // Raw mode passes the bytes unchanged, with no echo and no CR or LF translation, so Received
    // can compare them exactly.
    cfmakeraw(&mode);
    tcsetattr(slave_, TCSANOW, &mode);
    std::filesystem::remove(link_);
    std::filesystem::create_symlink(slaveName, link_);
    // A non-blocking master lets Received poll with its own timeouts.
    fcntl(master_, F_SETFL, O_NONBLOCK);
  }
  ~MappedComPort() {
    std::error_code ignored;
    std::filesystem::remove(link_, ignored);
    close(slave_);
    close(master_);
  }
  // The terminal's line settings as the helper left them.
  termios Mode() const {
    termios mode{};
    tcgetattr(slave_, &mode);
    return mode;
  }
  // What the helper wrote, once `size` bytes arrived or a few seconds passed.
  std::string Received(std::size_t size) {
    // Reads until size bytes arrived or 5 seconds passed, then waits 100 ms and drains once more,
    // so bytes beyond size also show in the comparison.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (received_.size() < size && Clock::now() < deadline) {
      char buffer[4096];
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n > 0) {
        received_.append(buffer, static_cast<std::size_t>(n));
      } else {
        usleep(10000);
      }
    }
    usleep(100000);  // nothing more may follow
    char buffer[4096];
    for (ssize_t n; (n = read(master_, buffer, sizeof buffer)) > 0;) received_.append(buffer, static_cast<std::size_t>(n));
    return received_;
  }

 private:
  std::filesystem::path link_;
  int master_ = -1;
  int slave_ = -1;
  std::string received_;
};

// With empty input the whole output is the ready line, and end of input ends the helper with 0.
TEST(WineTranscript, ReadyComesFirstAndEmptyInputEndsWithExitCode0) {
  const HelperRun run = RunTranscript("");
  EXPECT_EQ(run.output, "ready\r\n");
  EXPECT_EQ(run.exitCode, 0);
}

// Blank and whitespace-only lines get no answer, while the "\r\r\n" line is answered as invalid
// JSON; "RAW" is not "raw", an id of true is answered as null, the malformed number 1.2.3 is
// echoed as sent, and the final line without LF gets no answer.
TEST(WineTranscript, OneAnswerPerRequestLineInOrder) {
  const std::string input = "\n \t \r\n\r\n" + Request(R"({"id":7,"op":"x"})") + "\r\r\n" + "not base64!\n" +
                            Base64Encode(R"({"id":"7","op":"RAW"})") + "\r\n" + "  " + Request(R"({"id":true})") +
                            Request(R"({"id":1.2.3,"op":"bt_list"})") + Base64Encode(R"({"id":99,"op":"bt_list"})");
  const HelperRun run = RunTranscript(input);
  EXPECT_EQ(run.exitCode, 0);
  const auto answers = Answers(run);
  ASSERT_EQ(answers.size(), 6u);
  EXPECT_EQ(answers[0], Failure("7", "Operacion desconocida: x"));
  EXPECT_EQ(answers[1], Failure("null", "El pedido no es un JSON valido."));
  EXPECT_EQ(answers[2], Failure("null", "El pedido no es base64 valido."));
  EXPECT_EQ(answers[3], Failure(R"("7")", "Operacion desconocida: RAW"));
  EXPECT_EQ(answers[4], Failure("null", "Operacion desconocida: "));
  EXPECT_TRUE(answers[5].starts_with(R"({"id":1.2.3,"ok":true,"result":{"devices":[)")) << answers[5];
}

// 2000 lines of input are more than a pipe usually holds, so answers must be read while the input
// is still being written.
TEST(WineTranscript, ManyRequestsThroughThePipe) {
  std::string input;
  for (int i = 0; i < 2000; ++i) input += Request("{\"id\":" + std::to_string(i) + ",\"op\":\"nada\"}");
  const HelperRun run = RunTranscript(input);
  EXPECT_EQ(run.exitCode, 0);
  const auto answers = Answers(run);
  ASSERT_EQ(answers.size(), 2000u);
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(answers[static_cast<std::size_t>(i)], Failure(std::to_string(i), "Operacion desconocida: nada"));
  }
}

// Every byte value goes through the spooler to the file port unchanged; "COCINA" is found ignoring
// case, and the answer gives the port as the prefix's registry holds it.
TEST(WineTranscript, RawPrintsExactlyTheBytesToTheFilePort) {
  const std::string data = AllByteValues(4096);
  const std::string json = R"({"id":"r1","op":"raw","printer":"COCINA","document":"Ticket","data":")" +
                           Base64Encode(data) + "\"}";
  EXPECT_EQ(Answer(json), Success(R"("r1")", R"({"printer_name":"COCINA","bytes":4096,"job":1,"port":"C:\\jobs\\cocina.prn"})"));
  EXPECT_TRUE(ReadFile(kPrefix + "/drive_c/jobs/cocina.prn") == data);
}

// 3 << 20 = 3145728 bytes become a base64 request line of 4194304 characters, which the helper
// takes in over many reads.
TEST(WineTranscript, RawOfSeveralMegabytesInManyReads) {
  const std::string data = AllByteValues(3 << 20);
  const std::string json = R"({"id":2,"op":"raw","printer":"Grande","data":")" + Base64Encode(data) + "\"}";
  EXPECT_EQ(Answer(json), Success("2", R"({"printer_name":"Grande","bytes":3145728,"job":1,"port":"C:\\jobs\\grande.prn"})"));
  EXPECT_TRUE(ReadFile(kPrefix + "/drive_c/jobs/grande.prn") == data);
}

// A raw request without data prints an empty job, "sinnombre" is found by its subkey name, and job
// numbers count up within one helper run, 1 then 2.
TEST(WineTranscript, RawEmptyDataAndASubkeyWithoutName) {
  const HelperRun run = RunTranscript(Request(R"({"id":1,"op":"raw","printer":"Vacia"})") +
                                      Request(R"({"id":2,"op":"raw","printer":"sinnombre","data":"QUJD"})"));
  const auto answers = Answers(run);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], Success("1", R"({"printer_name":"Vacia","bytes":0,"job":1,"port":"C:\\jobs\\vacia.prn"})"));
  EXPECT_EQ(answers[1], Success("2", R"({"printer_name":"sinnombre","bytes":3,"job":2,"port":"C:\\jobs\\sinnombre.prn"})"));
  EXPECT_EQ(ReadFile(kPrefix + "/drive_c/jobs/vacia.prn"), "");
  EXPECT_EQ(ReadFile(kPrefix + "/drive_c/jobs/sinnombre.prn"), "ABC");
}

// Installation and the offline mark are checked before the data is decoded, so the invalid "***"
// is reported only for the installed, online Cocina.
TEST(WineTranscript, RawNotInstalledAndOfflineTexts) {
  const HelperRun run = RunTranscript(Request(R"({"id":1,"op":"raw","printer":"Nada","data":"***"})") +
                                      Request(R"({"id":2,"op":"raw","printer":"barra","data":"***"})") +
                                      Request(R"({"id":3,"op":"raw","printer":"Cocina","data":"***"})"));
  const auto answers = Answers(run);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], Failure("1", "La impresora \"Nada\" no esta instalada en este equipo."));
  EXPECT_EQ(answers[1], Failure("2", "Windows tiene la impresora \"barra\" marcada como sin conexion."));
  EXPECT_EQ(answers[2], Failure("3", "El pedido no es base64 valido."));
}

TEST(WineTranscript, ANulInARequestTextReachesTheAnswerWhole) {
  const HelperRun run = RunTranscript(Request(R"({"id":1,"op":"x\u0000y"})") +
                                      Request(R"({"id":2,"op":"raw","printer":"Co\u0000cina","data":""})") +
                                      Request(R"({"id":3,"op":"serial","address":"12:34:56:78:9A:BC","label":"Ba\u0000rra"})"));
  const auto answers = Answers(run);
  ASSERT_EQ(answers.size(), 3u);
  using namespace std::string_literals;
  EXPECT_EQ(answers[0], R"({"id":1,"ok":false,"error":"Operacion desconocida: x\u0000y"})");
  EXPECT_EQ(answers[1], Failure("2", "La impresora \"Co\0cina\" no esta instalada en este equipo."s));
  EXPECT_EQ(answers[2], Failure("3", "La impresora Bluetooth Ba\0rra no esta emparejada con este equipo. Emparejela en "
                                     "Configuracion > Bluetooth."s));
}

TEST(WineTranscript, ASpoolerFailureAnswersAWindowsText) {
  const std::string answer = Answer(R"({"id":4,"op":"raw","printer":"Falla","data":"QUJD"})");
  // Wine's message texts differ from Windows': only the envelope is compared.
  const std::string prefix = R"({"id":4,"ok":false,"error":")";
  EXPECT_TRUE(answer.starts_with(prefix)) << answer;
  // The error must hold some text beyond the two closing characters "}.
  EXPECT_GT(answer.size(), prefix.size() + 2) << answer;
}

// The expected list fixes both the order of the devices and every field, including empty names,
// ports and statuses.
TEST(WineTranscript, BtListMergesTheDeviceNodesOfTheRegistry) {
  EXPECT_EQ(Answer(R"({"id":1,"op":"bt_list"})"),
            Success("1", R"({"devices":[)"
                         R"({"address":"0011223344AA","name":"MTP-II Cocina","port":"COM7","status":"OK"},)"
                         R"({"address":"A1B2C3D4E5F6","name":"Auriculares","port":"","status":""},)"
                         R"({"address":"BBBBBBBBBBBB","name":"","port":"com9","status":"OK"},)"
                         R"({"address":"CCCCCCCCCCCC","name":"Caja!","port":"","status":""}]})"));
}

// The address " com5 " is trimmed and uppercased to the port COM5 while the answer echoes it
// unchanged.
TEST(WineTranscript, SerialToAComPortDeliversExactlyTheBytes) {
  MappedComPort port("com5");
  const std::string data = AllByteValues(1000);
  const std::string json = R"({"id":5,"op":"serial","address":" com5 ","data":")" + Base64Encode(data) + R"(","wait":20})";
  EXPECT_EQ(Answer(json), Success("5", R"({"address":" com5 ","port":"COM5","bytes":1000})"));
  EXPECT_TRUE(port.Received(data.size()) == data);
  const termios mode = port.Mode();  // 9600 baud, 8 data bits, no parity, one stop bit, no flow control
  EXPECT_EQ(cfgetospeed(&mode), static_cast<speed_t>(B9600));
  EXPECT_EQ(mode.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(mode.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(mode.c_iflag & (IXON | IXOFF), 0u);
}

// An address with colons and lowercase hexadecimal digits is matched to the device node
// 0011223344AA and sent through its outgoing port COM7, with NUL and 0xFF bytes intact.
TEST(WineTranscript, SerialByBluetoothAddressUsesTheOutgoingPort) {
  MappedComPort port("com7");
  const std::string json = R"({"id":6,"op":"serial","address":"00:11:22:33:44:aa","label":"Cocina","data":"G0AA/0hvbGEK"})";
  EXPECT_EQ(Answer(json), Success("6", R"({"address":"00:11:22:33:44:aa","port":"COM7","bytes":9})"));
  EXPECT_EQ(port.Received(9), std::string("\x1b@\x00\xffHola\n", 9));
}

// A paired device without an outgoing port, an address not paired, and a COM port that cannot be
// opened each get their own text; hyphens are accepted as separators, and the third text ends with
// the system's reason in parentheses, which is not compared.
TEST(WineTranscript, SerialPairingAndConnectionTexts) {
  const HelperRun run = RunTranscript(
      Request(R"({"id":1,"op":"serial","address":"A1-B2-C3-D4-E5-F6","label":"Cascos","data":"***"})") +
      Request(R"({"id":2,"op":"serial","address":"12:34:56:78:9A:BC","label":"Barra","data":"***"})") +
      Request(R"({"id":3,"op":"serial","address":"COM8","label":"Barra","data":"QQ=="})"));
  const auto answers = Answers(run);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], Failure("1", "La impresora Bluetooth Cascos esta emparejada pero no tiene puerto COM de salida. "
                                     "Agreguelo en Configuracion > Bluetooth > Mas opciones > Puertos COM."));
  EXPECT_EQ(answers[1], Failure("2", "La impresora Bluetooth Barra no esta emparejada con este equipo. Emparejela en "
                                     "Configuracion > Bluetooth."));
  const std::string connect = R"({"id":3,"ok":false,"error":"No se pudo conectar con la impresora Bluetooth por COM8: )"
                              R"(verifique que este encendida, emparejada y cerca del equipo. ()";
  EXPECT_TRUE(answers[2].starts_with(connect)) << answers[2];
  EXPECT_TRUE(answers[2].ends_with(")\"}")) << answers[2];
}

// A wait that is not a number gives std::stod's invalid-argument text and 1e999 its out-of-range
// text, each as the whole error.
TEST(WineTranscript, WaitFailuresCarryTheStodTexts) {
  const HelperRun run = RunTranscript(Request(R"({"id":1,"op":"serial","address":"COM9","data":"","wait":"abc"})") +
                                      Request(R"({"id":2,"op":"serial","address":"COM9","data":"","wait":1e999})"));
  const auto answers = Answers(run);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], Failure("1", "invalid stod argument"));
  EXPECT_EQ(answers[1], Failure("2", "stod argument out of range"));
}

// The answer to a "serial" request for the unmapped COM9 once its "wait" has been read: the port
// cannot be opened.
constexpr std::string_view kCom9Unreachable =
    "No se pudo conectar con la impresora Bluetooth por COM9: verifique que este encendida, emparejada y cerca del "
    "equipo. (";

// A wait that is read, including texts far longer than a double's digits, hexadecimal forms,
// leading whitespace with trailing units, infinity, NaN, "0x" and the empty text, moves on to
// opening COM9 and fails with kCom9Unreachable; any other wait fails with the stod text alone. The
// JSON number 1e-320 is an inexact subnormal and gives a range error, while the text "0x1p-1074"
// is exactly the smallest double and gives none.
TEST(WineTranscript, EveryFormOfWaitReachesItsOutcome) {
  const std::string zeros(30000, '0');
  struct Case {
    std::string wait;  // the member's JSON value
    std::string_view error;  // empty: read, so the port is tried
  };
  const Case cases[] = {
      {"\"1" + zeros + "e-30000\"", ""},
      {"1" + zeros + "e-30000", ""},
      {"\"1" + zeros + "\"", "stod argument out of range"},
      {"\"0.000" + zeros + "1e30004\"", ""},
      {"\"0x1" + zeros + "p-120000\"", ""},
      {"\"0x1" + std::string(300, '0') + "p0\"", "stod argument out of range"},
      {"\"1e-" + std::string(100, '9') + "\"", "stod argument out of range"},
      {"\"0e" + std::string(100, '9') + "\"", ""},
      {"1e-999", "stod argument out of range"},
      {"-1e999", "stod argument out of range"},
      {"1e-320", "stod argument out of range"},
      {"\"0x1p-1074\"", ""},
      {"\" \\t\\u000b15ms\"", ""},
      {"\"-Infinity\"", ""},
      {"\"nan(x)\"", ""},
      {"\"0x\"", ""},
      {"\"\"", ""},
      {"\".\"", "invalid stod argument"},
      {"\"- 5\"", "invalid stod argument"},
      {"true", "invalid stod argument"},
  };
  std::string input;
  for (const Case& c : cases) input += Request(R"({"id":1,"op":"serial","address":"COM9","data":"","wait":)" + c.wait + "}");
  const HelperRun run = RunTranscript(input);
  const auto answers = Answers(run);
  ASSERT_EQ(answers.size(), std::size(cases));
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(cases[i].wait.substr(0, 40));
    if (cases[i].error.empty()) {
      EXPECT_TRUE(answers[i].starts_with(R"({"id":1,"ok":false,"error":")" + std::string(kCom9Unreachable))) << answers[i];
    } else {
      EXPECT_EQ(answers[i], Failure("1", cases[i].error));
    }
  }
}

// The wait is read in one pass: a text of 800 003 characters costs what 800 kB of "data" does,
// and holds up the request behind it no longer. A bound far above that (and far below the time
// a conversion that grows with the square of the digits takes) is kept from the line's sending.
TEST(WineTranscript, ALongWaitIsAnsweredPromptly) {
  Helper helper;
  // Timing starts only after the ready line, so wine's start-up is not counted.
  ASSERT_TRUE(helper.ReadUntil("ready\r\n"));
  const std::string wait = "2." + std::string(800000, '0') + "1";
  const std::string input = Request(R"({"id":1,"op":"serial","address":"COM9","data":"","wait":")" + wait + "\"}") +
                            Request(R"({"id":2,"op":"x"})");
  const auto sent = Clock::now();
  helper.Send(input, false);
  const bool answered = helper.ReadUntil(Base64Encode(Failure("2", "Operacion desconocida: x")) + "\r\n");
  const double seconds = std::chrono::duration<double>(Clock::now() - sent).count();
  std::printf("800 003-character wait and the request behind it answered %.3f s after sending\n", seconds);
  ASSERT_TRUE(answered);
  EXPECT_LT(seconds, 5.0);
  // Closing the input lets the helper end, so Finish can collect both answers.
  helper.Send("", true);
  const auto answers = Answers(helper.Finish());
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[0].starts_with(R"({"id":1,"ok":false,"error":")" + std::string(kCom9Unreachable))) << answers[0];
}

// The reading of "wait" built as the helper ships gives, for texts of every form and length, the
// double and range error of the whole text's exact reading, and the same milliseconds or failure
// text as the native build (whose long-text results the codec tests hold).
TEST(WineRuntime, WaitTextsConvertExactly) {
  using namespace quorvel::printer::testing;
  // Texts go as base64 lines, so NUL, CR and LF inside a text survive the line framing.
  std::vector<std::string> texts = NumberForms();
  for (const LongWaitText& c : LongWaitTexts()) texts.push_back(c.text);
  std::string input;
  for (const std::string& text : texts) input += Base64Encode(text) + "\n";
  Helper check(QUORVEL_WAIT_CHECK_EXE);
  check.Send(input, true);
  const HelperRun run = check.Finish();
  EXPECT_EQ(run.exitCode, 0);
  std::vector<std::string> lines;
  std::istringstream output(run.output);
  for (std::string line; std::getline(output, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // standard output in text mode
    lines.push_back(line);
  }
  // One output line per text, or the index pairing below would not hold.
  ASSERT_EQ(lines.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i].substr(0, 60) + " (" + std::to_string(texts[i].size()) + " characters)");
    // Each line must equal the exact reading of the whole text and the native DescribeWait, joined
    // by one blank.
    EXPECT_EQ(lines[i], DescribeReading(ExactReading(texts[i])) + " " + DescribeWait(texts[i]));
  }
}

// A last request without LF is never answered, and end of input still ends the helper with 0.
TEST(WineTranscript, AnUnterminatedTailGetsNoAnswer) {
  const HelperRun run = RunTranscript(Request(R"({"id":1,"op":"x"})") + Base64Encode(R"({"id":2,"op":"x"})"));
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(Answers(run), std::vector<std::string>{Failure("1", "Operacion desconocida: x")});
}

// With standard output closed, writing the first answer fails and the helper exits with 0 on its
// own while its input is still open.
TEST(WineTranscript, AClosedStdoutEndsTheProcessAtTheNextAnswer) {
  Helper helper;
  ASSERT_TRUE(helper.ReadUntil("ready\r\n"));
  helper.CloseOutput();
  helper.Send(Request(R"({"id":1,"op":"x"})"), false);  // standard input stays open
  const HelperRun run = helper.Finish();
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(run.exitedBeforeInputClosed);
}

}  // namespace

namespace {

// Runs `argv` to its end; its exit code, or -1.
int RunToEnd(std::vector<std::string> args, bool quiet) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // argv[0] is taken as the program's path, with no PATH search.
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  // waitpid is retried only when a signal interrupted it.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A process ended by a signal gives -1, the same as a failed spawn.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A listing run only prints the case names, so it needs no prefix.
bool IsListing(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strstr(argv[i], "gtest_list_tests") != nullptr) return true;
  return false;
}

}  // namespace

// Under ctest the fixture has made the prefix before the first case and marks each case's
// environment. Run by hand, the program makes a fresh one itself before its cases and stops its
// wine server after them.
int main(int argc, char** argv) {
  constexpr const char* kReady = "QUORVEL_WINE_PREFIX_READY";
  // The prefix is made here only when no fixture has marked it ready and the run is not a listing.
  const bool makePrefix = std::getenv(kReady) == nullptr && !IsListing(argc, argv);
  if (makePrefix) {
    if (RunToEnd({"/bin/bash", QUORVEL_WINE_PREFIX_SETUP, kPrefix, QUORVEL_WINE_LOADER, QUORVEL_WINESERVER}, false) != 0) {
      std::fprintf(stderr, "The wine prefix %s could not be made.\n", kPrefix.c_str());
      return 1;
    }
    // Set after the setup succeeds, so this process and every program it spawns later see the
    // prefix as made.
    setenv(kReady, "1", 1);
  }
  const int code = quorvel::testing::RunTestProgram(argc, argv);
  // The wine server is stopped only for a prefix made here; its standard error is discarded and
  // its exit code ignored, so the tests' code is returned.
  if (makePrefix) RunToEnd({"/bin/bash", QUORVEL_WINE_SERVER_STOP, kPrefix, QUORVEL_WINESERVER}, true);
  return code;
}
