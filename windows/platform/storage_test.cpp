#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto.h"
#include "platform/storage.h"
#include "platform/storagefiles.h"
#include "platform/testing/async.h"
#include "platform/testing/storage.h"
#include "platform/testing/storagefiles.h"

using namespace plat;
namespace pt = plat::testing;
namespace fs = std::filesystem;

namespace {

template <typename Async>
auto Finish(const Async& async) {
  pt::RunUntilIdle();
  EXPECT_NE(async.Status(), AsyncStatus::Started);
  return async.GetResults();
}

template <typename Async>
HRESULT FailureOf(const Async& async) {
  try {
    Finish(async);
  } catch (const hresult_error& e) {
    return e.code();
  }
  return S_OK;
}

IBuffer Bytes(std::string_view text) {
  return CryptographicBuffer::CreateFromByteArray(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The names in a folder, sorted.
std::set<std::string> Entries(const fs::path& folder) {
  std::set<std::string> names;
  for (auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

fire_and_forget AwaitRead(StorageFile file, uint32_t& length, std::thread::id& resumedOn) {
  auto buffer = co_await FileIO::ReadBufferAsync(file);
  resumedOn = std::this_thread::get_id();
  length = buffer.Length();
}

struct StorageTest : ::testing::Test {
  pt::TemporaryAppData appData;
  fs::path Make(const std::string& name, std::string_view content) {
    auto path = appData.Root() / name;
    pt::WriteFileBytes(path, std::vector<uint8_t>(content.begin(), content.end()));
    return path;
  }
  StorageFile Open(const fs::path& path) { return Finish(StorageFile::GetFileFromPathAsync(pt::WindowsPath(path))); }
};

}  // namespace

TEST_F(StorageTest, AFileIsNamedByItsWindowsPathWithNameAndTypeAsWritten) {
  auto file = Open(Make("Foto Mesa 4.JPG", "x"));
  EXPECT_EQ(file.Path(), pt::WindowsPath(appData.Root() / "Foto Mesa 4.JPG"));
  EXPECT_EQ(file.Path().substr(0, 3), L"Z:\\");
  EXPECT_EQ(file.Name(), L"Foto Mesa 4.JPG");
  EXPECT_EQ(file.FileType(), L".JPG");
  EXPECT_EQ(Open(Make("LEEME", "x")).FileType(), L"");
  EXPECT_EQ(Open(Make("cierre.tar.gz", "x")).FileType(), L".gz");
}

TEST_F(StorageTest, LookingUpAPathThatIsNoFileFails) {
  fs::create_directory(appData.Root() / "carpeta");
  struct Case {
    std::wstring path;
    HRESULT code;
  } cases[] = {{pt::WindowsPath(appData.Root() / "no-existe.pdf"), HRESULT_ERROR_FILE_NOT_FOUND},
               {pt::WindowsPath(appData.Root() / "carpeta"), HRESULT_ERROR_DIRECTORY},
               {L"relativo\\archivo.pdf", E_INVALIDARG},
               {L"", E_INVALIDARG}};
  for (auto& c : cases) {
    SCOPED_TRACE(to_string(c.path));
    EXPECT_EQ(FailureOf(StorageFile::GetFileFromPathAsync(c.path)), c.code);
  }
}

TEST_F(StorageTest, WholeFileReadsAndWritesGoThroughBuffers) {
  auto path = Make("reporte.pdf", "un contenido anterior bastante mas largo");
  auto file = Open(path);
  EXPECT_EQ(Finish(file.GetBasicPropertiesAsync()).Size(), 40u);

  const std::string pdf("%PDF-1.7\n\0\xff", 11);
  Finish(FileIO::WriteBufferAsync(file, Bytes(pdf)));
  EXPECT_EQ(Text(pt::ReadFileBytes(path)), pdf);  // replaced, not overwritten
  EXPECT_EQ(Finish(file.GetBasicPropertiesAsync()).Size(), 11u);

  auto buffer = Finish(FileIO::ReadBufferAsync(file));
  EXPECT_EQ(buffer.Length(), 11u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), buffer.Length()), pdf);

  Finish(FileIO::WriteBufferAsync(file, Bytes("")));
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_EQ(Finish(FileIO::ReadBufferAsync(file)).Length(), 0u);
}

TEST_F(StorageTest, TwoOverlappingWritesOfOneFileLeaveExactlyOneOfThem) {
  auto path = Make("a.pdf", "el de ayer");
  auto file = Open(path);
  const std::string longer(1000, 'L'), shorter(507, 's');
  auto held = pt::HoldNextFileWrite(500);
  auto first = FileIO::WriteBufferAsync(file, Bytes(longer));
  pt::RunUntilIdle();
  ASSERT_TRUE(held.Reached());
  EXPECT_EQ(Text(pt::ReadFileBytes(path)), "el de ayer") << "half-way through, a reader still meets the old content";

  Finish(FileIO::WriteBufferAsync(file, Bytes(shorter)));
  EXPECT_EQ(Text(pt::ReadFileBytes(path)), shorter);
  held.Release();
  Finish(first);
  EXPECT_EQ(Text(pt::ReadFileBytes(path)), longer) << "the last to finish replaced the file whole";
  EXPECT_EQ(Entries(appData.Root()), (std::set<std::string>{"LocalState", "a.pdf"}));
}

TEST_F(StorageTest, AWriteThatRunsOutOfSpaceLeavesTheOldFileWholeAndNothingBesideIt) {
  const std::string yesterday(8 * 1024, 'v');
  const std::string report(100 * 1024, 'n');
  struct Case {
    const char* name;
    uint64_t free;
  } cases[] = {{"the disk is full", 0}, {"it fills half-way", 50 * 1024}, {"one byte short", 100 * 1024 - 1}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = Make("reporte.pdf", yesterday);
    pt::DiskSpace disk(c.free);
    try {
      Finish(FileIO::WriteBufferAsync(Open(path), Bytes(report)));
      ADD_FAILURE() << "written without room";
    } catch (const hresult_error& e) {
      EXPECT_EQ(e.code(), HRESULT_ERROR_DISK_FULL);
      EXPECT_EQ(e.message(), L"There is not enough space on the disk.");
    }
    EXPECT_EQ(Text(pt::ReadFileBytes(path)), yesterday);
    EXPECT_EQ(Entries(appData.Root()), (std::set<std::string>{"LocalState", "reporte.pdf"}));
  }
  auto path = appData.Root() / "reporte.pdf";
  pt::DiskSpace justEnough(100 * 1024);
  Finish(FileIO::WriteBufferAsync(Open(path), Bytes(report)));
  EXPECT_EQ(Text(pt::ReadFileBytes(path)), report);
}

TEST_F(StorageTest, AReplacedFileKeepsItsPermissionsAndOwnerAndALinkInItsPlaceIsWrittenThrough) {
  auto path = Make("cierre.pdf", "viejo");
  fs::permissions(path, static_cast<fs::perms>(0640));
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(path.c_str(), 4242, 4243), 0);
  }
  Finish(FileIO::WriteBufferAsync(Open(path), Bytes("nuevo")));
  EXPECT_EQ(Text(pt::ReadFileBytes(path)), "nuevo");
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(info.st_uid, 4242u);
    EXPECT_EQ(info.st_gid, 4243u);
  }

  auto named = Make("real.pdf", "viejo");
  auto link = appData.Root() / "enlace.pdf";
  fs::create_symlink(named, link);
  Finish(FileIO::WriteBufferAsync(Open(link), Bytes("por el enlace")));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Text(pt::ReadFileBytes(named)), "por el enlace");
  EXPECT_EQ(Entries(appData.Root()), (std::set<std::string>{"LocalState", "cierre.pdf", "enlace.pdf", "real.pdf"}));
}

