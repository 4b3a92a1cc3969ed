/*
 * Serves one FTP control connection. ServeFTP opens the configured root, then a Session reads
 * command lines, splits off the verb, uppercases it and dispatches it; every handler answers
 * through reply on the control stream. Client paths are joined to cwd_ by vpath and mapped to real
 * paths through Root. File data moves only over a passive listener: PASV or EPSV opens it, and
 * transfer accepts one connection from it, wraps the callback in 150 and 226/426 replies, then
 * drops the listener. Login, cwd_, the REST offset and a pending RNFR live in the Session between
 * commands, and the next RETR, STOR or APPE consumes the REST offset.
 */
#include "executor/ftp_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cctype>
#include <ctime>
#include <memory>
#include <vector>

#include "base/format.h"
#include "executor/executor.h"

namespace zenmar::executor {

namespace {

// Longest command line we take (RFC 959 sets no limit; paths stay far
// below this).
constexpr std::size_t kMaxLine = 4096;
// One read or write of file data.
constexpr std::size_t kChunk = 64 * 1024;
// Half a year: older entries show the year instead of the time in LIST.
constexpr int64_t kRecentSeconds = 182 * 24 * 3600;

// Uppercases byte by byte; the cast to unsigned char keeps bytes above 127 out of toupper's
// undefined negative range.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Builds the ten-column "ls -l" mode. Bit (8 - i) lands in column i + 1, so owner read (0400)
// fills column 1 and other execute (01) fills column 9; a directory with mode 0755 gives
// "drwxr-xr-x". Only the low nine bits are tested, and types other than directory and link show
// '-'.
std::string mode_text(mode_t m) {
  std::string s(10, '-');
  if (S_ISDIR(m)) s[0] = 'd';
  else if (S_ISLNK(m)) s[0] = 'l';
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i)
    if (m & (1 << (8 - i))) s[static_cast<std::size_t>(i) + 1] = rwx[i];
  return s;
}

// Formats a time as UTC YYYYMMDDHHMMSS, the form that MLSx and MDTM use; t = 0 gives
// "19700101000000".
std::string mlsx_time(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm{};
  ::gmtime_r(&tt, &tm);
  return base::sprintf("%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                       tm.tm_sec);
}

// Builds the fact list that precedes a name in MLSD and MLST lines. Anything that is not a
// directory is reported as a file with its size. For example, a 12-byte file modified at t = 0
// gives "type=file;size=12;modify=19700101000000;perm=adfrw;UNIX.owner=root;UNIX.group=root;".
std::string mlsx_facts(const struct stat& st) {
  const bool dir = S_ISDIR(st.st_mode);
  std::string s = dir ? "type=dir;" : base::sprintf("type=file;size=%d;", static_cast<int64_t>(st.st_size));
  s += "modify=" + mlsx_time(st.st_mtim.tv_sec) + ";";
  s += dir ? "perm=cdeflmp;" : "perm=adfrw;";
  s += "UNIX.owner=root;UNIX.group=root;";
  return s;
}

// Holds one client's state across commands and handles one command at a time. It keeps references
// to the context, the control connection and the config, so it must not outlive them; ServeFTP
// only ever makes it a temporary.
class Session {
 public:
  Session(const Context& ctx, base::Conn& control, const FtpConfig& cfg, Root root)
      : ctx_(ctx), c_(control), cfg_(cfg), root_(std::move(root)) {}

  void run() {
    // If the greeting cannot be written, the session ends before any command is read.
    if (!reply(220, cfg_.welcome)) return;
    for (;;) {
      // The deadline is renewed before every line, so kControlIdleTimeout counts from the last
      // command, not from the start of the session.
      c_.set_read_deadline(Context::Clock::now() + kControlIdleTimeout);
      auto line = read_line();
      // nullopt covers end of stream, a read error and an overlong line; in each case the session
      // ends.
      if (!line) return;
      std::string cmd = *line, arg;
      // Only the first space splits, so the argument keeps inner spaces: "STOR my file.txt" gives
      // "STOR" and "my file.txt". The argument is not trimmed.
      if (auto sp = line->find(' '); sp != std::string::npos) {
        cmd = line->substr(0, sp);
        arg = line->substr(sp + 1);
      }
      cmd = upper(cmd);
      if (!dispatch(cmd, arg)) return;
    }
  }

 private:
  // ---- control connection
  std::optional<std::string> read_line() {
    // Complete lines already in buf_ are returned before anything new is read. Bytes after the
    // newline stay in buf_ for the next call, so pipelined commands are not lost.
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        // Accepts both CRLF and a bare LF as the line end.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // The size is checked only when no newline is buffered, so an overlong line is refused once
      // the buffer grows past kMaxLine, and the session then ends after the 500.
      if (buf_.size() > kMaxLine) {
        (void)reply(500, "Command line too long.");
        return std::nullopt;
      }
      uint8_t tmp[1024];
      auto n = c_.read(ctx_, tmp);
      // A zero-byte read counts as the end of the stream.
      if (!n || *n == 0) return std::nullopt;
      buf_.append(reinterpret_cast<const char*>(tmp), *n);
    }
  }
  // True only when the connection's write reports success for the whole text.
  bool send(const std::string& text) {
    return static_cast<bool>(c_.write(ctx_, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  }
  // Sends a one-line "code text" reply. The multi-line replies of FEAT and MLST go through send
  // directly.
  bool reply(int code, const std::string& text) { return send(base::sprintf("%d %s\r\n", code, text)); }

  // ---- paths: the client's view is "/"-rooted; cwd_ is always clean.
  std::string vpath(const std::string& arg) const {
    // An empty argument names the current directory. A relative argument is joined to cwd_ without
    // doubling the slash at the root: with cwd_ "/" and arg "a" it gives CleanPath("/a"), and with
    // cwd_ "/pub" it gives CleanPath("/pub/a").
    if (arg.empty()) return cwd_;
    return CleanPath(arg.front() == '/' ? arg : (cwd_ == "/" ? "" : cwd_) + "/" + arg);
  }
  // existing serves commands whose target must already be there (CWD, LIST, RETR, SIZE, MLST,
  // MFMT), and entry serves names that are created, removed or renamed. Both yield nullopt when
  // Root refuses the path, and callers then answer 550 or 553.
  std::optional<std::string> existing(const std::string& arg) const { return root_.Existing(vpath(arg)); }
  std::optional<std::string> entry(const std::string& arg) const { return root_.Entry(vpath(arg)); }

  // ---- data connection
  bool open_passive(bool extended) {
    // Any earlier listener is dropped first, so a repeated PASV frees a fixed passive_port before
    // binding it again.
    passive_.reset();
    // A failed listen, for example because another session holds the fixed port, is answered with
    // 425.
    auto l = base::listen_tcp(cfg_.passive_host, cfg_.passive_port);
    if (!l) return reply(425, "Can't open data connection.");
    passive_ = std::move(*l);
    const uint16_t port = passive_->port();
    // The EPSV reply carries only the port; the client reuses the control connection's address.
    if (extended) return reply(229, base::sprintf("Entering Extended Passive Mode (|||%d|)", port));
    std::string ip = cfg_.public_ip.empty() ? cfg_.passive_host : cfg_.public_ip;
    std::replace(ip.begin(), ip.end(), '.', ',');
    return reply(227, base::sprintf("Entering Passive Mode (%s,%d,%d).", ip, port >> 8, port & 0xFF));
  }
  // Waits up to kDataAcceptTimeout for the client. The listener is dropped whatever the outcome,
  // which frees the port after every attempt.
  std::unique_ptr<base::Conn> accept_data() {
    if (!passive_) return nullptr;
    auto conn = passive_->accept(ctx_.with_timeout(kDataAcceptTimeout));
    passive_.reset();  // one data connection per PASV
    if (!conn) return nullptr;
    return std::move(*conn);
  }
  // Opens the data connection around `fn` with the 150/226 replies.
  bool transfer(const std::function<bool(base::Conn&)>& fn) {
    // Without a listener, the 425 goes out before any 150.
    if (!passive_) return reply(425, "Use PASV or EPSV first.");
    // The 150 is sent before the accept, so a failed accept is answered with 425 under the same
    // command.
    if (!reply(150, "Opening data connection.")) return false;
    auto data = accept_data();
    if (!data) return reply(425, "Can't open data connection.");
    // The data connection is closed before the final reply, so the client sees the end of the data
    // ahead of the 226.
    const bool ok = fn(*data);
    (void)data->close();
    // A failed transfer gets 426 but still returns the reply's result, so the session goes on
    // unless the control write fails.
    return ok ? reply(226, "Transfer complete.") : reply(426, "Connection closed; transfer aborted.");
  }

  // ---- commands; false ends the session
  bool dispatch(const std::string& cmd, const std::string& arg) {
    // Returns false only for QUIT or when a control write fails. Commands handled above the login
    // check work without logging in.
    if (cmd == "QUIT") {
      (void)reply(221, "Goodbye.");
      return false;
    }
    if (cmd == "USER") {
      // A new USER clears the login, so PASS is needed again.
      user_ = arg;
      logged_in_ = false;
      return reply(331, "User name okay, need password.");
    }
    if (cmd == "PASS") {
      if (logged_in_) return reply(230, "Already logged in.");
      // When credentials is nullopt, any PASS logs in, even one sent without a USER.
      if (cfg_.credentials && (user_ != cfg_.credentials->first || arg != cfg_.credentials->second)) {
        return reply(530, "Login incorrect.");
      }
      logged_in_ = true;
      return reply(230, "User logged in, proceed.");
    }
    // The TLS negotiation commands are refused, so the session stays plain text.
    if (cmd == "AUTH" || cmd == "PBSZ" || cmd == "PROT") return reply(500, "TLS is not supported.");
    if (cmd == "FEAT") {
      return send(
          "211-Features:\r\n EPSV\r\n MDTM\r\n MFMT\r\n MLST type*;size*;modify*;perm*;\r\n PASV\r\n REST STREAM\r\n "
          "SIZE\r\n UTF8\r\n211 End\r\n");
    }
    if (cmd == "SYST") return reply(215, "UNIX Type: L8");
    if (cmd == "NOOP") return reply(200, "OK.");
    // Only "UTF8 ON" is accepted, in any letter case.
    if (cmd == "OPTS") return reply(upper(arg) == "UTF8 ON" ? 200 : 501, upper(arg) == "UTF8 ON" ? "UTF8 mode on." : "Option not understood.");
    // Every command below requires a completed login.
    if (!logged_in_) return reply(530, "Please login with USER and PASS.");

    if (cmd == "PWD" || cmd == "XPWD") {
      std::string quoted;
      // Quotes inside the path are doubled for the 257 reply: a directory /a"b is shown as
      // "/a""b".
      for (char ch : cwd_) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
      return reply(257, "\"" + quoted + "\" is the current directory.");
    }
    if (cmd == "CWD" || cmd == "XCWD" || cmd == "CDUP" || cmd == "XCUP") {
      // CDUP is handled as CWD "..", resolved through vpath. cwd_ changes only after the target
      // resolves under the root and stat shows a directory, and cwd_ keeps the client-side path,
      // not the real one.
      const std::string target = vpath(cmd == "CDUP" || cmd == "XCUP" ? ".." : arg);
      struct stat st{};
      auto p = root_.Existing(target);
      if (!p || ::stat(p->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return reply(550, "No such directory.");
      cwd_ = target;
      return reply(250, "Directory changed to " + cwd_ + ".");
    }
    if (cmd == "TYPE") {
      const std::string t = upper(arg);
      // Accepted types are only acknowledged; the type is stored nowhere, so transfers are never
      // converted.
      if (t == "A" || t == "A N" || t == "I" || t == "L 8") return reply(200, "Type set to " + t + ".");
      return reply(504, "Type not supported.");
    }
    if (cmd == "MODE") return upper(arg) == "S" ? reply(200, "Mode set to S.") : reply(504, "Mode not supported.");
    if (cmd == "STRU") return upper(arg) == "F" ? reply(200, "Structure set to F.") : reply(504, "Structure not supported.");
    if (cmd == "PASV") return open_passive(false);
    if (cmd == "EPSV") {
      // EPSV ALL is acknowledged but records nothing, since PORT and EPRT are refused anyway.
      if (upper(arg) == "ALL") return reply(200, "EPSV ALL accepted.");
      // Only network protocol 1 is accepted, or no argument at all.
      if (!arg.empty() && arg != "1") return reply(522, "Network protocol not supported, use (1)");
      return open_passive(true);
    }
    if (cmd == "PORT" || cmd == "EPRT") return reply(502, "Active mode is not supported, use PASV or EPSV.");
    if (cmd == "REST") {
      // At most 18 digits keeps stoll within int64: 999,999,999,999,999,999 is below
      // 9,223,372,036,854,775,807.
      if (arg.empty() || arg.size() > 18 || arg.find_first_not_of("0123456789") != std::string::npos)
        return reply(501, "Bad offset.");
      // The offset stays pending through other commands until the next RETR, STOR or APPE takes
      // it.
      rest_ = std::stoll(arg);
      return reply(350, base::sprintf("Restarting at %d. Send STORE or RETRIEVE.", rest_));
    }
    if (cmd == "LIST" || cmd == "NLST" || cmd == "MLSD") return list(cmd, arg);
    if (cmd == "MLST") return mlst(arg);
    if (cmd == "RETR") return retr(arg);
    if (cmd == "STOR" || cmd == "APPE") return stor(arg, cmd == "APPE");
    if (cmd == "SIZE" || cmd == "MDTM") {
      // stat follows links, and only regular files get an answer. SIZE gives the stored byte count
      // and MDTM gives the UTC time.
      auto p = existing(arg);
      struct stat st{};
      if (!p || ::stat(p->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return reply(550, "No such file.");
      return cmd == "SIZE" ? reply(213, std::to_string(st.st_size)) : reply(213, mlsx_time(st.st_mtim.tv_sec));
    }
    if (cmd == "MFMT") return mfmt(arg);
    if (cmd == "DELE") {
      auto e = entry(arg);
      struct stat st{};
      // lstat makes DELE remove a link itself rather than its target; directories are refused here
      // and left to RMD.
      if (!e || ::lstat(e->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return reply(550, "No such file.");
      if (::unlink(e->c_str()) != 0) return reply(550, "Delete failed.");
      return reply(250, "File deleted.");
    }
    if (cmd == "MKD" || cmd == "XMKD") {
      auto e = entry(arg);
      // The reply quotes the client-side path, with quotes doubled as PWD does.
      if (!e || ::mkdir(e->c_str(), 0755) != 0) return reply(550, "Cannot create directory.");
      std::string quoted;
      for (char ch : vpath(arg)) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
      return reply(257, "\"" + quoted + "\" created.");
    }
    if (cmd == "RMD" || cmd == "XRMD") {
      auto e = entry(arg);
      if (!e || ::rmdir(e->c_str()) != 0) return reply(550, "Cannot remove directory.");
      return reply(250, "Directory removed.");
    }
    if (cmd == "RNFR") {
      auto e = entry(arg);
      struct stat st{};
      // lstat lets a dangling link still be renamed. The real path is kept until RNTO.
      if (!e || ::lstat(e->c_str(), &st) != 0) return reply(550, "No such file or directory.");
      rename_from_ = *e;
      return reply(350, "Ready for RNTO.");
    }
    if (cmd == "RNTO") {
      if (rename_from_.empty()) return reply(503, "Send RNFR first.");
      // The pending RNFR is cleared before anything else, so it serves exactly one RNTO even when
      // that rename fails.
      const std::string from = std::exchange(rename_from_, std::string());
      auto e = entry(arg);
      if (!e || ::rename(from.c_str(), e->c_str()) != 0) return reply(550, "Rename failed.");
      return reply(250, "Renamed.");
    }
    // Transfers run to completion inside their own command, so no transfer is ever in progress
    // when ABOR is read.
    if (cmd == "ABOR") return reply(226, "No transfer to abort.");
    if (cmd == "ALLO") return reply(202, "No storage allocation necessary.");
    return reply(502, "Command not implemented.");
  }

  // Takes the argument by value so that leading ls options can be stripped in place.
  bool list(const std::string& cmd, std::string arg) {
    // "LIST -la dir": ls options are not paths.
    while (!arg.empty() && arg.front() == '-') {
      auto sp = arg.find(' ');
      arg = sp == std::string::npos ? "" : arg.substr(sp + 1);
    }
    auto p = existing(arg);
    struct stat st{};
    // stat follows a link named by the argument, so listing a link to a directory lists the
    // directory.
    if (!p || ::stat(p->c_str(), &st) != 0) return reply(550, "No such file or directory.");
    std::vector<std::pair<std::string, struct stat>> entries;
    if (S_ISDIR(st.st_mode)) {
      DIR* d = ::opendir(p->c_str());
      if (!d) return reply(550, "Cannot read directory.");
      while (auto* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat cst{};
        // Entries are shown as what they lead to; links out of the root as
        // themselves (the link), never their target's details.
        auto inside = root_.Existing(vpath(arg) + "/" + n);
        // An entry whose stat or lstat fails is skipped instead of failing the whole listing.
        if (inside ? ::stat(inside->c_str(), &cst) != 0 : ::lstat((*p + "/" + n).c_str(), &cst) != 0) continue;
        entries.emplace_back(n, cst);
      }
      ::closedir(d);
      // Sorted by byte-wise name, because readdir returns entries in no set order.
      std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.first < b.first; });
    } else {
      // MLSD needs a directory. LIST or NLST of a file shows one line named by the last part of
      // the client path: "/pub/a.txt" shows "a.txt".
      if (cmd == "MLSD") return reply(501, "Not a directory.");
      const std::string v = vpath(arg);
      entries.emplace_back(v.substr(v.rfind('/') + 1), st);
    }
    // Read once, so every line decides "recent" against the same moment.
    const int64_t now = ::time(nullptr);
    std::string out;
    // The listing is built fully in memory first, so a failed directory read gets a 550 before any
    // 150 is sent.
    for (auto& [n, s] : entries) {
      if (cmd == "NLST") out += n + "\r\n";
      else if (cmd == "MLSD") out += mlsx_facts(s) + " " + n + "\r\n";
      else out += ListLine(n, s, now) + "\r\n";
    }
    // The whole listing goes out in one write on the data connection.
    return transfer([&](base::Conn& data) {
      return static_cast<bool>(data.write(ctx_, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.data()), out.size())));
    });
  }

  bool mlst(const std::string& arg) {
    auto p = existing(arg);
    struct stat st{};
    if (!p || ::stat(p->c_str(), &st) != 0) return reply(550, "No such file or directory.");
    return send("250-Listing " + vpath(arg) + "\r\n " + mlsx_facts(st) + " " + vpath(arg) + "\r\n250 End\r\n");
  }

  bool retr(const std::string& arg) {
    // The REST offset is consumed even when the open fails, so it never carries over to a later
    // command.
    const int64_t offset = std::exchange(rest_, 0);
    auto p = existing(arg);
    // O_NONBLOCK keeps the open of a FIFO from blocking before fstat rejects anything that is not
    // a regular file.
    int fd = p ? ::open(p->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK) : -1;
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) ::close(fd);
      return reply(550, "No such file.");
    }
    ::fcntl(fd, F_SETFL, 0);
    const bool ok = transfer([&](base::Conn& data) {
      std::vector<uint8_t> buf(kChunk);
      off_t off = static_cast<off_t>(offset);
      for (;;) {
        // pread at an explicit offset. An offset past the end makes the first pread return 0: REST
        // 100 on a 50-byte file sends no bytes and then a 226.
        ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
        if (n < 0) return false;
        if (n == 0) return true;
        if (!data.write(ctx_, std::span<const uint8_t>(buf.data(), static_cast<std::size_t>(n)))) return false;
        off += n;
      }
    });
    ::close(fd);
    return ok;
  }

  // Writes a file from the data connection. A plain STOR truncates, STOR after REST keeps the
  // bytes before the offset, and APPE always writes at the end.
  bool stor(const std::string& arg, bool append) {
    const int64_t offset = std::exchange(rest_, 0);
    auto e = entry(arg);
    // A name that Root refuses is answered with 553 before anything is opened.
    if (!e) return reply(553, "Cannot store here.");
    std::string path = *e;
    struct stat st{};
    // A non-link name is opened as given; only a symlink is looked up again through existing.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      auto inside = existing(arg);  // a link is written through only inside the root
      if (!inside) return reply(553, "Cannot store here.");
      path = *inside;
    }
    // O_NOFOLLOW makes the open fail if the final name is a symlink at the moment of opening.
    // O_NONBLOCK avoids blocking on a FIFO, as in retr.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    if (append) flags |= O_APPEND;
    else if (offset == 0) flags |= O_TRUNC;
    int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) ::close(fd);
      return reply(553, "Cannot store here.");
    }
    ::fcntl(fd, F_SETFL, append ? O_APPEND : 0);
    // With REST the file is cut at the offset before writing: REST 100 on a 300-byte file keeps
    // bytes 0 to 99 and writes the upload from 100. APPE ignores the offset.
    if (!append && offset > 0 && ::ftruncate(fd, offset) != 0) {
      ::close(fd);
      return reply(553, "Cannot store here.");
    }
    const bool ok = transfer([&](base::Conn& data) {
      std::vector<uint8_t> buf(kChunk);
      off_t off = static_cast<off_t>(offset);
      for (;;) {
        auto n = data.read(ctx_, buf);
        // End of stream is the normal end of an upload; any other read error fails the transfer.
        if (!n) return is(n.error(), base::ErrEOF());
        // Loops over short writes; a write that returns 0 or less fails the transfer.
        for (std::size_t done = 0; done < *n;) {
          // APPE relies on O_APPEND to place each write at the end, while the other paths pwrite
          // at offset plus what is already written.
          ssize_t w = append ? ::write(fd, buf.data() + done, *n - done)
                             : ::pwrite(fd, buf.data() + done, *n - done, off + static_cast<off_t>(done));
          if (w <= 0) return false;
          done += static_cast<std::size_t>(w);
        }
        off += static_cast<off_t>(*n);
      }
    });
    // A failed close is answered with 451 only when the transfer succeeded. After a failed
    // transfer, the 426 stands and the session continues.
    if (::close(fd) != 0) return ok ? reply(451, "Write failed.") : true;
    return ok;
  }

