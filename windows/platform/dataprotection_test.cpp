#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/crypto.h"
#include "platform/dataprotection.h"
#include "platform/testing/async.h"
#include "platform/testing/dataprotection.h"

using namespace plat;
namespace pt = plat::testing;

namespace {

IBuffer Bytes(const std::string& text) {
  return CryptographicBuffer::CreateFromByteArray(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::string Text(const IBuffer& buffer) { return std::string(buffer.data(), buffer.data() + buffer.Length()); }

template <typename T>
T Await(IAsyncOperation<T> operation) {
  pt::RunUntilIdle();
  return operation.GetResults();
}

HRESULT FailureOf(IAsyncOperation<IBuffer> operation) {
  pt::RunUntilIdle();
  try {
    operation.GetResults();
  } catch (const hresult_error& error) {
    return error.code();
  }
  return S_OK;
}

}  // namespace

TEST(DataProtectionStandIn, MachineProtectionReadsForEveryUserAndUserProtectionOnlyForItsUser) {
  std::string secret = "número de la caja fuerte";
  auto forUser = Await(DataProtectionProvider(L"LOCAL=user").ProtectAsync(Bytes(secret)));
  auto forMachine = Await(DataProtectionProvider(L"local=machine").ProtectAsync(Bytes(secret)));
  for (auto* sealed : {&forUser, &forMachine}) {
    std::string raw = Text(*sealed);
    EXPECT_EQ(raw.find(secret), std::string::npos);
    EXPECT_EQ(raw.find("caja"), std::string::npos);
  }

  pt::SetCurrentUser(L"S-1-5-21-1-2-3-1002");
  DataProtectionProvider reader;
  EXPECT_EQ(FailureOf(reader.UnprotectAsync(forUser)), NTE_BAD_KEY_STATE);
  EXPECT_EQ(Text(Await(reader.UnprotectAsync(forMachine))), secret);
}

TEST(DataProtectionStandIn, ProtectingNeedsADescriptorThatNamesAPrincipal) {
  for (const wchar_t* descriptor : {L"", L"LOCAL=nobody", L"SID=S-1-5-32-544 OR LOCAL=user"}) {
    SCOPED_TRACE(to_string(descriptor));
    try {
      auto operation = DataProtectionProvider(descriptor).ProtectAsync(Bytes("x"));
      EXPECT_EQ(FailureOf(operation), E_INVALIDARG);
    } catch (const hresult_error& error) {
      EXPECT_EQ(error.code(), E_INVALIDARG);
    }
  }
  EXPECT_THROW(DataProtectionProvider(L"LOCAL=user").ProtectAsync(IBuffer()), hresult_error);
}

TEST(DataProtectionStandIn, EveryChangedByteIsNoticed) {
  auto sealed = Await(DataProtectionProvider(L"LOCAL=user").ProtectAsync(Bytes("1234")));
  std::vector<uint8_t> bytes(sealed.data(), sealed.data() + sealed.Length());
  DataProtectionProvider reader;
  for (size_t at = 0; at < bytes.size(); ++at) {
    SCOPED_TRACE(at);
    auto changed = bytes;
    changed[at] ^= 0x80;
    HRESULT failure = FailureOf(reader.UnprotectAsync(CryptographicBuffer::CreateFromByteArray(changed)));
    EXPECT_TRUE(failure == NTE_BAD_DATA || failure == NTE_BAD_KEY_STATE) << std::hex << failure;
  }
  EXPECT_EQ(Text(Await(reader.UnprotectAsync(CryptographicBuffer::CreateFromByteArray(bytes)))), "1234");
}
