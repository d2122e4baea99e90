// Every test case starts with an empty stand-in world, also when several cases share one process
// (a test binary run by hand rather than case by case through ctest).
#include <gtest/gtest.h>

#include "StandIn.h"

namespace {

class FreshWorld : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { quorvel::printer::standin::TheWorld() = {}; }
};

const bool kRegistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshWorld);
  return true;
}();

}  // namespace
