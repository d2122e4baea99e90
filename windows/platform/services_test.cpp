/*
 * Tests the service functions: names are looked up without regard to case, queries honour the
 * rights a handle was opened with and report the buffer size they need, a handle outlives the
 * removal of its service, a second close fails, and the last error is kept per thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/services.h"
#include "platform/testing/services.h"

using namespace plat;
namespace pt = plat::testing;

TEST(ServicesStandIn, ServicesOpenByNameInAnyCaseAndAnswerWithTheRightsTheyWereOpenedWith) {
  pt::SetService(L"MariaDBQuorvel", {SERVICE_STOPPED, true});
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(manager, nullptr);
  SC_HANDLE service = OpenServiceW(manager, L"mariadbquorvel", SERVICE_QUERY_STATUS);
  ASSERT_NE(service, nullptr);

  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  // 8 bytes is too small: the call fails, and needed reports 36, the size of the status structure.
  EXPECT_FALSE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), 8, &needed));
  EXPECT_EQ(GetLastError(), 122u);
  EXPECT_EQ(needed, 36u);
  ASSERT_TRUE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status, &needed));
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);

  SERVICE_DELAYED_AUTO_START_INFO delayed{};
  EXPECT_FALSE(QueryServiceConfig2W(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, reinterpret_cast<BYTE*>(&delayed),
                                    sizeof delayed, &needed));
  // The handle holds only SERVICE_QUERY_STATUS, so a configuration query is refused even though
  // the buffer is large enough.
  EXPECT_EQ(GetLastError(), 5u) << "opened without SERVICE_QUERY_CONFIG";

  // A removed service stays readable through a handle opened before.
  pt::RemoveService(L"MariaDBQuorvel");
  EXPECT_TRUE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status, &needed));
  EXPECT_EQ(OpenServiceW(manager, L"MariaDBQuorvel", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);

  EXPECT_TRUE(CloseServiceHandle(service));
  // Closing the same handle a second time fails.
  EXPECT_FALSE(CloseServiceHandle(service));
  EXPECT_TRUE(CloseServiceHandle(manager));
  // Every handle opened here has been closed, so none is left open for later tests.
  EXPECT_EQ(pt::OpenServiceHandleCount(), 0u);
}

TEST(ServicesStandIn, TheLastErrorBelongsToTheThreadThatFailed) {
  pt::SetServiceManagerReachable(false);
  EXPECT_EQ(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT), nullptr);
  DWORD mine = GetLastError();
  EXPECT_NE(mine, 0u);
  // The other thread's failure sets its own last error and leaves this thread's as it was.
  // Reachability is shared, so the thread turns it back on before opening the manager.
  std::thread([] {
    pt::SetServiceManagerReachable(true);
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    OpenServiceW(manager, L"NoSuchService", SERVICE_QUERY_STATUS);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    CloseServiceHandle(manager);
  }).join();
  EXPECT_EQ(GetLastError(), mine);
}
