/*
 * Exercises the FileSaver module through a test React instance and a recorded desktop. Save
 * dialogs are answered ahead of time with AnswerNextDialog, or while open with AnswerOpenDialog,
 * and every shown dialog and shell launch is recorded for inspection. The tests cover which type
 * keys and names reach the dialog, one dialog at a time, cancel and failure answers, failing and
 * overlapping writes, and the 32-entry list of saved paths that openFile checks. They also cover a
 * missing UI dispatcher or window. The last group runs the program as a child process over its
 * JSON line bridge, where "sim" lines answer its dialog, some runs as a user other than root.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/host/ModuleRegistry.h"
#include "platform/crypto.h"
#include "platform/testing/async.h"
#include "platform/testing/desktop.h"
#include "platform/testing/outcomes.h"
#include "platform/testing/pickers.h"
#include "platform/testing/process.h"
#include "platform/testing/react.h"
#include "platform/testing/shell.h"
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

// Base64 of raw bytes, embedded zero and 0xff bytes included, through the same buffer routines the
// module decodes with.
std::string Base64(std::string_view bytes) {
  return to_string(CryptographicBuffer::EncodeToBase64String(CryptographicBuffer::CreateFromByteArray(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))));
}

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The file names in a folder, used to show that a failed or racing write leaves nothing beside its
// target.
std::set<std::string> Entries(const fs::path& folder) {
  std::set<std::string> names;
  for (auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// What saveFile resolves with when the dialog is cancelled.
const JSValue kCanceled = JSValue(JSValueObject{{"canceled", JSValue(true)}});

struct FileSaverTest : ::testing::Test {
  // The shell must never hand a test's file to the desktop.
  bool shellStaysInTheModel = (unsetenv("QUORVEL_SHELL_OPEN"), true);
  pt::ShellRecorder shellRecorder;
  pt::DialogRecorder dialogRecorder;
  pt::TemporaryAppData files;
  // A window owned by this process, handed to the instance as its main window; saved dialogs are
  // expected to name it as owner.
  HWND mainWindow = pt::AddWindow(GetCurrentProcessId());
  pt::TestReactInstance instance{{std::make_shared<quorvel::CompReactPackageProvider>()},
                                 reinterpret_cast<uintptr_t>(mainWindow)};

  // Queues the call without running it, so a test can keep a save pending with its dialog open.
  std::shared_ptr<pt::RecordingJavaScriptSide::PendingCall> Save(std::string name, std::string key, std::string label,
                                                                 std::string base64) {
    return instance.Js().Call("FileSaver", "saveFile",
                              {JSValue(std::move(name)), JSValue(std::move(key)), JSValue(std::move(label)),
                               JSValue(std::move(base64))});
  }
  // A report saved to `path` through an answered dialog.
  pt::CallOutcome SaveTo(const fs::path& path, std::string_view content = "%PDF-1.7 cierre", std::string key = "pdf") {
    // The answer is queued before the call, so the dialog closes as soon as it opens; Settle then
    // yields the call's outcome.
    pt::AnswerNextDialog(DialogAnswer::Choose(path));
    return Settle(Save("Cierre", std::move(key), "PDF", Base64(content)));
  }
  pt::CallOutcome Open(const std::wstring& windowsPath) {
    return Settle(instance.Js().Call("FileSaver", "openFile", {JSValue(windowsPath)}));
  }

};

const char* const kNotSavedHere = "Ese archivo no lo guardó la app en esta sesión.";

}  // namespace

// ---- saveFile ----

TEST_F(FileSaverTest, ASavedReportIsOnDiskWholeAndTheResultNamesIt) {
  auto path = files.Root() / "Cierre de caja.xlsx";
  pt::WriteFileBytes(path, std::vector<uint8_t>(1000, 'x'));  // an older, longer file the user replaces
  // Twelve bytes given with an explicit length, so the embedded zero stays. The size in the result
  // must be 12, the decoded length, not the length of the base64 text.
  const std::string sheet("PK\x03\x04 hoja\0\xff", 12);
  pt::AnswerNextDialog(DialogAnswer::Choose(path));
  auto result = Resolved(Settle(Save("Cierre de caja", "xlsx", "Hoja de cálculo", Base64(sheet))));
  EXPECT_EQ(result, JSValue(JSValueObject{{"path", JSValue(pt::WindowsPath(path))},
                                          {"name", JSValue("Cierre de caja.xlsx")},
                                          {"size", JSValue(int64_t{12})}}));
  // The file holds exactly the new bytes, so the older 1000-byte file was not left with its tail
  // after a partial overwrite.
  EXPECT_EQ(Text(pt::ReadFileBytes(path)), sheet);

  auto dialogs = pt::ShownDialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].kind, pt::ShownDialog::Kind::Save);
  EXPECT_EQ(dialogs[0].owner, mainWindow);
  EXPECT_EQ(dialogs[0].startLocation, PickerLocationId::DocumentsLibrary);
  using Choices = std::vector<std::pair<std::wstring, std::vector<std::wstring>>>;
  EXPECT_EQ(dialogs[0].fileTypeChoices, (Choices{{L"Hoja de cálculo", {L".xlsx"}}}));
  EXPECT_EQ(dialogs[0].defaultFileExtension, L".xlsx");
  // The suggested name is the sanitised name without the extension; the extension is passed only
  // as the type choice and default extension.
  EXPECT_EQ(dialogs[0].suggestedFileName, L"Cierre de caja");
}

TEST_F(FileSaverTest, OnlyTheThreeLowerCaseTypeKeysAreAcceptedAndEachShowsItsExtension) {
  struct Accepted {
    const char* key;
    const wchar_t* extension;
  } accepted[] = {{"pdf", L".pdf"}, {"xlsx", L".xlsx"}, {"gz", L".gz"}};
  for (auto& c : accepted) {
    SCOPED_TRACE(c.key);
    pt::AnswerNextDialog(DialogAnswer::Cancel());
    // AAAA is a short non-empty base64 text that passes the empty check; cancelling keeps each
    // case away from any write.
    EXPECT_EQ(Resolved(Settle(Save("r", c.key, "", "AAAA"))), kCanceled);
    auto shown = pt::ShownDialogs().back();
    EXPECT_EQ(shown.defaultFileExtension, c.extension);
    ASSERT_EQ(shown.fileTypeChoices.size(), 1u);
    EXPECT_EQ(shown.fileTypeChoices[0].second, std::vector<std::wstring>{c.extension});
  }

  const char* refused[] = {"PDF", "Xlsx", "GZ", "zip", "", " pdf", "pdf "};
  for (auto* key : refused) {
    SCOPED_TRACE(key);
    // Keys are matched exactly against the table, so letter case and surrounding spaces are
    // refused.
    EXPECT_EQ(Rejection(Settle(Save("r", key, "", "AAAA"))), std::string("Tipo de archivo no permitido: ") + key);
  }
  // The type is checked before the content.
  EXPECT_EQ(Rejection(Settle(Save("r", "exe", "", ""))), "Tipo de archivo no permitido: exe");
  EXPECT_EQ(Rejection(Settle(Save("r", "pdf", "", ""))), "El archivo a guardar está vacío.");
  // One dialog for each accepted key; no refused key and no empty content reached a dialog.
  EXPECT_EQ(pt::ShownDialogs().size(), 3u);
}

TEST_F(FileSaverTest, TheSuggestedNameLosesTheExtensionOnceAndCharactersFileNamesCannotHold) {
  struct Case {
    std::wstring requested;
    const char* key;
    std::wstring suggested;
  } cases[] = {
      {L"Ventas 01/05/2024.PDF", "pdf", L"Ventas 01-05-2024"},
      {L"", "pdf", L"Reporte"},
      {L"\x01\x02\x1f", "pdf", L"---"},
      {L"a\\b:c*d?e\"f<g>h|i", "pdf", L"a-b-c-d-e-f-g-h-i"},
      {L"doble.pdf.pdf", "pdf", L"doble.pdf"},
      {L".pdf", "pdf", L".pdf"},  // exactly the extension: kept
      {L"libro.Xlsx", "xlsx", L"libro"},
      {L"libro.pdf", "xlsx", L"libro.pdf"},  // another type's extension stays
      {L"respaldo.tar.GZ", "gz", L"respaldo.tar"},
      {L" . informe . ", "pdf", L" . informe . "},
      {L"Menú del día\t", "pdf", L"Menú del día-"},
  };
  // Worked through SanitizeFileName: "doble.pdf.pdf" loses only its last ".pdf", while ".pdf" is
  // no longer than the extension and stays. ".PDF" is removed because the comparison lowers the
  // name's letters. The tab, below 0x20, and the characters in \/:*?"<>| become "-"; spaces and
  // full stops stay.
  for (auto& c : cases) {
    SCOPED_TRACE(to_string(c.requested));
    pt::AnswerNextDialog(DialogAnswer::Cancel());
    EXPECT_EQ(Resolved(Settle(Save(to_string(c.requested), c.key, "Reporte", "AAAA"))), kCanceled);
    EXPECT_EQ(pt::ShownDialogs().back().suggestedFileName, c.suggested);
  }
}

TEST_F(FileSaverTest, AnEmptyLabelNamesTheTypeChoiceByItsKey) {
  using Choices = std::vector<std::pair<std::wstring, std::vector<std::wstring>>>;
  pt::AnswerNextDialog(DialogAnswer::Cancel());
  Settle(Save("r", "pdf", "", "AAAA"));
  // With an empty label, the type key itself names the single file type choice.
  EXPECT_EQ(pt::ShownDialogs().back().fileTypeChoices, (Choices{{L"pdf", {L".pdf"}}}));
}

TEST_F(FileSaverTest, ASecondSaveWhileTheDialogIsOpenIsRefusedAndTheFirstStillSaves) {
  auto first = Save("a", "pdf", "PDF", Base64("uno"));
  // The first save is left with its dialog open, so SaveDialogBusy is set.
  pt::RunUntilIdle();
  ASSERT_EQ(pt::OpenDialogCount(), 1u);
  // The second save is refused while the flag is set and shows no dialog.
  EXPECT_EQ(Rejection(Settle(Save("b", "gz", "GZ", Base64("dos")))), "Ya hay un diálogo para guardar abierto en este equipo.");
  EXPECT_EQ(pt::ShownDialogs().size(), 1u);

  auto path = files.Root() / "a.pdf";
  // AnswerOpenDialog answers the dialog that is already open, unlike AnswerNextDialog, which
  // queues an answer for a dialog yet to come.
  ASSERT_TRUE(pt::AnswerOpenDialog(DialogAnswer::Choose(path)));
  EXPECT_EQ(Resolved(Settle(first))["size"], JSValue(int64_t{3}));
  EXPECT_EQ(Text(pt::ReadFileBytes(path)), "uno");
  pt::AnswerNextDialog(DialogAnswer::Cancel());
  // With the first save finished the flag is free, and the same request now opens its dialog.
  EXPECT_EQ(Resolved(Settle(Save("b", "gz", "GZ", Base64("dos")))), kCanceled);
}

TEST_F(FileSaverTest, ASecondSaveOpensItsDialogWhileTheFirstStillWrites) {
  auto path = files.Root() / "uno.pdf";
  std::shared_ptr<pt::RecordingJavaScriptSide::PendingCall> first;
  {
    // Writes stall while slowDisk lives, keeping the first save past its dialog but short of
    // finishing its write.
    pt::WritesHeld slowDisk;
    pt::AnswerNextDialog(DialogAnswer::Choose(path));
    first = Save("uno", "pdf", "PDF", Base64("uno"));
    pt::RunUntilIdle();
    ASSERT_FALSE(first->done) << "the first save is still writing";

    auto second = Save("dos", "gz", "GZ", Base64("dos"));
    pt::RunUntilIdle();
    // The flag is cleared as soon as the picker returns, so the second save opens its dialog while
    // the first is still writing.
    EXPECT_EQ(pt::OpenDialogCount(), 1u) << "the dialog was given up once the first one closed";
    ASSERT_TRUE(pt::AnswerOpenDialog(DialogAnswer::Cancel()));
    EXPECT_EQ(Resolved(Settle(second)), kCanceled);
    // Settling the second save leaves the first still waiting on its write.
    EXPECT_FALSE(first->done);
  }
  // Leaving the block ends the hold, and the first write completes whole.
  EXPECT_EQ(Resolved(Settle(first))["name"], JSValue("uno.pdf"));
  EXPECT_EQ(Text(pt::ReadFileBytes(path)), "uno");
}

TEST_F(FileSaverTest, CancellingResolvesCanceledAndAFailingDialogRejectsWithTheSystemsText) {
  pt::AnswerNextDialog(DialogAnswer::Cancel());
  EXPECT_EQ(Resolved(Settle(Save("a", "pdf", "PDF", "AAAA"))), kCanceled);
  pt::AnswerNextDialog(DialogAnswer::Fail(E_FAIL, L"El explorador no responde."));
  EXPECT_EQ(Rejection(Settle(Save("a", "pdf", "PDF", "AAAA"))),
            "No se pudo abrir el diálogo para guardar: El explorador no responde.");
  // Neither left the dialog taken.
  EXPECT_EQ(Resolved(SaveTo(files.Root() / "a.pdf"))["name"], JSValue("a.pdf"));
}

TEST_F(FileSaverTest, ContentThatIsNotBase64IsRejectedAfterTheDialogAndNotListed) {
  auto path = files.Root() / "malo.pdf";
  pt::AnswerNextDialog(DialogAnswer::Choose(path));
  // Base64 is decoded only after the dialog, so the rejection comes from the write step, after one
  // dialog, and the path is never listed.
  EXPECT_EQ(Rejection(Settle(Save("malo", "pdf", "PDF", "esto no es base64"))),
            "No se pudo guardar el archivo: The parameter is incorrect.");
  EXPECT_EQ(pt::ShownDialogs().size(), 1u);
  EXPECT_EQ(Rejection(Open(pt::WindowsPath(path))), kNotSavedHere);
}

TEST_F(FileSaverTest, AWriteThatFailsRejectsLeavesTheFileAsItWasAndIsNotListed) {
  auto folder = files.Root() / "Documentos";
  fs::create_directory(folder);
  auto path = folder / "ventas.xlsx";
  const std::string yesterday(8 * 1024, 'v');
  struct Case {
    const char* name;
    std::function<std::shared_ptr<void>()> hindrance;
    std::string content;
    const char* message;
  } cases[] = {
      {"the file is held open by another program",
       [&] { return std::make_shared<pt::FileInUse>(path); }, "nuevo",
       "The process cannot access the file because it is being used by another process."},
      {"the disk is full", [] { return std::make_shared<pt::DiskSpace>(0); }, std::string(100 * 1024, 'n'),
       "There is not enough space on the disk."},
      {"the disk fills half-way", [] { return std::make_shared<pt::DiskSpace>(50 * 1024); },
       std::string(100 * 1024, 'n'), "There is not enough space on the disk."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from yesterday's 8 KiB file and sets up one hindrance for the length of a
    // single save.
    pt::WriteFileBytes(path, std::vector<uint8_t>(yesterday.begin(), yesterday.end()));
    {
      // The hindrance lives only inside this block; destroying it frees the file or the disk
      // before the checks below.
      auto hindrance = c.hindrance();
      EXPECT_EQ(Rejection(SaveTo(path, c.content, "xlsx")), std::string("No se pudo guardar el archivo: ") + c.message);
    }
    // The old bytes are expected whole, even in the case where 50 KiB of the new 100 KiB would
    // have fit.
    EXPECT_EQ(Text(pt::ReadFileBytes(path)), yesterday);
    // No temporary or partial file is left in the folder after a failed write.
    EXPECT_EQ(Entries(folder), std::set<std::string>{"ventas.xlsx"}) << "nothing of the write is left beside it";
    // A failed save does not add its path to the list that openFile checks.
    EXPECT_EQ(Rejection(Open(pt::WindowsPath(path))), kNotSavedHere);
  }
}

TEST_F(FileSaverTest, ASaveOntoALinkAnotherUserPutInASharedFolderIsRefusedAndWritesNothing) {
  // Only root can give a link to another user, so the test is skipped otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "only root makes another user's link";
  auto shared = files.Root() / "Compartida";
  fs::create_directory(shared);
  // 01777 makes the folder writable by everyone, with the sticky bit set.
  fs::permissions(shared, static_cast<fs::perms>(01777));
  auto usersFile = files.Root() / "ventas.xlsx";
  pt::WriteFileBytes(usersFile, {'a', 'y', 'e', 'r'});
  auto link = shared / "reporte.pdf";
  fs::create_symlink(usersFile, link);
  // lchown changes the link itself, not its target, so the link belongs to user and group 65534
  // rather than to the test's root user.
  ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);

  // The save is refused: the target keeps its bytes, the link stays a link, nothing else appears
  // beside it, and the path is not listed.
  EXPECT_EQ(Rejection(SaveTo(link)), "No se pudo guardar el archivo: Access is denied.");
  EXPECT_EQ(Text(pt::ReadFileBytes(usersFile)), "ayer");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Entries(shared), std::set<std::string>{"reporte.pdf"});
  EXPECT_EQ(Rejection(Open(pt::WindowsPath(link))), kNotSavedHere);
}

TEST_F(FileSaverTest, TwoSavesOfOnePathLeaveExactlyOneOfThemWhole) {
  auto folder = files.Root() / "Documentos";
  fs::create_directory(folder);
  auto path = folder / "a.pdf";
  const std::string first(1000, '1'), second(507, '2');
  // The next file write is held part-way, as the assertion message says, with the 1000-byte save
  // still unfinished.
  auto held = pt::HoldNextFileWrite(500);
  pt::AnswerNextDialog(DialogAnswer::Choose(path));
  auto longer = Save("a", "pdf", "PDF", Base64(first));
  pt::RunUntilIdle();
  ASSERT_TRUE(held.Reached()) << "the first save is half-way through its write";

  pt::AnswerNextDialog(DialogAnswer::Choose(path));
  // The 507-byte save of the same path runs whole while the first is held.
  EXPECT_EQ(Resolved(Settle(Save("a", "pdf", "PDF", Base64(second))))["size"], JSValue(int64_t{507}));
  EXPECT_EQ(Text(pt::ReadFileBytes(path)), second);
  held.Release();
  EXPECT_EQ(Resolved(Settle(longer))["size"], JSValue(int64_t{1000}));
  // The save that finishes last wins, whole, and no extra file is left beside it.
  EXPECT_EQ(Text(pt::ReadFileBytes(path)), first) << "the save that finished last, whole";
  EXPECT_EQ(Entries(folder), std::set<std::string>{"a.pdf"});
}

TEST_F(FileSaverTest, WithoutAUiDispatcherBothMethodsRejectAtOnce) {
  auto path = files.Root() / "a.pdf";
  // One save first, so its path is listed; then the dispatcher property is replaced with an empty
  // dispatcher.
  Resolved(SaveTo(path));
  instance.Js().Context().Properties().Set(ReactDispatcherHelper::UIDispatcherProperty(), ReactDispatcher());
  const char* noWindow = "No se pudo abrir el diálogo para guardar: la app no tiene ventana.";
  EXPECT_EQ(Rejection(Settle(Save("a", "pdf", "PDF", "AAAA"))), noWindow);
  EXPECT_EQ(Rejection(Open(pt::WindowsPath(path))), noWindow);
  EXPECT_EQ(Rejection(Open(L"Z:\\otro.pdf")), kNotSavedHere);  // the list is asked first
  // Only the first save showed a dialog, and nothing reached the shell.
  EXPECT_EQ(pt::ShownDialogs().size(), 1u);
  EXPECT_TRUE(pt::ShellExecutions().empty());
}

TEST(FileSaverWindow, WithTheMainWindowGoneAndNoActiveWindowNoDialogOpensAndTheFlagStaysFree) {
  pt::DialogRecorder dialogRecorder;
  pt::TemporaryAppData files;
  // A window that existed and is gone, given to the instance as its main window.
  HWND gone = pt::AddWindow(GetCurrentProcessId());
  pt::RemoveWindow(gone);
  pt::TestReactInstance instance{{std::make_shared<quorvel::CompReactPackageProvider>()},
                                 reinterpret_cast<uintptr_t>(gone)};
  // Run twice: had the first attempt left SaveDialogBusy set, the second would be refused as busy,
  // not for the missing window.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    // The queued cancel would close any dialog that did open, so ShownDialogs, not a hang, shows
    // such a dialog.
    pt::AnswerNextDialog(DialogAnswer::Cancel());
    auto call = instance.Js().Call("FileSaver", "saveFile", {JSValue("a"), JSValue("pdf"), JSValue(""), JSValue("AAAA")});
    pt::RunUntilIdle();
    ASSERT_TRUE(call->done);
    EXPECT_EQ(call->outcome.value["message"], JSValue("No se pudo abrir el diálogo para guardar: la app no tiene ventana."));
  }
  EXPECT_TRUE(pt::ShownDialogs().empty());
}

// ---- openFile and the saved-file list ----

TEST_F(FileSaverTest, ASavedFileOpensThroughTheShellAndNoOtherPathDoes) {
  auto path = files.Root() / "Cierre.pdf";
  auto saved = Resolved(SaveTo(path));
  // The path is taken from the save's result, as JavaScript would receive it.
  const std::wstring windowsPath = plat::to_hstring(saved["path"].AsString());
  EXPECT_EQ(Resolved(Open(windowsPath)), JSValue(true));
  auto opened = pt::ShellExecutions();
  ASSERT_EQ(opened.size(), 1u);
  // ShellExecuteW gets no owner window, the "open" verb, no parameters or directory, and
  // SW_SHOWNORMAL.
  EXPECT_EQ(opened[0].owner, nullptr);
  EXPECT_EQ(opened[0].verb, L"open");
  EXPECT_EQ(opened[0].file, windowsPath);
  EXPECT_EQ(opened[0].parameters, L"");
  EXPECT_EQ(opened[0].directory, L"");
  EXPECT_EQ(opened[0].showCommand, SW_SHOWNORMAL);

  auto upper = windowsPath;
  upper.replace(upper.size() - 4, 4, L".PDF");
  auto other = files.Root() / "Otro.pdf";
  pt::WriteFileBytes(other, {'x'});
  // The list compares exact strings. So the empty path, an upper-case extension, an existing file
  // never saved, a trailing space and a lower-case drive letter are each refused.
  const std::wstring refused[] = {L"", upper, pt::WindowsPath(other), windowsPath + L" ", L"z:" + windowsPath.substr(2)};
  for (auto& p : refused) {
    SCOPED_TRACE(to_string(p));
    EXPECT_EQ(Rejection(Open(p)), kNotSavedHere);
  }
  EXPECT_EQ(pt::ShellExecutions().size(), 1u);
}

TEST_F(FileSaverTest, ASavedFileDeletedLaterStaysListedAndTheShellsCodeIsReported) {
  auto path = files.Root() / "borrado.gz";
  Resolved(SaveTo(path, "\x1f\x8b", "gz"));
  fs::remove(path);
  // The deleted file is still listed and reaches the shell. The shell's return value of 32 or less
  // is put into the message.
  EXPECT_EQ(Rejection(Open(pt::WindowsPath(path))), "No se pudo abrir el archivo, código 2");
  fs::remove_all(files.Root());
  // Removing the whole folder gives a different shell code than removing only the file.
  EXPECT_EQ(Rejection(Open(pt::WindowsPath(path))), "No se pudo abrir el archivo, código 3");
}

TEST_F(FileSaverTest, TheListKeepsThe32NewestPathsAndASaveAgainMovesAPathToTheNewestEnd) {
  auto report = [&](int i) { return files.Root() / ("reporte-" + std::to_string(i) + ".pdf"); };
  auto opens = [&](const fs::path& p) { return Open(pt::WindowsPath(p)).kind == Kind::Resolved; };

  Resolved(SaveTo(report(0)));
  // Paths 0 to 31 fill the list to its limit of 32.
  for (int i = 1; i <= 31; ++i) Resolved(SaveTo(report(i)));  // 0..31: a full list
  EXPECT_TRUE(opens(report(0)));

  // RememberSavedFile erases 0 and appends it again, giving 1..31 then 0, still 32 entries.
  Resolved(SaveTo(report(0), "otra vez"));  // 0 moves to the newest end, still one entry
  Resolved(SaveTo(report(32)));             // the 33rd path pushes out the oldest, now 1
  EXPECT_TRUE(opens(report(0)));
  EXPECT_FALSE(opens(report(1)));
  for (int i = 2; i <= 32; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(opens(report(i)));
  }
  // 33 is appended, the list reaches 33, and the oldest entry, 2, is dropped.
  Resolved(SaveTo(report(33)));  // and then 2 goes; 0 stays, as one entry
  EXPECT_FALSE(opens(report(2)));
  EXPECT_TRUE(opens(report(0)));
}

TEST_F(FileSaverTest, APathSavedTwiceTakesOnePlaceInTheList) {
  auto report = [&](int i) { return files.Root() / ("informe-" + std::to_string(i) + ".pdf"); };
  auto opens = [&](const fs::path& p) { return Open(pt::WindowsPath(p)).kind == Kind::Resolved; };
  const fs::path first = files.Root() / "primero.pdf";
  const fs::path twice = files.Root() / "dos-veces.pdf";

  // 33 saves of 32 different paths: a second entry for `twice` would push `first` out.
  Resolved(SaveTo(first));
  Resolved(SaveTo(twice));
  Resolved(SaveTo(twice, "otra vez"));
  // Worked: first, twice, twice again and 30 reports make 33 saves but 32 paths. The second save
  // of twice only moves its entry, so first stays.
  for (int i = 1; i <= 30; ++i) Resolved(SaveTo(report(i)));
  EXPECT_TRUE(opens(first));
  EXPECT_TRUE(opens(twice));

  // The 33rd different path pushes out the oldest, then the next oldest.
  Resolved(SaveTo(report(31)));
  EXPECT_FALSE(opens(first));
  EXPECT_TRUE(opens(twice));
  // Report 32 pushes out twice, the next oldest, because its second save moved it only one place.
  Resolved(SaveTo(report(32)));
  EXPECT_FALSE(opens(twice));
  EXPECT_TRUE(opens(report(1)));
}

TEST_F(FileSaverTest, AfterThirtyThreeDifferentSavesTheFirstIsRefused) {
  auto report = [&](int i) { return files.Root() / std::string("r").append(std::to_string(i)).append(".xlsx"); };
  // 33 different paths, so the list drops the first one saved.
  for (int i = 0; i < 33; ++i) Resolved(SaveTo(report(i), "hoja", "xlsx"));
  EXPECT_EQ(Rejection(Open(pt::WindowsPath(report(0)))), kNotSavedHere);
  EXPECT_EQ(Resolved(Open(pt::WindowsPath(report(1)))), JSValue(true));
}

// ---- through the headless bridge ----

TEST(FileSaverProcess, TheBridgeChoosesWhereAReportIsSavedAndItOpensAgain) {
  pt::TemporaryAppData files;
  auto report = files.Root() / "Cierre 1.pdf";
  // The child gets the temporary folder as its data home and an empty QUORVEL_SHELL_OPEN.
  pt::ChildProcess quorvel("Quorvel", {}, {"XDG_DATA_HOME=" + files.Root().string(), "QUORVEL_SHELL_OPEN="});
  // The "sim" answer and the save's resolution may come in either order, so they are collected
  // into a set; a missing line shows as "(none)".
  auto twoLines = [&] {
    std::set<std::string> lines;
    for (int i = 0; i < 2; ++i) lines.insert(quorvel.ReadLine().value_or("(none)"));
    return lines;
  };
  std::string windowsPath = ToJson(JSValue(pt::WindowsPath(report)));  // quoted and escaped

  quorvel.WriteLine(R"({"id":1,"module":"FileSaver","method":"saveFile","args":["Cierre 1","pdf","PDF","JVBERi0xLjc="]})");
  // A "sim" line answers the dialog the child has open, here with a host path.
  quorvel.WriteLine(R"({"id":2,"sim":"dialog","answer":"path","path":")" + report.string() + R"("})");
  EXPECT_EQ(twoLines(), (std::set<std::string>{
                            R"({"id":2,"sim":"ok"})",
                            R"({"id":1,"resolve":{"name":"Cierre 1.pdf","path":)" + windowsPath + R"(,"size":8}})",
                        }));
  EXPECT_EQ(Text(pt::ReadFileBytes(report)), "%PDF-1.7");

  quorvel.WriteLine(R"({"id":3,"module":"FileSaver","method":"openFile","args":[)" + windowsPath + "]}");
  EXPECT_EQ(quorvel.ReadLine(), R"({"id":3,"resolve":true})");
  // A path never saved gets the full rejection object, with code EUNSPECIFIED and a null userInfo.
  quorvel.WriteLine(R"({"id":4,"module":"FileSaver","method":"openFile","args":["Z:\\etc\\passwd"]})");
  EXPECT_EQ(quorvel.ReadLine(),
            R"({"id":4,"reject":{"code":"EUNSPECIFIED","message":"Ese archivo no lo guardó la app en esta sesión.","userInfo":null}})");

  // A Windows path in the answer is taken as it stands.
  quorvel.WriteLine(R"({"id":5,"module":"FileSaver","method":"saveFile","args":["b","gz","","H4s="]})");
  // This dialog answer gives the path in Windows form, unlike the host path in the first answer.
  quorvel.WriteLine(R"({"id":6,"sim":"dialog","answer":"path","path":)" +
                    ToJson(JSValue(pt::WindowsPath(files.Root() / "b.gz"))) + "}");
  EXPECT_EQ(twoLines().count(R"({"id":6,"sim":"ok"})"), 1u);
  EXPECT_EQ(Text(pt::ReadFileBytes(files.Root() / "b.gz")), "\x1f\x8b");
  quorvel.CloseInput();
  EXPECT_EQ(quorvel.Wait(), 0);
}

TEST(FileSaverProcess, ASaveDialogOpenWhenTheInputEndsEndsWithTheWindowAndIsAnsweredBeforeTheExit) {
  // The end of the input gives the person at the dialog its 30 s; then the window is destroyed
  // and its dialog with it, unanswered: the call answers as a cancelled dialog does, before the
  // process ends. Three copies at once, as the answer leaves while the process is ending.
  constexpr int kCopies = 3;
  std::vector<std::unique_ptr<pt::ChildProcess>> copies;
  for (int i = 0; i < kCopies; ++i) {
    // Three children run at once, each with its own pending save.
    auto& quorvel = *copies.emplace_back(std::make_unique<pt::ChildProcess>());
    quorvel.WriteLine(R"({"id":1,"module":"FileSaver","method":"saveFile","args":["Cierre","pdf","PDF","JVBERi0xLjc="]})");
    // Closing the input right after the call leaves the dialog open with nobody to answer it.
    quorvel.CloseInput();
  }
  for (auto& quorvel : copies) {
    // 45 s leaves room for the 30 s described above; exactly one line must come, the cancel.
    EXPECT_EQ(quorvel->RemainingLines(std::chrono::seconds(45)),
              std::vector<std::string>{R"({"id":1,"resolve":{"canceled":true}})"});
    EXPECT_EQ(quorvel->Wait(std::chrono::seconds(10)), 0);
  }
}

TEST(FileSaverProcess, AnOrdinaryUserReplacesOnlyWhatTheyMayWriteAndKeepsTheGroupTheyMayGive) {
  // Making files owned by another user needs root, so the test is skipped otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "making another user's files takes root";
  const uid_t user = 65534;
  const gid_t userGroup = 65534, sharedGroup = 4243;  // the user is in the shared group too
  // mkdtemp rewrites the XXXXXX in place, so the name must be a writable array.
  char name[] = "/tmp/quorvel-user-XXXXXX";
  const fs::path home = mkdtemp(name);
  // Cleanup removes the folder when the test ends, even after a failed ASSERT.
  struct Cleanup {
    fs::path folder;
    ~Cleanup() { fs::remove_all(folder); }
  } cleanup{home};
  // Makes a folder when content is empty, otherwise a file with that content, then sets its owner
  // and mode. An ASSERT here returns only from the lambda.
  auto make = [](const fs::path& path, uid_t uid, gid_t gid, mode_t mode, std::string_view content = "") {
    if (content.empty()) fs::create_directory(path);
    else pt::WriteFileBytes(path, std::vector<uint8_t>(content.begin(), content.end()));
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  };
  make(home, user, userGroup, 0755);
  for (const char* folder : {"data", "session"}) make(home / folder, user, userGroup, 0700);
  make(home / "Documentos", user, userGroup, 0755);
  make(home / "Archivo", 0, 0, 0755);  // the user may not make files in it

  // setpriv runs the program as user and group 65534 with supplementary group 4243; its data and
  // session folders belong to that user.
  pt::ChildProcess quorvel("/usr/bin/setpriv",
                           {"--reuid=65534", "--regid=65534", "--groups=4243", pt::ProgramFolder() + "/Quorvel"},
                           {"XDG_DATA_HOME=" + (home / "data").string(),
                            "QUORVEL_SESSION_DIR=" + (home / "session").string(), "QUORVEL_SHELL_OPEN="});
  const std::string denied = "No se pudo guardar el archivo: Access is denied.";
  struct Case {
    const char* name;
    fs::path path;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    std::string rejection;  // empty: saved
    uid_t uidAfter;
    gid_t gidAfter;
  } cases[] = {
      {"their own read-only report", home / "Documentos" / "propio.pdf", user, userGroup, 0444, denied, user, userGroup},
      {"root's report in their folder", home / "Documentos" / "de root.pdf", 0, 0, 0644, denied, 0, 0},
      {"root's report their group may write", home / "Documentos" / "compartido.pdf", 0, sharedGroup, 0664, "",
       user, sharedGroup},
      {"their report in a folder they may not write", home / "Archivo" / "cierre.pdf", user, userGroup, 0644, denied,
       user, userGroup},
  };
  int id = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    make(c.path, c.uid, c.gid, c.mode, "el de ayer");
    // Each case takes two ids, one for the save call and one for its dialog answer.
    const int call = ++id, answer = ++id;
    quorvel.WriteLine(R"({"id":)" + std::to_string(call) +
                      R"(,"module":"FileSaver","method":"saveFile","args":["x","pdf","PDF","JVBERi0xLjc="]})");
    quorvel.WriteLine(R"({"id":)" + std::to_string(answer) + R"(,"sim":"dialog","answer":"path","path":)" +
                      ToJson(JSValue(c.path.string())) + "}");
    std::set<std::string> lines;
    for (int i = 0; i < 2; ++i) lines.insert(quorvel.ReadLine().value_or("(none)"));
    const std::string settled =
        c.rejection.empty()
            ? R"({"id":)" + std::to_string(call) + R"(,"resolve":{"name":)" + ToJson(JSValue(c.path.filename().string())) +
                  R"(,"path":)" + ToJson(JSValue(pt::WindowsPath(c.path))) + R"(,"size":8}})"
            : R"({"id":)" + std::to_string(call) + R"(,"reject":{"code":"EUNSPECIFIED","message":)" +
                  ToJson(JSValue(c.rejection)) + R"(,"userInfo":null}})";
    EXPECT_EQ(lines, (std::set<std::string>{R"({"id":)" + std::to_string(answer) + R"(,"sim":"ok"})", settled}));
    // A refused save leaves yesterday's bytes; a saved one holds the 8 new bytes.
    EXPECT_EQ(Text(pt::ReadFileBytes(c.path)), c.rejection.empty() ? "%PDF-1.7" : "el de ayer");
    struct stat info {};
    ASSERT_EQ(stat(c.path.c_str(), &info), 0);
    // The mode is kept in every case. A replaced file ends up owned by the writing user but keeps
    // its group.
    EXPECT_EQ(info.st_mode & 07777, c.mode);
    EXPECT_EQ(info.st_uid, c.uidAfter);
    EXPECT_EQ(info.st_gid, c.gidAfter) << "the group is kept where the user may give it";
    // No name starting with .quorvel-write- is left in the folder, whether the save succeeded or
    // was refused.
    for (auto& entry : Entries(c.path.parent_path()))
      EXPECT_EQ(entry.rfind(".quorvel-write-", 0), std::string::npos) << "nothing of the write is left beside it";
  }
  quorvel.CloseInput();
  // Closing the input ends the child, which must exit with code 0.
  EXPECT_EQ(quorvel.Wait(), 0);
}
