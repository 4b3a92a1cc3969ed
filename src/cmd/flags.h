// A single-dash command-line option parser.
//
// Accepted forms: "-name value", "-name=value", "--name" and "--name=value".
// Boolean options take no value ("-v"), but accept one joined by "=" ("-v=false");
// a word after a boolean option is never taken as its value. A non-boolean
// option takes the next word as its value whatever it looks like ("-u -p" sets
// -u to "-p"). Parsing stops at the first word that is not an option (a word
// not starting with "-", or the single "-") and after "--", which is consumed.
//
// Errors (the first one ends parsing): an option that is not defined, a value
// that does not parse (integers: optional sign, decimal or 0x/0o/0b/0
// prefixed; booleans: 1 t T TRUE true True 0 f F FALSE false False), a missing
// value, bad syntax ("---x", "-=x"). The error text and the usage list are also
// written to the output stream, when one is set.
//
// Not thread-safe; one FlagSet per parse.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace zenmar::cmd {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Defines options bound to caller-owned storage, which keeps its current
  // value as the default. The storage must outlive Parse.
  void Bool(std::string name, bool* target, std::string usage);
  void String(std::string name, std::string* target, std::string usage);
  void Int(std::string name, int64_t* target, std::string usage);

  // Where error texts and the usage list go; nullptr (the default) discards.
  void SetOutput(std::ostream* out) { out_ = out; }

  // Parses the words after the command name.
  Status Parse(std::span<const std::string> args);

  // The words left after parsing stopped.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of NAME:" followed by one entry per option, sorted by name.
  std::string Usage() const;

 private:
  enum class Kind { Bool, String, Int };
  struct Flag {
    std::string name;
    Kind kind;
    void* target;
    std::string usage;
    std::string default_text;
  };
  void define(std::string name, Kind kind, void* target, std::string usage, std::string default_text);
  const Flag* find(std::string_view name) const;
  Status set(const Flag& flag, std::string_view value) const;
  Error report(Error err) const;

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
  std::ostream* out_ = nullptr;
};

// Integer and boolean texts as the parser reads them; exposed for tests.
Result<int64_t> ParseInt(std::string_view text);
Result<bool> ParseBool(std::string_view text);

}  // namespace zenmar::cmd
