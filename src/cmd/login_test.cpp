/*
 * Tests the version check, the non-interactive and interactive login steps, and the device list
 * against a scripted service and a scripted terminal. FakeService hands out queued answers and
 * logs each call as one text line, so a test can compare the exact sequence of requests.
 * FakeConsole feeds typed lines from a string stream, hands out queued password results and
 * collects everything printed. Each test builds both fakes fresh, runs check, getToken or
 * choose_device, then compares the result, the whole printed transcript and the call log. The
 * device id parser is replaced by one that knows only two texts, both meaning device 11.
 */
#include "cmd/login.h"

#include <gtest/gtest.h>

#include <deque>
#include <sstream>

#include "base/format.h"
#include "cmd/password.h"
#include "settings/build_settings.h"

namespace zenmar::cmd {
namespace {

// A control service with scripted answers that records what it was asked.
class FakeService : public LoginService {
 public:
  // Answers are consumed front to back, one per call, so a test must queue exactly as many answers
  // as it expects calls of each kind.
  std::deque<Result<UpdateInfo>> updates;
  std::deque<Result<CodeAnswer>> codes;
  std::deque<Result<std::string>> tokens;
  // One entry per call in call order, for example "code a@b pw" then "token C1 11"; tests compare
  // the whole vector, so an extra or a missing call fails the test.
  std::vector<std::string> calls;

  Result<UpdateInfo> CheckUpdate(const Context&, const std::string& version) override {
    calls.push_back("check_update " + version);
    return next(updates);
  }
  Result<CodeAnswer> Code(const Context&, const std::string& account, const std::string& password) override {
    calls.push_back("code " + account + " " + password);
    return next(codes);
  }
  Result<std::string> Token(const Context&, const std::string& code, uint64_t device_id) override {
    // The device id is logged in decimal, so choosing the new-device entry shows up as "token C0
    // 0".
    calls.push_back("token " + code + " " + std::to_string(device_id));
    return next(tokens);
  }

 private:
  template <class T>
  static T next(std::deque<T>& queue) {
    // An empty queue means the code under test asked more than the script allows: the test is
    // marked failed, but an error result is still returned so the run can go on and report the
    // rest of its checks.
    if (queue.empty()) {
      ADD_FAILURE() << "unexpected call";
      return base::fail(Error("no scripted answer"));
    }
    // The front is moved out before it is popped, so the returned value does not refer to the
    // removed slot.
    T value = std::move(queue.front());
    queue.pop_front();
    return value;
  }
};

// Builds the same error text a refused request carries, so an expected exit message can be written
// as a login failure prefix followed by this text.
Error api_fail(std::string_view msg) { return Error(base::sprintf("request api fail: %s", msg)); }

// Scripted terminal: lines for the line reads, results for the password
// reader, which echoes like the real one (a "*" per character, a line end).
struct FakeConsole {
  std::istringstream in;
  std::ostringstream out;
  std::deque<Result<std::string>> passwords;
  Console console;

