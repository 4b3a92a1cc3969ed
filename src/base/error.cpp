/*
 * Builds Error representations and searches them. is() walks an error tree depth first (the error,
 * then what it wraps, then what it joins) and matches by code, or by shared representation for a
 * code-less target.
 */
#include "base/error.h"

#include <cstring>

namespace zenmar::base {

Error::Error(std::string text) : rep_(std::make_shared<Rep>(Rep{std::move(text), {}, {}, {}})) {}

// An empty text is replaced by the code's message, so Error(code) reads as its category's text.
Error::Error(std::error_code code, std::string text)
    : rep_(std::make_shared<Rep>(Rep{text.empty() ? code.message() : std::move(text), code, {}, {}})) {}

Error::Error(std::string text, std::vector<Error> wrapped)
    : rep_(std::make_shared<Rep>(Rep{std::move(text), {}, std::move(wrapped), {}})) {}

Error Error::from_errno(int errnum, std::string_view context) {
  std::error_code code(errnum, std::generic_category());
  if (context.empty()) return Error(code);
  // With a context, the text is the context, ": " and the code's message; the errno code stays for
  // is(). Without one, the text is the message alone.
  return Error(code, std::string(context) + ": " + code.message());
}

namespace {
template <class Match>
bool walk(const Error& err, const Match& match, int depth) {
  // Depth bound: error trees are shallow; a cycle cannot be built with
  // immutable representations, the bound only guards against misuse.
  if (depth > 64) return false;
  if (match(err)) return true;
  for (const auto& inner : err.wrapped())
    if (walk(inner, match, depth + 1)) return true;
  for (const auto& inner : err.joined())
    if (walk(inner, match, depth + 1)) return true;
  return false;
}
}  // namespace

bool is(const Error& err, const Error& target) {
  // A target with a code matches any error with an equal code, even a different object; only
  // code-less targets need the same representation.
  if (target.code()) return is(err, target.code());
  return walk(err, [&](const Error& e) { return e.same(target); }, 0);
}

bool is(const Error& err, std::error_code code) {
  return walk(err, [&](const Error& e) { return e.code() == code; }, 0);
}

bool is(const Error& err, std::errc code) { return is(err, std::make_error_code(code)); }

Error join(std::vector<Error> errors) {
  // An empty list falls through and yields an error with empty text and nothing joined.
  if (errors.size() == 1) return errors.front();
  std::string text;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) text += '\n';
    text += errors[i].text();
  }
  auto rep = std::make_shared<Error::Rep>(Error::Rep{std::move(text), {}, {}, std::move(errors)});
  return Error(std::shared_ptr<const Error::Rep>(std::move(rep)));
}

}  // namespace zenmar::base
