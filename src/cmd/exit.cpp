#include "cmd/exit.h"

#include <cstdlib>
#include <iostream>
#include <thread>

#include "base/format.h"
#include "logger/logger.h"
#include "settings/build_settings.h"

namespace zenmar::cmd {

namespace {

using std::chrono::milliseconds;

// Lets the empty line show before the message appears.
constexpr milliseconds kBeforeMessage{200};
// Time to read the message before "Bye~".
constexpr milliseconds kAfterMessage{2000};
// Time to read the help before the process ends.
constexpr milliseconds kAfterHelp{3000};

}  // namespace

std::string HelpText() {
  std::string text;
  const auto line = [&text](std::string_view s) {
    text += s;
    text += '\n';
  };
  line("命令行模式(无参数时可进入交互模式)");
  line("  -h\t\t\t\t显示此帮助");
  line("  -v\t\t\t\t显示版本号");
  line("");
  line(base::sprintf("  账号密码登录：示例: zenmar -u %s -p password -d 68:a3:00:00:00:0b",
                     settings::kExampleEmail));
  line(base::sprintf("  账号注册地址:%s", settings::kWebsite));
  line("  -u\t\t\t\t用户名");
  line("  -p\t\t\t\t密码");
  line("  -d\t\t\t\t设备ID");
  line("");
  line(base::sprintf("  Token登录：示例: zenmar -t %s", settings::kExampleToken));
  line("  -t\t\t\t\tToken");
  line("");
  return text;
}

void WriteExit(std::ostream& out, const Sleeper& sleep, const ExitRequest& request) {
  const auto pause = [&](milliseconds d) {
    out.flush();
    sleep(d);
  };
  if (!request.message.empty()) {
    out << "\n";
    pause(kBeforeMessage);
    out << request.message << "\n";
    out << "\n";
  }
  if (request.show_help) {
    out << "\n";
    out << base::sprintf("Version: %s\nBuildID: %s\n", settings::kVersion, settings::kBuildID);
    out << HelpText();
    pause(kAfterHelp);
  } else {
    if (!request.message.empty()) pause(kAfterMessage);
    out << "Bye~\n";
  }
  out.flush();
}

void exit(const std::string& message, bool show_help) {
  logger::Shutdown();
  WriteExit(std::cout, [](milliseconds d) { std::this_thread::sleep_for(d); },
            ExitRequest{message, show_help});
  std::cout.flush();
  std::fflush(stdout);
  // No static destructors: other threads (the agent's tasks) may still run.
  std::_Exit(0);
}

}  // namespace zenmar::cmd