  // The colour flag selects the Painter, and host is the machine name that the device list uses to
  // pick its default.
  FakeConsole(std::string input, std::deque<Result<std::string>> pw, bool colour = false,
              std::string host = "host1")
      : in(std::move(input)),
        passwords(std::move(pw)),
        console{in, out, Painter(colour), std::move(host), [this]() -> Result<std::string> {
                  // An exhausted password queue reads as closed input, as if standard input had
                  // ended.
                  if (passwords.empty()) return base::fail(ErrInputClosed());
                  auto r = passwords.front();
                  passwords.pop_front();
                  // Only a successful read echoes stars, one per character, so "pw" prints "**";
                  // an empty password prints none and a failed read prints just the line end,
                  // which is why some transcripts show a bare "\n" after the password prompt.
                  if (r) out << std::string(r->size(), '*');
                  out << "\n";
                  return r;
                }} {}
};

// Accepts two prefixes for the same device, so the tests can show that getToken passes the -d text
// through this parser rather than matching it itself.
std::optional<uint64_t> parse_device_id(const std::string& text) {
  if (text == "68:a3:00:00:00:0b" || text == "00:00:00:00:00:0b") return 11;
  return std::nullopt;
}

// Printed once at the start of every interactive dialogue, before the first account prompt.
const std::string kBanner = std::string("Zenmar官网: ") + settings::kWebsite +
                            "\n已经入交互模式(Ctrl+C 可退出)\n如需使用命令行模式，可执行 zenmar -h 查看帮助\n\n";
const std::string kAccount = "请输入账号(邮箱/手机号)，并按回车确认\nEmail/Mobile: ";
const std::string kPassword = "请输入密码，并按回车确认\nPassword: ";

// Device 12 is the first one named like the default host "host1", so it becomes the default and is
// listed as [2]; device 300 shares the name but loses because the first match wins.
const std::vector<Device> kDevices = {
    {11, "68:a3:00:00:00:0b", "10.1.0.2", "alpha", true},
    {12, "68:a3:00:00:00:0c", "10.1.0.3", "host1", false},
    {300, "68:a3:00:00:01:2c", "10.1.0.4", "host1", true},
};

// The expected listing of kDevices with host "host1": index 0 is always the new-device entry, the
// devices follow from 1 in their given order, and only the default row carries the "default" mark.
const std::string kListWithDefault =
    "\n设备列表：\n"
    "[0]   创建一个新设备\n"
    "[1]   68:a3:00:00:00:0b 10.1.0.2        ● online  alpha\n"
    "[2]   68:a3:00:00:00:0c 10.1.0.3        ● offline host1 default\n"
    "[3]   68:a3:00:00:01:2c 10.1.0.4        ● online  host1\n"
    "\n"
    "请输入设备数字序号[0-3]选择设备，并按回车确认 默认：[2]host1\nDevice Number: ";
// Suffix printed after every rejected device number while the default is [2].
const std::string kAgainWithDefault = " 默认：[2]host1\nDevice Number: ";

// Builds Options with only the login fields set; every other field keeps its default.
Options with_options(std::string u, std::string p, std::string d, std::string t = "") {
  Options o;
  o.user = std::move(u);
  o.password = std::move(p);
  o.device = std::move(d);
  o.token = std::move(t);
  return o;
}

// Each case runs check against one queued answer: "current" prints nothing, "stable" prints a
// download notice (yellow with colour on) and lets the run continue, while "force" and an empty
// type both end in a non-help exit request, bright red with colour on.
TEST(CheckTest, UpdateTypes) {
  struct Case {
    std::string name;
    UpdateInfo info;
    bool colour;
    std::string out;
    std::optional<ExitRequest> exit;
  };
  const Case cases[] = {
      {"current", {"current", "u"}, true, "", std::nullopt},
      {"stable", {"stable", "https://dl/x"}, false, "有新版本可用，访问 https://dl/x 下载\n", std::nullopt},
      {"stable_colour", {"stable", "https://dl/x"}, true,
       "\x1b[33m有新版本可用，访问 https://dl/x 下载\x1b[0m\n", std::nullopt},
      {"old", {"force", "https://dl/y"}, false, "", ExitRequest{"版本过低，请访问 https://dl/y 下载最新版本", false}},
      {"old_empty_type", {"", "https://dl/y"}, true, "",
       ExitRequest{"\x1b[91m版本过低，请访问 https://dl/y 下载最新版本\x1b[0m", false}},
  };
  for (const auto& c : cases) {
    FakeService service;
    service.updates.push_back(c.info);
    FakeConsole fc("", {}, c.colour);
    auto got = check(Context::background(), service, fc.console);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.exit) << c.name;
    EXPECT_EQ(fc.out.str(), c.out) << c.name;
    // Every check sends the same version text to the service, whatever the answer.
    EXPECT_EQ(service.calls, std::vector<std::string>{"check_update 0.1.40"}) << c.name;
  }
}

// A failed update request comes back as an error value with its text unchanged, not as an exit
// request.
TEST(CheckTest, RequestFailureIsAnError) {
  FakeService service;
  service.updates.push_back(base::fail(Error("request fail https://x/check_update boom")));
  FakeConsole fc("", {});
  auto got = check(Context::background(), service, fc.console);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "request fail https://x/check_update boom");
}

