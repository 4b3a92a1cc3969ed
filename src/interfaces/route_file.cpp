/*
 * Reads the kernel routing file through LineScanner, which keeps unconsumed bytes in buf_[start_,
 * end_) and refills them from a ReadFn. split_fields then cuts each line into columns.
 * default_route_from_lines walks at most 1000 lines looking for a zero destination and mask.
 * default_route_interface_from_file runs that walk over a freshly opened descriptor, first with a
 * 128-byte buffer and possibly again with 4096 bytes. parse_route_hex_addr turns a gateway column
 * into an address in a given byte order.
 */
#include "interfaces/route_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/format.h"

namespace zenmar::interfaces {

namespace {
// A routing table longer than this is not worth walking for a default route
// (routers with full tables); the default route comes early in practice.
constexpr int kMaxRouteLines = 1000;

}  // namespace

// The buffer is never smaller than 16 bytes, and its size caps the longest line next() can return.
LineScanner::LineScanner(ReadFn read, std::size_t buffer_size)
    : read_(std::move(read)), buf_(std::max<std::size_t>(buffer_size, 16), '\0') {}

bool LineScanner::next(std::string_view& line) {
  if (error_) return false;
  for (;;) {
    // A complete line in the buffer?
    auto nl = std::string_view(buf_).substr(start_, end_ - start_).find('\n');
    if (nl != std::string_view::npos) {
      // line views buf_ directly, so it stays valid only until the next call, which may move or
      // overwrite those bytes.
      line = std::string_view(buf_).substr(start_, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start_ += nl + 1;
      return true;
    }
    if (eof_) {
      // An empty remainder at end of data means no more lines, so a trailing line feed yields no
      // extra empty line.
      if (start_ == end_) return false;
      line = std::string_view(buf_).substr(start_, end_ - start_);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start_ = end_;
      return true;
    }
    // Make room: move the partial line to the front.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    // After compaction, a full buffer holds one partial line with no line feed, which cannot fit.
    // For example, 40 'x' bytes in a 16-byte buffer end here.
    if (end_ == buf_.size()) {
      error_ = Error("bufio.Scanner: token too long");
      return false;
    }
    ssize_t n = read_(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf_.data()) + end_, buf_.size() - end_));
    if (n < 0) {
      // An interrupted read is retried and does not count as a failure.
      if (errno == EINTR) continue;
      error_ = Error::from_errno(errno, "read");
      return false;
    }
    if (n == 0) eof_ = true;
    end_ += static_cast<std::size_t>(n);
  }
}

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Runs of spaces and tabs count as one separator, so "Mask\t\tMTU" gives two fields.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

ReadFn fd_reader(int fd) {
  return [fd](std::span<uint8_t> dst) { return ::read(fd, dst.data(), dst.size()); };
}

ReadFn memory_reader(std::span<const uint8_t> data, std::size_t chunk) {
  // The position is shared, so copies of the returned function continue from the same place.
  auto pos = std::make_shared<std::size_t>(0);
  return [data, chunk, pos](std::span<uint8_t> dst) -> ssize_t {
    std::size_t n = std::min(dst.size(), data.size() - *pos);
    if (chunk) n = std::min(n, chunk);
    if (n) std::memcpy(dst.data(), data.data() + *pos, n);
    *pos += n;
    return static_cast<ssize_t>(n);
  };
}

Result<std::string> default_route_from_lines(const ReadFn& read, std::size_t buffer_size, bool* normal_end) {
  LineScanner scanner(read, buffer_size);
  std::string_view line;
  int lines = 0;
  std::optional<std::string> found;
  while (lines < kMaxRouteLines && scanner.next(line)) {
    ++lines;
    // A cheap filter: a line whose destination and mask are both zero must contain "00000000".
    if (line.find("00000000") == std::string_view::npos) continue;
    auto f = split_fields(line);
    if (f.size() < 8) continue;
    std::string_view iface = f[0], dest = f[1], mask = f[7];
    if (iface.starts_with("wg")) continue;
    if (dest == "00000000" && mask == "00000000") {
      found = std::string(iface);
      break;
    }
  }
  // Stopping at the line limit counts as a normal end, just like end of data.
  if (normal_end) *normal_end = !scanner.error().has_value();
  if (found) return *found;
  if (scanner.error()) return fail(*scanner.error());
  return fail(Error("no default route found"));
}

Result<std::string> default_route_interface_from_file(const std::string& path) {
  auto attempt = [&](std::size_t size, bool* normal_end) -> Result<std::string> {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      *normal_end = false;
      return fail(Error::from_errno(errno, "open " + path));
    }
    auto r = default_route_from_lines(fd_reader(fd), size, normal_end);
    ::close(fd);
    return r;
  };
  bool normal = false;
  auto first = attempt(128, &normal);
  // A second attempt follows only a normal end without a default route. Open and read failures,
  // such as an overlong line, are final.
  if (first || !normal) return first;
  return attempt(4096, &normal);
}

std::optional<netip::Addr> parse_route_hex_addr(std::string_view field, std::endian order) {
  if (field.size() != 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : field) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  // The kernel printed the address's memory as one integer of its own byte
  // order; lay the integer back out in that order to get the address bytes.
  std::array<uint8_t, 4> b;
  for (int i = 0; i < 4; ++i) {
    // For 0101A8C0 in little-endian order, the shifts 0, 8, 16 and 24 give bytes C0, A8, 01, 01,
    // which is 192.168.1.1.
    int shift = order == std::endian::big ? 24 - 8 * i : 8 * i;
    b[i] = static_cast<uint8_t>(v >> shift);
  }
  return netip::Addr::from4(b);
}

}  // namespace zenmar::interfaces
