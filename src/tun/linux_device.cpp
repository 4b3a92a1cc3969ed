/*
 * Implements the TUN device on Linux over /dev/net/tun. It first asks for the virtio-net header
 * with segmentation offloads and reopens without them when the kernel rejects the header. Create
 * also sets the MTU through a control socket, subscribes a netlink socket to link changes, and
 * starts a watcher thread that turns those changes into Up, Down and MTUUpdate events. On the
 * offload path, Read fills a ring of held frames and hands out their segments, small packets
 * first. Write groups packets through the planner into one frame per group, with the header placed
 * in the group's headroom. An eventfd wakes the polls in Read, Write and the watcher when Close
 * runs, and Close takes all three locks before it closes the descriptors.
 */
#include "tun/linux_device.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/errc.h"
#include "base/format.h"
#include "logger/logger.h"
#include "netlink/message.h"
#include "netlink/route.h"

namespace zenmar::tun {

namespace {

using base::fail;

// errno is read when this runs, so it must be called right after the failing system call, before
// anything else can change errno.
Error sys_error(std::string_view what) { return errorf("%s: %w", what, Error::from_errno(errno)); }

// Setting fd to -1 makes a second call harmless instead of closing a descriptor number that may
// have been reused.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Offload sets tried in order; the first the kernel accepts wins. USO needs
// Linux 6.2, TSO_ECN lets ECN-marked flows keep their TSO.
constexpr unsigned kTSO = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
#ifdef TUN_F_USO4
constexpr unsigned kUSO = TUN_F_USO4 | TUN_F_USO6;
#else
constexpr unsigned kUSO = 0x20 | 0x40;  // TUN_F_USO4, TUN_F_USO6 (uapi since Linux 6.2)
#endif
// The sets are tried strongest first: TSO with ECN and USO, then without USO, then plain TSO.
constexpr std::array<unsigned, 3> kOffloadSets = {kTSO | TUN_F_TSO_ECN | kUSO, kTSO | TUN_F_TSO_ECN, kTSO};

// The frame buffer: virtio header, the largest IP packet, and one spare
// byte that tells a frame that would not fit from one that just did.
constexpr std::size_t kFrameBufLen = kVirtioNetHdrLen + 65535 + 1;

ifreq make_ifreq(std::string_view name) {
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());  // the caller checked name.size() < IFNAMSIZ
  return ifr;
}

// Opens /dev/net/tun and attaches it to the interface; with vnet asks for
// the virtio-net header and the offloads. Returns the fd and the offload set
// granted (0 on the plain path).
Result<std::pair<int, unsigned>> open_tun(std::string_view name, const std::string& path, bool vnet) {
  // With O_NONBLOCK, reads and writes return EAGAIN instead of blocking; callers then poll
  // together with the eventfd so that Close can interrupt them.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(errorf("open %s: %w", path, Error::from_errno(errno)));
  ifreq ifr = make_ifreq(name);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (vnet) ifr.ifr_flags |= IFF_VNET_HDR;
  // The error keeps errno as its identity, so Create can tell EINVAL apart from other failures.
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    Error err = Error::from_errno(errno);
    ::close(fd);
    return fail(err);
  }
  // Offload set 0 makes Create treat the device as having no virtio header.
  if (!vnet) return std::pair{fd, 0u};
  int hdr_len = static_cast<int>(kVirtioNetHdrLen);
  if (::ioctl(fd, TUNSETVNETHDRSZ, &hdr_len) == 0) {
    for (unsigned set : kOffloadSets) {
      if (::ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(set)) == 0) return std::pair{fd, set};
    }
  }
  ::close(fd);  // the interface goes with it; the caller reopens it plain
  // A successful result carrying fd -1 makes Create open the device again on the plain path.
  return std::pair{-1, 0u};
}

Result<std::string> tun_name(int fd) {
  ifreq ifr{};
  if (::ioctl(fd, TUNGETIFF, &ifr) < 0) return fail(sys_error("get tun name"));
  // ifr_name has no terminating zero when the name fills all IFNAMSIZ bytes, hence strnlen.
  return std::string(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
}

// Counters have one writer each (the reader or the writer); relaxed
// increments keep them off the hot path's critical cost.
void count(std::atomic<uint64_t>& c, uint64_t n) { c.fetch_add(n, std::memory_order_relaxed); }

int control_socket() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Tries IPv4, then IPv6, then a Unix datagram socket and keeps the first one the system allows;
  // the socket is only used for interface ioctls.
  if (s < 0) s = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  return s;
}

}  // namespace

