#include "platform/settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/testing/errors.h"
#include "platform/testing/settings.h"
#include "platform/testing/storage.h"

using namespace plat;
namespace pt = plat::testing;
using pt::CodeOf;
namespace fs = std::filesystem;

namespace {

struct SettingsTest : ::testing::Test {
  pt::TemporaryAppData appData;
  ApplicationDataContainerSettings Values() { return ApplicationData::Current().LocalSettings().Values(); }
};

}  // namespace

TEST_F(SettingsTest, ValuesKeepTheirTypeAndUnboxOnlyAsIt) {
  double nan = std::numeric_limits<double>::quiet_NaN();
  double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const wchar_t* key;
    std::shared_ptr<IInspectable> value;
    PropertyType type;
  } cases[] = {
      {L"int32", box_value(int32_t{-7}), PropertyType::Int32},
      {L"int64", box_value(int64_t{1} << 40), PropertyType::Int64},
      {L"double", box_value(1.875), PropertyType::Double},
      {L"nan", box_value(nan), PropertyType::Double},
      {L"infinite", box_value(-inf), PropertyType::Double},
      {L"boolean", box_value(true), PropertyType::Boolean},
      {L"string", box_value(L"tamaño"), PropertyType::String},
  };
  for (auto& c : cases) Values().Insert(c.key, c.value);
  // A fresh container reads what the first one stored.
  auto values = Values();
  EXPECT_EQ(values.Size(), std::size(cases));
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "key " << plat::to_string(c.key));
    auto stored = values.TryLookup(c.key);
    ASSERT_TRUE(stored);
    EXPECT_EQ(dynamic_cast<const IPropertyValue&>(*stored).Type(), c.type);
    EXPECT_EQ(unbox_value_or<double>(stored, -1.0) == -1.0, c.type != PropertyType::Double)
        << "only a double unboxes as a double";
  }
  EXPECT_EQ(unbox_value<int32_t>(values.Lookup(L"int32")), -7);
  EXPECT_EQ(unbox_value<int64_t>(values.Lookup(L"int64")), int64_t{1} << 40);
  EXPECT_EQ(unbox_value<double>(values.Lookup(L"double")), 1.875);
  EXPECT_TRUE(std::isnan(unbox_value<double>(values.Lookup(L"nan"))));
  EXPECT_EQ(unbox_value<double>(values.Lookup(L"infinite")), -inf);
  EXPECT_TRUE(unbox_value<bool>(values.Lookup(L"boolean")));
  EXPECT_EQ(unbox_value<std::wstring>(values.Lookup(L"string")), L"tamaño");
  EXPECT_EQ(CodeOf([&] { unbox_value<double>(values.Lookup(L"int32")); }), E_NOINTERFACE);
  EXPECT_EQ(CodeOf([&] { unbox_value<bool>(nullptr); }), E_NOINTERFACE);
}

TEST_F(SettingsTest, InsertReplacesRemoveDeletesAndMissingKeysAreOutOfBounds) {
  auto values = Values();
  EXPECT_FALSE(values.Insert(L"WindowFullScreen", box_value(L"yes")));
  EXPECT_TRUE(values.Insert(L"WindowFullScreen", box_value(true))) << "replaces the string";
  EXPECT_TRUE(unbox_value<bool>(values.Lookup(L"WindowFullScreen")));
  EXPECT_EQ(values.Size(), 1u);

  EXPECT_EQ(values.TryLookup(L"UiScaleFactor"), nullptr);
  EXPECT_FALSE(values.HasKey(L"UiScaleFactor"));
  EXPECT_EQ(CodeOf([&] { values.Lookup(L"UiScaleFactor"); }), E_BOUNDS);
  EXPECT_EQ(CodeOf([&] { values.Remove(L"UiScaleFactor"); }), E_BOUNDS);
  EXPECT_EQ(CodeOf([&] { values.Insert(L"UiScaleFactor", nullptr); }), E_INVALIDARG);

  values.Remove(L"WindowFullScreen");
  EXPECT_EQ(values.Size(), 0u);
}