// Non-interactive logins: the options, what the service answers, and how
// the step ends (a token or the exit routine).
TEST(GetTokenTest, FromOptions) {
  struct Case {
    std::string name;
    Options options;
    std::deque<Result<CodeAnswer>> codes;
    std::deque<Result<std::string>> tokens;
    TokenOutcome want;
    std::vector<std::string> calls;
  };
  const CodeAnswer code{"C1", kDevices};
  // A token from the options skips the service even when an account is given; otherwise user,
  // password and device are checked in that order, so a device on its own still reports the
  // missing user, and a malformed device ends with the help before any request is made.
  const Case cases[] = {
      {"token_only", with_options("", "", "", "T0"), {}, {}, std::string("T0"), {}},
      {"token_wins_over_account", with_options("a@b", "pw", "", "T0"), {}, {}, std::string("T0"), {}},
      {"missing_user", with_options("", "pw", "68:a3:00:00:00:0b"), {}, {},
       ExitRequest{"需要使用 -u 参数指定用户名", true}, {}},
      {"missing_password", with_options("a@b", "", ""), {}, {}, ExitRequest{"需要使用 -p 参数指定密码", true}, {}},
      {"missing_device", with_options("a@b", "pw", ""), {}, {}, ExitRequest{"需要使用 -d 参数指定设备ID", true}, {}},
      {"device_only", with_options("", "", "68:a3:00:00:00:0b"), {}, {},
       ExitRequest{"需要使用 -u 参数指定用户名", true}, {}},
      {"bad_device", with_options("a@b", "pw", "68:a3:zz"), {}, {},
       ExitRequest{"设备ID格式有误，请登录控制台查看设备ID", true}, {}},
      {"login", with_options("a@b", "pw", "68:a3:00:00:00:0b"), {code}, {std::string("TOK")}, std::string("TOK"),
       {"code a@b pw", "token C1 11"}},
      {"login_other_prefix", with_options("a@b", "pw", "00:00:00:00:00:0b"), {code}, {std::string("TOK")},
       std::string("TOK"), {"code a@b pw", "token C1 11"}},
      {"code_fails", with_options("a@b", "bad", "68:a3:00:00:00:0b"), {base::fail(api_fail("账号或密码错误"))}, {},
       ExitRequest{"登录失败: request api fail: 账号或密码错误", false}, {"code a@b bad"}},
      {"token_fails", with_options("a@b", "pw", "68:a3:00:00:00:0b"), {code}, {base::fail(api_fail("no such device"))},
       ExitRequest{"登录失败: request api fail: no such device", false}, {"code a@b pw", "token C1 11"}},
  };
  for (const auto& c : cases) {
    FakeService service;
    service.codes = c.codes;
    service.tokens = c.tokens;
    FakeConsole fc("", {});
    auto got = getToken(Context::background(), service, c.options, fc.console, parse_device_id);
    // The error text is streamed only when the assertion fails, which is the only time got holds
    // an error.
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_EQ(service.calls, c.calls) << c.name;
    // The non-interactive path prints nothing; every message travels inside the returned exit
    // request.
    EXPECT_EQ(fc.out.str(), "") << c.name;
  }
}

// Interactive dialogues: typed lines, passwords, service answers, and the
// exact transcript.
struct Dialogue {
  std::string name;
  std::string input;
  std::deque<Result<std::string>> passwords;
  std::deque<Result<CodeAnswer>> codes;
  std::deque<Result<std::string>> tokens;
  std::string transcript;
  std::vector<std::string> calls;
  std::string token;          // when it ends with a token
  // Compared with base::is, so the expected error is given as a pointer to the shared error value,
  // for example &ErrInterrupted().
  const Error* error = nullptr;  // when it ends with an error
  // A host that matches no device name, such as "other-host", makes the new-device entry the
  // default.
  std::string host = "host1";
};

class DialogueTest : public ::testing::TestWithParam<Dialogue> {};