Result<std::unique_ptr<LinuxDevice>> LinuxDevice::Create(std::string_view name, const Options& options) {
  // IFNAMSIZ includes the terminating zero, so names may be at most IFNAMSIZ - 1 bytes; make_ifreq
  // copies the name without checking on the strength of this test.
  if (name.size() >= IFNAMSIZ)
    return fail(errorf("interface name %q is %d bytes long: it must be shorter than %d bytes", name, name.size(),
                       IFNAMSIZ));
  if (name.find('\0') != std::string_view::npos) return fail(errorf("interface name %q holds a zero byte", name));

  std::unique_ptr<LinuxDevice> dev(new LinuxDevice());
  unsigned granted = 0;
  if (options.offloads) {
    auto opened = open_tun(name, options.tun_path, true);
    // EINVAL: a kernel that knows no virtio header; the plain path below.
    if (!opened && !base::is(opened.error(), std::errc::invalid_argument)) return fail(opened.error());
    if (opened) {
      dev->fd_ = opened->first;
      granted = opened->second;
    }
  }
  if (dev->fd_ < 0) {
    auto opened = open_tun(name, options.tun_path, false);
    if (!opened) return fail(opened.error());
    dev->fd_ = opened->first;
  }
  // vnet_ follows the granted set, so a plain reopen leaves it false, and Read and Write then take
  // their plain paths.
  dev->vnet_ = granted != 0;
  // uso_ needs both USO bits, and only the first offload set contains them.
  dev->uso_ = (granted & kUSO) == kUSO;

  auto actual = tun_name(dev->fd_);
  if (!actual) return fail(actual.error());
  dev->ctl_fd_ = control_socket();
  if (dev->ctl_fd_ < 0) return fail(sys_error("control socket"));
  // The MTU and the index are looked up by the name the kernel reports, not the one requested.
  ifreq ifr = make_ifreq(*actual);
  ifr.ifr_mtu = options.mtu;
  if (::ioctl(dev->ctl_fd_, SIOCSIFMTU, &ifr) < 0) return fail(sys_error("set mtu"));
  ifr = make_ifreq(*actual);
  if (::ioctl(dev->ctl_fd_, SIOCGIFINDEX, &ifr) < 0) return fail(sys_error("get interface index"));
  dev->index_ = ifr.ifr_ifindex;

  dev->nl_fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (dev->nl_fd_ < 0) return fail(sys_error("netlink socket"));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK;
  // RTMGRP_LINK delivers link messages for every interface on the host; watch_link keeps only
  // those whose index equals index_.
  if (::bind(dev->nl_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) return fail(sys_error("netlink bind"));
  dev->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (dev->wake_fd_ < 0) return fail(sys_error("eventfd"));

  // Sizing the buffers here lets Write handle batches up to kBatchSize without allocating; iov_
  // gets the same bufs.size() + 1 slots that Write ensures.
  dev->packets_.reserve(kBatchSize);
  dev->iov_.resize(kBatchSize + 1);
  LinuxDevice* self = dev.get();
  // The watcher holds a raw pointer, which stays valid because Close joins the thread and the
  // destructor calls Close.
  dev->watcher_ = base::go([self] { self->watch_link(); });
  return dev;
}

LinuxDevice::~LinuxDevice() {
  (void)Close();
  close_fd(wake_fd_);
}

Status LinuxDevice::Close() {
  std::call_once(close_once_, [this] {
    // The flag is set before the wakeup, so a Read or Write that takes its lock afterwards fails
    // at once with ErrNetClosed.
    closed_.store(true);
    if (wake_fd_ >= 0) {
      const uint64_t one = 1;
      (void)!::write(wake_fd_, &one, sizeof one);
    }
    // Cancelling the context ends any send the watcher is blocked in, so the join below can
    // finish.
    events_ctx_.cancel(base::ErrNetClosed());
    if (watcher_.joinable()) watcher_.join();
    events_.close();
    // A Read or Write in progress sees the eventfd (or finishes its
    // system call) and lets go of its lock; only then do the fds go.
    std::scoped_lock lock(read_mu_, write_mu_, ctl_mu_);
    close_fd(fd_);
    close_fd(nl_fd_);
    close_fd(ctl_fd_);
  });
  return base::ok();
}

Status LinuxDevice::wait(short events) {
  // The wakeup is checked before fd_, so Close wins even when the fd is ready in the same poll.
  pollfd p[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(sys_error("poll tun"));
    if (p[1].revents != 0) return fail(base::ErrNetClosed());
    if (p[0].revents != 0) return base::ok();
  }
}

Result<std::size_t> LinuxDevice::Read(std::span<const std::span<uint8_t>> bufs, std::span<std::size_t> sizes,
                                      std::size_t offset) {
  std::lock_guard lock(read_mu_);
  if (closed_.load()) return fail(base::ErrNetClosed());
  // sizes may be longer than bufs but not shorter; an empty batch is rejected because Read must
  // return at least one packet.
  if (bufs.empty() || sizes.size() < bufs.size()) return fail(errorf("tun read: %d buffers, %d sizes", bufs.size(), sizes.size()));
  return vnet_ ? read_frames(bufs, sizes, offset) : read_plain(bufs, sizes, offset);
}

Result<std::size_t> LinuxDevice::read_plain(std::span<const std::span<uint8_t>> bufs, std::span<std::size_t> sizes,
                                            std::size_t offset) {
  std::size_t n = 0;
  while (n < bufs.size()) {
    if (bufs[n].size() <= offset) return fail(errorf("tun read: buffer of %d bytes at offset %d", bufs[n].size(), offset));
    // Without the virtio header each read yields exactly one packet; the loop goes on until every
    // buffer is filled or the fd would block.
    ssize_t r = ::read(fd_, bufs[n].data() + offset, bufs[n].size() - offset);
    if (r > 0) {
      sizes[n++] = static_cast<std::size_t>(r);
      count(frames_read_, 1);
      count(packets_read_, 1);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == EAGAIN) {
      // A partial batch is returned as soon as the kernel has nothing more; the call blocks only
      // while nothing has been read.
      if (n > 0) return n;
      if (auto s = wait(POLLIN); !s) return fail(s.error());
      continue;
    }
    if (n > 0) return n;  // the failure shows again on the next call
    if (r == 0) return fail(base::ErrEOF());
    return fail(sys_error("tun read"));
  }
  return n;
}

// Reads frames without blocking until the kernel has none or the backlog
// is full.
Status LinuxDevice::fill_backlog() {
  // held_ is a ring of kReadBacklog slots that starts at head_ and holds count_ frames; each slot
  // allocates its buffer on first use and keeps it.
  while (count_ < kReadBacklog) {
    HeldFrame& f = held_[(head_ + count_) % kReadBacklog];
    if (f.buf.empty()) f.buf.resize(kFrameBufLen);
    ssize_t r = ::read(fd_, f.buf.data(), f.buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return base::ok();
      return fail(sys_error("tun read"));
    }
    if (r == 0) return fail(base::ErrEOF());
    const auto len = static_cast<std::size_t>(r);
    // A frame no longer than the header carries no packet, and a frame that fills the buffer,
    // spare byte included, may have been cut short; both are dropped and reading goes on.
    if (len <= kVirtioNetHdrLen || len == f.buf.size()) {
      logger::Debug("tun: dropped a frame of %d bytes", len);
      continue;
    }
    const VirtioNetHdr hdr = DecodeVirtioNetHdr(f.buf);
    auto info = InspectFrame(hdr, std::span<const uint8_t>(f.buf.data() + kVirtioNetHdrLen, len - kVirtioNetHdrLen));
    if (!info) {
      logger::Debug("tun: dropped a frame: %v", info.error());
      continue;
    }
    count(frames_read_, 1);
    if (info->proto != 0) count(gso_frames_read_, 1);
    f.info = *info;
    f.len = len - kVirtioNetHdrLen;
    // next is the index of the segment to hand out next; 0 means none of this frame has gone out
    // yet.
    f.next = 0;
    ++count_;
  }
  return base::ok();
}

Result<std::size_t> LinuxDevice::read_frames(std::span<const std::span<uint8_t>> bufs, std::span<std::size_t> sizes,
                                             std::size_t offset) {
  for (;;) {
    auto st = fill_backlog();
    // A failure with frames held waits until they are handed out: it shows
    // again on a later call.
    if (!st && count_ == 0) return fail(st.error());
    if (count_ > 0) break;
    // The call blocks only when nothing is held; once Close has signalled, wait returns
    // ErrNetClosed.
    if (auto s = wait(POLLIN); !s) return fail(s.error());
  }
  std::size_t n = 0;
  // Only the first oversize error is kept, and the call fails with it only if no packet at all was
  // delivered.
  std::optional<Error> too_large;
  auto hand_out = [&](HeldFrame& f) {
    const std::span<const uint8_t> packet(f.buf.data() + kVirtioNetHdrLen, f.len);
    while (!f.done() && n < bufs.size()) {
      const std::size_t size = SegmentSize(f.info, packet.size(), f.next);
      if (bufs[n].size() < offset + size) {
        f.next = f.info.segments;  // this frame can never be delivered into such buffers
        if (!too_large)
          too_large = errorf("tun read: packet of %d bytes does not fit a buffer of %d bytes at offset %d: %w", size,
                             bufs[n].size(), offset, Error::from_errno(EMSGSIZE));
        return;
      }
      sizes[n] = WriteSegment(f.info, packet, f.next, bufs[n].subspan(offset));
      ++n;
      ++f.next;
      count(packets_read_, 1);
    }
  };
  for (std::size_t k = 0; k < count_ && n < bufs.size(); ++k) {
    HeldFrame& f = held_[(head_ + k) % kReadBacklog];
    // The first pass sends small single-packet frames that have not started yet ahead of larger
    // frames read before them. The second pass takes whatever remains in ring order. For example,
    // with one buffer, a held 1500-byte frame followed by a 60-byte one, the 60-byte packet goes
    // out first.
    if (f.next == 0 && f.info.segments == 1 && f.len <= kSmallPacket) hand_out(f);
  }
  for (std::size_t k = 0; k < count_ && n < bufs.size(); ++k) hand_out(held_[(head_ + k) % kReadBacklog]);
  // Frames are released only from the head, so a small frame sent early keeps its slot until every
  // frame before it is finished.
  while (count_ > 0 && held_[head_].done()) {
    head_ = (head_ + 1) % kReadBacklog;
    --count_;
  }
  if (n == 0 && too_large) return fail(*too_large);
  return n;
}

Status LinuxDevice::write_iov(const iovec* iov, std::size_t count) {
  for (;;) {
    // One writev carries the header and all of a group's packets as a single frame; any
    // nonnegative return counts as written.
    ssize_t r = ::writev(fd_, iov, static_cast<int>(count));
    if (r >= 0) return base::ok();
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (auto s = wait(POLLOUT); !s) return s;
      continue;
    }
    return fail(Error::from_errno(errno));
  }
}

