/*
 * Checks BufReader and BufWriter against a source that counts its reads and a sink that records
 * each write separately and can be made to fail.
 */
#include "proto/stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/errc.h"

namespace zenmar::proto {
namespace {

using Bytes = std::vector<uint8_t>;

struct CountingSource : StreamReader {
  Bytes data;
  std::size_t pos = 0;
  int reads = 0;
  Result<std::size_t> Read(std::span<uint8_t> buf) override {
    ++reads;
    if (pos == data.size()) return base::fail(base::ErrEOF());
    std::size_t n = std::min(buf.size(), data.size() - pos);
    std::memcpy(buf.data(), data.data() + pos, n);
    pos += n;
    return n;
  }
};

struct Sink : StreamWriter {
  std::vector<Bytes> writes;
  bool broken = false;
  Status Write(std::span<const uint8_t> d) override {
    if (broken) return base::fail(Error("broken"));
    writes.emplace_back(d.begin(), d.end());
    return base::ok();
  }
};

TEST(BufReader, ServesSmallReadsFromOneFillAndKeepsTheRestBuffered) {
  CountingSource src;
  src.data = Bytes(100, 0);
  for (int i = 0; i < 100; ++i) src.data[i] = static_cast<uint8_t>(i);
  BufReader r(src, 64);
  uint8_t b[10];
  // Size 64 over 100 bytes: one fill serves 10 and keeps 54; a 100-byte read then gets only those
  // 54, and the next, with the buffer empty and 100 >= 64, reads the last 36 directly.
  ASSERT_EQ(*r.Read(b), 10u);
  EXPECT_EQ(src.reads, 1);
  EXPECT_EQ(r.Buffered(), 54u);
  uint8_t big[100];
  ASSERT_EQ(*r.Read(big), 54u);  // never more than what is buffered
  EXPECT_EQ(big[0], 10);
  ASSERT_EQ(*r.Read(big), 36u);  // large read with an empty buffer goes straight through
  EXPECT_EQ(r.Buffered(), 0u);
  EXPECT_TRUE(is(r.Read(big).error(), base::ErrEOF()));
}

TEST(BufWriter, CollectsUntilFlushAndPassesLargeWritesThrough) {
  Sink s;
  // Size 16: the 40-byte write exceeds the 8 free bytes, so the buffered 8 go out first.
  BufWriter w(s, 16);
  Bytes a(8, 1), big(40, 2);
  ASSERT_TRUE(w.Write(a));
  EXPECT_TRUE(s.writes.empty());
  ASSERT_TRUE(w.Write(big));
  ASSERT_EQ(s.writes.size(), 2u);  // the 8 buffered bytes, then the large write as is
  EXPECT_EQ(s.writes[0], a);
  EXPECT_EQ(s.writes[1], big);
  ASSERT_TRUE(w.Write(a));
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(s.writes.size(), 3u);
  ASSERT_TRUE(w.Flush());  // nothing held: no empty write
  EXPECT_EQ(s.writes.size(), 3u);

  s.broken = true;
  // This write succeeds because it only buffers; the failure shows at Flush and stays even after
  // the sink recovers.
  ASSERT_TRUE(w.Write(a));
  EXPECT_FALSE(w.Flush());
  s.broken = false;
  EXPECT_FALSE(w.Write(a));  // sticky
}

}  // namespace
}  // namespace zenmar::proto
