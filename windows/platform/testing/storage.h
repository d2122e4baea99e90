#pragma once
// Test controls for storage: a fresh local folder per test, the two forms of a path, files held
// open by another program, a disk that runs out of space, holds inside whole-file reads and
// writes, and a hook between reading a file's size and reading the file.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/storage.h"
#include "platform/testing/recorder.h"

namespace plat::testing {

// While alive, the app's local folder is LocalFolder() inside a fresh folder of its own under
// the temporary folder; Root() also takes the test's other files. Everything inside goes when
// it ends.
class TemporaryAppData {
 public:
  TemporaryAppData();
  ~TemporaryAppData();
  TemporaryAppData(const TemporaryAppData&) = delete;
  TemporaryAppData& operator=(const TemporaryAppData&) = delete;

  const std::filesystem::path& Root() const { return root_; }
  std::filesystem::path LocalFolder() const { return root_ / "LocalState"; }

 private:
  std::filesystem::path root_;
};

// A Linux path as the system's code sees it ("/a/b" is "Z:\a\b"), and back.
std::wstring WindowsPath(const std::filesystem::path& linuxPath);
std::filesystem::path LinuxPath(std::wstring_view windowsPath);

// While alive, another program holds the file open without sharing: reading, writing and
// deleting it through the platform fail with a sharing violation.
class FileInUse {
 public:
  explicit FileInUse(std::filesystem::path linuxPath);
  ~FileInUse();
  FileInUse(const FileInUse&) = delete;
  FileInUse& operator=(const FileInUse&) = delete;

 private:
  std::filesystem::path path_;
};

// While alive, whole-file writes (FileIO::WriteBufferAsync) wait before they touch the disk;
// they go on, on the thread pool, once it ends.
class WritesHeld {
 public:
  WritesHeld();
  ~WritesHeld();
  WritesHeld(const WritesHeld&) = delete;
  WritesHeld& operator=(const WritesHeld&) = delete;
};

// While alive, the disk has `bytesFree` bytes left for what the stand-in writes as file content
// (whole-file writes, the local settings): a write that needs more writes what fits, then fails
// as on a full disk (ERROR_DISK_FULL, "There is not enough space on the disk."). Space that a
// removed file gives back is not counted. Making a file, a folder or a link needs no space.
class DiskSpace {
 public:
  explicit DiskSpace(uint64_t bytesFree);
  ~DiskSpace();
  DiskSpace(const DiskSpace&) = delete;
  DiskSpace& operator=(const DiskSpace&) = delete;
};

// Runs once, on the thread that read it, right after the next read of a file's properties (so
// the file can change before it is read).
void AfterNextPropertiesRead(std::function<void()> hook);

// The next whole-file read (FileIO::ReadBufferAsync) stops, holding no thread, once it has
// started, until the hold is released; it then reads the file as it is at that time.
class HeldFileRead {
 public:
  struct State;
  explicit HeldFileRead(std::shared_ptr<State> state) : state_(std::move(state)) {}
  bool Reached() const;  // the read has come to the hold
  void Release() const;

 private:
  std::shared_ptr<State> state_;
};
HeldFileRead HoldNextFileRead();

// The next whole-file write (FileIO::WriteBufferAsync) stops, holding no thread, once it has
// written `bytes` bytes of its content (all of it when it has fewer), until the hold is
// released; it then writes the rest and finishes.
class HeldFileWrite {
 public:
  struct State;
  explicit HeldFileWrite(std::shared_ptr<State> state) : state_(std::move(state)) {}
  bool Reached() const;  // the write has come to the hold
  void Release() const;

 private:
  std::shared_ptr<State> state_;
};
HeldFileWrite HoldNextFileWrite(uint64_t bytes);

// How a whole-file replacement (a whole-file write, the local settings) reached the disk: its new
// content synced under its own name, renamed over the file, then the file's folder synced, so a
// power cut leaves the old content or the new. Kept while a DiskSyncRecorder lives.
struct DiskSync {
  enum class Step { ContentSynced, Renamed, FolderSynced };
  Step step;
  std::filesystem::path path;  // the file replaced; for FolderSynced its folder
  bool operator==(const DiskSync&) const = default;
};
struct DiskSyncRecords;
using DiskSyncRecorder = Recorder<DiskSyncRecords>;
// The steps taken while a DiskSyncRecorder lived, in order.
std::vector<DiskSync> DiskSyncs();

// Every byte behind a stream reference, as a reader opening it gets them.
std::vector<uint8_t> StreamContent(const RandomAccessStreamReference& reference);

// While alive, ends the test program (exit status 1, `what` on stderr) once it has lived 10 s:
// around a call that must not wait (an open of a named pipe), so that a wait fails the test
// instead of hanging it. Nothing waits while the call returns at once.
class WaitBound {
 public:
  explicit WaitBound(std::string what);
  ~WaitBound();
  WaitBound(const WaitBound&) = delete;
  WaitBound& operator=(const WaitBound&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Plain file helpers for tests, on Linux paths.
void WriteFileBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path);

}  // namespace plat::testing
