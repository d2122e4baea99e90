/*
 * Drives the DeviceCipher module through a test React instance, as JavaScript would call it. The
 * tests check that protected text comes back whole, differs on each call and does not contain the
 * plain text. They also check that it is refused for another user, under a new key, with an open
 * key folder or with damaged bytes. Each fixture gets its own temporary app-data folder for the
 * user's key, so no key carries over between tests. Calls are queued on the JavaScript side and
 * pt::RunUntilIdle drains the pending work before an outcome is read. The last test runs the whole
 * program as a child process and talks to it over its one-JSON-object-per-line bridge.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "app/host/ModuleRegistry.h"
#include "platform/crypto.h"
#include "platform/testing/async.h"
#include "platform/testing/dataprotection.h"
#include "platform/testing/json.h"
#include "platform/testing/process.h"
#include "platform/testing/react.h"
#include "platform/testing/storage.h"

using namespace plat;
namespace pt = plat::testing;


namespace {

// Prefix of every rejection that unprotect gives once the input is past the empty check; the tests
// append the system's own message to it.
const std::string kNotDecrypted = "No se pudo descifrar en este equipo: ";

struct DeviceCipherTest : ::testing::Test {
  pt::TemporaryAppData files;  // holds the user's key
  // Declared after files, so the instance is built once the folder exists and is destroyed before
  // the folder goes, by the language's member order.
  pt::TestReactInstance instance{{std::make_shared<quorvel::CompReactPackageProvider>()}};

  // Queues the call, runs every pending task until nothing is left, and expects the promise to be
  // settled by then. A call still pending fails the test here, yet its outcome is returned anyway.
  pt::CallOutcome Call(const char* method, JSValueArray args) {
    auto call = instance.Js().Call("DeviceCipher", method, std::move(args));
    pt::RunUntilIdle();
    EXPECT_TRUE(call->done);
    return call->outcome;
  }

  // Expects a resolution; the resolved value is the protected bytes as base64 text.
  std::string Protect(const std::string& text) {
    auto outcome = Call("protect", {JSValue(text)});
    EXPECT_EQ(outcome.kind, pt::CallOutcome::Kind::Resolved) << ToJson(outcome.value);
    return outcome.value.AsString();
  }

  // The rejection message, or the resolved text prefixed with "resolved: ".
  std::string Unprotect(const std::string& base64) {
    // The "resolved: " prefix keeps a resolved text from ever being mistaken for a rejection
    // message when the two are compared as plain strings.
    auto outcome = Call("unprotect", {JSValue(base64)});
    if (outcome.kind == pt::CallOutcome::Kind::Resolved) return "resolved: " + outcome.value.AsString();
    // Rejections made with a bare message reach JavaScript with code EUNSPECIFIED, as the full
    // object in EmptyTextIsRefusedByBothMethods shows.
    EXPECT_EQ(outcome.value["code"], JSValue("EUNSPECIFIED"));
    return outcome.value["message"].AsString();
  }

  // Decode and Encode let tests inspect and alter the protected bytes with the same base64
  // routines the module uses, so a changed value is read exactly as the module would read it.
  static std::vector<uint8_t> Decode(const std::string& base64) {
    std::vector<uint8_t> bytes;
    CryptographicBuffer::CopyToByteArray(CryptographicBuffer::DecodeFromBase64String(to_hstring(base64)), bytes);
    return bytes;
  }
  static std::string Encode(const std::vector<uint8_t>& bytes) {
    return to_string(CryptographicBuffer::EncodeToBase64String(CryptographicBuffer::CreateFromByteArray(bytes)));
  }
};

}  // namespace

TEST_F(DeviceCipherTest, ProtectedTextComesBackWholeAndNeverShowsItself) {
  // The cases are ASCII, accented Spanish, emoji of four UTF-8 bytes each, a single byte and 20000
  // bytes. Together they cover the UTF-8 conversion both ways and a large buffer.
  const std::string cases[] = {"clave-wifi-cocina", "Contraseña del café: ñandú 1234", "Pizza 🍕 y cerveza 🍺",
                               "x", std::string(20000, 'k')};
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    std::string protectedText = Protect(text);
    auto bytes = Decode(protectedText);  // standard base64 with padding
    // The protected bytes are expected to be longer than the plain UTF-8 bytes, since they carry
    // more than the text.
    EXPECT_GT(bytes.size(), text.size());
    // A text of a few bytes can turn up in random bytes by chance ("x" does in about one run in four).
    if (text.size() >= 8) {
      // std::search returns end only when the plain bytes appear nowhere in the protected bytes as
      // one contiguous run.
      EXPECT_EQ(std::search(bytes.begin(), bytes.end(), text.begin(), text.end()), bytes.end());
    }
    EXPECT_EQ(Unprotect(protectedText), "resolved: " + text);
  }
}

TEST_F(DeviceCipherTest, TheSameTextProtectsDifferentlyEachTime) {
  // Two values that differ while both read back mean a stored value does not show that two secrets
  // are the same.
  std::string first = Protect("1234"), second = Protect("1234");
  EXPECT_NE(first, second);
  EXPECT_EQ(Unprotect(first), "resolved: 1234");
  EXPECT_EQ(Unprotect(second), "resolved: 1234");
}

TEST_F(DeviceCipherTest, EmptyTextIsRefusedByBothMethods) {
  for (const char* method : {"protect", "unprotect"}) {
    SCOPED_TRACE(method);
    // An empty string and a missing argument are both tried. The identical rejection shows that a
    // missing argument reaches the method as empty text and meets the same check.
    for (auto args : {JSValueArray{JSValue("")}, JSValueArray{}}) {
      auto outcome = Call(method, args);
      EXPECT_EQ(outcome.kind, pt::CallOutcome::Kind::Rejected);
      // The whole rejection as JavaScript sees it: code, message and a null userInfo.
      EXPECT_EQ(outcome.value, JSValue(JSValueObject{{"code", JSValue("EUNSPECIFIED")},
                                                     {"message", JSValue("No hay nada que cifrar.")},
                                                     {"userInfo", JSValue()}}));
    }
  }
}

TEST_F(DeviceCipherTest, AnEmptyTextIsRefusedWithoutWaitingForTheThreadPool) {
  // Every pool thread is busy: only an answer given on the JavaScript thread itself can arrive.
  pt::ThreadPoolHold busy;
  for (const char* method : {"protect", "unprotect"}) {
    SCOPED_TRACE(method);
    auto call = instance.Js().Call("DeviceCipher", method, {JSValue("")});
    // RunUntilIdle would need the held pool. AwaitAnswer instead waits only for the answer to
    // reach the JavaScript side, so a rejection sent through resume_background would not arrive
    // and the assertion would fail.
    ASSERT_TRUE(instance.Js().AwaitAnswer(call));
    EXPECT_EQ(call->outcome.kind, pt::CallOutcome::Kind::Rejected);
    EXPECT_EQ(call->outcome.value["message"], JSValue("No hay nada que cifrar."));
  }
}

TEST_F(DeviceCipherTest, TextThatIsNotProtectedDataForThisUserIsRefused) {
  // One genuine protected value is made first; each case below damages it or replaces it.
  auto bytes = Decode(Protect("clave de la caja"));
  // Copies the bytes and changes the lowest bit of one byte, so the copy differs from the real
  // value in that byte alone.
  auto flipped = [&](size_t at) {
    auto copy = bytes;
    copy[at] ^= 0x01;
    return Encode(copy);
  };
  // The real value with its last byte dropped.
  auto cut = bytes;
  cut.pop_back();
  struct Case {
    const char* name;
    std::string input;
    std::string message;
  } cases[] = {
      {"not base64", "esto no es base64", kNotDecrypted + "The parameter is incorrect."},
      {"base64 with a line break", "SG9s\nYQ==", kNotDecrypted + "The parameter is incorrect."},
      {"base64 of plain text", "SG9sYSBtdW5kbw==", kNotDecrypted + "Bad Data."},
      {"a byte of the data changed", flipped(bytes.size() - 20), kNotDecrypted + "Bad Data."},
      {"a byte of the seal changed", flipped(bytes.size() - 1), kNotDecrypted + "Bad Data."},
      {"cut short", Encode(cut), kNotDecrypted + "Bad Data."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected message is the module's prefix followed by the system's own text for that
    // input.
    EXPECT_EQ(Unprotect(c.input), c.message);
  }
}

TEST_F(DeviceCipherTest, OnlyTheSameUserOnTheSameMachineCanReadItBack) {
  // The real user is kept so it can be put back; the test platform lets a test change the user
  // that data protection sees.
  std::wstring original = pt::CurrentUser();
  std::string protectedText = Protect("PIN del encargado");

  // The other user has no key yet, so the first user's value fails with the key-state message.
  pt::SetCurrentUser(L"S-1-5-21-1004336348-1177238915-682003330-1001");
  EXPECT_EQ(Unprotect(protectedText), kNotDecrypted + "Key not valid for use in specified state.");
  // Nor once that user has a key of their own: it is not tried on another user's text.
  EXPECT_EQ(Unprotect(Protect("mi propio PIN")), "resolved: mi propio PIN");
  EXPECT_EQ(Unprotect(protectedText), kNotDecrypted + "Key not valid for use in specified state.");
  // Once back as the original user, the same value reads again, so the failures above came from
  // the user and not from damage to the value.
  pt::SetCurrentUser(original);
  EXPECT_EQ(Unprotect(protectedText), "resolved: PIN del encargado");

  // The same user on another machine has a key of its own.
  auto key = pt::ReadFileBytes(pt::UserKeyFile());
  // Removing the key file stands for the same user on another machine; the next protect creates a
  // fresh key.
  std::filesystem::remove(pt::UserKeyFile());
  Protect("otro equipo");
  ASSERT_NE(pt::ReadFileBytes(pt::UserKeyFile()), key);
  // Under the new key the old value gives Bad Data, not the key-state message seen for the other
  // user.
  EXPECT_EQ(Unprotect(protectedText), kNotDecrypted + "Bad Data.");
}

TEST_F(DeviceCipherTest, AKeyFolderAnyoneCanWriteIsRefusedRatherThanTrusted) {
  std::string protectedText = Protect("PIN del encargado");
  const auto folder = pt::UserKeyFile().parent_path();
  // Opening the key folder to everyone makes both methods fail as if no key existed. The key file
  // stays, so owner-only permissions make the old value read again.
  std::filesystem::permissions(folder, std::filesystem::perms::all);
  // Call is used rather than Protect, because Protect expects a resolution.
  EXPECT_EQ(Call("protect", {JSValue("hola")}).value["message"], JSValue("No se pudo cifrar en este equipo: Keyset does not exist"));
  EXPECT_EQ(Unprotect(protectedText), kNotDecrypted + "Keyset does not exist");
  // Closed again, the key it kept still reads the text.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  EXPECT_EQ(Unprotect(protectedText), "resolved: PIN del encargado");
}

TEST_F(DeviceCipherTest, FailuresOfTheProtectionAndOfTheTextAreRejectedWithTheirStep) {
  // FailProtection makes the test platform's data protection throw the given exception. The three
  // throws check how CurrentExceptionMessage words an hresult_error, a std::exception and anything
  // else.
  pt::FailProtection(std::make_exception_ptr(hresult_error(static_cast<HRESULT>(0x80090016), L"Keyset does not exist")));
  auto outcome = Call("protect", {JSValue("hola")});
  EXPECT_EQ(outcome.kind, pt::CallOutcome::Kind::Rejected);
  EXPECT_EQ(outcome.value["message"], JSValue("No se pudo cifrar en este equipo: Keyset does not exist"));

  pt::FailProtection(std::make_exception_ptr(std::runtime_error("sin memoria")));
  EXPECT_EQ(Call("protect", {JSValue("hola")}).value["message"], JSValue("No se pudo cifrar en este equipo: sin memoria"));
  pt::FailProtection(std::make_exception_ptr(42));
  EXPECT_EQ(Call("protect", {JSValue("hola")}).value["message"],
            JSValue("No se pudo cifrar en este equipo: error desconocido"));
  // Passing nullptr clears the injected failure before real protection is used again below.
  pt::FailProtection(nullptr);

  // Protected bytes that are not UTF-8 text fail when they are turned back into text.
  auto protectedBytes = DataProtectionProvider(L"LOCAL=user")
                            .ProtectAsync(CryptographicBuffer::CreateFromByteArray(std::vector<uint8_t>{0xC3, 0x28, 0xFF}));
  // The provider is used directly, not through the module, so bytes that are not valid UTF-8 can
  // be protected. RunUntilIdle completes the operation before GetResults reads it.
  pt::RunUntilIdle();
  std::string notText = to_string(CryptographicBuffer::EncodeToBase64String(protectedBytes.GetResults()));
  // rfind at position 0 tests for a prefix, so the failure came from the unprotect step's catch.
  // The next line shows it is not Bad Data, so the text conversion failed, not the unprotection.
  EXPECT_EQ(Unprotect(notText).rfind(kNotDecrypted, 0), 0u);
  EXPECT_NE(Unprotect(notText), kNotDecrypted + "Bad Data.");
}

TEST_F(DeviceCipherTest, CallsOverlap) {
  std::vector<std::shared_ptr<pt::RecordingJavaScriptSide::PendingCall>> calls;
  // All twelve protects are queued before anything runs, so their coroutines overlap on the pool.
  for (int i = 0; i < 12; ++i) calls.push_back(instance.Js().Call("DeviceCipher", "protect", {JSValue("mesa " + std::to_string(i))}));
  pt::RunUntilIdle();
  std::vector<std::shared_ptr<pt::RecordingJavaScriptSide::PendingCall>> back;
  for (auto& call : calls) {
    ASSERT_EQ(call->outcome.kind, pt::CallOutcome::Kind::Resolved);
    // Each resolved value goes straight back to unprotect and must return to its own text, matched
    // by call order.
    back.push_back(instance.Js().Call("DeviceCipher", "unprotect", {call->outcome.value}));
  }
  pt::RunUntilIdle();
  for (int i = 0; i < 12; ++i) EXPECT_EQ(back[i]->outcome.value, JSValue("mesa " + std::to_string(i)));
}

TEST(DeviceCipherProcess, TextProtectedThroughTheBridgeComesBack) {
  // Runs the real program as a child: one JSON request per input line, one answer per output line,
  // and exit code 0 once its input is closed.
  pt::ChildProcess quorvel;
  quorvel.WriteLine(R"({"id":1,"module":"DeviceCipher","method":"protect","args":["Clave: ñ 🍕"]})");
  auto line = quorvel.ReadLine();
  ASSERT_TRUE(line);
  JSValue answer = ParseJson(*line);
  // A resolved answer carries its value under "resolve"; the assertion prints the line when that
  // is missing or not a string.
  ASSERT_TRUE(answer["resolve"].TryGetString()) << *line;
  quorvel.WriteLine(ToJson(JSValue(JSValueObject{{"id", JSValue(2)},
                                                  {"module", JSValue("DeviceCipher")},
                                                  {"method", JSValue("unprotect")},
                                                  {"args", JSValue(JSValueArray{answer["resolve"]})}})));
  // The answer is compared as an exact line, so the bridge writes ñ and the emoji as they are, not
  // as escapes.
  EXPECT_EQ(quorvel.ReadLine(), R"({"id":2,"resolve":"Clave: ñ 🍕"})");
  quorvel.CloseInput();
  EXPECT_EQ(quorvel.Wait(), 0);
}
