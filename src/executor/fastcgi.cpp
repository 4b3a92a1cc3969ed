#include "executor/fastcgi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <vector>

#include "base/bytes.h"
#include "base/format.h"
#include "base/task.h"
#include "executor/cgi.h"
#include "executor/executor.h"
#include "executor/root.h"
#include "logger/logger.h"

namespace zenmar::executor {

namespace {

// Record types and the role (FastCGI 1.0, sections 3.3, 8).
constexpr uint8_t kVersion = 1;
constexpr uint8_t kBeginRequest = 1;
constexpr uint8_t kEndRequest = 3;
constexpr uint8_t kParams = 4;
constexpr uint8_t kStdin = 5;
constexpr uint8_t kStdout = 6;
constexpr uint8_t kStderr = 7;
constexpr uint8_t kData = 8;
constexpr uint16_t kRoleFilter = 3;
// One request per connection: its id is always 1.
constexpr uint16_t kRequestId = 1;
// Content of one record: at most 65535 bytes; 32 KiB keeps records aligned
// to 8 with no padding.
constexpr std::size_t kRecordChunk = 32 * 1024;
// 64 MiB of application output kept in memory at most.
constexpr std::size_t kMaxOutput = 64 << 20;

struct Failure {
  bool connect = false;
  std::string text;
};

std::vector<uint8_t> record(uint8_t type, std::span<const uint8_t> content) {
  std::vector<uint8_t> r;
  r.reserve(8 + content.size());
  r.push_back(kVersion);                                     // version
  r.push_back(type);                                         // type
  r.push_back(kRequestId >> 8);                              // requestId, big-endian
  r.push_back(kRequestId & 0xFF);
  r.push_back(static_cast<uint8_t>(content.size() >> 8));    // contentLength, big-endian
  r.push_back(static_cast<uint8_t>(content.size() & 0xFF));
  r.push_back(0);                                            // paddingLength
  r.push_back(0);                                            // reserved
  r.insert(r.end(), content.begin(), content.end());
  return r;
}

void put_length(std::vector<uint8_t>& out, std::size_t n) {
  if (n < 128) {
    out.push_back(static_cast<uint8_t>(n));  // one byte, high bit clear
    return;
  }
  out.push_back(static_cast<uint8_t>(((n >> 24) & 0x7F) | 0x80));  // four bytes, high bit set
  out.push_back(static_cast<uint8_t>(n >> 16));
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(n));
}

std::vector<uint8_t> encode_params(const std::vector<std::pair<std::string, std::string>>& params) {
  std::vector<uint8_t> out;
  for (const auto& [k, v] : params) {
    put_length(out, k.size());
    put_length(out, v.size());
    out.insert(out.end(), k.begin(), k.end());
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

// A whole stream as records of one type, closed by the empty record.
void append_stream(std::vector<uint8_t>& out, uint8_t type, std::span<const uint8_t> data) {
  for (std::size_t off = 0; off < data.size(); off += kRecordChunk) {
    auto r = record(type, data.subspan(off, std::min(kRecordChunk, data.size() - off)));
    out.insert(out.end(), r.begin(), r.end());
  }
  auto end = record(type, {});
  out.insert(out.end(), end.begin(), end.end());
}

std::string env_name(std::string_view header) {
  std::string s = "HTTP_";
  for (char c : header) s += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class Gateway {
 public:
  Gateway(std::string app, std::string dir, std::chrono::milliseconds timeout)
      : app_(std::move(app)), dir_(std::move(dir)), timeout_(timeout) {}

  void operator()(const Request& req, ResponseWriter& w) const {
    std::string out;
    if (auto f = exchange(req, out)) {
      logger::Warn("fastcgi %s: %s", app_, f->text);
      if (f->connect) {
        (void)w.Reply(http::status::bad_gateway, "text/plain; charset=utf-8", "failed to connect to FastCGI application");
      } else {
        (void)w.Reply(http::status::internal_server_error, "text/plain; charset=utf-8", "failed to process request");
      }
      return;
    }
    WriteCGIResponse("fastcgi " + app_, out, w);
  }

 private:
  std::optional<Failure> exchange(const Request& req, std::string& out) const {
    const Context ctx = Context::background().with_timeout(timeout_);
    const std::string target(req.target());
    const auto q = target.find('?');
    auto decoded = PercentDecode(std::string_view(target).substr(0, q));
    if (!decoded || decoded->empty() || decoded->front() != '/') return Failure{false, "bad request path"};
    const std::string path = *decoded;

    auto conn = TCPExecutor(ctx, app_);
    if (!conn) return Failure{true, conn.error().text()};

    // The data file: the script part of the path, inside the directory.
    auto [script, path_info] = SplitScriptPath(path);
    std::string file_rel = script;
    if (!file_rel.empty() && file_rel.back() == '/') file_rel += "index.php";
    auto root = Root::Open(dir_);
    std::optional<std::string> file = root ? root->Existing(file_rel) : std::nullopt;
    int fd = file ? ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK) : -1;
    if (fd < 0) return Failure{false, base::sprintf("cannot open file: %s", file_rel)};
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxOutput) {
      ::close(fd);
      return Failure{false, base::sprintf("cannot stat file: %s", file_rel)};
    }
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < data.size()) {
      ssize_t n = ::pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    data.resize(got);

    std::string host(req[http::field::host]), port = "80";
    if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']', colon) == std::string::npos) {
      port = host.substr(colon + 1);
      host.erase(colon);
    }
    if (host.empty()) host = "localhost";
    std::vector<std::pair<std::string, std::string>> params = {
        {"GATEWAY_INTERFACE", "CGI/1.1"},
        {"SERVER_SOFTWARE", "zenmar"},
        {"SERVER_PROTOCOL", req.version() == 10 ? "HTTP/1.0" : "HTTP/1.1"},
        {"SERVER_NAME", host},
        {"SERVER_PORT", port},
        {"REQUEST_METHOD", std::string(req.method_string())},
        {"REQUEST_URI", target},
        {"QUERY_STRING", q == std::string::npos ? "" : target.substr(q + 1)},
        // The requester sits behind the relay stream; its address is not
        // known here.
        {"REMOTE_ADDR", "127.0.0.1"},
        {"REMOTE_PORT", "0"},
        {"CONTENT_LENGTH", std::to_string(req.body().size())},
        {"CONTENT_TYPE", std::string(req[http::field::content_type])},
        {"DOCUMENT_ROOT", root->path()},
    };
    for (const auto& f : req) {
      const std::string name(f.name_string());
      if (boost::beast::iequals(name, "Proxy") || boost::beast::iequals(name, "Content-Length") ||
          boost::beast::iequals(name, "Content-Type"))
        continue;
      params.emplace_back(env_name(name), std::string(f.value()));
    }
    params.emplace_back("SCRIPT_NAME", script);
    params.emplace_back("PATH_INFO", path_info);
    params.emplace_back("DOCUMENT_URI", path);
    params.emplace_back("SCRIPT_FILENAME", *file);
    params.emplace_back("FCGI_DATA_LAST_MOD", std::to_string(st.st_mtim.tv_sec));
    params.emplace_back("FCGI_DATA_LENGTH", std::to_string(data.size()));

    std::vector<uint8_t> wire;
    const uint8_t begin[8] = {kRoleFilter >> 8, kRoleFilter & 0xFF,  // role, big-endian
                              0,                                     // flags: close after the request
                              0, 0, 0, 0, 0};                        // reserved
    auto b = record(kBeginRequest, begin);
    wire.insert(wire.end(), b.begin(), b.end());
    auto encoded = encode_params(params);
    append_stream(wire, kParams, encoded);
    append_stream(wire, kStdin, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.body().data()), req.body().size()));
    append_stream(wire, kData, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));

    // Sending and reading at once: an application may answer before it
    // has read all of its input, and both socket buffers could fill.
    base::Conn& c = **conn;
    Task writer = go([&] {
      if (!c.write(ctx, wire)) (void)c.close();
    });
    auto result = read_answer(ctx, c, out);
    (void)c.close();
    writer.join();
    return result;
  }

  std::optional<Failure> read_answer(const Context& ctx, base::Conn& c, std::string& out) const {
    std::string err;
    for (;;) {
      uint8_t h[8];
      if (auto st = base::read_full(ctx, c, h); !st) return Failure{false, "reading the answer: " + st.error().text()};
      const uint8_t type = h[1];
      const std::size_t len = static_cast<std::size_t>(h[4]) << 8 | h[5];
      const std::size_t pad = h[6];
      std::vector<uint8_t> content(len + pad);
      if (auto st = base::read_full(ctx, c, content); !st) return Failure{false, "reading the answer: " + st.error().text()};
      content.resize(len);
      if (h[0] != kVersion) return Failure{false, "bad record version"};
      if (type == kStdout) {
        out.append(content.begin(), content.end());
        if (out.size() > kMaxOutput) return Failure{false, "answer too long"};
      } else if (type == kStderr) {
        err.append(content.begin(), content.end());
      } else if (type == kEndRequest) {
        if (!err.empty()) logger::Warn("fastcgi %s: %s", app_, err);
        if (len >= 5 && content[4] != 0)
          return Failure{false, base::sprintf("request refused, protocol status %d", content[4])};
        return std::nullopt;
      }
    }
  }

  std::string app_, dir_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::pair<std::string, std::string> SplitScriptPath(const std::string& path) {
  static const std::regex re(R"(^(.+\.php)(/?.+)$)");
  std::smatch m;
  if (std::regex_match(path, m, re)) return {m[1].str(), m[2].str()};
  return {path, ""};
}

Handler FastCGIGateway(std::string app, std::string dir, std::chrono::milliseconds timeout) {
  return Handler(Gateway(std::move(app), std::move(dir), timeout));
}

}  // namespace zenmar::executor
