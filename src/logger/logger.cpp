#include "logger/logger.h"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

#include "logger/periodic_file_sink.h"

namespace zenmar::logger {

namespace {

constexpr const char* kWriterName = "zenmar-log";
constexpr const char* kOpenFailHint = "日志文件打开失败，请使用管理员账户运行";

// Queue of the asynchronous writer, in messages. Each slot preallocates
// about 300 bytes, so 4096 slots cost ~1.2 MiB: room for a burst of debug
// lines without taking much from a router's memory.
constexpr size_t kQueueItems = 4096;

// "2024/05/01 13:04:05.123 [INFO] [client.cpp:42] message"; %* is the tag.
constexpr const char* kPattern = "%Y/%m/%d %H:%M:%S.%e %* [%s:%#] %v";

// Our five levels on spdlog's scale: spdlog has no "notice", so the scale
// is shifted by one below warn. Only the tag flag and the sink's
// flush-on-error look at spdlog's level; filtering is ours.
spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Notice: return spdlog::level::info;
    case Level::Info: return spdlog::level::debug;
    case Level::Debug: return spdlog::level::trace;
  }
  return spdlog::level::trace;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err: return Level::Error;
    case spdlog::level::warn: return Level::Warn;
    case spdlog::level::info: return Level::Notice;
    case spdlog::level::debug: return Level::Info;
    default: return Level::Debug;
  }
}

class TagFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const auto tag = Tag(from_spdlog(msg.level));
    dest.append(tag.data(), tag.data() + tag.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<TagFlag>(); }
};

struct Writer {
  std::shared_ptr<PeriodicFileSink> sink;
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::shared_ptr<spdlog::async_logger> logger;
  std::atomic<uint64_t> flush_requests{0};
};

// The writer is read on every logged message from any thread, so it is a
// plain atomic pointer. A replaced writer is never freed (kept in
// g_retired): a thread may still hold the pointer it loaded a moment ago.
// There is one per InitLogger call, so this holds one object in the agent.
std::atomic<Writer*> g_writer{nullptr};
std::atomic<int> g_level{-1};  // -1: nothing is written
std::mutex g_setup;
std::vector<std::unique_ptr<Writer>> g_retired;

void shutdown_locked() {
  g_level.store(-1, std::memory_order_relaxed);
  Writer* writer = g_writer.exchange(nullptr, std::memory_order_acq_rel);
  if (!writer) return;
  spdlog::drop(kWriterName);
  // The pool's destructor queues a stop behind every pending message and
  // joins its worker: everything logged so far is written before it returns.
  writer->pool.reset();
  writer->sink->close();
}

base::Status setup_locked(std::string_view dir, uint8_t level, std::string_view rotation, std::string_view keep,
                          TimeSource now) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(dir), ec);  // failures show up at open

  const auto path = std::filesystem::path(dir) / (level < 6 ? "error.log" : "debug.log");
  const auto period = rotation == "hourly" ? PeriodicFileSink::Period::Hour : PeriodicFileSink::Period::Day;
  int keep_count = 0;
  const auto [end, parse_error] = std::from_chars(keep.data(), keep.data() + keep.size(), keep_count);
  if (parse_error != std::errc() || end != keep.data() + keep.size() || keep_count < 1) {
    return base::fail(base::errorf("invalid log retention %q", keep));
  }

  auto sink = PeriodicFileSink::Open(path, period, keep_count, std::move(now));
  if (!sink) return base::fail(sink.error());
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<TagFlag>('*').set_pattern(kPattern);
  (*sink)->set_formatter(std::move(formatter));

  auto writer = std::make_unique<Writer>();
  writer->sink = *sink;
  try {
    writer->pool = std::make_shared<spdlog::details::thread_pool>(kQueueItems, 1);
    writer->logger = std::make_shared<spdlog::async_logger>(kWriterName, writer->sink, writer->pool,
                                                            spdlog::async_overflow_policy::overrun_oldest);
    writer->logger->set_level(spdlog::level::trace);  // filtering happens in Enabled()
    // Nothing the writer runs into may reach the caller or the terminal.
    writer->logger->set_error_handler([](const std::string&) {});
    spdlog::drop(kWriterName);
    spdlog::register_logger(writer->logger);
  } catch (const spdlog::spdlog_ex& e) {
    return base::fail(base::Error(e.what()));
  }

  auto found = std::dynamic_pointer_cast<spdlog::async_logger>(spdlog::get(kWriterName));
  if (!found || found != writer->logger) {
    return base::fail(base::errorf("load app logger %s fail: %w", kWriterName,
                                   base::Error("logger is not registered")));
  }

  g_retired.push_back(std::move(writer));
  g_writer.store(g_retired.back().get(), std::memory_order_release);
  g_level.store(level, std::memory_order_relaxed);
  return base::ok();
}

}  // namespace

