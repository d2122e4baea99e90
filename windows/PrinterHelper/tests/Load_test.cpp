// Speed and memory of the request path: many small requests in one block, and one raw request of
// 64 MiB of print data (a line of about 114 MiB).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <fstream>

#include "Base64.h"
#include "RequestLoop.h"
#include "StandIn.h"
#include "TestLines.h"

namespace quorvel::printer {
namespace {

TEST(Load, HundredThousandRequestsInOneBlockAreAnsweredInLinearTime) {
  constexpr int kRequests = 100000;
  std::string block;
  for (int i = 0; i < kRequests; ++i) block += testing::RequestLine("{\"id\":" + std::to_string(i) + ",\"op\":\"bt_list\"}");
  const auto started = std::chrono::steady_clock::now();
  const testing::Transcript transcript = testing::RunLoop({block});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(transcript.answers.size(), static_cast<std::size_t>(kRequests));
  for (int i = 0; i < kRequests; i += 9973) {
    EXPECT_EQ(transcript.answers[static_cast<std::size_t>(i)],
              testing::SuccessEnvelope(std::to_string(i), R"({"devices":[]})"));
  }
  EXPECT_EQ(transcript.answers.back(), testing::SuccessEnvelope(std::to_string(kRequests - 1), R"({"devices":[]})"));
  // Quadratic copying of the 3.4 MB of pending input would take minutes; linear takes well under 1 s
  // (a few seconds under the sanitizers).
  EXPECT_LT(seconds, 20.0);
  std::printf("100000 requests answered in %.3f s\n", seconds);
}

std::uint8_t PatternByte(std::size_t i) { return static_cast<std::uint8_t>((i * 131) ^ (i >> 9)); }

// The request line of a raw job, produced block by block as standard input asks for it, so that
// the test itself never holds the line.
class RawRequestSource {
 public:
  explicit RawRequestSource(std::size_t dataSize) : dataSize_(dataSize) {}

  std::size_t Read(char* buffer, std::size_t capacity) {
    while (outer_.size() - outerPos_ < capacity && !finished_) Produce();
    const std::size_t count = std::min(capacity, outer_.size() - outerPos_);
    std::memcpy(buffer, outer_.data() + outerPos_, count);
    outerPos_ += count;
    if (outerPos_ == outer_.size()) {
      outer_.clear();
      outerPos_ = 0;
    }
    return count;
  }
  std::size_t lineSize() const { return lineSize_; }

 private:
  // Appends the next JSON bytes to json_, then encodes whole groups of three to the outer text.
  void Produce() {
    if (stage_ == 0) {
      json_ += R"({"id":"big","op":"raw","printer":"Cocina","document":"Grande","data":")";
      stage_ = 1;
    } else if (stage_ == 1) {
      std::string data;
      const std::size_t n = std::min<std::size_t>(3 * 16384, dataSize_ - dataPos_);
      for (std::size_t i = 0; i < n; ++i) data.push_back(static_cast<char>(PatternByte(dataPos_ + i)));
      dataPos_ += n;
      json_ += Base64Encode(data);
      if (dataPos_ == dataSize_) stage_ = 2;
    } else {
      json_ += "\"}";
      finished_ = true;
    }
    const std::size_t whole = finished_ ? json_.size() : json_.size() / 3 * 3;
    std::string encoded = Base64Encode(std::string_view(json_).substr(0, whole));
    json_.erase(0, whole);
    lineSize_ += encoded.size();
    outer_.erase(0, outerPos_);
    outerPos_ = 0;
    outer_ += encoded;
    if (finished_) {
      outer_ += "\n";
      ++lineSize_;
    }
  }

  std::size_t dataSize_;
  std::size_t dataPos_ = 0;
  int stage_ = 0;
  bool finished_ = false;
  std::string json_;
  std::string outer_;
  std::size_t outerPos_ = 0;
  std::size_t lineSize_ = 0;
};

// Peak resident bytes of this process since the last ResetPeakResident (VmHWM, reset through
// /proc/self/clear_refs), so that earlier work in the same process does not count.
void ResetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }
double PeakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == "VmHWM:") {
      double kib = 0;
      status >> kib;
      return kib * 1024.0;
    }
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) * 1024.0;
}

TEST(Load, A64MiBRawJobStaysWithinFourTimesItsLine) {
  ResetPeakResident();
  constexpr std::size_t kDataSize = std::size_t{64} << 20;
  auto& world = standin::TheWorld();
  standin::AddPrinter(u"Cocina", u"USB001");
  world.checksumPrintedBytes = true;
  RawRequestSource source(kDataSize);
  world.inputSource = [&source](char* buffer, std::size_t capacity) { return source.Read(buffer, capacity); };

  EXPECT_EQ(RunRequestLoop(), 0);

  std::uint64_t expected = 14695981039346656037ull;
  for (std::size_t i = 0; i < kDataSize; ++i) expected = (expected ^ PatternByte(i)) * 1099511628211ull;
  ASSERT_EQ(world.jobs.size(), 1u);
  EXPECT_EQ(world.jobs[0].byteCount, kDataSize);
  EXPECT_EQ(world.printedChecksum, expected);
  const std::string answerLine = world.output.substr(7, world.output.size() - 9);
  EXPECT_EQ(Base64Decode(answerLine),
            testing::SuccessEnvelope(R"("big")", R"({"printer_name":"Cocina","bytes":67108864,"job":1,"port":"USB001"})"));

  const double peakBytes = PeakResidentBytes();
  std::printf("line %zu bytes, peak resident %.1f MB (%.2f x the line)\n", source.lineSize(), peakBytes / 1e6,
              peakBytes / static_cast<double>(source.lineSize()));
#if defined(QUORVEL_MEASURE_MEMORY)
  EXPECT_LE(peakBytes, 4.0 * static_cast<double>(source.lineSize()));
#endif
}

}  // namespace
}  // namespace quorvel::printer
