// The request loop when memory runs out, and the memory it keeps, through the stand-in system.
// This program replaces the global allocation functions: while `FailAllocationsOver` is non-zero,
// every request for more bytes than that throws std::bad_alloc, the way an exhausted heap does;
// while `FailAtAllocation` is non-zero, it counts down with every allocation and the one that
// brings it to zero throws. `LiveBytes` is the number of bytes allocated and not yet freed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <new>

#include "Base64.h"
#include "RequestLoop.h"
#include "StandIn.h"
#include "TestLines.h"

namespace {
std::size_t FailAllocationsOver = 0;
std::size_t FailAtAllocation = 0;
std::size_t LiveBytes = 0;
// Each block starts with its size, in a header that keeps malloc's alignment.
constexpr std::size_t kHeader = alignof(std::max_align_t);
}  // namespace

// The replacements pair malloc with free themselves; g++ sees free called on what operator new
// returned once both are inlined (-Wmismatched-new-delete at -Os), which is the point here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (FailAllocationsOver != 0 && size > FailAllocationsOver) throw std::bad_alloc();
  if (FailAtAllocation != 0 && --FailAtAllocation == 0) throw std::bad_alloc();
  if (auto* block = static_cast<char*>(std::malloc(kHeader + size))) {
    *reinterpret_cast<std::size_t*>(block) = size;
    LiveBytes += size;
    return block + kHeader;
  }
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* data) noexcept {
  if (data == nullptr) return;
  char* const block = static_cast<char*>(data) - kHeader;
  LiveBytes -= *reinterpret_cast<std::size_t*>(block);
  std::free(block);
}
void operator delete(void* data, std::size_t) noexcept { operator delete(data); }
void operator delete[](void* data) noexcept { operator delete(data); }
void operator delete[](void* data, std::size_t) noexcept { operator delete(data); }
void operator delete(void* data, const std::nothrow_t&) noexcept { operator delete(data); }
void operator delete[](void* data, const std::nothrow_t&) noexcept { operator delete(data); }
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

TEST_F(OutOfMemory, EveryLineOfABlockThatMemoryCannotHoldGetsItsAnswer) {
  // Memory runs short just as one block arrives: neither of its first two lines can be held, the
  // third, short one can.
  const std::string block = std::string(3000, 'Q') + "\n" + std::string(3000, 'Q') + "\n" +
                            RequestLine(R"({"id":5,"op":"bt_list"})");
  FailAllocationsOver = 0;
  int reads = 0;
  standin::TheWorld().inputSource = [&](char* buffer, std::size_t capacity) -> std::size_t {
    if (++reads > 1) {
      FailAllocationsOver = 0;
      return 0;
    }
    FailAllocationsOver = 2048;  // more than any answer needs, less than either long line
    EXPECT_LE(block.size(), capacity);
    block.copy(buffer, block.size());
    return block.size();
  };
  const auto transcript = RunLoop({});
  EXPECT_EQ(transcript.exitCode, 0);
  ASSERT_EQ(transcript.answers.size(), 3u);
  EXPECT_EQ(transcript.answers[0], kUnknown);
  EXPECT_EQ(transcript.answers[1], kUnknown);
  EXPECT_EQ(transcript.answers[2], SuccessEnvelope("5", R"({"devices":[]})"));
}

// Standard input given out in reads of at most the block size from a list of pieces; `onRead`
// runs before each read with the number of reads before it.
class PiecedInput {
 public:
  explicit PiecedInput(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  std::function<void(std::size_t)> onRead;
  std::size_t Read(char* buffer, std::size_t capacity) {
    if (onRead) onRead(reads_);
    ++reads_;
    while (piece_ < pieces_.size() && offset_ == pieces_[piece_].size()) ++piece_, offset_ = 0;
    if (piece_ == pieces_.size()) return 0;
    const std::size_t count = std::min(capacity, pieces_[piece_].size() - offset_);
    pieces_[piece_].copy(buffer, count, offset_);
    offset_ += count;
    return count;
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t piece_ = 0;
  std::size_t offset_ = 0;
  std::size_t reads_ = 0;
};

TEST(HeldMemory, ALargeLinesMemoryIsGivenBackOnceItIsAnswered) {
  // A line of 11 MB (8 MiB of "data"), 20 small requests and the first half of one more; memory
  // is counted when the helper waits for input after answering them all.
  const std::string large = RequestLine(R"({"id":0,"op":"bt_list","data":")" + std::string(8u << 20, 'A') + "\"}");
  std::string small;
  for (int i = 1; i <= 20; ++i) small += RequestLine("{\"id\":" + std::to_string(i) + ",\"op\":\"bt_list\"}");
  const std::string last = RequestLine(R"({"id":21,"op":"bt_list"})");
  small += last.substr(0, 10);
  PiecedInput input({large, small, last.substr(10)});
  const std::size_t largeReads = (large.size() + kInputBlockSize - 1) / kInputBlockSize;
  std::size_t heldBefore = 0;
  std::size_t heldAfter = 0;
  input.onRead = [&](std::size_t reads) {
    if (reads == 0) heldBefore = LiveBytes;
    if (reads == largeReads + 1) heldAfter = LiveBytes;  // after the small requests' read
  };
  standin::TheWorld().inputSource = [&input](char* buffer, std::size_t capacity) { return input.Read(buffer, capacity); };
  const auto transcript = RunLoop({});
  ASSERT_EQ(transcript.answers.size(), 22u);
  EXPECT_EQ(transcript.answers[21], SuccessEnvelope("21", R"({"devices":[]})"));
  std::printf("held before the large line %zu bytes, after it %zu bytes\n", heldBefore, heldAfter);
  EXPECT_LE(heldAfter, heldBefore + kKeptPendingCapacity);
}

TEST(HeldMemory, NoHandleStaysOpenWhereverMemoryRunsOut) {
  // Every allocation of a request in turn fails: whatever the answer, or none when the loop
  // itself could not go on, every key, printer and port opened is closed again.
  const std::string requests[] = {
      R"({"id":1,"op":"raw","printer":"Caja","document":"Ticket","data":"G0BIb2xhCg=="})",
      R"({"id":2,"op":"serial","address":"COM3","label":"Barra","data":"G0BIb2xhCg==","wait":"1"})",
  };
  for (const std::string& request : requests) {
    for (std::size_t failing = 1;; ++failing) {
      SCOPED_TRACE(request + ", allocation " + std::to_string(failing));
      auto& world = standin::TheWorld();
      world = {};
      standin::AddPrinter(u"Otra", u"LPT1:");
      standin::AddPrinter(u"Caja", u"USB001");
      standin::AddSerialPort(u"COM3");
      world.inputChunks.push_back(RequestLine(request));
      FailAtAllocation = failing;
      const int exitCode = RunRequestLoop();
      const bool reached = FailAtAllocation == 0;
      FailAtAllocation = 0;
      EXPECT_EQ(exitCode, 0);
      EXPECT_EQ(world.openKeys, 0);
      EXPECT_EQ(world.openPrinters, 0);
      EXPECT_EQ(world.openSerialPorts, 0);
      EXPECT_LE(std::count(world.output.begin(), world.output.end(), '\n'), 2);
      if (!reached) break;  // the request ran to its end without that many allocations
      ASSERT_LT(failing, 100000u);
    }
  }
}

}  // namespace
}  // namespace quorvel::printer
