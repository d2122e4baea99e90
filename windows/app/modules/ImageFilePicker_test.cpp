/*
 * Tests the ImageFilePicker module end to end through a test React instance whose file dialogs,
 * windows, clipboard and app data are recorded by the testing platform. A test queues or gives an
 * answer for the dialog, calls "pickImage" or "copyImageToClipboard" through the recording
 * JavaScript side, settles the call and checks the outcome along with the recorded dialog or
 * clipboard state. Hooks that run right after a file's size is read let tests change the file
 * between the size check and the read. Further tests cover CurrentExceptionMessage and drive a
 * child "Quorvel" process over one JSON object per line.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/host/ModuleRegistry.h"
#include "app/modules/ModuleHelpers.h"
#include "platform/crypto.h"
#include "platform/standin/desktop.h"
#include "platform/testing/async.h"
#include "platform/testing/clipboard.h"
#include "platform/testing/desktop.h"
#include "platform/testing/outcomes.h"
#include "platform/testing/pickers.h"
#include "platform/testing/process.h"
#include "platform/testing/react.h"
#include "platform/testing/storage.h"

using namespace plat;
namespace pt = plat::testing;
using pt::Rejection;
using pt::Resolved;
using pt::Settle;
namespace fs = std::filesystem;
using Kind = pt::CallOutcome::Kind;
using pt::DialogAnswer;

namespace {

constexpr size_t kMiB = 1024 * 1024;

// Bytes whose values depend on their position, so a dropped, doubled or reordered byte changes the
// comparison.
std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  // The i / 251 term shifts the 7-step sequence once every 251 bytes, so the pattern does not
  // repeat every 256 bytes.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return bytes;
}

// A text as it stands inside a JSON string.
std::string JsonEscaped(const std::wstring& text) {
  // ToJson of a string value yields it in double quotes; dropping the first and last characters
  // leaves the escaped text, for example with each backslash of a path doubled.
  std::string json = ToJson(JSValue(text));
  return json.substr(1, json.size() - 2);
}

std::string Base64(const std::vector<uint8_t>& bytes) {
  // The same platform encoder the module uses, so expected base64 text matches character for
  // character.
  return to_string(CryptographicBuffer::EncodeToBase64String(CryptographicBuffer::CreateFromByteArray(bytes)));
}

struct ImageFilePickerTest : ::testing::Test {
  pt::DialogRecorder dialogRecorder;
  pt::TemporaryAppData files;
  // Members start in declaration order, so this window exists before the instance below is bound
  // to its handle.
  HWND mainWindow = pt::AddWindow(GetCurrentProcessId());
  pt::TestReactInstance instance{{std::make_shared<quorvel::CompReactPackageProvider>()},
                                 reinterpret_cast<uintptr_t>(mainWindow)};

  fs::path Image(const std::string& name, std::vector<uint8_t> bytes) {
    auto path = files.Root() / name;
    pt::WriteFileBytes(path, bytes);
    return path;
  }
  fs::path Image(const std::string& name, size_t size) { return Image(name, Pattern(size)); }

  std::shared_ptr<pt::RecordingJavaScriptSide::PendingCall> Pick() {
    return instance.Js().Call("ImageFilePicker", "pickImage");
  }
  std::shared_ptr<pt::RecordingJavaScriptSide::PendingCall> Copy(std::string base64) {
    return instance.Js().Call("ImageFilePicker", "copyImageToClipboard", {JSValue(std::move(base64))});
  }

  // Picks with this answer queued for the dialog.
  pt::CallOutcome PickAnswered(DialogAnswer answer) {
    // The answer waits for whichever dialog opens next; Settle then waits for the call's outcome.
    pt::AnswerNextDialog(std::move(answer));
    return Settle(Pick());
  }

};

const JSValue kCanceled = JSValue(JSValueObject{{"canceled", JSValue(true)}});

}  // namespace

// ---- pickImage ----

TEST_F(ImageFilePickerTest, TheDialogIsBoundToTheMainWindowAndShowsImageTypesInThumbnails) {
  // The one recorded dialog must carry what CreatePicker sets, with the filter in the order of
  // ImageTypes.
  PickAnswered(DialogAnswer::Cancel());
  auto dialogs = pt::ShownDialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].kind, pt::ShownDialog::Kind::Open);
  EXPECT_EQ(dialogs[0].owner, mainWindow);
  EXPECT_EQ(dialogs[0].viewMode, PickerViewMode::Thumbnail);
  EXPECT_EQ(dialogs[0].startLocation, PickerLocationId::PicturesLibrary);
  EXPECT_EQ(dialogs[0].fileTypeFilter,
            (std::vector<std::wstring>{L".jpg", L".jpeg", L".png", L".gif", L".bmp", L".webp"}));
}

TEST_F(ImageFilePickerTest, AChosenImageComesBackWithItsTypeFoundInAnyCase) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {{"mesa 4.JPG", "image/jpeg"}, {"logo.jpeg", "image/jpeg"}, {"plato.Png", "image/png"},
               {"promo.gif", "image/gif"},   {"menu.BMP", "image/bmp"},   {"postre.webp", "image/webp"}};
  const std::vector<uint8_t> bytes = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F'};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new file per case; the dialog flag is released after each pick, so the loop's next pick
    // opens a dialog.
    auto path = Image(c.name, bytes);
    auto result = Resolved(PickAnswered(DialogAnswer::Choose(path)));
    EXPECT_EQ(result, JSValue(JSValueObject{{"name", JSValue(c.name)},
                                            {"type", JSValue(c.type)},
                                            {"size", JSValue(int64_t{10})},
                                            {"base64", JSValue("/9j/4AAQSkZJRg==")},
                                            {"path", JSValue(pt::WindowsPath(path))}}));
  }
}

TEST_F(ImageFilePickerTest, EightMebibytesAreReturnedAndOneByteMoreIsRefusedWithTheSizeInWholeMegabytes) {
  // Exactly MaxImageBytes passes, because only a larger size is refused; its base64 is (8,388,608
  // + 2) / 3 * 4 = 11,184,812 characters, the module's base64 limit.
  auto exact = Pattern(8 * kMiB);
  auto result = Resolved(PickAnswered(DialogAnswer::Choose(Image("exacta.png", exact))));
  EXPECT_EQ(result["size"], JSValue(int64_t{8'388'608}));
  EXPECT_EQ(result["base64"].AsString().size(), 11'184'812u);
  EXPECT_EQ(result["base64"].AsString(), Base64(exact));

  struct Case {
    size_t size;
    const char* message;
  } cases[] = {{8 * kMiB + 1, "La imagen pesa 8 MB y el máximo son 8 MB."},
               {12 * kMiB + kMiB / 2, "La imagen pesa 13 MB y el máximo son 8 MB."},  // 12.5 rounds up
               {12 * kMiB + kMiB / 2 - 1, "La imagen pesa 12 MB y el máximo son 8 MB."}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.size);
    fs::path path = files.Root() / "grande.jpg";
    // The same path is emptied and then resized for every case, so the size the dialog reports is
    // exactly c.size.
    pt::WriteFileBytes(path, {});
    fs::resize_file(path, c.size);
    EXPECT_EQ(Rejection(PickAnswered(DialogAnswer::Choose(path))), c.message);
  }
}

TEST_F(ImageFilePickerTest, AFileThatGrowsPastTheLimitAfterItsSizeWasReadIsRefusedByWhatWasRead) {
  auto path = Image("creciendo.png", 100);
  // The first size check sees 100 bytes; the growth happens before ReadBufferAsync, so only the
  // check on the buffer's length refuses it, with 9 MiB giving "9 MB".
  pt::AfterNextPropertiesRead([path] { fs::resize_file(path, 9 * kMiB); });
  EXPECT_EQ(Rejection(PickAnswered(DialogAnswer::Choose(path))), "La imagen pesa 9 MB y el máximo son 8 MB.");
}

TEST_F(ImageFilePickerTest, AFileOfAnotherTypeIsRefusedByItsExtensionAsWrittenOrByItsName) {
  struct Case {
    const char* name;
    const char* message;
  } cases[] = {{"notas.txt", "El archivo elegido no es una imagen: .txt"},
               {"NOTAS.TXT", "El archivo elegido no es una imagen: .TXT"},
               {"foto.jpg.exe", "El archivo elegido no es una imagen: .exe"},
               {"LEEME", "El archivo elegido no es una imagen: LEEME"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Rejection(PickAnswered(DialogAnswer::Choose(Image(c.name, 4)))), c.message);
  }
}

TEST_F(ImageFilePickerTest, CancellingResolvesCanceledAndTheNextPickOpensADialog) {
  EXPECT_EQ(Resolved(PickAnswered(DialogAnswer::Cancel())), kCanceled);
  // The cancel released the dialog flag, so this pick opens a second dialog rather than being
  // refused.
  EXPECT_EQ(Resolved(PickAnswered(DialogAnswer::Choose(Image("a.png", 3))))["size"], JSValue(int64_t{3}));
  EXPECT_EQ(pt::ShownDialogs().size(), 2u);
}

TEST_F(ImageFilePickerTest, ASecondPickWhileTheDialogIsOpenIsRefusedAndNeverOpensASecondDialog) {
  auto first = Pick();
  // Lets the posted call reach the UI thread and wait in its open dialog.
  pt::RunUntilIdle();
  ASSERT_EQ(pt::OpenDialogCount(), 1u);
  EXPECT_FALSE(first->done);

  // The flag is still held, so the second call is refused before any picker is made, and the first
  // call stays pending.
  EXPECT_EQ(Rejection(Settle(Pick())), "Ya hay un diálogo de archivos abierto en este equipo.");
  EXPECT_EQ(pt::ShownDialogs().size(), 1u);
  EXPECT_FALSE(first->done);

  // AnswerOpenDialog is true only when a dialog was open to take the answer.
  ASSERT_TRUE(pt::AnswerOpenDialog(DialogAnswer::Choose(Image("a.gif", 5))));
  EXPECT_EQ(Resolved(Settle(first))["type"], JSValue("image/gif"));
}

TEST_F(ImageFilePickerTest, TheDialogIsFreeAgainWhileTheFirstCallStillReadsItsFile) {
  auto first = Pick();
  pt::RunUntilIdle();
  std::shared_ptr<pt::RecordingJavaScriptSide::PendingCall> second;
  bool secondDialogOpenedDuringRead = false;
  // Runs on the pool between the first call's size check and its read; the UI thread opens the
  // second dialog meanwhile.
  pt::AfterNextPropertiesRead([&] {
    // Called from the pool thread while the first call sits between its size check and its read;
    // the flag was released when the first dialog closed.
    second = Pick();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pt::OpenDialogCount() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    secondDialogOpenedDuringRead = pt::OpenDialogCount() == 1;
  });
  ASSERT_TRUE(pt::AnswerOpenDialog(DialogAnswer::Choose(Image("a.bmp", 6))));
  EXPECT_EQ(Resolved(Settle(first))["type"], JSValue("image/bmp"));
  EXPECT_TRUE(secondDialogOpenedDuringRead);
  ASSERT_TRUE(second);
  // The second call stays open in its dialog until the cancel below answers it.
  EXPECT_FALSE(second->done);
  ASSERT_TRUE(pt::AnswerOpenDialog(DialogAnswer::Cancel()));
  EXPECT_EQ(Resolved(Settle(second)), kCanceled);
}

TEST_F(ImageFilePickerTest, AFailingDialogRejectsWithTheSystemsTextAndFreesTheDialog) {
  // The failure is raised while the dialog is awaited, caught, and its text follows the module's
  // prefix.
  EXPECT_EQ(Rejection(PickAnswered(DialogAnswer::Fail(E_FAIL, L"El explorador no responde."))),
            "No se pudo abrir el diálogo de archivos: El explorador no responde.");
  // A cancel resolving here shows the failure path released the dialog flag too.
  EXPECT_EQ(Resolved(PickAnswered(DialogAnswer::Cancel())), kCanceled);
}

TEST_F(ImageFilePickerTest, AFileGoneBeforeItIsReadRejectsAsAReadFailure) {
  auto path = Image("borrada.png", 10);
  // Removing the file after its size is read makes ReadBufferAsync throw, which the second catch
  // turns into a read failure.
  pt::AfterNextPropertiesRead([path] { fs::remove(path); });
  EXPECT_EQ(Rejection(PickAnswered(DialogAnswer::Choose(path))),
            "No se pudo leer la imagen: The system cannot find the file specified.");
}

TEST_F(ImageFilePickerTest, SomethingThatIsNotAFileRejectsAsAReadFailureWithoutWaitingForIt) {
  // A named pipe waits in a plain open for a writer that never comes; a folder can stand where
  // the chosen file was by the time it is read.
  struct Case {
    const char* name;
    std::function<fs::path()> choose;
  } cases[] = {
      {"a named pipe called like an image",
       [&] {
         // A named pipe named with an image extension passes the type check and reaches the read.
         auto pipe = files.Root() / "foto.png";
         EXPECT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
         return pipe;
       }},
      {"a folder put in the chosen file's place before the read",
       [&] {
         auto path = Image("carpeta.png", 10);
         // Swapped in after the size check, so the read meets a folder where the file stood.
         pt::AfterNextPropertiesRead([path] {
           fs::remove(path);
           fs::create_directory(path);
         });
         return path;
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = c.choose();
    // Were the read to wait in the pipe's open, a writer coming and going after 20 s (far past
    // the few milliseconds the refusal takes) ends that wait, so the case fails rather than
    // hangs. Opening the write end without waiting succeeds only while a reader has it open.
    std::mutex mutex;
    std::condition_variable settledChanged;
    bool settled = false, writerNeeded = false;
    std::thread writer([&] {
      std::unique_lock lock(mutex);
      // Returns as soon as the pick settles; only after 20 s without an outcome does it open the
      // write end to end a blocked read.
      if (settledChanged.wait_for(lock, std::chrono::seconds(20), [&] { return settled; })) return;
      writerNeeded = true;
      lock.unlock();
      // A nonblocking write open does not wait, and failing with no reader present is harmless
      // here.
      if (int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) ::close(fd);
    });
    auto outcome = PickAnswered(DialogAnswer::Choose(path));
    {
      std::lock_guard lock(mutex);
      settled = true;
    }
    settledChanged.notify_all();
    writer.join();
    EXPECT_FALSE(writerNeeded) << "the read waited for a writer";
    // Both kinds of non-file are expected to fail the read with the same system text.
    EXPECT_EQ(Rejection(outcome), "No se pudo leer la imagen: Access is denied.");
  }
  // A normal pick afterwards succeeding shows neither the dialog flag nor the pool thread was left
  // held.
  EXPECT_EQ(Resolved(PickAnswered(DialogAnswer::Choose(Image("a.png", 3))))["size"], JSValue(int64_t{3}))
      << "the dialog and the pool are free again";
}

// ---- the window that owns the dialogs ----

TEST(ImageFilePickerWindow, WithTheMainWindowGoneAndNoActiveWindowNoDialogOpensAndTheFlagStaysFree) {
  pt::DialogRecorder dialogRecorder;
  pt::TemporaryAppData files;
  HWND gone = pt::AddWindow(GetCurrentProcessId());
  // The instance is bound to a handle that no longer exists and no other window is shown, so no
  // owner can be found.
  pt::RemoveWindow(gone);
  pt::TestReactInstance instance{{std::make_shared<quorvel::CompReactPackageProvider>()},
                                 reinterpret_cast<uintptr_t>(gone)};
  // The second attempt gets the same no-window message rather than the busy one, which shows the
  // flag is released when no dialog could be made.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    // The queued answer is never taken; the empty list below shows no dialog was created.
    pt::AnswerNextDialog(DialogAnswer::Cancel());
    auto call = instance.Js().Call("ImageFilePicker", "pickImage");
    pt::RunUntilIdle();
    ASSERT_TRUE(call->done);
    EXPECT_EQ(call->outcome.value["message"], JSValue("No se pudo abrir el diálogo de archivos: la app no tiene ventana."));
  }
  EXPECT_TRUE(pt::ShownDialogs().empty());
}

TEST(ImageFilePickerWindow, WithTheMainWindowGoneTheUiThreadsActiveWindowOwnsTheDialog) {
  pt::DialogRecorder dialogRecorder;
  pt::TestReactInstance instance{{std::make_shared<quorvel::CompReactPackageProvider>()},
                                 reinterpret_cast<uintptr_t>(pt::AddWindow(GetCurrentProcessId()))};
  // Reads back the handle the instance was bound to, so the window removed is the one the module
  // would use.
  auto id = ReactCoreInjection::GetTopLevelWindowId(instance.Js().Context().Properties());
  pt::RemoveWindow(reinterpret_cast<HWND>(static_cast<uintptr_t>(id)));
  AppWindow active = standin::CreateAppWindow();  // on this, the UI thread
  active.Show();
  pt::AnswerNextDialog(DialogAnswer::Cancel());
  auto call = instance.Js().Call("ImageFilePicker", "pickImage");
  pt::RunUntilIdle();
  EXPECT_EQ(call->outcome.kind, Kind::Resolved);
  ASSERT_EQ(pt::ShownDialogs().size(), 1u);
  // With its own window gone, the dialog is expected to be owned by the window active on the UI
  // thread.
  EXPECT_EQ(pt::ShownDialogs()[0].owner, GetWindowFromWindowId(active.Id()));
}

TEST_F(ImageFilePickerTest, WithoutAUiDispatcherBothMethodsRejectAtOnce) {
  // An empty dispatcher in the context's properties makes UIDispatcher() return null in both
  // methods.
  instance.Js().Context().Properties().Set(ReactDispatcherHelper::UIDispatcherProperty(), ReactDispatcher());
  EXPECT_EQ(Rejection(Settle(Pick())), "No se pudo abrir el diálogo de archivos: la app no tiene ventana.");
  EXPECT_EQ(Rejection(Settle(Copy("AAAA"))), "No se pudo copiar la imagen al portapapeles: la app no tiene ventana.");
  // CopyImageToClipboard checks for empty text before it looks for a dispatcher, so that message
  // wins.
  EXPECT_EQ(Rejection(Settle(Copy(""))), "No hay imagen para copiar al portapapeles.");  // checked first
  EXPECT_TRUE(pt::ShownDialogs().empty());
  EXPECT_FALSE(pt::Clipboard().hasContent);
}

// ---- copyImageToClipboard ----

TEST_F(ImageFilePickerTest, CopyPutsTheDecodedBytesOnTheClipboardUnchangedAndFlushed) {
  // Bytes that are not an image: the module neither checks nor converts, so the clipboard gets
  // them unchanged.
  const std::vector<uint8_t> notReallyAnImage = {'h', 'o', 'l', 'a', 0, 0xFF, 0x89};
  EXPECT_EQ(Resolved(Settle(Copy(Base64(notReallyAnImage)))), JSValue(true));
  auto clipboard = pt::Clipboard();
  EXPECT_TRUE(clipboard.hasContent);
  EXPECT_EQ(clipboard.operation, DataPackageOperation::Copy);
  EXPECT_EQ(clipboard.bitmap, notReallyAnImage);
  EXPECT_TRUE(clipboard.flushed);
}

TEST_F(ImageFilePickerTest, AFailedFlushStillResolvesAndLeavesTheContentSet) {
  // Flush throws; the inner catch swallows it because the content was already set.
  pt::FailClipboardFlush(true);
  EXPECT_EQ(Resolved(Settle(Copy("AQID"))), JSValue(true));
  auto clipboard = pt::Clipboard();
  EXPECT_TRUE(clipboard.hasContent);
  EXPECT_FALSE(clipboard.flushed);
  EXPECT_EQ(clipboard.bitmap, (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(ImageFilePickerTest, CopyTakesBase64UpToEightMebibytesAndRefusesLongerTextBeforeDecoding) {
  auto exact = Pattern(8 * kMiB);
  auto text = Base64(exact);
  // This text decodes to exactly MaxImageBytes, the largest accepted copy.
  ASSERT_EQ(text.size(), 11'184'812u);
  EXPECT_EQ(Resolved(Settle(Copy(text))), JSValue(true));
  EXPECT_EQ(pt::Clipboard().bitmap, exact);

  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      // Not even base64 (its length is no multiple of 4): refused by its length alone.
      {std::string(11'184'813, 'A'), "La imagen pesa 8 MB y el máximo son 8 MB."},
      // Within the length, but it decodes to 8 MiB + 1 byte.
      {std::string(11'184'812, 'A'), "La imagen pesa 8 MB y el máximo son 8 MB."},
      {"", "No hay imagen para copiar al portapapeles."},
      {"no es base64!", "No se pudo copiar la imagen al portapapeles: The parameter is incorrect."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 16));
    EXPECT_EQ(Rejection(Settle(Copy(c.text))), c.message);
  }
  // Every refusal happens before the clipboard is touched, so it still holds the first copy's
  // bytes.
  EXPECT_EQ(pt::Clipboard().bitmap, exact);  // no refused copy touched the clipboard
}

TEST_F(ImageFilePickerTest, AClipboardHeldByAnotherProgramRejectsWithTheSystemsText) {
  // With the clipboard held open, SetContent throws; the outer catch rejects and nothing is set.
  pt::HoldClipboardOpen(true);
  EXPECT_EQ(Rejection(Settle(Copy("AQID"))), "No se pudo copiar la imagen al portapapeles: OpenClipboard Failed");
  EXPECT_FALSE(pt::Clipboard().hasContent);
}

// Copies never take the dialog flag, so one completes while a pick waits in its dialog.
TEST_F(ImageFilePickerTest, CopiesRunWhileTheImageDialogIsOpen) {
  auto pick = Pick();
  pt::RunUntilIdle();
  ASSERT_EQ(pt::OpenDialogCount(), 1u);
  EXPECT_EQ(Resolved(Settle(Copy("AQID"))), JSValue(true));
  ASSERT_TRUE(pt::AnswerOpenDialog(DialogAnswer::Cancel()));
  EXPECT_EQ(Resolved(Settle(pick)), kCanceled);
}

// ---- CurrentExceptionMessage ----

TEST(CurrentExceptionMessage, GivesThePlatformsTextTheUtf8TextOfAStandardErrorOrErrorDesconocido) {
  struct Case {
    const char* what;
    std::function<void()> raise;
    std::wstring message;
  } cases[] = {
      {"platform error", [] { throw hresult_error(E_ACCESSDENIED); }, L"Access is denied."},
      {"platform error without text", [] { throw hresult_error(static_cast<HRESULT>(0x80990001), L""); }, L""},
      {"standard error", [] { throw std::runtime_error("no se pudo escribir el HTML temporal"); },
       L"no se pudo escribir el HTML temporal"},
      {"standard error in UTF-8", [] { throw std::logic_error("diseño \xe2\x82\xac"); }, L"dise\u00f1o \u20ac"},
      {"a number", [] { throw 42; }, L"error desconocido"},
      {"a text that is no exception", [] { throw "texto"; }, L"error desconocido"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The marker stays only if nothing was thrown, which would make the case fail visibly.
    std::wstring message = L"(not caught)";
    try {
      c.raise();
    } catch (...) {
      message = quorvel::CurrentExceptionMessage();
    }
    EXPECT_EQ(message, c.message);
  }
}

// ---- through the headless bridge ----

TEST(ImageFilePickerProcess, TheBridgeAnswersTheOpenDialogAndASecondPickMeanwhileIsRefused) {
  pt::TemporaryAppData files;
  auto image = files.Root() / "plato del día.png";
  pt::WriteFileBytes(image, {0x89, 'P', 'N', 'G'});
  // Data lives under the temporary folder, and the child process reads requests from its input and
  // writes one JSON answer per line.
  pt::ChildProcess quorvel("Quorvel", {}, {"XDG_DATA_HOME=" + files.Root().string(), "QUORVEL_SHELL_OPEN="});
  // Reads two lines as a set because their order between the process's own reply and a call's
  // resolution is not fixed.
  auto twoLines = [&] {
    std::set<std::string> lines;
    for (int i = 0; i < 2; ++i) lines.insert(quorvel.ReadLine().value_or("(none)"));
    return lines;
  };

  quorvel.WriteLine(R"({"id":1,"module":"ImageFilePicker","method":"pickImage","args":[]})");
  quorvel.WriteLine(R"({"id":2,"module":"ImageFilePicker","method":"pickImage","args":[]})");
  // Call 2 arrives while call 1's dialog is open, so it is rejected at once with the busy message.
  EXPECT_EQ(quorvel.ReadLine(),
            R"({"id":2,"reject":{"code":"EUNSPECIFIED","message":"Ya hay un diálogo de archivos abierto en este equipo.","userInfo":null}})");
  // Answers the open dialog with the file; the process confirms with "ok" and call 1 resolves with
  // its base64, name, path, size and type.
  quorvel.WriteLine(R"({"id":3,"sim":"dialog","answer":"path","path":")" + image.string() + R"("})");
  EXPECT_EQ(twoLines(), (std::set<std::string>{
                            R"({"id":3,"sim":"ok"})",
                            R"({"id":1,"resolve":{"base64":"iVBORw==","name":"plato del día.png","path":")" +
                                JsonEscaped(pt::WindowsPath(image)) + R"(","size":4,"type":"image/png"}})",
                        }));

  // With no dialog open, the answer is queued and taken by the next dialog, which call 5 opens.
  quorvel.WriteLine(R"({"id":4,"sim":"dialog","answer":"cancel"})");  // queued for the next dialog
  EXPECT_EQ(quorvel.ReadLine(), R"({"id":4,"sim":"ok"})");
  quorvel.WriteLine(R"({"id":5,"module":"ImageFilePicker","method":"pickImage","args":[]})");
  EXPECT_EQ(quorvel.ReadLine(), R"({"id":5,"resolve":{"canceled":true}})");

  quorvel.WriteLine(R"({"id":6,"module":"ImageFilePicker","method":"pickImage","args":[]})");
  // A failing answer rejects call 6 with the given message after the module's prefix.
  quorvel.WriteLine(R"({"id":7,"sim":"dialog","answer":"fail","code":2147500037,"message":"sin explorador"})");
  EXPECT_EQ(twoLines(), (std::set<std::string>{
                            R"({"id":7,"sim":"ok"})",
                            R"({"id":6,"reject":{"code":"EUNSPECIFIED","message":"No se pudo abrir el diálogo de archivos: sin explorador","userInfo":null}})",
                        }));

  quorvel.WriteLine(R"({"id":8,"sim":"dialog","answer":"maybe"})");
  // Malformed simulated answers get an error line with their id instead of reaching any dialog.
  EXPECT_EQ(quorvel.ReadLine(), R"({"error":"\"answer\" must be \"path\", \"cancel\" or \"fail\"","id":8})");
  quorvel.WriteLine(R"({"id":9,"sim":"dialog","answer":"path"})");
  EXPECT_EQ(quorvel.ReadLine(), R"({"error":"\"path\" must be a non-empty string","id":9})");
  // Closing input lets the process end; it must exit with status 0.
  quorvel.CloseInput();
  EXPECT_EQ(quorvel.Wait(), 0);
}

TEST(ImageFilePickerProcess, AnOpenDialogAtTheEndOfTheInputEndsWithTheWindowAndIsAnsweredBeforeTheExit) {
  // After the 30 s the end of the input gives the person at the dialog, the window and its
  // dialog go; the pick answers as a cancelled one. Three copies at once, as the answer leaves
  // while the process is ending.
  constexpr int kCopies = 3;
  // Each copy leaves its dialog open and closes its input at once, then has 45 s to answer the
  // pick as cancelled and 10 s more to exit with 0.
  std::vector<std::unique_ptr<pt::ChildProcess>> copies;
  for (int i = 0; i < kCopies; ++i) {
    auto& quorvel = *copies.emplace_back(std::make_unique<pt::ChildProcess>());
    quorvel.WriteLine(R"({"id":1,"module":"ImageFilePicker","method":"pickImage","args":[]})");
    quorvel.CloseInput();
  }
  for (auto& quorvel : copies) {
    EXPECT_EQ(quorvel->RemainingLines(std::chrono::seconds(45)),
              std::vector<std::string>{R"({"id":1,"resolve":{"canceled":true}})"});
    EXPECT_EQ(quorvel->Wait(std::chrono::seconds(10)), 0);
  }
}
