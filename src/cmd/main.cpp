// The zenmar process: options, logging, version check, login, then the
// agent; every way out after logging has started goes through cmd::exit
// (status 0), except Ctrl+C at the password prompt, which returns quietly.

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <variant>
#include <vector>

#include "api/client.h"
#include "base/context.h"
#include "cmd/color.h"
#include "cmd/control_service.h"
#include "cmd/device_id.h"
#include "cmd/exit.h"
#include "cmd/login.h"
#include "cmd/options.h"
#include "cmd/password.h"
#include "logger/logger.h"
#include "settings/build_settings.h"

namespace zenmar::cmd {
namespace {

std::string getenvText(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// The control API base URL: the build setting, or ZENMAR_API_URL when set
// and non-empty (self-hosted control services, tests).
std::string apiBaseURL() {
  std::string url = getenvText("ZENMAR_API_URL");
  return url.empty() ? std::string(settings::kAPIBaseURL) : url;
}

// Runs the logged-in session until it ends and says how the process ends.
// The agent (and, unless in background mode, the status view) runs here.
ExitRequest runSession(const Context& ctx, const std::shared_ptr<api::Client>& client,
                       const Options& options) {
  (void)ctx;
  (void)client;
  logger::Notice("login done (background mode %t); this build has no agent to start", options.background());
  return ExitRequest{};
}

int run(int argc, char** argv) {
  // A peer that closes a TLS or TCP stream while we write must give an error
  // value, not kill the process.
  signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv, argv + argc);
  const ParsedArgs parsed = parseArgs(args, getenvText);
  if (parsed.exit) exit(*parsed.exit);
  const Options& options = parsed.options;

  // The log level travels as one byte; out-of-range values are clamped.
  const auto level = static_cast<uint8_t>(std::clamp<int64_t>(options.debug, 0, 255));
  if (auto st = logger::InitLogger(options.log_path, level, "hourly", "24"); !st) {
    exit(st.error().text(), false);
  }

  const Context root = Context::background().child();
  auto client = api::Client::New(apiBaseURL());
  ControlService service(client);
  Console console{std::cin, std::cout, StdoutPainter(), hostName(),
                  [] { return ReadPassword(STDIN_FILENO, std::cin, std::cout); }};

  auto checked = check(root, service, console);
  if (!checked) {
    logger::Error("check update fail: %v", checked.error());
    exit("Check update fail, Please check network", false);
  }
  if (*checked) exit(**checked);

  auto token = getToken(root, service, options, console, ParseDeviceID);
  if (!token) {
    // Ctrl+C at the password prompt (or the end of standard input): end
    // quietly, without the exit routine's texts.
    logger::Notice("login dialogue ended: %v", token.error());
    root.cancel();
    logger::Shutdown();
    std::cout.flush();
    return 0;
  }
  if (const auto* request = std::get_if<ExitRequest>(&*token)) exit(*request);
  client->SetToken(std::get<std::string>(*token));

  exit(runSession(root, client, options));
}

}  // namespace
}  // namespace zenmar::cmd

int main(int argc, char** argv) { return zenmar::cmd::run(argc, argv); }