TEST_P(DialogueTest, Transcript) {
  const Dialogue& d = GetParam();
  FakeService service;
  service.codes = d.codes;
  service.tokens = d.tokens;
  FakeConsole fc(d.input, d.passwords, false, d.host);
  // Empty Options carry no token and no account, so getToken runs the interactive dialogue.
  auto got = getToken(Context::background(), service, Options{}, fc.console, parse_device_id);
  if (d.error == nullptr) {
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, TokenOutcome(d.token));
  } else {
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::is(got.error(), *d.error)) << got.error().text();
  }
  EXPECT_EQ(fc.out.str(), d.transcript);
  EXPECT_EQ(service.calls, d.calls);
}

// With no devices no list is printed, and id 0 (a new device) goes straight to Token.
const CodeAnswer kNoDevices{"C0", {}};
const CodeAnswer kThree{"C3", kDevices};

// Each case is named after its name field. Rejected device inputs are echoed cut to ten
// characters, counted as characters rather than bytes, so twelve Chinese characters show as ten
// and "abcdefghijklmn" as "abcdefghij".
INSTANTIATE_TEST_SUITE_P(
    Cases, DialogueTest,
    ::testing::Values(
        Dialogue{"no_devices_new_device", "me@x.cn\n", {std::string("pw")}, {kNoDevices}, {std::string("T")},
                 kBanner + kAccount + kPassword + "**\n", {"code me@x.cn pw", "token C0 0"}, "T"},
        // Empty lines and lines of two words ask again; so does an empty
        // password or a failed read (Ctrl+D).
        Dialogue{"account_and_password_retries", "\n  \na b\n  me  \n",
                 {std::string(""), base::fail(ErrEndOfInput()), std::string("pw")}, {kNoDevices}, {std::string("T")},
                 kBanner + kAccount + kAccount + kAccount + kAccount + kPassword + "\n" + kPassword + "\n" + kPassword +
                     "**\n",
                 {"code me pw", "token C0 0"}, "T"},
        Dialogue{"code_fails_then_again", "me\nme\n", {std::string("bad"), std::string("pw")},
                 {base::fail(api_fail("账号或密码错误")), kNoDevices}, {std::string("T")},
                 kBanner + kAccount + kPassword + "***\n" + "登录失败: request api fail: 账号或密码错误\n" + kAccount +
                     kPassword + "**\n",
                 {"code me bad", "code me pw", "token C0 0"}, "T"},
        Dialogue{"token_fails_then_again", "me\n1\nme\n\n", {std::string("pw"), std::string("pw")}, {kThree, kThree},
                 {base::fail(api_fail("peer not yours")), std::string("T")},
                 kBanner + kAccount + kPassword + "**\n" + kListWithDefault +
                     "登录失败: request api fail: peer not yours\n" + kAccount + kPassword + "**\n" + kListWithDefault,
                 {"code me pw", "token C3 11", "code me pw", "token C3 12"}, "T"},
        // An empty line and 0 both take the default device (the first one
        // named like the host).
        Dialogue{"empty_line_takes_default", "me\n\n", {std::string("pw")}, {kThree}, {std::string("T")},
                 kBanner + kAccount + kPassword + "**\n" + kListWithDefault, {"code me pw", "token C3 12"}, "T"},
        Dialogue{"zero_takes_default", "me\n 0 \n", {std::string("pw")}, {kThree}, {std::string("T")},
                 kBanner + kAccount + kPassword + "**\n" + kListWithDefault, {"code me pw", "token C3 12"}, "T"},
        Dialogue{"bad_inputs_then_choice", "me\nabcdefghijklmn\n7\n-1\n1 2\n密码密码密码密码密码密码\n3\n",
                 {std::string("pw")}, {kThree}, {std::string("T")},
                 kBanner + kAccount + kPassword + "**\n" + kListWithDefault +
                     "输入内容 abcdefghij 有误，请重新输入设备数字序号[0-3]" + kAgainWithDefault +
                     "设备数字序号 [7] 不存在，请重新输入[0-3]" + kAgainWithDefault +
                     "设备数字序号 [-1] 不存在，请重新输入[0-3]" + kAgainWithDefault +
                     "输入内容 1 2 有误，请重新输入设备数字序号[0-3]" + kAgainWithDefault +
                     "输入内容 密码密码密码密码密码 有误，请重新输入设备数字序号[0-3]" + kAgainWithDefault,
                 {"code me pw", "token C3 300"}, "T"},
        Dialogue{"no_default_empty_is_new", "me\n\n", {std::string("pw")}, {kThree}, {std::string("T")},
                 kBanner + kAccount + kPassword + "**\n" +
                     "\n设备列表：\n"
                     "[0]   创建一个新设备\n"
                     "[1]   68:a3:00:00:00:0b 10.1.0.2        ● online  alpha\n"
                     "[2]   68:a3:00:00:00:0c 10.1.0.3        ● offline host1\n"
                     "[3]   68:a3:00:00:01:2c 10.1.0.4        ● online  host1\n"
                     "\n"
                     "请输入设备数字序号[0-3]选择设备，并按回车确认 默认：[0]创建一个新设备\nDevice Number: ",
                 {"code me pw", "token C3 0"}, "T", nullptr, "other-host"},
        Dialogue{"ctrl_c_at_password", "me\n", {base::fail(ErrInterrupted())}, {}, {},
                 kBanner + kAccount + kPassword + "\n", {}, "", &ErrInterrupted()},
        Dialogue{"input_ends_at_account", "", {}, {}, {}, kBanner + kAccount, {}, "", &ErrInputClosed()},
        Dialogue{"input_ends_at_device_number", "me\nx\n", {std::string("pw")}, {kThree}, {},
                 kBanner + kAccount + kPassword + "**\n" + kListWithDefault +
                     "输入内容 x 有误，请重新输入设备数字序号[0-3]" + kAgainWithDefault,
                 {"code me pw"}, "", &ErrInputClosed()}),
    [](const auto& info) { return info.param.name; });

