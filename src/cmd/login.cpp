/*
 * Runs the start-up dialogue against the LoginService and Console interfaces. check compares the
 * version and may end the process. getToken picks the token source in a fixed order: the token
 * option, then the interactive dialogue when u, p and d are all empty, then a non-interactive
 * login. interactive_login loops over account, password, the Code call, choose_device and the
 * Token call until a token comes back. Only closed input or an interrupt ends the dialogue.
 */
#include "cmd/login.h"

#include <limits>
#include <sstream>

#include "base/format.h"
#include "cmd/password.h"
#include "settings/build_settings.h"

namespace zenmar::cmd {

namespace {

constexpr std::string_view kNewDevice = "创建一个新设备";
// How much of a bad device-number input is echoed back.
constexpr size_t kEchoedInputChars = 10;

// Returns an empty view when s is nothing but whitespace.
std::string_view trim_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

// The first n UTF-8 characters of s.
std::string first_chars(std::string_view s, size_t n) {
  // Counts the lead bytes of UTF-8 characters and cuts just before the (n+1)th one. With n = 10,
  // an input of twelve characters keeps its first ten.
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool lead = (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
    if (lead && count++ == n) return std::string(s.substr(0, i));
  }
  return std::string(s);
}

// A decimal integer with an optional sign, nothing else.
std::optional<int64_t> parse_decimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (value > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// Reads one line; nullopt when the input ended.
std::optional<std::string> read_line(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  return line;
}

// One line holding exactly one word; an empty text when it held none or more.
std::optional<std::string> read_word(std::istream& in) {
  auto line = read_line(in);
  if (!line) return std::nullopt;
  std::istringstream words(*line);
  std::string word, extra;
  if (!(words >> word) || (words >> extra)) return std::string();
  return word;
}

std::string login_failed(const Error& err) { return "登录失败: " + err.text(); }

}  // namespace

// "current" goes on silently and "stable" prints a download hint. Any other type yields an exit
// without help. Only a failed request is an error.
Result<std::optional<ExitRequest>> check(const Context& ctx, LoginService& service, Console& console) {
  auto update = service.CheckUpdate(ctx, settings::kVersion);
  if (!update) return base::fail(update.error());
  if (update->type == "current") return std::optional<ExitRequest>();
  if (update->type == "stable") {
    console.out << console.paint(Color::Yellow, base::sprintf("有新版本可用，访问 %s 下载", update->url))
                << "\n";
    return std::optional<ExitRequest>();
  }
  return std::optional<ExitRequest>(ExitRequest{
      console.paint(Color::BrightRed, base::sprintf("版本过低，请访问 %s 下载最新版本", update->url)), false});
}

Result<TokenOutcome> getToken(const Context& ctx, LoginService& service, const Options& options,
                              Console& console, const DeviceIDParser& parse_device_id) {
  // A token option wins over every other option.
  if (!options.token.empty()) return TokenOutcome(options.token);
  if (options.user.empty() && options.password.empty() && options.device.empty()) {
    auto token = interactive_login(ctx, service, console);
    if (!token) return base::fail(token.error());
    return TokenOutcome(std::move(*token));
  }
  // The missing options are checked in the order u, p, d. These exits show help, but login
  // failures below do not.
  if (options.user.empty()) return TokenOutcome(ExitRequest{"需要使用 -u 参数指定用户名", true});
  if (options.password.empty()) return TokenOutcome(ExitRequest{"需要使用 -p 参数指定密码", true});
  if (options.device.empty()) return TokenOutcome(ExitRequest{"需要使用 -d 参数指定设备ID", true});
  // The device text is parsed before any service call, so a bad -d ends the process without
  // sending a request.
  const auto device_id = parse_device_id(options.device);
  if (!device_id) return TokenOutcome(ExitRequest{"设备ID格式有误，请登录控制台查看设备ID", true});
  auto answer = service.Code(ctx, options.user, options.password);
  if (!answer) return TokenOutcome(ExitRequest{login_failed(answer.error()), false});
  auto token = service.Token(ctx, answer->code, *device_id);
  if (!token) return TokenOutcome(ExitRequest{login_failed(token.error()), false});
  return TokenOutcome(std::move(*token));
}

Result<std::string> interactive_login(const Context& ctx, LoginService& service, Console& console) {
  auto& out = console.out;
  out << "Zenmar官网: " << settings::kWebsite << "\n";
  out << "已经入交互模式(Ctrl+C 可退出)\n";
  out << "如需使用命令行模式，可执行 zenmar -h 查看帮助\n";
  out << "\n";
  for (;;) {
    std::string account;
    std::string password;
    // read_word returns an empty string for a blank or multi-word line, which keeps this loop
    // asking.
    while (account.empty()) {
      out << "请输入账号(邮箱/手机号)，并按回车确认\nEmail/Mobile: " << std::flush;
      auto word = read_word(console.in);
      if (!word) return base::fail(ErrInputClosed());
      account = std::move(*word);
    }
    while (password.empty()) {
      out << "请输入密码，并按回车确认\nPassword: " << std::flush;
      auto read = console.read_password();
      // Other read errors simply show the password prompt again.
      if (!read) {
        // Interrupted: the user wants out. Input closed: nothing more will come.
        if (base::is(read.error(), ErrInterrupted()) || base::is(read.error(), ErrInputClosed())) {
          return base::fail(read.error());
        }
        continue;
      }
      password = std::move(*read);
    }
    auto answer = service.Code(ctx, account, password);
    // A failed login prints the reason and starts over from the account prompt.
    if (!answer) {
      out << login_failed(answer.error()) << "\n";
      continue;
    }
    // With no devices to choose from, id 0 is sent, which is the same value choose_device returns
    // for a new device.
    uint64_t device_id = 0;
    if (!answer->devices.empty()) {
      auto chosen = choose_device(answer->devices, console);
      if (!chosen) return base::fail(chosen.error());
      device_id = *chosen;
    }
    auto token = service.Token(ctx, answer->code, device_id);
    if (!token) {
      out << login_failed(token.error()) << "\n";
      continue;
    }
    return std::move(*token);
  }
}

Result<uint64_t> choose_device(const std::vector<Device>& devices, Console& console) {
  auto& out = console.out;
  const auto& paint = console.paint;
  out << "\n";
  out << "设备列表：\n";
  out << base::sprintf("%-5s %s\n", "[0]", kNewDevice);

  int64_t default_index = 0;
  std::string default_name(kNewDevice);
  bool have_default = false;
  for (size_t i = 0; i < devices.size(); ++i) {
    const Device& d = devices[i];
    const auto n = static_cast<int64_t>(i + 1);
    // Padded before colouring, so the escape codes do not eat the padding.
    std::string index = base::sprintf("%-5s", base::sprintf("[%d]", n));
    std::string name = paint(Color::Blue, d.name);
    // Only the first device whose name equals the host name becomes the default.
    if (!have_default && d.name == console.hostname) {
      have_default = true;
      name += paint(Color::Cyan, " default");
      index = paint(Color::Cyan, index);
      default_index = n;
      default_name = console.hostname;
    }
    const std::string dot = paint(d.online ? Color::Green : Color::Red, "●");
    out << base::sprintf("%-5s %s %-15s %s %-7s %s\n", index, d.hardware_address, d.ipv4, dot,
                         d.online ? "online" : "offline", name);
  }
  out << "\n";
  const std::string default_text =
      paint(Color::Cyan, base::sprintf("默认：[%d]%s", default_index, default_name));
  const auto count = static_cast<int64_t>(devices.size());
  out << base::sprintf("请输入设备数字序号[0-%d]选择设备，并按回车确认 %s\nDevice Number: ", count,
                       default_text)
      << std::flush;
  for (;;) {
    auto line = read_line(console.in);
    if (!line) return base::fail(ErrInputClosed());
    const std::string_view input = trim_space(*line);
    int64_t n = 0;
    if (!input.empty()) {
      const auto number = parse_decimal(input);
      if (!number) {
        out << base::sprintf("输入内容 %s 有误，请重新输入设备数字序号[0-%d] %s\nDevice Number: ",
                             paint(Color::Red, first_chars(input, kEchoedInputChars)), count,
                             default_text)
            << std::flush;
        continue;
      }
      n = *number;
    }
    // Empty input, and also "0", pick the default index when there is one. For example, with three
    // devices and the host name matching the second, both "" and "0" return devices[1].id. "0"
    // yields a new device only when no device name matches the host name.
    if (n == 0) n = default_index;
    // Negative numbers and numbers above the count fall through to the "does not exist" message
    // and another read.
    if (n >= 0 && n <= count) return n == 0 ? uint64_t{0} : devices[static_cast<size_t>(n - 1)].id;
    out << base::sprintf("设备数字序号 %s 不存在，请重新输入[0-%d] %s\nDevice Number: ",
                         paint(Color::Red, base::sprintf("[%d]", n)), count, default_text)
        << std::flush;
  }
}

}  // namespace zenmar::cmd
