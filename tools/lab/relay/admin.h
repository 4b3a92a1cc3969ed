// The admin socket (DIR/relay.sock): one request line per connection, one
// answer line back ("ok ..." or "error ..."), then the node closes.
//
//   status                          ok {"node_id":N,"devices":[{...}, ...]}
//   close DEVICE_ID                 ok r DATA | ok e TEXT   (the device's answer)
//   renew DEVICE_ID                 ok r DATA | ok e TEXT
//   pipe DEVICE_ID HOST:PORT DST [SRC]
//                                   ok HOST:PORT            (the pipe's local port)
//
// The socket file is created with mode 0600: whoever may talk to it may
// disconnect devices and reach their services.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "hub.h"

namespace zenmar::lab {

// Runs one request line against the hub; returns the answer line (without
// the line feed).
std::string AdminAnswer(Hub& hub, uint64_t node_id, std::string_view line);

// Splits "host:port" or "[v6]:port".
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view text);

class AdminServer {
 public:
  // Removes a stale socket file at `path` first; fails while another node
  // answers on it.
  static Result<std::unique_ptr<AdminServer>> Listen(const std::string& path, Hub& hub, uint64_t node_id);
  ~AdminServer();  // stops, joins and removes the socket file
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

 private:
  AdminServer(int fd, std::string path, Hub& hub, uint64_t node_id);
  void loop();
  void one(int fd);

  int fd_;
  std::string path_;
  Hub& hub_;
  uint64_t node_id_;
  Context ctx_ = Context::background().child();
  base::Task task_;
};

}  // namespace zenmar::lab