  bool mfmt(const std::string& arg) {
    auto sp = arg.find(' ');
    // The argument must be 14 digits, a space, then the name. The name is the rest of the line, so
    // it may contain spaces.
    if (sp != 14 || arg.substr(0, 14).find_first_not_of("0123456789") != std::string::npos)
      return reply(501, "Bad time.");
    const std::string name = arg.substr(sp + 1);
    struct tm tm{};
    // strptime checks the field ranges; timegm reads the result as UTC, matching what MDTM
    // reports.
    if (!::strptime(arg.substr(0, 14).c_str(), "%Y%m%d%H%M%S", &tm)) return reply(501, "Bad time.");
    auto p = existing(name);
    if (!p) return reply(550, "No such file.");
    // Access and modification times are both set to the given time.
    struct timeval tv[2] = {{::timegm(&tm), 0}, {::timegm(&tm), 0}};
    if (::utimes(p->c_str(), tv) != 0) return reply(550, "Cannot set time.");
    return reply(213, "Modify=" + arg.substr(0, 14) + "; " + vpath(name));
  }

  // References whose owners are the caller of ServeFTP.
  const Context& ctx_;
  base::Conn& c_;
  const FtpConfig& cfg_;
  // Owned; moved in from Root::Open.
  Root root_;
  // Bytes received after the last returned line.
  std::string buf_;
  std::string user_;
  bool logged_in_ = false;
  std::string cwd_ = "/";
  // Pending REST offset; 0 means none.
  int64_t rest_ = 0;
  // Real path from RNFR; empty means no rename is pending.
  std::string rename_from_;
  // Listener from PASV or EPSV, kept until the next transfer accepts from it or a new PASV
  // replaces it.
  std::unique_ptr<base::TcpListener> passive_;
};

}  // namespace