// Two devices and an empty line: the default [2] host1 is chosen, giving id 12. With colour on,
// the status dot is green when online and red when offline, names are blue, and the default row's
// index and mark are cyan.
TEST(DeviceListTest, Colours) {
  FakeConsole fc("\n", {}, true);
  auto got = choose_device({kDevices[0], kDevices[1]}, fc.console);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 12u);
  const std::string want =
      "\n设备列表：\n"
      "[0]   创建一个新设备\n"
      "[1]   68:a3:00:00:00:0b 10.1.0.2        \x1b[32m●\x1b[0m online  \x1b[34malpha\x1b[0m\n"
      "\x1b[36m[2]  \x1b[0m 68:a3:00:00:00:0c 10.1.0.3        \x1b[31m●\x1b[0m offline "
      "\x1b[34mhost1\x1b[0m\x1b[36m default\x1b[0m\n"
      "\n"
      "请输入设备数字序号[0-2]选择设备，并按回车确认 \x1b[36m默认：[2]host1\x1b[0m\nDevice Number: ";
  EXPECT_EQ(fc.out.str(), want);
}

// Host "none" matches no device, so the default is the new-device entry; the long input is cut in
// the error line, 9 is out of range for [0-1], and 1 finally picks device 11.
TEST(DeviceListTest, ErrorLinesInColour) {
  FakeConsole fc("abcdefghijklmn\n9\n1\n", {}, true, "none");
  auto got = choose_device({kDevices[0]}, fc.console);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 11u);
  const std::string again = " \x1b[36m默认：[0]创建一个新设备\x1b[0m\nDevice Number: ";
  const std::string out = fc.out.str();
  const std::string tail = "输入内容 \x1b[31mabcdefghij\x1b[0m 有误，请重新输入设备数字序号[0-1]" + again +
                           "设备数字序号 \x1b[31m[9]\x1b[0m 不存在，请重新输入[0-1]" + again;
  // Only the tail is compared, because the coloured list itself is covered by the test above; the
  // size assertion keeps substr in range.
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

}  // namespace
}  // namespace zenmar::cmd
