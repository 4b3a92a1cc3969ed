// Start-up dialogue with the control service: the version check and the
// token acquisition (token option, non-interactive login, interactive
// dialogue with the device list).
//
// Written against small interfaces so that the whole dialogue runs in tests
// with scripted input and a fake service: LoginService (the three control
// calls) and Console (input, output, colours, host name, password reader).
// Everything runs on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/color.h"
#include "cmd/exit.h"
#include "cmd/options.h"

namespace zenmar::cmd {

// One of the account's device records as the device list shows it.
struct Device {
  uint64_t id = 0;
  std::string hardware_address;  // text form of the id's hardware address
  std::string ipv4;              // address part of the record's IPv4 prefix
  std::string name;
  bool online = false;
};

struct UpdateInfo {
  std::string type;  // "current", "stable", anything else: too old
  std::string url;   // download address
};

struct CodeAnswer {
  std::string code;
  std::vector<Device> devices;
};

class LoginService {
 public:
  virtual ~LoginService() = default;
  virtual Result<UpdateInfo> CheckUpdate(const Context& ctx, const std::string& version) = 0;
  virtual Result<CodeAnswer> Code(const Context& ctx, const std::string& account,
                                  const std::string& password) = 0;
  virtual Result<std::string> Token(const Context& ctx, const std::string& code, uint64_t device_id) = 0;
};

struct Console {
  std::istream& in;
  std::ostream& out;
  Painter paint;
  std::string hostname;
  // Prompts are already written; reads one masked password (see password.h).
  std::function<Result<std::string>()> read_password;
};

// The record id named by a -d text: the hardware address in any usual
// notation, id = its bytes 2 to 5 as a big-endian number; nullopt when the
// text is no hardware address.
using DeviceIDParser = std::function<std::optional<uint64_t>(const std::string&)>;

// The version check. An error only when the request failed; an ExitRequest
// when this version may not run; nothing to go on.
Result<std::optional<ExitRequest>> check(const Context& ctx, LoginService& service, Console& console);

// A token, or the way the process ends (missing option, bad device id,
// failed non-interactive login).
using TokenOutcome = std::variant<std::string, ExitRequest>;

// Errors only when the dialogue cannot go on: ErrInterrupted() (Ctrl+C at
// the password prompt) or ErrInputClosed() (standard input ended).
Result<TokenOutcome> getToken(const Context& ctx, LoginService& service, const Options& options,
                              Console& console, const DeviceIDParser& parse_device_id);

// The interactive dialogue alone (banner, account, password, device choice).
Result<std::string> interactive_login(const Context& ctx, LoginService& service, Console& console);

// Shows the device list and reads the choice: the chosen record id, or 0 for
// a new device. Errors: ErrInputClosed().
Result<uint64_t> choose_device(const std::vector<Device>& devices, Console& console);

}  // namespace zenmar::cmd