Result<std::size_t> LinuxDevice::Write(std::span<const std::span<uint8_t>> bufs, std::size_t offset) {
  std::lock_guard lock(write_mu_);
  if (closed_.load()) return fail(base::ErrNetClosed());
  std::optional<Error> first_error;
  auto note = [&](std::size_t i, const Error& err) {
    if (!first_error) first_error = errorf("tun write of packet %d: %w", i, err);
  };
  if (!vnet_) {
    for (std::size_t i = 0; i < bufs.size(); ++i) {
      // Packets with no bytes past offset are skipped but still counted in the return value.
      if (bufs[i].size() <= offset) continue;
      const iovec iov{bufs[i].data() + offset, bufs[i].size() - offset};
      if (auto s = write_iov(&iov, 1); !s) {
        note(i, s.error());
      } else {
        count(frames_written_, 1);
        count(packets_written_, 1);
      }
    }
  } else {
    if (offset < kVirtioNetHdrLen)
      return fail(errorf("tun write: offset %d leaves no room for the %d-byte virtio header", offset, kVirtioNetHdrLen));
    packets_.clear();
    // A buffer shorter than offset becomes an empty packet, which keeps packets_ index-aligned
    // with bufs so that g.first addresses both.
    for (const auto& b : bufs) packets_.push_back(b.size() >= offset ? b.subspan(offset) : b.subspan(b.size()));
    if (iov_.size() < bufs.size() + 1) iov_.resize(bufs.size() + 1);
    for (const Group& g : planner_.Plan(packets_, true, uso_)) {
      if (packets_[g.first].empty()) continue;
      // The header fills the kVirtioNetHdrLen bytes just before the group's first packet; with
      // offset 16 that is bytes [6, 16) of its buffer.
      const std::span<uint8_t> headroom = bufs[g.first].subspan(offset - kVirtioNetHdrLen, kVirtioNetHdrLen);
      const std::size_t iovs = planner_.Build(g, packets_, headroom, iov_);
      // The header sits right in front of the first packet: one iovec.
      iov_[0].iov_base = headroom.data();
      iov_[0].iov_len += kVirtioNetHdrLen;
      if (auto s = write_iov(iov_.data(), iovs); !s) {
        note(g.first, s.error());
      } else {
        count(frames_written_, 1);
        count(packets_written_, g.count);
        if (g.count > 1) count(gso_frames_written_, 1);
      }
    }
  }
  // Every packet is reported as taken even after a failure; the error names the first packet of
  // the first group whose write failed.
  if (first_error) return fail(*first_error);
  return bufs.size();
}