TEST_F(StorageTest, OnlyARegularFileThatNoStreamOfTheAppWritesIsReplaced) {
  auto folder = appData.Root() / "carpeta";
  auto pipe = appData.Root() / "tuberia";
  auto streamed = Make("descarga.msix", "a medias");
  // Looked up as files, then another program put something else in their place.
  auto folderFile = Open(Make("carpeta", "x"));
  fs::remove(folder);
  fs::create_directory(folder);
  auto pipeFile = Open(Make("tuberia", "x"));
  fs::remove(pipe);
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  auto stream = Finish(Open(streamed).OpenAsync(FileAccessMode::ReadWrite));
  struct Case {
    const char* name;
    StorageFile file;
    HRESULT code;
  } cases[] = {{"a folder", folderFile, E_ACCESSDENIED},
               {"a named pipe", pipeFile, E_ACCESSDENIED},
               {"a file the app's stream writes", Open(streamed), HRESULT_ERROR_SHARING_VIOLATION}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FailureOf(FileIO::WriteBufferAsync(c.file, Bytes("nuevo"))), c.code);
  }
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_EQ(fs::symlink_status(pipe).type(), fs::file_type::fifo);
  EXPECT_EQ(Text(pt::ReadFileBytes(streamed)), "a medias");
  EXPECT_EQ(Entries(appData.Root()), (std::set<std::string>{"LocalState", "carpeta", "descarga.msix", "tuberia"}));
  stream.Close();
  Finish(FileIO::WriteBufferAsync(Open(streamed), Bytes("entera")));
  EXPECT_EQ(Text(pt::ReadFileBytes(streamed)), "entera");
}

