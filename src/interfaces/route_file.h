// Readers of the kernel's IPv4 routing file ("/proc/net/route"):
//
//   Iface  Destination  Gateway  Flags  RefCnt  Use  Metric  Mask  MTU  Window  IRTT
//   eth0   00000000     0101A8C0 0003   0       0    0       00000000 ...
//
// Addresses are the kernel's 32-bit values printed in hexadecimal in the
// host's byte order: on a little-endian host 192.168.1.1 reads 0101A8C0, on
// a big-endian one C0A80101.
//
// The file is read line by line through a fixed buffer; some kernels and
// emulations deliver it only in one read, so the default-route reader tries
// a second, larger buffer when the first found nothing.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/error.h"
#include "netip/addr.h"

namespace zenmar::interfaces {

// Reads at most dst.size() bytes; returns the count, 0 at the end, -1 on a
// failure (errno set).
using ReadFn = std::function<ssize_t(std::span<uint8_t> dst)>;

// Splits what a ReadFn delivers into lines (without "\n", and without a
// "\r" before it), through a buffer of a fixed size: a line that does not
// fit fails with "token too long". The last line needs no line feed.
class LineScanner {
 public:
  LineScanner(ReadFn read, std::size_t buffer_size);
  // The next line; false at the end or on a failure (see error()).
  bool next(std::string_view& line);
  // Set after next() returned false because of a failure (not the end).
  const std::optional<Error>& error() const { return error_; }

 private:
  ReadFn read_;
  std::string buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  std::optional<Error> error_;
};

// The white-space separated fields of a line.
std::vector<std::string_view> split_fields(std::string_view line);

// A ReadFn over a file descriptor, and one over bytes in memory that
// delivers at most `chunk` bytes per read (0: everything at once).
ReadFn fd_reader(int fd);
ReadFn memory_reader(std::span<const uint8_t> data, std::size_t chunk = 0);

// The interface of the first default route (destination and mask both
// 00000000) in a routing file, ignoring interfaces named "wg...". At most
// 1000 lines are read. "no default route found" when there is none. With
// normal_end it reports whether the walk ended at the end of the data (or
// the line limit) rather than on a read failure.
Result<std::string> default_route_from_lines(const ReadFn& read, std::size_t buffer_size, bool* normal_end);

// The two attempts over the file at `path`: a 128-byte buffer, then, when
// that found nothing but ended normally, a 4096-byte one.
Result<std::string> default_route_interface_from_file(const std::string& path);

// The gateway field: 8 hexadecimal digits of a 32-bit value printed in the
// given byte order. nullopt when the field is not 8 hexadecimal digits.
std::optional<netip::Addr> parse_route_hex_addr(std::string_view field,
                                                std::endian order = std::endian::native);

}  // namespace zenmar::interfaces
