// The request loop when memory runs out, through the stand-in system. This program replaces the
// global allocation functions: while `FailAllocationsOver` is non-zero, every request for more
// bytes than that throws std::bad_alloc, the way an exhausted heap does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "Base64.h"
#include "RequestLoop.h"
#include "StandIn.h"
#include "TestLines.h"

namespace {
std::size_t FailAllocationsOver = 0;
}  // namespace

// The replacements pair malloc with free themselves; g++ sees free called on what operator new
// returned once both are inlined (-Wmismatched-new-delete at -Os), which is the point here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (FailAllocationsOver != 0 && size > FailAllocationsOver) throw std::bad_alloc();
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
#pragma GCC diagnostic pop

namespace quorvel::printer {
namespace {

using testing::FailureEnvelope;
using testing::RequestLine;
using testing::RunLoop;
using testing::SuccessEnvelope;

constexpr std::size_t kHeapLimit = 4u << 20;  // bytes of one allocation
const std::string kUnknown = FailureEnvelope("null", "Error desconocido del programa de impresion.");

class OutOfMemory : public ::testing::Test {
 protected:
  void SetUp() override { FailAllocationsOver = kHeapLimit; }
  void TearDown() override { FailAllocationsOver = 0; }
};

TEST_F(OutOfMemory, ALineTooLongToHoldGetsTheFixedAnswerAndTheLoopGoesOn) {
  // The long line arrives in 64 KiB pieces; its LF comes in the same chunk as the next request.
  std::vector<std::string> chunks(2 * kHeapLimit / 65536, std::string(65536, 'Q'));
  chunks.push_back("QQ\n" + RequestLine(R"({"id":2,"op":"bt_list"})"));
  const auto transcript = RunLoop(std::move(chunks));
  FailAllocationsOver = 0;
  EXPECT_EQ(transcript.exitCode, 0);
  ASSERT_EQ(transcript.lines.size(), 3u);
  EXPECT_EQ(transcript.lines[0], "ready");
  EXPECT_EQ(transcript.answers[0], kUnknown);
  EXPECT_EQ(transcript.answers[1], SuccessEnvelope("2", R"({"devices":[]})"));
  EXPECT_TRUE(transcript.allEndInCrLf);
}

TEST_F(OutOfMemory, TheRestOfTheDroppedLineIsSkippedOverLaterReads) {
  std::vector<std::string> chunks(2 * kHeapLimit / 65536, std::string(65536, 'Q'));
  chunks.push_back(std::string(1000, 'Q'));
  chunks.push_back("QQ\n");
  chunks.push_back(RequestLine(R"({"id":3,"op":"bt_list"})"));
  const auto transcript = RunLoop(std::move(chunks));
  FailAllocationsOver = 0;
  EXPECT_EQ(transcript.exitCode, 0);
  ASSERT_EQ(transcript.answers.size(), 2u);
  EXPECT_EQ(transcript.answers[0], kUnknown);
  EXPECT_EQ(transcript.answers[1], SuccessEnvelope("3", R"({"devices":[]})"));
}

TEST_F(OutOfMemory, WithNoMemoryLeftTheLoopEndsWithZero) {
  // Not even the input block can be had: no answer can be given, and the process ends normally.
  standin::TheWorld().inputChunks.push_back(RequestLine(R"({"id":4,"op":"bt_list"})"));
  FailAllocationsOver = 16;
  const int exitCode = RunRequestLoop();
  FailAllocationsOver = 0;
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(standin::TheWorld().output, "ready\r\n");
}

}  // namespace
}  // namespace quorvel::printer
