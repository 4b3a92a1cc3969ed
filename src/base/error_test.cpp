/*
 * Tests that is() finds sentinels through errorf's %w and through join(), that errno errors keep
 * their std::errc identity, that the base sentinels are pairwise distinct, and that Result carries
 * a value or an Error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/errc.h"
#include "base/format.h"

namespace zenmar::base {
namespace {

enum class TestErrc { closed = 1 };
// The message ignores the code, so the closed error's text is fixed whatever code it carries.
class TestCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "test"; }
  std::string message(int) const override { return "use of closed connection"; }
};
const TestCategory& test_category() {
  static TestCategory cat;
  return cat;
}

TEST(ErrorTest, SentinelIdentitySeesThroughWrapsAndJoins) {
  const Error closed(std::error_code(1, test_category()));
  const Error plain("request fail");
  const Error other("request fail");  // same text, different identity

  Error wrapped = errorf("%w %s %w", plain, "https://x/y", closed);
  EXPECT_EQ(wrapped.text(), "request fail https://x/y use of closed connection");
  EXPECT_TRUE(is(wrapped, plain));
  EXPECT_TRUE(is(wrapped, closed));
  // Equal text is not enough: a code-less error is only its own representation.
  EXPECT_FALSE(is(wrapped, other));

  Error twice = errorf("outer: %w", wrapped);
  EXPECT_TRUE(is(twice, closed));
  EXPECT_TRUE(is(twice, plain));

  // The code is found three levels down: joined, then twice, then wrapped, then closed.
  Error joined = join({Error("a"), twice});
  EXPECT_EQ(joined.text(), "a\nouter: request fail https://x/y use of closed connection");
  EXPECT_TRUE(is(joined, closed));

  // %v prints an error without wrapping it.
  Error printed = errorf("x: %v", plain);
  EXPECT_FALSE(is(printed, plain));
}

TEST(ErrorTest, ErrnoIdentity) {
  Error e = errorf("dial: %w", Error::from_errno(ECONNREFUSED, "connect"));
  EXPECT_TRUE(is(e, std::errc::connection_refused));
  EXPECT_FALSE(is(e, std::errc::timed_out));
  EXPECT_NE(e.text().find("connect: "), std::string::npos);
}

// The primitives' sentinels: their texts, and each is only itself, also
// when wrapped (a closed pipe is not a closed stream).
TEST(ErrorTest, BaseSentinelsAreDistinct) {
  // Holds references to the sentinels, so comparing addresses below tells whether two cases name
  // the same sentinel.
  const struct {
    const Error& err;
    const char* text;
  } cases[] = {
      {ErrChanClosed(), "channel closed"},
      {ErrWouldBlock(), "operation would block"},
      {ErrNetClosed(), "use of closed network connection"},
      {ErrTimeout(), "i/o timeout"},
      {ErrEOF(), "EOF"},
      {ErrClosedPipe(), "io: read/write on closed pipe"},
  };
  for (const auto& a : cases) {
    EXPECT_EQ(a.err.text(), a.text);
    const Error wrapped = errorf("layer: %w", a.err);
    // Expects a match only on the diagonal; for example, a wrapped ErrClosedPipe does not count as
    // ErrNetClosed, though both describe closed ends.
    for (const auto& b : cases) EXPECT_EQ(is(wrapped, b.err), &a.err == &b.err) << a.text << " vs " << b.text;
  }
}

TEST(ErrorTest, JoinOfOneIsThatError) {
  Error a("a");
  // A single error comes back as the same representation, not as a new error that joins it.
  EXPECT_TRUE(join({a}).same(a));
}

TEST(ErrorTest, ResultCarriesErrors) {
  auto f = [](bool good) -> Result<int> {
    if (good) return 3;
    return fail(Error("bad"));
  };
  EXPECT_EQ(f(true).value(), 3);
  EXPECT_EQ(f(false).error().text(), "bad");
}

}  // namespace
}  // namespace zenmar::base