// Formats the mode, a link count of 1, owner and group root, the size right-aligned in 12 columns,
// the month, the day in 2 columns, then either HH:MM or a space plus the four-digit year, both
// filling 5 columns. Times are shown in UTC.
std::string ListLine(const std::string& name, const struct stat& st, int64_t now) {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t t = st.st_mtim.tv_sec;
  struct tm tm{};
  ::gmtime_r(&t, &tm);
  // Recent means less than kRecentSeconds (15,724,800 s, which is 182 days) in the past and no
  // more than an hour in the future; anything else shows the year.
  const bool recent = now - t < kRecentSeconds && t <= now + 3600;
  const std::string when = recent ? base::sprintf("%02d:%02d", tm.tm_hour, tm.tm_min) : base::sprintf(" %04d", tm.tm_year + 1900);
  return base::sprintf("%s 1 root root %12d %s %2d %5s %s", mode_text(st.st_mode), static_cast<int64_t>(st.st_size),
                       months[tm.tm_mon], tm.tm_mday, when, name);
}

// If the root cannot be opened, sends 421 and returns without closing the control connection,
// which the caller owns.
void ServeFTP(const Context& ctx, base::Conn& control, const FtpConfig& cfg) {
  auto root = Root::Open(cfg.root);
  if (!root) {
    const std::string text = "421 Service not available.\r\n";
    (void)control.write(ctx, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    return;
  }
  // The Session is a temporary that runs until QUIT, an I/O failure or an overlong line.
  Session(ctx, control, cfg, std::move(*root)).run();
}

}  // namespace zenmar::executor