LinuxDevice::Stats LinuxDevice::stats() const {
  Stats s;
  // Each counter is loaded on its own, so a snapshot taken during I/O may mix counts from
  // different moments.
  s.frames_read = frames_read_.load(std::memory_order_relaxed);
  s.gso_frames_read = gso_frames_read_.load(std::memory_order_relaxed);
  s.packets_read = packets_read_.load(std::memory_order_relaxed);
  s.frames_written = frames_written_.load(std::memory_order_relaxed);
  s.gso_frames_written = gso_frames_written_.load(std::memory_order_relaxed);
  s.packets_written = packets_written_.load(std::memory_order_relaxed);
  return s;
}

Result<std::string> LinuxDevice::Name() {
  std::lock_guard lock(ctl_mu_);
  // Close sets fd_ to -1 while it holds ctl_mu_, so checking fd_ under this lock never uses a
  // closed descriptor.
  if (fd_ < 0) return fail(base::ErrNetClosed());
  return tun_name(fd_);
}

Result<int> LinuxDevice::MTU() {
  std::lock_guard lock(ctl_mu_);
  if (fd_ < 0) return fail(base::ErrNetClosed());
  // The name is asked of the fd on every call, and SIOCGIFMTU is then queried by that name.
  auto name = tun_name(fd_);
  if (!name) return fail(name.error());
  ifreq ifr = make_ifreq(*name);
  if (::ioctl(ctl_fd_, SIOCGIFMTU, &ifr) < 0) return fail(sys_error("get mtu"));
  return ifr.ifr_mtu;
}

