// Error values and Result<T>.
//
// Expected failures travel as values. An Error is a cheap, immutable handle
// (shared representation) carrying:
//   - its text (what() / text());
//   - an optional identity: a std::error_code, either errno-based
//     (std::generic_category) or one of the project's own categories;
//   - the errors it wraps (errorf's %w verb) and the errors joined into it
//     (join()); is() looks through both.
//
// Sentinels are Errors with an identity, declared once and compared with
// is(): `if (is(err, api::ErrRequestFail)) ...`. An Error without a code is
// only "is" itself (identity of its representation), like a Go sentinel made
// with errors.New.
//
// Exceptions are for programming errors only and never cross a thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace zenmar::base {

class Error {
 public:
  // A plain error with a text and no identity.
  explicit Error(std::string text);
  // An error with an identity; the text defaults to the code's message.
  explicit Error(std::error_code code, std::string text = {});
  // Builds an error whose text is given and that wraps `wrapped` (used by
  // errorf; exposed for code that composes texts itself).
  Error(std::string text, std::vector<Error> wrapped);

  // An errno value as an error ("connection refused"), with its identity.
  static Error from_errno(int errnum, std::string_view context = {});

  const std::string& text() const { return rep_->text; }
  const char* what() const { return rep_->text.c_str(); }
  std::error_code code() const { return rep_->code; }
  const std::vector<Error>& wrapped() const { return rep_->wrapped; }
  const std::vector<Error>& joined() const { return rep_->joined; }

  // Same representation: the identity of a code-less sentinel.
  bool same(const Error& other) const { return rep_ == other.rep_; }

 private:
  friend Error join(std::vector<Error> errors);
  struct Rep {
    std::string text;
    std::error_code code;
    std::vector<Error> wrapped;
    std::vector<Error> joined;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// True when err, or any error it wraps or joins (depth first), is target:
// the same representation, or, when target has a code, an equal code.
bool is(const Error& err, const Error& target);
// True when err or any error inside it carries this code.
bool is(const Error& err, std::error_code code);
bool is(const Error& err, std::errc code);

// Joins errors into one whose text lists their texts one per line. Returns
// the single error unchanged when given one.
Error join(std::vector<Error> errors);

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(Error err) { return tl::unexpected<Error>(std::move(err)); }
inline Status ok() { return {}; }

}  // namespace zenmar::base

namespace zenmar {
using base::Error;
using base::Result;
using base::Status;
}  // namespace zenmar
