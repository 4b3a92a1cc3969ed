/*
 * Parses single-dash command-line options into storage owned by the caller. Each definition
 * records a name, a kind, a type-erased pointer and its default as text. Parse walks the words,
 * looks each option up with find and converts its value through set, which uses ParseBool or
 * ParseInt. Parse stops at the first non-option word and keeps the remaining words in rest_. On
 * any error, report writes the message and Usage to the optional stream. The error is also
 * returned.
 */
#include "cmd/flags.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "base/format.h"

namespace zenmar::cmd {

namespace {

// Letters give 10 to 35. Any other character gives 99, which is at least every base, so it always
// fails the base check.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace

// Accepts an optional sign, then a base prefix, then digits of that base. There is no whitespace,
// no digit separators and no sign after the prefix.
Result<int64_t> ParseInt(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  // The size check keeps a lone "0" decimal, so it parses as zero instead of leaving no digits.
  if (digits.size() > 1 && digits[0] == '0') {
    const char p = digits[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      digits.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      digits.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      digits.remove_prefix(2);
    } else {
      // "010" becomes digits "10" in base 8, which is 8. "08" fails because the digit 8 is not
      // below base 8.
      base = 8;  // a leading zero means octal
      digits.remove_prefix(1);
    }
  }
  // Reached for "", "-", "0x", "0o" and "0b", where nothing is left after the sign and prefix.
  if (digits.empty()) return base::fail(errorf("parsing %q: invalid syntax", text));
  // Accumulate the magnitude as unsigned so that the most negative value fits.
  uint64_t magnitude = 0;
  // A negative number may reach 2^63, one more than the largest positive value, so
  // "-9223372036854775808" fits.
  const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                  : uint64_t(std::numeric_limits<int64_t>::max());
  for (char c : digits) {
    const int d = digit_value(c);
    if (d >= base) return base::fail(errorf("parsing %q: invalid syntax", text));
    // Checks before multiplying, so the value can never wrap around. For "9223372036854775808",
    // the magnitude before the last digit is 922337203685477580. (limit-8)/10 is
    // 922337203685477579, which is smaller, so the result is "value out of range".
    if (magnitude > (limit - uint64_t(d)) / uint64_t(base)) {
      return base::fail(errorf("parsing %q: value out of range", text));
    }
    magnitude = magnitude * uint64_t(base) + uint64_t(d);
  }
  // A magnitude of 2^63 cannot be negated as int64_t, so the minimum is returned directly.
  if (negative) return magnitude == limit ? std::numeric_limits<int64_t>::min() : -int64_t(magnitude);
  return int64_t(magnitude);
}

// Only exact, case-sensitive matches count. "yes", "on" and "tRUE" are errors.
Result<bool> ParseBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) return false;
  return base::fail(errorf("parsing %q: invalid syntax", text));
}

// Defining the same name twice is a programming error and throws. It is not reported through the
// output stream.
void FlagSet::define(std::string name, Kind kind, void* target, std::string usage,
                     std::string default_text) {
  if (find(name) != nullptr) throw std::logic_error("option defined twice: -" + name);
  flags_.push_back(Flag{std::move(name), kind, target, std::move(usage), std::move(default_text)});
}

void FlagSet::Bool(std::string name, bool* target, std::string usage) {
  // The default text is taken from the target's value at definition time. Usage uses it only for
  // display.
  define(std::move(name), Kind::Bool, target, std::move(usage), *target ? "true" : "false");
}

void FlagSet::String(std::string name, std::string* target, std::string usage) {
  define(std::move(name), Kind::String, target, std::move(usage), *target);
}

void FlagSet::Int(std::string name, int64_t* target, std::string usage) {
  define(std::move(name), Kind::Int, target, std::move(usage), std::to_string(*target));
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Writes the target only after the value has parsed, so a bad value leaves the storage unchanged.
// The cast must match the kind that define recorded for this target.
Status FlagSet::set(const Flag& flag, std::string_view value) const {
  switch (flag.kind) {
    case Kind::Bool: {
      auto v = ParseBool(value);
      if (!v) return base::fail(v.error());
      *static_cast<bool*>(flag.target) = *v;
      return base::ok();
    }
    case Kind::Int: {
      auto v = ParseInt(value);
      if (!v) return base::fail(v.error());
      *static_cast<int64_t*>(flag.target) = *v;
      return base::ok();
    }
    case Kind::String:
      *static_cast<std::string*>(flag.target) = std::string(value);
      return base::ok();
  }
  return base::ok();
}

// Returns the error unchanged, so callers can pass it straight to base::fail after it has been
// printed.
Error FlagSet::report(Error err) const {
  if (out_ != nullptr) *out_ << err.text() << "\n" << Usage();
  return err;
}

// Options are applied in order as they are read. If a later word fails, earlier options have
// already changed their storage. For example, "-b -help" sets b and then fails.
Status FlagSet::Parse(std::span<const std::string> args) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view word = args[i];
    // A short word or one without a leading dash ends the options. That word and everything after
    // it go to rest_.
    if (word.size() < 2 || word[0] != '-') break;  // "" "-" "x": not an option
    size_t dashes = 1;
    if (word[1] == '-') {
      dashes = 2;
      if (word.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = word.substr(dashes);
    // "---s" leaves the name "-s" and "-=x" leaves "=x". Both are bad syntax, not unknown options.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return base::fail(report(errorf("bad flag syntax: %s", word)));
    }
    std::string_view value;
    bool has_value = false;
    // Only the first "=" splits the word, so "-s=x=y" gives -s the value "x=y". "-s=" gives an
    // empty value.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const Flag* flag = find(name);
    if (flag == nullptr) {
      return base::fail(report(errorf("flag provided but not defined: -%s", name)));
    }
    // A boolean without "=" becomes "true" and never takes the next word. In "-b false", the word
    // "false" stops parsing.
    if (flag->kind == Kind::Bool) {
      if (!has_value) value = "true";
    } else if (!has_value) {
      if (i + 1 >= args.size()) {
        return base::fail(report(errorf("flag needs an argument: -%s", name)));
      }
      // The next word is taken whatever it looks like, so "-s -b" sets s to "-b".
      value = args[++i];
    }
    if (auto st = set(*flag, value); !st) {
      return base::fail(report(errorf("invalid value %q for flag -%s: %v", value, name, st.error())));
    }
  }
  // Here i is the first word not used. After "--" it has already moved past the "--".
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return base::ok();
}

// Entries are sorted by name through pointers. The flags_ vector keeps its definition order, which
// find relies on.
std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string text = base::sprintf("Usage of %s:\n", name_);
  for (const Flag* f : sorted) {
    text += "  -" + f->name;
    if (f->kind == Kind::Int) text += " int";
    if (f->kind == Kind::String) text += " string";
    text += "\n    \t" + f->usage;
    // A string default is shown quoted only when it is not empty. An integer default is shown
    // unless it is "0". A boolean never shows a default.
    if (f->kind == Kind::String && !f->default_text.empty()) {
      text += base::sprintf(" (default %q)", f->default_text);
    } else if (f->kind == Kind::Int && f->default_text != "0") {
      text += " (default " + f->default_text + ")";
    }
    text += "\n";
  }
  return text;
}

}  // namespace zenmar::cmd