// Turns the kernel's link notifications for this interface into events:
// Up and Down as IFF_RUNNING comes and goes, MTUUpdate when the MTU changes.
void LinuxDevice::watch_link() {
  // up starts true to match the Up event sent just below, so the first event after it can only be
  // Down.
  bool up = true;
  uint32_t mtu = 0;
  // If the MTU lookup fails, mtu stays 0, and the first nonzero MTU in a notification sends
  // MTUUpdate.
  if (auto m = MTU()) mtu = static_cast<uint32_t>(*m);
  // A failed send ends the watcher; Close cancels events_ctx_ before it joins this thread.
  if (!events_.send(events_ctx_, Event::Up)) return;

  std::vector<uint8_t> buf(16384);
  pollfd p[2] = {{nl_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // A poll error or the Close wakeup ends the thread.
    if (r < 0 || p[1].revents != 0) return;
    for (;;) {
      // The loop drains the nonblocking netlink socket until it would block, then polls again.
      ssize_t len = ::recv(nl_fd_, buf.data(), buf.size(), 0);
      if (len < 0 && errno == EINTR) continue;
      if (len < 0 && errno == ENOBUFS) continue;  // notifications were lost; the next ones still tell the state
      if (len <= 0) break;
      netlink::MessageReader reader(std::span<const uint8_t>(buf.data(), static_cast<std::size_t>(len)));
      netlink::Message msg;
      while (reader.next(msg)) {
        if (msg.type != RTM_NEWLINK && msg.type != RTM_DELLINK) continue;
        auto link = netlink::parse_link(msg.payload);
        if (!link || link->index != index_) continue;
        // A deleted link counts as not running, so RTM_DELLINK sends Down unless the link is
        // already down.
        const bool running = msg.type == RTM_NEWLINK && (link->flags & IFF_RUNNING) != 0;
        if (running != up) {
          up = running;
          if (!events_.send(events_ctx_, running ? Event::Up : Event::Down)) return;
        }
        if (msg.type == RTM_NEWLINK && link->mtu != 0 && link->mtu != mtu) {
          mtu = link->mtu;
          if (!events_.send(events_ctx_, Event::MTUUpdate)) return;
        }
      }
    }
  }
}

Result<std::unique_ptr<Device>> CreateTUN(std::string_view name, const Options& options) {
  auto dev = LinuxDevice::Create(name, options);
  if (!dev) return fail(dev.error());
  // The concrete device is handed back through the Device interface.
  return std::unique_ptr<Device>(std::move(*dev));
}

}  // namespace zenmar::tun