std::string_view Tag(Level level) {
  switch (level) {
    case Level::Error: return "[ERROR]";
    case Level::Warn: return "[WARNING]";
    case Level::Notice: return "[NOTICE]";
    case Level::Info: return "[INFO]";
    case Level::Debug: return "[DEBUG]";
  }
  return "[DEBUG]";
}

bool Enabled(Level level) { return static_cast<int>(level) <= g_level.load(std::memory_order_relaxed); }

void Write(Level level, const SourceLocation& where, std::string_view format,
           std::span<const base::FormatArg> args) {
  if (!Enabled(level)) return;
  Writer* writer = g_writer.load(std::memory_order_acquire);
  if (!writer) return;
  std::string text = base::vformat(format, args);
  writer->logger->log(spdlog::source_loc{where.file_name(), static_cast<int>(where.line()), where.function_name()},
                      to_spdlog(level), spdlog::string_view_t(text.data(), text.size()));
}

Logf::Logf(LevelFunction level)
    : sink_([level = level.level](const SourceLocation& where, std::string_view format,
                                  std::span<const base::FormatArg> args) { Write(level, where, format, args); }),
      level_(level.level) {}

Logf WithPrefix(Logf log, std::string_view prefix) {
  std::string escaped;
  escaped.reserve(prefix.size());
  for (char c : prefix) {
    escaped += c;
    if (c == '%') escaped += '%';
  }
  std::optional<Level> level = log.level_;
  return Logf(
      [log = std::move(log), escaped = std::move(escaped)](const SourceLocation& where, std::string_view format,
                                                          std::span<const base::FormatArg> args) {
        log.Log(where, escaped + std::string(format), args);
      },
      level);
}

Logf Stderr() {
  return Logf([](const SourceLocation&, std::string_view format, std::span<const base::FormatArg> args) {
    std::string line = base::vformat(format, args);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
  });
}

base::Status InitLogger(std::string_view dir, uint8_t level, std::string_view rotation, std::string_view keep) {
  return InitLogger(dir, level, rotation, keep, nullptr);
}

base::Status InitLogger(std::string_view dir, uint8_t level, std::string_view rotation, std::string_view keep,
                        TimeSource now) {
  std::lock_guard lock(g_setup);
  shutdown_locked();
  auto status = setup_locked(dir, level, rotation, keep, std::move(now));
  if (!status) {
    std::fputs(kOpenFailHint, stdout);
    std::fputs("\n", stdout);
    std::fflush(stdout);
  }
  return status;
}

bool Flush(std::chrono::milliseconds timeout) {
  Writer* writer = g_writer.load(std::memory_order_acquire);
  if (!writer) return false;
  // Flush requests travel through the queue behind the messages logged
  // before them; the sink counts the flushes it ran, so the n-th request is
  // done once it counted n. (A request dropped by a full queue makes this
  // wait time out.)
  const uint64_t ticket = writer->flush_requests.fetch_add(1) + 1;
  writer->logger->flush();
  return writer->sink->wait_flushes(ticket, timeout);
}

void Shutdown() {
  std::lock_guard lock(g_setup);
  shutdown_locked();
}

}  // namespace zenmar::logger
