/*
 * Tests the frame layer against in-memory streams. RecordingWriter captures what Pack writes,
 * BytesReader replays bytes in capped chunks to force short reads, and frame() packs single frames
 * that are joined into one stream so Unpack and Reader run across frame boundaries. The cases
 * cover header bytes and the check word, Pack's write pattern and failures, discarding of unread
 * payload with its log line, streams cut short, and the ReadMsg buffer rules. LogCapture points
 * the discard log at a capture so tests can assert on it.
 */
#include "proto/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/errc.h"
#include "base/format.h"
#include "logger/testing/capture.h"

namespace zenmar::proto {
namespace {

using Bytes = std::vector<uint8_t>;

// Records every write and flush.
struct RecordingWriter : StreamWriter {
  Bytes out;
  int writes = 0, flushes = 0;
  int fail_at_write = -1;  // 0-based write call that fails
  Status Write(std::span<const uint8_t> d) override {
    // writes++ compares the old count, so fail_at_write = 1 fails the second call and that call is
    // still counted; the default -1 never matches because writes starts at 0 and only grows.
    if (writes++ == fail_at_write) return base::fail(Error("disk on fire"));
    out.insert(out.end(), d.begin(), d.end());
    return base::ok();
  }
  Status Flush() override {
    ++flushes;
    return base::ok();
  }
};

// Serves bytes at most `chunk` at a time, then EOF.
struct BytesReader : StreamReader {
  Bytes data;
  std::size_t pos = 0, chunk = SIZE_MAX;
  explicit BytesReader(Bytes d, std::size_t c = SIZE_MAX) : data(std::move(d)), chunk(c) {}
  Result<std::size_t> Read(std::span<uint8_t> buf) override {
    if (pos == data.size()) return base::fail(base::ErrEOF());
    // chunk caps every read, so chunk = 2 makes a 10-byte payload arrive over five calls; EOF
    // comes only once every byte has been served.
    std::size_t n = std::min({buf.size(), data.size() - pos, chunk});
    std::memcpy(buf.data(), data.data() + pos, n);
    pos += n;
    return n;
  }
};

// Packs one frame into a fresh RecordingWriter and returns its bytes, so tests can append frames
// to build a multi-frame stream.
Bytes frame(uint32_t id, const Bytes& payload) {
  RecordingWriter w;
  auto r = Pack(w, id, payload);
  EXPECT_TRUE(r.ok());
  return w.out;
}

// The "discard pkt" lines while it lives.
struct LogCapture : logger::Capture {
  // The capture receives the discard lines for this object's lifetime; the destructor puts
  // logger::Info back so later tests log normally.
  LogCapture() { SetInfoLog(logf()); }
  ~LogCapture() { SetInfoLog(logger::Logf(logger::Info)); }
};

// The check word is length XOR 0xFFFF: 5 gives 0xFFFA, 7 gives 0xFFF8, 0 gives 0xFFFF and 65535
// gives 0x0000, while the identifier is copied big-endian unchanged.
TEST(Frame, HeaderBytes) {
  struct Case {
    uint32_t id;
    std::size_t len;
    Bytes want;
  } cases[] = {
      {0, 5, {0, 0, 0, 0, 0x00, 0x05, 0xFF, 0xFA}},
      {0x11400001, 5, {0x11, 0x40, 0x00, 0x01, 0x00, 0x05, 0xFF, 0xFA}},
      {0x11C00001, 7, {0x11, 0xC0, 0x00, 0x01, 0x00, 0x07, 0xFF, 0xF8}},
      {0xFFFFFFFF, 0, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF}},
      {1, 65535, {0, 0, 0, 1, 0xFF, 0xFF, 0x00, 0x00}},
  };
  for (auto& c : cases) {
    auto h = Header(c.id, c.len);
    ASSERT_TRUE(h) << c.len;
    EXPECT_EQ(Bytes(h->begin(), h->end()), c.want) << c.len;
  }
  // 65536 is the first length the u16 field cannot hold.
  auto bad = Header(0, 65536);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "message too long: 65536");
  EXPECT_TRUE(is(bad.error(), ErrMessageTooLong()));
}