TEST_F(StorageTest, AFileGoneOrHeldOpenElsewhereFailsWithTheSystemsCode) {
  auto path = Make("ventas.xlsx", "hoja");
  auto file = Open(path);
  {
    pt::FileInUse excel(path);
    EXPECT_EQ(FailureOf(FileIO::WriteBufferAsync(file, Bytes("nuevo"))), HRESULT_ERROR_SHARING_VIOLATION);
    EXPECT_EQ(FailureOf(FileIO::ReadBufferAsync(file)), HRESULT_ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(DeleteFileW(pt::WindowsPath(path).c_str()));
    EXPECT_EQ(GetLastError(), 32u);
    EXPECT_EQ(Text(pt::ReadFileBytes(path)), "hoja");
  }
  fs::remove(path);
  EXPECT_EQ(FailureOf(file.GetBasicPropertiesAsync()), HRESULT_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(FailureOf(FileIO::ReadBufferAsync(file)), HRESULT_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(FailureOf(FileIO::WriteBufferAsync(file, Bytes("x"))), HRESULT_ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(fs::exists(path));

  try {
    Finish(FileIO::ReadBufferAsync(file));
  } catch (const hresult_error& e) {
    EXPECT_EQ(e.message(), L"The system cannot find the file specified.");
  }
}

TEST_F(StorageTest, AwaitedFromAUiThreadTheReadResumesThereAndItRanOnThePool) {
  auto controller = DispatcherQueueController::CreateOnCurrentThread();
  auto file = Open(Make("a.bin", "abc"));
  auto ui = std::this_thread::get_id();
  std::thread::id resumedOn;
  uint32_t length = 0;
  AwaitRead(file, length, resumedOn);
  pt::RunUntilIdle();
  EXPECT_EQ(resumedOn, ui);
  EXPECT_EQ(length, 3u);
  controller.ShutdownQueue();
}

TEST_F(StorageTest, TheLocalFolderIsTheTestsOwnAndWin32CallsReportTheirLastError) {
  auto local = ApplicationData::Current().LocalFolder();
  EXPECT_EQ(local.Path(), pt::WindowsPath(appData.LocalFolder()));
  EXPECT_EQ(local.Name(), L"LocalState");

  std::wstring work = local.Path() + L"\\HtmlToPdf";
  EXPECT_TRUE(CreateDirectoryW(work.c_str(), nullptr));
  EXPECT_TRUE(fs::is_directory(appData.LocalFolder() / "HtmlToPdf"));
  EXPECT_FALSE(CreateDirectoryW(work.c_str(), nullptr));
  EXPECT_EQ(GetLastError(), 183u);
  EXPECT_FALSE(CreateDirectoryW((work + L"\\a\\b").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), 3u);

  std::wstring html = work + L"\\factura.html";
  {
    std::ofstream out(FileSystemPath(html), std::ios::binary | std::ios::trunc);
    out << "<p>hola</p>";
  }
  EXPECT_EQ(Text(pt::ReadFileBytes(appData.LocalFolder() / "HtmlToPdf" / "factura.html")), "<p>hola</p>");
  EXPECT_TRUE(DeleteFileW(html.c_str()));
  EXPECT_FALSE(fs::exists(FileSystemPath(html)));
  EXPECT_FALSE(DeleteFileW(html.c_str()));
  EXPECT_EQ(GetLastError(), 2u);
  EXPECT_FALSE(DeleteFileW(work.c_str()));  // a folder is no file
  EXPECT_TRUE(fs::is_directory(FileSystemPath(work)));
}

// The folder GetTempPathW names, as a Linux path, or nothing with the last error when it fails.
std::optional<fs::path> TemporaryFolder(DWORD& lastError) {
  wchar_t buffer[260];
  SetLastError(0);
  DWORD length = GetTempPathW(260, buffer);
  lastError = GetLastError();
  if (length == 0 || length > 260) return std::nullopt;
  std::wstring text(buffer, length);
  EXPECT_EQ(text.back(), L'\\');
  text.pop_back();
  return pt::LinuxPath(text);
}

TEST_F(StorageTest, TheTemporaryFolderIsTheUsersOwnAndNoOtherIsNamed) {
  // $TMPDIR as shared as /tmp: anyone may add files, only their owner remove them.
  const fs::path shared = appData.Root() / "tmp";
  fs::create_directory(shared);
  fs::permissions(shared, static_cast<fs::perms>(01777));
  setenv("TMPDIR", shared.c_str(), 1);
  const fs::path own = shared / ("quorvel-temp-" + std::to_string(geteuid()));

  DWORD lastError = 0;
  EXPECT_EQ(TemporaryFolder(lastError), own);
  struct stat info {};
  ASSERT_EQ(lstat(own.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(info.st_uid, geteuid());

  const fs::path elsewhere = appData.Root() / "elsewhere";
  fs::create_directory(elsewhere);
  fs::permissions(elsewhere, fs::perms::owner_all);
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"written by everyone", [&] { fs::permissions(own, static_cast<fs::perms>(0777)); }},
      {"written by everyone, sticky as /tmp", [&] { fs::permissions(own, static_cast<fs::perms>(01777)); }},
      {"written by its group", [&] { fs::permissions(own, static_cast<fs::perms>(0770)); }},
      {"read by others", [&] { fs::permissions(own, static_cast<fs::perms>(0705)); }},
      {"another user's", [&] { pt::SetTemporaryFolderOwner(geteuid() + 1); }},
      {"a link to a folder of the user's own",
       [&] {
         fs::remove(own);
         fs::create_directory_symlink(elsewhere, own);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(own);
    ASSERT_EQ(TemporaryFolder(lastError), own);
    c.make();
    EXPECT_EQ(TemporaryFolder(lastError), std::nullopt);
    EXPECT_EQ(lastError, 5u);
    pt::SetTemporaryFolderOwner(std::nullopt);
  }
  if (geteuid() == 0) {
    SCOPED_TRACE("owned by another uid");
    fs::remove_all(own);
    ASSERT_EQ(TemporaryFolder(lastError), own);
    ASSERT_EQ(chown(own.c_str(), 4242, 4242), 0);
    EXPECT_EQ(TemporaryFolder(lastError), std::nullopt);
    EXPECT_EQ(lastError, 5u);
  }
  EXPECT_TRUE(fs::is_empty(elsewhere));
  unsetenv("TMPDIR");
}

TEST_F(StorageTest, OpeningOrCreatingAFileNeverGoesThroughALinkInItsPlace) {
  const fs::path victim = Make("victim.txt", "del otro usuario");
  const fs::path ghost = appData.Root() / "ghost.txt";
  const fs::path folderPath = appData.Root() / "updates";
  fs::create_directory(folderPath);
  fs::create_symlink(victim, folderPath / "Setup.exe");
  fs::create_symlink(ghost, folderPath / "ghost.exe");  // names nothing yet
  StorageFolder folder = Finish(StorageFolder::GetFolderFromPathAsync(pt::WindowsPath(folderPath)));

  for (const wchar_t* name : {L"Setup.exe", L"ghost.exe"}) {
    SCOPED_TRACE(to_string(name));
    for (auto option : {CreationCollisionOption::OpenIfExists, CreationCollisionOption::ReplaceExisting})
      EXPECT_EQ(FailureOf(folder.CreateFileAsync(name, option)), HRESULT_ERROR_STOPPED_ON_SYMLINK);
    EXPECT_EQ(FailureOf(folder.CreateFileAsync(name, CreationCollisionOption::FailIfExists)), HRESULT_ERROR_ALREADY_EXISTS);
  }
  StorageFile link = Open(folderPath / "Setup.exe");
  for (auto mode : {FileAccessMode::Read, FileAccessMode::ReadWrite}) {
    SCOPED_TRACE(mode == FileAccessMode::Read ? "read" : "read and write");
    try {
      Finish(link.OpenAsync(mode));
      ADD_FAILURE() << "opened through the link";
    } catch (const hresult_error& error) {
      EXPECT_EQ(error.code(), HRESULT_ERROR_STOPPED_ON_SYMLINK);
      EXPECT_EQ(error.message(), L"The create operation stopped after reaching a symbolic link.");
    }
  }
  EXPECT_EQ(Text(pt::ReadFileBytes(victim)), "del otro usuario");
  EXPECT_FALSE(fs::exists(ghost));

  // A file of the folder's own is made and opened as before.
  StorageFile own = Finish(folder.CreateFileAsync(L"own.exe", CreationCollisionOption::OpenIfExists));
  auto stream = Finish(own.OpenAsync(FileAccessMode::ReadWrite));
  Finish(stream.WriteAsync(Bytes("mío")));
  stream.Close();
  EXPECT_EQ(Text(pt::ReadFileBytes(folderPath / "own.exe")), "mío");
}

TEST_F(StorageTest, AFolderFindsANameWithoutRegardToTheCaseOfItsAsciiLetters) {
  const fs::path folderPath = appData.Root() / "updates";
  fs::create_directories(folderPath / "Sub");
  Make("updates/Report.PDF", "uno");
  StorageFolder folder = Finish(StorageFolder::GetFolderFromPathAsync(pt::WindowsPath(folderPath)));
  const std::wstring report = pt::WindowsPath(folderPath / "Report.PDF");

  for (const wchar_t* name : {L"report.pdf", L"REPORT.PDF", L"Report.PDF"}) {
    SCOPED_TRACE(to_string(name));
    IStorageItem item = Finish(folder.TryGetItemAsync(name));
    ASSERT_TRUE(item.IsOfType(StorageItemTypes::File));
    EXPECT_EQ(item.try_as<StorageFile>().Path(), report);  // the name it was made with
    EXPECT_EQ(Finish(folder.CreateFileAsync(name, CreationCollisionOption::OpenIfExists)).Path(), report);
    EXPECT_EQ(FailureOf(folder.CreateFileAsync(name, CreationCollisionOption::FailIfExists)), HRESULT_ERROR_ALREADY_EXISTS);
  }
  EXPECT_EQ(Text(pt::ReadFileBytes(folderPath / "Report.PDF")), "uno");
  EXPECT_EQ(Finish(folder.CreateFileAsync(L"rEPORT.pdf", CreationCollisionOption::ReplaceExisting)).Path(), report);
  EXPECT_EQ(Text(pt::ReadFileBytes(folderPath / "Report.PDF")), "");
  EXPECT_EQ(Finish(folder.TryGetItemAsync(L"SUB")).try_as<StorageFolder>().Path(), pt::WindowsPath(folderPath / "Sub"));
  EXPECT_EQ(Finish(folder.CreateFolderAsync(L"sub", CreationCollisionOption::OpenIfExists)).Path(),
            pt::WindowsPath(folderPath / "Sub"));
  EXPECT_EQ(FailureOf(folder.CreateFolderAsync(L"SUB", CreationCollisionOption::FailIfExists)), HRESULT_ERROR_ALREADY_EXISTS);
  EXPECT_EQ(Entries(folderPath), (std::set<std::string>{"Report.PDF", "Sub"}));

  // A new name is made as given; a name held twice (as only Linux allows) is found exactly, else
  // by the first in byte order.
  EXPECT_EQ(Finish(folder.CreateFileAsync(L"report.pdf.txt", CreationCollisionOption::OpenIfExists)).Path(),
            pt::WindowsPath(folderPath / "report.pdf.txt"));
  Make("updates/report.pdf", "dos");
  EXPECT_EQ(Finish(folder.TryGetItemAsync(L"report.pdf")).try_as<StorageFile>().Path(),
            pt::WindowsPath(folderPath / "report.pdf"));
  EXPECT_EQ(Finish(folder.TryGetItemAsync(L"REPORT.pdf")).try_as<StorageFile>().Path(), report);
  EXPECT_FALSE(Finish(folder.TryGetItemAsync(L"report.pd")));

  // A NUL ends a name for the system's calls: a name or path with one is refused, never cut.
  const std::wstring cut = std::wstring(L"report.pdf") + L'\0' + L".exe";
  EXPECT_EQ(FailureOf(folder.CreateFileAsync(cut, CreationCollisionOption::ReplaceExisting)), E_INVALIDARG);
  EXPECT_EQ(FailureOf(folder.TryGetItemAsync(cut)), E_INVALIDARG);
  EXPECT_EQ(FailureOf(StorageFile::GetFileFromPathAsync(report + L'\0' + L".exe")), E_INVALIDARG);
  EXPECT_EQ(Text(pt::ReadFileBytes(folderPath / "report.pdf")), "dos");
}

TEST_F(StorageTest, AHandleThatOnlyAsksSeesALinkItselfAndEveryNameOfAFile) {
  const fs::path file = Make("file.exe", "contenido");
  const fs::path second = appData.Root() / "second.exe";
  const fs::path link = appData.Root() / "link.exe";
  const fs::path dangling = appData.Root() / "dangling.exe";
  fs::create_symlink(file, link);
  fs::create_symlink(appData.Root() / "nothing", dangling);
  auto handleTo = [](const fs::path& path, DWORD access, DWORD flags) {
    return CreateFileW(pt::WindowsPath(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, flags, nullptr);
  };
  struct Seen {
    DWORD attributes = 0, links = 0;
    bool operator==(const Seen&) const = default;
  };
  auto look = [&](const fs::path& path, DWORD access, DWORD flags) -> std::optional<Seen> {
    HANDLE handle = handleTo(path, access, flags);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION information{};
    EXPECT_TRUE(GetFileInformationByHandle(handle, &information));
    CloseHandle(handle);
    return Seen{information.dwFileAttributes, information.nNumberOfLinks};
  };
  const Seen kOneName{FILE_ATTRIBUTE_NORMAL, 1}, kTwoNames{FILE_ATTRIBUTE_NORMAL, 2}, kLink{FILE_ATTRIBUTE_REPARSE_POINT, 1};
  EXPECT_EQ(look(file, 0, FILE_FLAG_OPEN_REPARSE_POINT), kOneName);
  EXPECT_EQ(look(link, 0, FILE_FLAG_OPEN_REPARSE_POINT), kLink);
  EXPECT_EQ(look(dangling, 0, FILE_FLAG_OPEN_REPARSE_POINT), kLink);
  EXPECT_EQ(look(link, GENERIC_READ, 0), kOneName);  // followed, without the flag
  fs::create_hard_link(file, second);
  EXPECT_EQ(look(file, 0, FILE_FLAG_OPEN_REPARSE_POINT), kTwoNames);
  EXPECT_EQ(look(second, GENERIC_READ, FILE_FLAG_OPEN_REPARSE_POINT), kTwoNames);
  HANDLE handle = handleTo(file, 0, 0);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  BY_HANDLE_FILE_INFORMATION information{};
  ASSERT_TRUE(GetFileInformationByHandle(handle, &information));
  EXPECT_EQ(information.nFileSizeLow, 9u);
  EXPECT_EQ(information.nFileSizeHigh, 0u);
  // Such a handle reads nothing.
  char byte = 0;
  DWORD read = 0;
  EXPECT_FALSE(ReadFile(handle, &byte, 1, &read, nullptr));
  EXPECT_EQ(GetLastError(), 5u);
  CloseHandle(handle);

  // Reading through a link opened itself is refused; what names nothing is not found; a folder is
  // no file; only a reader meets another program's sharing.
  EXPECT_EQ(handleTo(link, GENERIC_READ, FILE_FLAG_OPEN_REPARSE_POINT), INVALID_HANDLE_VALUE);
  EXPECT_EQ(handleTo(dangling, GENERIC_READ, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), 2u);
  EXPECT_EQ(handleTo(appData.Root(), 0, FILE_FLAG_OPEN_REPARSE_POINT), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), 5u);
  pt::FileInUse held(file);
  EXPECT_EQ(handleTo(file, GENERIC_READ, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), 32u);
  EXPECT_EQ(look(file, 0, FILE_FLAG_OPEN_REPARSE_POINT), kTwoNames);
}

TEST(Storage, EachTemporaryAppDataIsFreshAndGoesAwayWithItsFiles) {
  fs::path first;
  {
    pt::TemporaryAppData appData;
    first = appData.Root();
    pt::WriteFileBytes(appData.LocalFolder() / "x", {1, 2, 3});
  }
  EXPECT_FALSE(fs::exists(first));
  pt::TemporaryAppData again;
  EXPECT_NE(again.Root(), first);
  EXPECT_TRUE(fs::is_empty(again.LocalFolder()));
}

TEST(Streams, WritesLandAtThePositionAndAReferenceSeesEveryByte) {
  InMemoryRandomAccessStream stream;
  EXPECT_EQ(stream.WriteAsync(Bytes("abcdef")).GetResults(), 6u);
  EXPECT_EQ(stream.Position(), 6u);
  stream.Seek(2);
  stream.WriteAsync(Bytes("XY")).GetResults();
  EXPECT_EQ(stream.Size(), 6u);
  EXPECT_EQ(stream.Position(), 4u);
  stream.Seek(8);
  stream.WriteAsync(Bytes("Z")).GetResults();
  auto reference = RandomAccessStreamReference::CreateFromStream(stream);
  EXPECT_EQ(Text(pt::StreamContent(reference)), std::string("abXYef\0\0Z", 9));
}
