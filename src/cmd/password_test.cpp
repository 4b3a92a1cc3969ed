/*
 * Tests the masked password reader at two levels: ReadMasked is fed bytes from a string through
 * its next_byte callback and checked for password, error and echo text, while ReadPassword runs on
 * a pipe for the line path and on a pseudo-terminal for the raw path. The terminal tests start the
 * reader on a thread, wait until it has cleared ECHO, then type into the master side and compare
 * the terminal settings afterwards with those saved in SetUp.
 */
#include "cmd/password.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <sstream>
#include <thread>

namespace zenmar::cmd {
namespace {

// One editing case: the bytes typed, the expected password or error, and in both cases the exact
// echo text, erase sequences included.
struct MaskCase {
  std::string name;
  std::string input;
  std::string password;    // when no error
  const Error* error;      // nullptr: success
  std::string echo;
};

TEST(ReadMaskedTest, Editing) {
  const MaskCase cases[] = {
      {"plain", "abc\r", "abc", nullptr, "***"},
      {"line_feed_ends", "ab\nrest", "ab", nullptr, "**"},
      {"empty", "\r", "", nullptr, ""},
      {"backspace", "abc\x7f\x7f" "d\r", "ad", nullptr, "***\b \b\b \b*"},
      {"ctrl_h", "ab\x08\r", "a", nullptr, "**\b \b"},
      {"backspace_on_empty", "\x7f\x7fx\r", "x", nullptr, "*"},
      // One star per character, and Backspace erases the whole character.
      {"utf8", "p\xc3\xa4\xe5\xaf\x86\r", "p\xc3\xa4\xe5\xaf\x86", nullptr, "***"},
      {"utf8_backspace", "a\xe5\xaf\x86\x7f\r", "a", nullptr, "**\b \b"},
      {"ctrl_c", "ab\x03zz\r", "", &ErrInterrupted(), "**"},
      {"ctrl_d_empty", "\x04", "", &ErrEndOfInput(), ""},
      {"ctrl_d_ignored_when_typed", "a\x04" "b\r", "ab", nullptr, "**"},
      {"input_ends", "abc", "", &ErrInputClosed(), "***"},
      {"nul_ignored", std::string("a\0b\r", 4), "ab", nullptr, "**"},
  };
  for (const auto& c : cases) {
    size_t pos = 0;
    std::ostringstream echo;
    // Bytes go out as 0..255 through the unsigned char cast, so 0xc3 is not taken for the -1 end
    // of input; a case without CR or LF runs into -1 and ends with ErrInputClosed, as "abc" in
    // input_ends echoes three stars then fails.
    auto got = ReadMasked(
        [&]() -> int { return pos < c.input.size() ? static_cast<unsigned char>(c.input[pos++]) : -1; }, echo);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, c.password) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      // Errors are compared by identity with the shared objects the Err functions return, not by
      // their text.
      EXPECT_TRUE(base::is(got.error(), *c.error)) << c.name << ": " << got.error().text();
    }
    EXPECT_EQ(echo.str(), c.echo) << c.name;
  }
}

TEST(ReadPasswordTest, NotATerminalReadsOneLine) {
  int fds[2];
  // The read end of a pipe fails isatty, so ReadPassword takes the line from `in` and never reads
  // fds[0].
  ASSERT_EQ(pipe(fds), 0);  // a pipe is no terminal
  std::istringstream in("secret word\r\nnext\n");
  std::ostringstream out;
  auto got = ReadPassword(fds[0], in, out);
  ASSERT_TRUE(got);
  // getline stops at the LF and the trailing CR is dropped, leaving "secret word"; only the line
  // end is written to out.
  EXPECT_EQ(*got, "secret word");
  EXPECT_EQ(out.str(), "\n");
  std::string rest;
  std::getline(in, rest);
  // Only one line was consumed, so the stream is left positioned at "next".
  EXPECT_EQ(rest, "next");
  std::istringstream empty("");
  auto closed = ReadPassword(fds[0], empty, out);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(base::is(closed.error(), ErrInputClosed()));
  close(fds[0]);
  close(fds[1]);
}

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The slave side is the terminal the reader uses; writes to the master arrive there as typed
    // input, and its echo shows up on the master.
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(tcgetattr(slave_, &before_), 0);
  }
  void TearDown() override {
    close(master_);
    close(slave_);
  }
  // Runs the reader on the terminal and types `chunks` once it is in raw
  // mode; returns the result and what the reader wrote.
  std::pair<Result<std::string>, std::string> type(const std::vector<std::string>& chunks) {
    Result<std::string> result;
    std::ostringstream out;
    std::thread reader([&] {
      std::istringstream unused;
      result = ReadPassword(slave_, unused, out);
    });
    termios now{};
    // Polls up to 500 times at 10 ms, about 5 s, for RawMode to clear ECHO; typing earlier would
    // reach a canonical, echoing terminal.
    for (int i = 0; i < 500; ++i) {
      if (tcgetattr(slave_, &now) == 0 && (now.c_lflag & ECHO) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(now.c_lflag & (ECHO | ICANON | ISIG), 0u) << "reader never switched to raw mode";
    for (const auto& chunk : chunks) {
      EXPECT_EQ(write(master_, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    }
    reader.join();
    return {result, out.str()};
  }
  int master_ = -1;
  int slave_ = -1;
  termios before_{};
};

TEST_F(TerminalTest, MasksAndRestoresTheTerminal) {
  auto [got, shown] = type({"pa", "s", "\x7f", "ss\r"});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "pass");
  // "pa" and "s" give three stars, DEL erases one as "\b \b", "ss" adds two, then ReadPassword
  // writes its line end.
  EXPECT_EQ(shown, "***\b \b**\n");
  // The terminal itself echoed nothing: no typed byte reached the screen.
  pollfd p{master_, POLLIN, 0};
  // A zero from a 100 ms poll means the master has nothing to read: the terminal echoed none of
  // the typed bytes.
  EXPECT_EQ(poll(&p, 1, 100), 0);
  termios after{};
  ASSERT_EQ(tcgetattr(slave_, &after), 0);
  EXPECT_EQ(after.c_lflag, before_.c_lflag);
  EXPECT_EQ(after.c_iflag, before_.c_iflag);
  EXPECT_NE(after.c_lflag & ECHO, 0u);
  EXPECT_NE(after.c_lflag & ICANON, 0u);
}

TEST_F(TerminalTest, CtrlCIsAnErrorAndRestoresTheTerminal) {
  auto [got, shown] = type({"ab", "\x03"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::is(got.error(), ErrInterrupted()));
  EXPECT_EQ(got.error().text(), "interrupted");
  // The line end is written after a failed read as well.
  EXPECT_EQ(shown, "**\n");
  termios after{};
  ASSERT_EQ(tcgetattr(slave_, &after), 0);
  EXPECT_EQ(after.c_lflag, before_.c_lflag);
  EXPECT_NE(after.c_lflag & ISIG, 0u);
}

TEST_F(TerminalTest, KeepsWhatWasTypedAheadOfTheRead) {
  // Typed in canonical mode before the reader started: still read.
  ASSERT_EQ(write(master_, "xy", 2), 2);
  auto [got, shown] = type({"\r"});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "xy");
  EXPECT_EQ(shown, "**\n");
}

}  // namespace
}  // namespace zenmar::cmd