// The u64 holds the identifier in its top 32 bits, then length, then check. 5 + 0xFFFB wraps to 0,
// all zeros sum to 0 and all ones sum to 0xFFFE, so these fail the length + check == 0xFFFF rule;
// the error lists length and check in decimal.
TEST(Frame, CheckHeaderTable) {
  struct Case {
    uint64_t header;
    bool valid;
    uint32_t id;
    uint16_t len;
    std::string err;
  } cases[] = {
      {0x00000000'0005FFFAull, true, 0, 5, ""},
      {0x11400001'0005FFFAull, true, 0x11400001, 5, ""},
      {0x00000000'0000FFFFull, true, 0, 0, ""},
      {0x00000000'0005FFFBull, false, 0, 0, "invalid header: [5 65531]"},
      {0x00000000'00000000ull, false, 0, 0, "invalid header: [0 0]"},
      {0xFFFFFFFF'FFFFFFFFull, false, 0, 0, "invalid header: [65535 65535]"},
  };
  for (auto& c : cases) {
    auto r = checkHeader(c.header);
    EXPECT_EQ(r.has_value(), c.valid) << c.header;
    if (r) {
      EXPECT_EQ(r->first, c.id);
      EXPECT_EQ(r->second, c.len);
    } else {
      EXPECT_EQ(r.error().text(), c.err);
      EXPECT_TRUE(is(r.error(), ErrInvalidHeader()));
    }
  }
}

TEST(Frame, PackWritesHeaderAndEachBufferSeparately) {
  Bytes a(14, 0xAA), b(100, 0xBB);
  const std::span<const uint8_t> bufs[] = {a, b};
  RecordingWriter w;
  auto r = Pack(w, 7, bufs);
  ASSERT_TRUE(r.ok());
  // 14 + 100 = 114 = 0x72 payload bytes, so the check is 0xFFFF ^ 0x72 = 0xFF8D and the output is
  // 8 + 114 bytes.
  EXPECT_EQ(r.n, 114u);
  EXPECT_EQ(w.out.size(), 122u);
  EXPECT_EQ(w.writes, 3);  // header, then one write per buffer: never joined
  EXPECT_EQ(w.flushes, 1);
  EXPECT_EQ(Bytes(w.out.begin(), w.out.begin() + 8), (Bytes{0, 0, 0, 7, 0, 114, 0xFF, 0x8D}));
  EXPECT_EQ(w.out[8], 0xAA);
  EXPECT_EQ(w.out[8 + 14], 0xBB);
}

TEST(Frame, PackRefusesOversizedPayloadAndWritesNothing) {
  Bytes whole(65536), half(32768);
  const std::span<const uint8_t> one[] = {whole};
  const std::span<const uint8_t> two[] = {half, half};
  // The limit applies to the buffers' total: two 32768-byte halves fail like one 65536-byte
  // buffer, before anything is written.
  for (Buffers bufs : {Buffers(one), Buffers(two)}) {
    RecordingWriter w;
    auto r = Pack(w, 0, bufs);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status.error().text(), "pack msg: message too long: 65536");
    EXPECT_TRUE(is(r.status.error(), ErrMessageTooLong()));
    EXPECT_EQ(w.writes, 0);
  }
}

TEST(Frame, PackReportsWhereTheWriteFailed) {
  Bytes a(10), b(20);
  const std::span<const uint8_t> bufs[] = {a, b};
  struct Case {
    int fail_at;
    std::size_t n;
    std::string text;
  } cases[] = {
      {0, 0, "pack write header fail: disk on fire"},
      {1, 0, "pack write buf fail: disk on fire"},
      {2, 10, "pack write buf fail: disk on fire"},
  };
  for (auto& c : cases) {
    RecordingWriter w;
    w.fail_at_write = c.fail_at;
    auto r = Pack(w, 0, bufs);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.n, c.n);
    EXPECT_EQ(r.status.error().text(), c.text);
  }
}

TEST(Frame, RoundTripLargestAndEmptyPayload) {
  LogCapture log;
  Bytes big(65535);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  Bytes stream = frame(42, big);
  Bytes empty = frame(43, {});
  EXPECT_EQ(empty, (Bytes{0, 0, 0, 43, 0, 0, 0xFF, 0xFF}));
  stream.insert(stream.end(), empty.begin(), empty.end());

  // Reads of at most 1000 bytes spread the 65535-byte payload over at least 66 source reads, which
  // ReadFull on the Reader has to join.
  BytesReader r(stream, 1000);  // short reads from the stream
  Bytes got;
  ASSERT_TRUE(Unpack(r, [&](uint32_t id, Reader& p) -> Status {
    EXPECT_EQ(id, 42u);
    got.resize(p.Remaining());
    return ReadFull(p, got);
  }));
  EXPECT_EQ(got, big);
  bool seen = false;
  ASSERT_TRUE(Unpack(r, [&](uint32_t id, Reader& p) -> Status {
    EXPECT_EQ(id, 43u);
    uint8_t b[4];
    auto n = p.Read(b);
    // An empty payload yields ErrEOF on its first Read rather than 0 bytes.
    EXPECT_FALSE(n);
    EXPECT_TRUE(is(n.error(), base::ErrEOF()));
    seen = true;
    return base::ok();
  }));
  EXPECT_TRUE(seen);
  // Both payloads were consumed exactly, so nothing was discarded and no line was logged.
  EXPECT_TRUE(log.lines().empty());
  // At a clean frame boundary the end of the stream comes back as plain ErrEOF, not as the
  // unexpected EOF of a cut header.
  auto end = Unpack(r, [](uint32_t, Reader&) -> Status { return base::ok(); });
  ASSERT_FALSE(end);
  EXPECT_TRUE(is(end.error(), base::ErrEOF()));
}

TEST(Frame, UnpackRejectsBadCheckWord) {
  BytesReader r({0, 0, 0, 0, 0x00, 0x05, 0xFF, 0xFB, 1, 2, 3, 4, 5});
  bool called = false;
  auto st = Unpack(r, [&](uint32_t, Reader&) -> Status {
    called = true;
    return base::ok();
  });
  ASSERT_FALSE(st);
  EXPECT_FALSE(called);
  // The header is read as one u64, 0x0005FFFB = 393211, which is printed before the checkHeader
  // error; 5 + 0xFFFB = 0x10000 wraps to 0, so the handler is never called.
  EXPECT_EQ(st.error().text(), "unpack check header fail: [393211] invalid header: [5 65531]");
  EXPECT_TRUE(is(st.error(), ErrInvalidHeader()));
}

// The handler reads 3 of 10 bytes; Unpack discards the other 7 through 2-byte source reads and
// logs len 7 with no error, and reading 0xEE from the next frame shows exactly 7 were skipped.
TEST(Frame, PartlyReadPayloadIsDiscardedAndLogged) {
  LogCapture log;
  Bytes ten{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  Bytes stream = frame(9, ten);
  Bytes next = frame(10, {0xEE});
  stream.insert(stream.end(), next.begin(), next.end());
  BytesReader r(stream, 2);
  ASSERT_TRUE(Unpack(r, [&](uint32_t, Reader& p) -> Status {
    uint8_t three[3];
    return ReadFull(p, three);
  }));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "discard pkt: len: 7, err: <nil>, id: 9, sz: 10");
  ASSERT_TRUE(Unpack(r, [&](uint32_t id, Reader& p) -> Status {
    EXPECT_EQ(id, 10u);
    uint8_t b[1];
    EXPECT_TRUE(ReadFull(p, b));
    EXPECT_EQ(b[0], 0xEE);
    return base::ok();
  }));
}

TEST(Frame, HandlerFailureStopsWithoutDiscarding) {
  Bytes stream = frame(1, Bytes(20, 1));
  BytesReader r(stream);
  auto st = Unpack(r, [](uint32_t, Reader&) -> Status { return base::fail(Error("nope")); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "unpack handle fail: nope");
  // Position 8 means only the header was consumed: a failing handler makes Unpack return its
  // prefixed error at once without draining the payload.
  EXPECT_EQ(r.pos, 8u);  // the payload is left where it was
}

TEST(Frame, StreamCutInsideFrame) {
  LogCapture log;
  // Header promises 10 bytes, only 4 arrive.
  Bytes cut = frame(3, Bytes(10, 0x55));
  cut.resize(8 + 4);
  BytesReader r(cut);
  // The handler reads nothing, and the discard finds only 4 of the 10 promised bytes, logs err
  // EOF, yet Unpack still succeeds; the next Unpack fails because nothing is left.
  ASSERT_TRUE(Unpack(r, [](uint32_t, Reader&) -> Status { return base::ok(); }));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "discard pkt: len: 4, err: EOF, id: 3, sz: 10");
  EXPECT_FALSE(Unpack(r, [](uint32_t, Reader&) -> Status { return base::ok(); }));

  // Cut inside the header.
  BytesReader h(Bytes{0, 0, 0});
  auto st = Unpack(h, [](uint32_t, Reader&) -> Status { return base::ok(); });
  ASSERT_FALSE(st);
  // Three header bytes, then the end: ReadFull reports the cut as unexpected EOF.
  EXPECT_EQ(st.error().text(), "unexpected EOF");
}

// Payload byte i holds i and the source serves 3 bytes per read, so ReadMsg must gather across
// short reads. In this table EOF is expected exactly where a non-empty buffer got no bytes, and
// 1294 = 14 + 1280, so the second buffer takes 1280 of 2000 or is cut at 100.
TEST(Frame, ReadMsgRules) {
  struct Case {
    std::string name;
    std::size_t payload;
    std::vector<std::size_t> bufs;
    std::size_t want_n;
    std::vector<std::size_t> want_counts;
    bool want_eof;
  } cases[] = {
      {"partial single buffer", 9, {14}, 1, {9}, false},
      {"empty payload", 0, {14}, 1, {0}, true},
      {"exact fit", 14, {14}, 1, {14}, false},
      {"header then packet", 1294, {14, 2000}, 2, {14, 1280}, false},
      {"packet cut to buffer", 1294, {14, 100}, 2, {14, 100}, false},
      {"short header then nothing", 10, {14, 100}, 2, {10, 0}, true},
      {"zero-length buffer", 5, {0, 5}, 2, {0, 5}, false},
  };
  for (auto& c : cases) {
    Bytes payload(c.payload);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
    Bytes stream = frame(0, payload);
    BytesReader r(stream, 3);
    std::vector<Bytes> storage;
    for (auto s : c.bufs) storage.emplace_back(s);
    std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
    // 999 marks slots that ReadMsg never sets.
    std::vector<std::size_t> counts(bufs.size(), 999);
    Counted got;
    {
      // Cases that leave payload unread, such as 1180 bytes in "packet cut to buffer", log discard
      // lines; the capture keeps them out of the real log.
      LogCapture quiet;
      ASSERT_TRUE(Unpack(r, [&](uint32_t, Reader& p) -> Status {
        got = p.ReadMsg(bufs, counts);
        return base::ok();
      })) << c.name;
    }
    EXPECT_EQ(got.n, c.want_n) << c.name;
    for (std::size_t i = 0; i < c.want_counts.size(); ++i) EXPECT_EQ(counts[i], c.want_counts[i]) << c.name << i;
    EXPECT_EQ(!got.ok() && is(got.status.error(), base::ErrEOF()), c.want_eof) << c.name;
    // Since byte i equals i, the second buffer's first byte equals the first buffer's size (14, or
    // 0 for the zero-length buffer), which shows filling resumes where the first buffer stopped.
    if (c.bufs.size() == 2 && counts[1] > 0) {
      EXPECT_EQ(storage[1][0], static_cast<uint8_t>(c.bufs[0])) << c.name;  // continues after the first buffer
    }
  }
}

}  // namespace
}  // namespace zenmar::proto
