/*
 * Tests the file pickers against a simulated desktop. Each test binds pickers to a test window and
 * starts a pick, then drives the dialog through the testing helpers: it answers the dialog that is
 * open, queues answers for dialogs not yet shown, or removes the owner window. pt::RunUntilIdle
 * must run after an operation starts, before its dialog counts as shown or its result is read. The
 * fixture's DialogRecorder makes ShownDialogs list every dialog a test opens, in opening order,
 * with whether each is still open.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/dispatch.h"
#include "platform/pickers.h"
#include "platform/testing/async.h"
#include "platform/testing/desktop.h"
#include "platform/testing/pickers.h"
#include "platform/testing/storage.h"

using namespace plat;
namespace pt = plat::testing;
namespace fs = std::filesystem;
using pt::DialogAnswer;

namespace {

// Drains pending work, then reads the result. It gives the failure's HRESULT, or S_OK for a
// completed pick, which includes a cancel that yields a null file. Only hresult_error is caught,
// so any other exception fails the test.
HRESULT FailureOf(const IAsyncOperation<StorageFile>& operation) {
  pt::RunUntilIdle();
  try {
    operation.GetResults();
  } catch (const hresult_error& e) {
    return e.code();
  }
  return S_OK;
}

// Awaits the dialog as the system's code does, recording the file and the thread it resumed on.
fire_and_forget AwaitDialog(IAsyncOperation<StorageFile> dialog, StorageFile& chosen, std::thread::id& resumedOn) {
  // The co_await suspends until the dialog completes; the next line records the thread the
  // coroutine resumed on, for comparison with the UI thread.
  chosen = co_await dialog;
  resumedOn = std::this_thread::get_id();
}

// ShutdownQueue runs in the destructor body, before any member is destroyed.
struct PickersTest : ::testing::Test {
  // Creating the queue on the test thread makes this thread the UI thread that awaited picks
  // resume on.
  DispatcherQueueController ui = DispatcherQueueController::CreateOnCurrentThread();
  pt::TemporaryAppData files;
  HWND owner = pt::AddWindow(GetCurrentProcessId());
  // Built in place so a test can reset it to stop recording and emplace a new one.
  std::optional<pt::DialogRecorder> dialogRecorder{std::in_place};
  ~PickersTest() override { ui.ShutdownQueue(); }

  // Binds to the given window and adds one valid filter, so a pick reaches the dialog unless the
  // window makes it fail.
  FileOpenPicker OpenPicker(HWND window) {
    FileOpenPicker picker;
    EXPECT_EQ(picker.as<IInitializeWithWindow>()->Initialize(window), S_OK);
    picker.FileTypeFilter().push_back(L".png");
    return picker;
  }
  FileSavePicker SavePicker(HWND window) {
    FileSavePicker picker;
    EXPECT_EQ(picker.as<IInitializeWithWindow>()->Initialize(window), S_OK);
    // One named choice with one dotted extension, which a save dialog accepts.
    picker.FileTypeChoices()[L"PDF"] = {L".pdf"};
    return picker;
  }
};

}  // namespace

// Every failure here comes before any dialog is shown, as the empty ShownDialogs at the end
// checks.
TEST_F(PickersTest, APickerMustBeBoundToALiveWindowAndNeedsValidTypes) {
  FileOpenPicker unbound;
  unbound.FileTypeFilter().push_back(L".png");
  EXPECT_EQ(FailureOf(unbound.PickSingleFileAsync()), HRESULT_ERROR_INVALID_WINDOW_HANDLE);

  // Binding to a removed window still returns S_OK, as OpenPicker expects; only showing the dialog
  // fails.
  HWND gone = pt::AddWindow(GetCurrentProcessId());
  pt::RemoveWindow(gone);
  EXPECT_EQ(FailureOf(OpenPicker(gone).PickSingleFileAsync()), HRESULT_ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_EQ(FailureOf(SavePicker(gone).PickSaveFileAsync()), HRESULT_ERROR_INVALID_WINDOW_HANDLE);

  // Bound but given no filter; the binding result is not checked here.
  FileOpenPicker noFilter;
  noFilter.as<IInitializeWithWindow>()->Initialize(owner);
  EXPECT_EQ(FailureOf(noFilter.PickSingleFileAsync()), E_INVALIDARG);
  auto badFilter = OpenPicker(owner);
  // Added after the valid .png, so one bad entry fails the whole filter.
  badFilter.FileTypeFilter().push_back(L"png");
  EXPECT_EQ(FailureOf(badFilter.PickSingleFileAsync()), E_INVALIDARG);

  FileSavePicker noChoice;
  noChoice.as<IInitializeWithWindow>()->Initialize(owner);
  EXPECT_EQ(FailureOf(noChoice.PickSaveFileAsync()), E_INVALIDARG);
  auto unnamedChoice = SavePicker(owner);
  // A second choice with an empty name, beside the valid PDF one.
  unnamedChoice.FileTypeChoices()[L""] = {L".pdf"};
  EXPECT_EQ(FailureOf(unnamedChoice.PickSaveFileAsync()), E_INVALIDARG);
  auto bareExtension = SavePicker(owner);
  // Replaces the PDF choice's extensions with one that lacks its full stop.
  bareExtension.FileTypeChoices()[L"PDF"] = {L"pdf"};
  EXPECT_EQ(FailureOf(bareExtension.PickSaveFileAsync()), E_INVALIDARG);

  EXPECT_TRUE(pt::ShownDialogs().empty());
}

TEST_F(PickersTest, ADialogStaysOpenUntilAnsweredAndResumesTheUiThread) {
  auto uiThread = std::this_thread::get_id();
  std::thread::id resumedOn;
  StorageFile chosen;
  auto image = files.Root() / "foto.png";
  pt::WriteFileBytes(image, {1});
  AwaitDialog(OpenPicker(owner).PickSingleFileAsync(), chosen, resumedOn);
  pt::RunUntilIdle();
  EXPECT_EQ(pt::OpenDialogCount(), 1u);
  EXPECT_FALSE(chosen);

  // The answer comes from another thread, joined before the queue runs, so the completion must be
  // brought back to the UI thread.
  std::thread([&] { EXPECT_TRUE(pt::AnswerOpenDialog(DialogAnswer::Choose(image))); }).join();
  pt::RunUntilIdle();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen.Path(), pt::WindowsPath(image));
  EXPECT_EQ(resumedOn, uiThread);
  EXPECT_EQ(pt::OpenDialogCount(), 0u);
  // The dialog stays in the record after it closes, marked not open; with no dialog left, a
  // further answer returns false.
  EXPECT_FALSE(pt::ShownDialogs()[0].open);
  EXPECT_FALSE(pt::AnswerOpenDialog(DialogAnswer::Cancel()));
}

TEST_F(PickersTest, ShownDialogsAreKeptOnlyWhileARecorderLivesAndShowWhetherTheyAreStillOpen) {
  // With no recorder, the next dialog is shown and stays open but is never recorded.
  dialogRecorder.reset();
  auto unrecorded = OpenPicker(owner).PickSingleFileAsync();
  pt::RunUntilIdle();
  dialogRecorder.emplace();
  EXPECT_TRUE(pt::ShownDialogs().empty()) << "shown before any recorder";
  EXPECT_EQ(pt::OpenDialogCount(), 1u) << "still open all the same";

  // A queued answer waits for the next dialog to open and closes it at once.
  pt::AnswerNextDialog(DialogAnswer::Cancel());  // the next one closes at once
  auto cancelled = SavePicker(owner).PickSaveFileAsync();
  auto held = SavePicker(owner).PickSaveFileAsync();
  pt::RunUntilIdle();
  auto shown = pt::ShownDialogs();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].kind, pt::ShownDialog::Kind::Save);
  EXPECT_FALSE(shown[0].open) << "answered while another dialog stays open";
  EXPECT_TRUE(shown[1].open);

  // AnswerOpenDialog goes to the dialog open longest, so the unrecorded open dialog takes this
  // cancel and the held save dialog stays open.
  EXPECT_TRUE(pt::AnswerOpenDialog(DialogAnswer::Cancel()));  // the unrecorded one, open longest
  EXPECT_TRUE(pt::ShownDialogs()[1].open);
  EXPECT_TRUE(pt::AnswerOpenDialog(DialogAnswer::Cancel()));
  EXPECT_FALSE(pt::ShownDialogs()[1].open);
  // All three were cancelled, which completes with S_OK and a null file.
  for (auto* operation : {&unrecorded, &cancelled, &held}) EXPECT_EQ(FailureOf(*operation), S_OK);
}

TEST_F(PickersTest, QueuedAnswersGoToDialogsInTheOrderTheyOpenAndAHoldKeepsOneOpen) {
  // Queued answers go out in opening order: Hold leaves the first dialog open, and Cancel closes
  // the second.
  pt::AnswerNextDialog(DialogAnswer::Hold());
  pt::AnswerNextDialog(DialogAnswer::Cancel());
  auto first = OpenPicker(owner).PickSingleFileAsync();
  auto second = OpenPicker(owner).PickSingleFileAsync();
  pt::RunUntilIdle();
  EXPECT_EQ(first.Status(), AsyncStatus::Started);
  ASSERT_EQ(second.Status(), AsyncStatus::Completed);
  EXPECT_FALSE(second.GetResults());  // cancelled: no file

  // AnswerDialog goes to the open dialog when there is one; otherwise it is queued for the next,
  // as the following pick shows.
  pt::AnswerDialog(DialogAnswer::Fail(E_ACCESSDENIED));  // to the open one
  EXPECT_EQ(FailureOf(first), E_ACCESSDENIED);
  pt::AnswerDialog(DialogAnswer::Cancel());  // none open: for the next
  EXPECT_EQ(FailureOf(OpenPicker(owner).PickSingleFileAsync()), S_OK);
  // Three shown: the held dialog, the cancelled one, and the last pick's.
  EXPECT_EQ(pt::ShownDialogs().size(), 3u);
}

TEST_F(PickersTest, ADialogEndsWithItsOwnerWindowAsACancelAndOthersStayOpen) {
  HWND other = pt::AddWindow(GetCurrentProcessId());
  auto opened = OpenPicker(owner).PickSingleFileAsync();
  auto saved = SavePicker(owner).PickSaveFileAsync();
  auto elsewhere = OpenPicker(other).PickSingleFileAsync();
  pt::RunUntilIdle();
  ASSERT_EQ(pt::OpenDialogCount(), 3u);

  // Removing one window closes only the dialogs it owns; the dialog owned by other stays open.
  pt::RemoveWindow(owner);
  pt::RunUntilIdle();
  for (auto* operation : {&opened, &saved}) {
    ASSERT_EQ(operation->Status(), AsyncStatus::Completed);
    EXPECT_FALSE(operation->GetResults()) << "no file, as for a cancel";
  }
  EXPECT_EQ(elsewhere.Status(), AsyncStatus::Started);
  auto shown = pt::ShownDialogs();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_FALSE(shown[0].open);
  EXPECT_FALSE(shown[1].open);
  EXPECT_TRUE(shown[2].open);
  // The next answer goes to the dialog still open.
  EXPECT_TRUE(pt::AnswerOpenDialog(DialogAnswer::Cancel()));
  EXPECT_EQ(FailureOf(elsewhere), S_OK);
}

TEST_F(PickersTest, TheSaveDialogHandsBackAnExistingFileAndTheOpenDialogOnlyAnExistingOne) {
  auto fresh = files.Root() / "nuevo.pdf";
  pt::AnswerNextDialog(DialogAnswer::Choose(fresh));
  // A new name is created as an empty file before the operation completes.
  EXPECT_EQ(FailureOf(SavePicker(owner).PickSaveFileAsync()), S_OK);
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_EQ(fs::file_size(fresh), 0u);

  auto existing = files.Root() / "viejo.pdf";
  pt::WriteFileBytes(existing, {'v', 'i', 'e', 'j', 'o'});
  pt::AnswerNextDialog(DialogAnswer::Choose(existing));
  EXPECT_EQ(FailureOf(SavePicker(owner).PickSaveFileAsync()), S_OK);
  // An existing file is handed back unchanged; its five bytes stay until the app writes.
  EXPECT_EQ(fs::file_size(existing), 5u);  // replaced only when written

  // A new name that is a link naming nothing yet makes nothing where the link points.
  auto dangling = files.Root() / "enlace.pdf", target = files.Root() / "otro" / "lejos.pdf";
  // The link's target folder exists but the target does not, so creating the file through the link
  // would make it there.
  fs::create_directory(target.parent_path());
  fs::create_symlink(target, dangling);
  pt::AnswerNextDialog(DialogAnswer::Choose(dangling));
  // The pick fails with access denied, and the target still does not exist.
  EXPECT_EQ(FailureOf(SavePicker(owner).PickSaveFileAsync()), E_ACCESSDENIED);
  EXPECT_FALSE(fs::exists(target));

  // Saving into a missing folder fails with path not found; opening a missing file fails with file
  // not found.
  pt::AnswerNextDialog(DialogAnswer::Choose(files.Root() / "no" / "hay.pdf"));
  EXPECT_EQ(FailureOf(SavePicker(owner).PickSaveFileAsync()), HRESULT_ERROR_PATH_NOT_FOUND);
  pt::AnswerNextDialog(DialogAnswer::Choose(files.Root() / "falta.png"));
  EXPECT_EQ(FailureOf(OpenPicker(owner).PickSingleFileAsync()), HRESULT_ERROR_FILE_NOT_FOUND);
}
