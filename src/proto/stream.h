// Byte-stream interfaces of the frame layer and their buffered forms.
//
// Frames are read from a StreamReader and written to a StreamWriter, so the
// same code runs over a network connection (ConnStream), a 4096-byte
// buffered reader/writer in front of one (BufReader, BufWriter), a frame's
// payload (proto::Reader) or a test buffer.
//
// Read results follow base::Conn: n > 0 bytes, 0 only for an empty buffer,
// base::ErrEOF() at the end of the data, other errors as they come. Write
// writes everything or fails. Flush pushes out whatever a buffered writer
// still holds; unbuffered writers have nothing to do.
//
// Thread safety: none of these serialise callers; one reader and one writer
// at a time (the bridge connection holds its write lock around a frame).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/conn.h"
#include "base/error.h"

namespace zenmar::proto {

class StreamReader {
 public:
  virtual ~StreamReader() = default;
  virtual Result<std::size_t> Read(std::span<uint8_t> buf) = 0;
};

class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  virtual Status Write(std::span<const uint8_t> data) = 0;
  virtual Status Flush() { return base::ok(); }
};

// A base::Conn seen as reader and writer (no context: its reads and writes
// are bounded by the connection's deadlines and close()).
class ConnStream final : public StreamReader, public StreamWriter {
 public:
  explicit ConnStream(base::Conn& conn) : conn_(conn) {}
  Result<std::size_t> Read(std::span<uint8_t> buf) override { return conn_.read(buf); }
  Status Write(std::span<const uint8_t> data) override { return conn_.write(data); }

 private:
  base::Conn& conn_;
};

// Size of the buffers the node connection puts in front of its streams.
inline constexpr std::size_t kDefaultBufferSize = 4096;

// Buffered reader: fills its buffer with one read of the source and serves
// small reads from it; a read at least as large as the buffer, made while
// the buffer is empty, goes straight to the source (no extra copy).
class BufReader final : public StreamReader {
 public:
  explicit BufReader(StreamReader& src, std::size_t size = kDefaultBufferSize);
  Result<std::size_t> Read(std::span<uint8_t> buf) override;
  // Bytes received but not read yet.
  std::size_t Buffered() const { return end_ - pos_; }

 private:
  StreamReader& src_;
  std::unique_ptr<uint8_t[]> buf_;
  std::size_t size_;
  std::size_t pos_ = 0, end_ = 0;
};

// Buffered writer: collects writes until the buffer is full or Flush; a
// write larger than the free room is passed through after flushing. After a
// failed write every later write and flush fail with the same error.
class BufWriter final : public StreamWriter {
 public:
  explicit BufWriter(StreamWriter& dst, std::size_t size = kDefaultBufferSize);
  Status Write(std::span<const uint8_t> data) override;
  Status Flush() override;
  std::size_t Buffered() const { return used_; }

 private:
  StreamWriter& dst_;
  std::unique_ptr<uint8_t[]> buf_;
  std::size_t size_;
  std::size_t used_ = 0;
  std::unique_ptr<Error> err_;
};

// Reads exactly buf.size() bytes; a source that ends part-way fails with an
// error wrapping base::ErrEOF() ("unexpected EOF"), one that ends before the
// first byte with base::ErrEOF() itself.
Status ReadFull(StreamReader& src, std::span<uint8_t> buf);

}  // namespace zenmar::proto
