/*
 * A process-wide model, guarded by one mutex, stands in for the package identity, its installed
 * folder, its application and its startup tasks. Package::Current and StartupTask read the model,
 * and the testing functions write it. Startup tasks are records shared by id, so a StartupTask
 * obtained earlier sees later test changes to its record. StartPackageApplication spawns the
 * configured program and hands the wait for it to a detached thread.
 */
#include "platform/package.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/standin/access.h"
#include "platform/standin/child_spawn.h"
#include "platform/standin/desktop.h"
#include "platform/standin/storage_model.h"
#include "platform/testing/package.h"
#include "platform/text.h"

extern char** environ;

namespace plat {

namespace {

constexpr HRESULT APPMODEL_ERROR_NO_PACKAGE = static_cast<HRESULT>(0x80073D54);
constexpr HRESULT ERROR_NOT_FOUND_HR = static_cast<HRESULT>(0x80070490);

// state holds a StartupTaskState as an int; the two flags, set by the testing functions, make
// State or RequestEnableAsync raise E_FAIL.
struct TaskRecord {
  int state = 0;
  bool failStateRead = false;
  bool failRequest = false;
};

struct PackageModel {
  std::mutex mutex;
  std::optional<std::wstring> identity;
  std::optional<std::filesystem::path> installedFolder;  // empty: the executable's folder
  std::optional<std::filesystem::path> application;      // the program the package starts
  std::optional<PackageId> idDetails;                   // empty: the defaults of SetPackageIdDetails
  std::map<std::wstring, std::shared_ptr<TaskRecord>> tasks;
};

// The model is allocated once and never deleted, so it stays reachable for the rest of the
// process.
PackageModel& Model() {
  static auto* model = new PackageModel();
  return *model;
}

}  // namespace

// The record is shared with the model, so DeclareStartupTask and the Fail functions for the same
// id reach tasks already handed out.
struct StartupTask::Impl {
  std::shared_ptr<TaskRecord> record;
};

Package Package::Current() {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  if (!m.identity) throw hresult_error(APPMODEL_ERROR_NO_PACKAGE, L"The process has no package identity.");
  Package package;
  if (m.idDetails) {
    package.id_ = detail::StandinAccess::Make<PackageId>(*m.identity, m.idDetails->Version(),
                                                         m.idDetails->Architecture(), m.idDetails->FullName());
  } else {
    package.id_ =
        detail::StandinAccess::Make<PackageId>(*m.identity, PackageVersion{1, 0, 0, 0}, ProcessorArchitecture::X64,
                                               *m.identity + L"_1.0.0.0_x64__8q3rv2k0m1tzc");
  }
  // The folder is converted to a Windows path before it becomes the installed location.
  std::filesystem::path folder = m.installedFolder ? *m.installedFolder
                                                   : std::filesystem::path(standin::ExecutablePath()).parent_path();
  package.installedLocation_ = detail::StorageAccess::MakeFolder(standin::ToWindowsPath(folder.string()));
  return package;
}

IAsyncOperation<StartupTask> StartupTask::GetAsync(std::wstring taskId) {
  // The model is read only after moving to a background thread, so a missing identity or an
  // unknown id fails the returned operation.
  co_await resume_background();
  std::shared_ptr<TaskRecord> record;
  {
    auto& m = Model();
    std::lock_guard lock(m.mutex);
    if (!m.identity) throw hresult_error(APPMODEL_ERROR_NO_PACKAGE, L"The process has no package identity.");
    auto it = m.tasks.find(taskId);
    if (it == m.tasks.end()) throw hresult_error(ERROR_NOT_FOUND_HR, L"Element not found.");
    record = it->second;
  }
  co_return StartupTask(std::make_shared<Impl>(Impl{record}));
}

// The record is read under the model mutex because the testing functions write it from other
// threads.
StartupTaskState StartupTask::State() const {
  std::lock_guard lock(Model().mutex);
  if (impl_->record->failStateRead) throw hresult_error(E_FAIL);
  return static_cast<StartupTaskState>(impl_->record->state);
}

IAsyncOperation<StartupTaskState> StartupTask::RequestEnableAsync() const {
  // The shared record is copied before suspending, so the body never touches impl_ after resuming.
  auto record = impl_->record;
  co_await resume_background();
  std::lock_guard lock(Model().mutex);
  if (record->failRequest) throw hresult_error(E_FAIL);
  // Only Disabled turns into Enabled; any other state, for example one that policy disables, is
  // returned unchanged.
  if (record->state == static_cast<int>(StartupTaskState::Disabled)) record->state = static_cast<int>(StartupTaskState::Enabled);
  co_return static_cast<StartupTaskState>(record->state);
}

// Only Enabled turns into Disabled; other states stay as they are.
void StartupTask::Disable() const {
  std::lock_guard lock(Model().mutex);
  if (impl_->record->state == static_cast<int>(StartupTaskState::Enabled))
    impl_->record->state = static_cast<int>(StartupTaskState::Disabled);
}

// The system starts the package's application as the user does: in the user's session (this
// process's environment), with no standard input or output of this process's, no descriptor of
// it, and the signals as a new program has them; it is reaped when it ends.
bool standin::StartPackageApplication(const std::wstring& arguments) {
  // The program path is copied under the lock, and the spawn happens after the lock is released.
  std::string program;
  {
    std::lock_guard lock(Model().mutex);
    if (!Model().identity || !Model().application) return false;
    program = Model().application->string();
  }
  std::vector<std::string> args{program};
  // The whole argument text is passed as one argv entry and is not split, so L"a b" arrives as a
  // single "a b". Empty text adds no entry.
  if (!arguments.empty()) args.push_back(to_string(arguments));
  std::vector<char*> argv;
  // argv points into the strings in args, so args must outlive posix_spawn; the trailing nullptr
  // ends the list.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  InitChildFileActions(actions);
  // Descriptors 3 and up are closed in the child, after the actions InitChildFileActions set up.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  InitChildAttributes(attributes);
  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno; on failure no child exists, so
  // nothing is waited for.
  int failed = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return false;
  std::thread([pid] {
    int status = 0;
    // waitpid is retried only when a signal interrupts it; the detached thread lets the caller
    // return without waiting.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

namespace testing {

void SetPackageApplication(std::optional<std::filesystem::path> program) {
  std::lock_guard lock(Model().mutex);
  Model().application = std::move(program);
}

void SetPackageIdentity(std::optional<std::wstring> name) {
  std::lock_guard lock(Model().mutex);
  Model().identity = std::move(name);
}

void SetPackageInstalledFolder(std::optional<std::filesystem::path> linuxFolder) {
  std::lock_guard lock(Model().mutex);
  Model().installedFolder = std::move(linuxFolder);
}

// The name is left empty because Current replaces it with the identity.
void SetPackageIdDetails(PackageVersion version, int architecture, std::wstring fullName) {
  std::lock_guard lock(Model().mutex);
  Model().idDetails = detail::StandinAccess::Make<PackageId>(
      std::wstring(), version, static_cast<ProcessorArchitecture>(architecture), std::move(fullName));
}

void DeclareStartupTask(const std::wstring& taskId, int state) {
  std::lock_guard lock(Model().mutex);
  // An existing record is reused, so its fail flags and its shared holders stay, and only the
  // state changes.
  auto& record = Model().tasks[taskId];
  if (!record) record = std::make_shared<TaskRecord>();
  record->state = state;
}

int StartupTaskStateValue(const std::wstring& taskId) {
  std::lock_guard lock(Model().mutex);
  auto it = Model().tasks.find(taskId);
  // An undeclared id gives -1.
  return it == Model().tasks.end() ? -1 : it->second->state;
}

void FailStartupTaskStateRead(const std::wstring& taskId, bool fail) {
  std::lock_guard lock(Model().mutex);
  // An undeclared id is ignored.
  if (auto it = Model().tasks.find(taskId); it != Model().tasks.end()) it->second->failStateRead = fail;
}

void FailStartupTaskRequest(const std::wstring& taskId, bool fail) {
  std::lock_guard lock(Model().mutex);
  if (auto it = Model().tasks.find(taskId); it != Model().tasks.end()) it->second->failRequest = fail;
}

}  // namespace testing
}  // namespace plat
