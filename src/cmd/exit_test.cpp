/*
 * Checks what the exit routine writes, and when it pauses, without really sleeping. run hands
 * WriteExit a fake sleeper that records a "<pause N ms>" marker at each pause. One string then
 * shows both the order of the texts and the durations. The cases cover a plain exit, a message,
 * help, both together, and a multi-line message. A second test keeps hidden options out of the
 * help.
 */
#include "cmd/exit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "settings/build_settings.h"

namespace zenmar::cmd {
namespace {

// The output as written, with each pause marked inline as "<pause N ms>".
std::string run(const ExitRequest& request) {
  std::ostringstream out;
  std::string marked;
  size_t seen = 0;
  // WriteExit flushes before every pause, so out.str() already holds everything written so far.
  // The part after `seen` is copied first, then the marker, and `seen` moves to the end.
  auto sleep = [&](std::chrono::milliseconds d) {
    const std::string s = out.str();
    marked += s.substr(seen) + "<pause " + std::to_string(d.count()) + " ms>";
    seen = s.size();
  };
  WriteExit(out, sleep, request);
  // Text written after the last pause, such as "Bye~\n", has no marker after it and is appended
  // here.
  return marked + out.str().substr(seen);
}

// Spells out HelpText line by line, so any change to the help shows up as a test failure. The
// leading std::string() lets the settings constants be joined with +.
const std::string kHelp = std::string() +
                          "命令行模式(无参数时可进入交互模式)\n"
                          "  -h\t\t\t\t显示此帮助\n"
                          "  -v\t\t\t\t显示版本号\n"
                          "\n"
                          "  账号密码登录：示例: zenmar -u " + settings::kExampleEmail +
                          " -p password -d 68:a3:00:00:00:0b\n"
                          "  账号注册地址:" + settings::kWebsite + "\n"
                          "  -u\t\t\t\t用户名\n"
                          "  -p\t\t\t\t密码\n"
                          "  -d\t\t\t\t设备ID\n"
                          "\n"
                          "  Token登录：示例: zenmar -t " + settings::kExampleToken + "\n"
                          "  -t\t\t\t\tToken\n"
                          "\n";

TEST(ExitTest, Routine) {
  struct Case {
    std::string name;
    ExitRequest request;
    std::string want;
  };
  // Each expected string traces the branches of WriteExit. A message adds "\n", a 200 ms pause and
  // the message. Then comes either the help with a 3000 ms pause, or a 2000 ms pause (only after a
  // message) and "Bye~".
  const Case cases[] = {
      {"plain", {"", false}, "Bye~\n"},
      {"message", {"登录失败: x", false}, "\n<pause 200 ms>登录失败: x\n\n<pause 2000 ms>Bye~\n"},
      {"help", {"", true}, "\nVersion: 0.1.40\nBuildID: 4d87138\n" + kHelp + "<pause 3000 ms>"},
      {"message_and_help",
       {"需要使用 -d 参数指定设备ID", true},
       "\n<pause 200 ms>需要使用 -d 参数指定设备ID\n\n\nVersion: 0.1.40\nBuildID: 4d87138\n" + kHelp +
           "<pause 3000 ms>"},
      {"version",
       {"Version: v0.1.40\n BuildID: 4d87138", false},
       "\n<pause 200 ms>Version: v0.1.40\n BuildID: 4d87138\n\n<pause 2000 ms>Bye~\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.request), c.want) << c.name;
}

TEST(ExitTest, HelpNamesOnlyPublicOptions) {
  const std::string help = HelpText();
  for (const char* hidden : {"-token", "-debug", "-logpath"}) {
    EXPECT_EQ(help.find(hidden), std::string::npos) << hidden;
  }
  // 13 is the number of line() calls in HelpText, counting the blank ones. Adding or removing a
  // help line means changing this count.
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 13);
}

}  // namespace
}  // namespace zenmar::cmd