TEST_F(SettingsTest, TheValuesLiveInAFileBesideTheLocalFolder) {
  Values().Insert(L"UiScaleFactor", box_value(1.0));
  pt::DiskSyncRecorder recorder;
  Values().Insert(L"UiScaleFactor", box_value(1.5));
  EXPECT_EQ(pt::LocalSettingsFile(), appData.Root() / "Settings" / "settings.dat");
  EXPECT_TRUE(fs::is_regular_file(pt::LocalSettingsFile()));
  using Step = pt::DiskSync::Step;
  EXPECT_TRUE(pt::DiskSyncs() == (std::vector<pt::DiskSync>{{Step::ContentSynced, pt::LocalSettingsFile()},
                                                              {Step::Renamed, pt::LocalSettingsFile()},
                                                              {Step::FolderSynced, appData.Root() / "Settings"}}))
      << "a power cut leaves the old values or the new, whole";
  // Another process of the app changed them: this one sees the change.
  pt::WriteFileBytes(pt::LocalSettingsFile(), [] {
    std::string text = R"({"UiScaleFactor":["Double","0.75"]})";
    return std::vector<uint8_t>(text.begin(), text.end());
  }());
  EXPECT_EQ(unbox_value<double>(Values().Lookup(L"UiScaleFactor")), 0.75);
}

TEST_F(SettingsTest, FailuresLeaveTheStoredValuesAsTheyWere) {
  Values().Insert(L"UiScaleFactor", box_value(1.5));

  pt::FailSettingsWrites(true);
  EXPECT_EQ(CodeOf([&] { Values().Insert(L"UiScaleFactor", box_value(2.0)); }), HRESULT_ERROR_DISK_FULL);
  EXPECT_EQ(CodeOf([&] { Values().Remove(L"UiScaleFactor"); }), HRESULT_ERROR_DISK_FULL);
  pt::FailSettingsWrites(false);
  EXPECT_EQ(unbox_value<double>(Values().Lookup(L"UiScaleFactor")), 1.5);

  pt::SetLocalSettingsUnavailable(true);
  EXPECT_EQ(CodeOf([] { ApplicationData::Current().LocalSettings(); }), static_cast<HRESULT>(0x80073D54));
  pt::SetLocalSettingsUnavailable(false);

  pt::WriteFileBytes(pt::LocalSettingsFile(), {'{', 'x'});
  EXPECT_EQ(CodeOf([&] { Values().TryLookup(L"UiScaleFactor"); }), static_cast<HRESULT>(0x800703F1))
      << "a damaged store reads as an error, not as empty";
}

TEST_F(SettingsTest, AChangeThatRunsOutOfSpaceLeavesTheFileAsItWasAndNothingBesideIt) {
  Values().Insert(L"UiScaleFactor", box_value(1.5));
  const auto stored = pt::ReadFileBytes(pt::LocalSettingsFile());
  for (uint64_t free : {uint64_t{0}, uint64_t{stored.size() / 2}}) {
    SCOPED_TRACE(::testing::Message() << free << " bytes free");
    pt::DiskSpace disk(free);
    EXPECT_EQ(CodeOf([&] { Values().Insert(L"WindowFullScreen", box_value(true)); }), HRESULT_ERROR_DISK_FULL);
    EXPECT_EQ(CodeOf([&] { Values().Remove(L"UiScaleFactor"); }), HRESULT_ERROR_DISK_FULL);
    EXPECT_EQ(pt::ReadFileBytes(pt::LocalSettingsFile()), stored);
    std::vector<std::string> names;
    for (auto& entry : fs::directory_iterator(pt::LocalSettingsFile().parent_path()))
      names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"settings.dat"});
  }
  EXPECT_EQ(unbox_value<double>(Values().Lookup(L"UiScaleFactor")), 1.5);
  EXPECT_FALSE(Values().HasKey(L"WindowFullScreen"));
}
