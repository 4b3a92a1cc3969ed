/*
 * Implements a Go-style printf over FormatArg values. vformat scans the format and parses flags,
 * width, precision and verb into a Conversion, then hands each argument to format_one, which picks
 * a rendering by argument kind and verb. Numbers with a supported verb are rebuilt in printf form
 * for fmt::sprintf; texts, errors, bytes and custom values are padded here by code points.
 * Mismatches are written inline as %!verb(kind=value), and errors under %w are appended to the
 * caller's wrapped list when one is given.
 */
#include "base/format.h"

#include <fmt/printf.h>

namespace zenmar::base {
namespace {

// One parsed conversion; -1 in width or precision means absent.
struct Conversion {
  bool minus = false, plus = false, space = false, sharp = false, zero = false;
  int width = -1;
  int precision = -1;
  char verb = 0;

  // The conversion back in printf form with another verb, for fmt::sprintf.
  std::string printf_form(char verb_out, const char* length = "") const {
    std::string s = "%";
    if (minus) s += '-';
    if (plus) s += '+';
    if (space) s += ' ';
    if (sharp) s += '#';
    if (zero) s += '0';
    // An absent width or precision is left out, so fmt::sprintf uses its own default.
    if (width >= 0) s += std::to_string(width);
    if (precision >= 0) s += "." + std::to_string(precision);
    s += length;
    s += verb_out;
    return s;
  }
};

// Counts UTF-8 lead bytes and skips continuation bytes (10xxxxxx), so the two-byte "é" counts as
// one.
size_t count_code_points(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Cuts a text to at most n code points (the precision of %s).
std::string_view cut_code_points(std::string_view s, int n) {
  size_t points = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Stops at the start of the (n+1)th code point, so a multibyte character is never split;
      // "héllo" with n 2 gives "hé", three bytes.
      if (points == static_cast<size_t>(n)) return s.substr(0, i);
      ++points;
    }
  }
  return s;
}

void pad(std::string& out, std::string_view body, const Conversion& conv) {
  size_t len = count_code_points(body);
  // A width of 0 or an absent width means no padding. Widths count code points, so "é" at width 3
  // gets two pad characters. The zero flag pads with '0' on the left even for text, and the minus
  // flag pads with spaces on the right.
  size_t width = conv.width > 0 ? static_cast<size_t>(conv.width) : 0;
  if (len >= width) {
    out += body;
  } else if (conv.minus) {
    out += body;
    out.append(width - len, ' ');
  } else {
    out.append(width - len, conv.zero ? '0' : ' ');
    out += body;
  }
}

std::string hex(std::span<const uint8_t> bytes, bool upper) {
  static const char lower_digits[] = "0123456789abcdef";
  static const char upper_digits[] = "0123456789ABCDEF";
  const char* digits = upper ? upper_digits : lower_digits;
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // High nibble first, so byte 0xAB gives "ab" or "AB".
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void format_text(std::string& out, std::string_view text, const Conversion& conv) {
  switch (conv.verb) {
    case 's':
    case 'v':
    case 'w':
      // Precision cuts the text before padding, so %.2s of "hello" is "he".
      pad(out, conv.precision >= 0 ? cut_code_points(text, conv.precision) : text, conv);
      return;
    case 'q':
      pad(out, quote(text), conv);
      return;
    case 'x':
    case 'X':
      pad(out, hex(as_bytes(text), conv.verb == 'X'), conv);
      return;
    default:
      // Unsupported verbs are reported inline rather than failing the whole format.
      out += fmt::format("%!{}(string={})", conv.verb, text);
  }
}

void format_one(std::string& out, const FormatArg& arg, const Conversion& conv, std::vector<Error>* wrapped) {
  using Kind = FormatArg::Kind;
  switch (arg.kind()) {
    case Kind::Int:
    case Kind::Uint: {
      bool is_signed = arg.kind() == Kind::Int;
      char verb = conv.verb;
      // %s of a number prints it plainly (lenient where Go would complain).
      if (verb == 'v' || verb == 'i' || verb == 's') verb = 'd';
      // %c writes the low byte of the number as one character.
      if (verb == 'c') {
        pad(out, std::string(1, static_cast<char>(is_signed ? arg.as_int() : arg.as_uint())), conv);
        return;
      }
      if (verb != 'd' && verb != 'x' && verb != 'X' && verb != 'o') {
        out += fmt::format("%!{}(int={})", conv.verb, is_signed ? std::to_string(arg.as_int()) : std::to_string(arg.as_uint()));
        return;
      }
      // Hex, octal and unsigned decimal go through unsigned printf conversions.
      if (verb != 'd' || !is_signed) {
        // Go prints negative numbers in hex with a minus sign.
        if (is_signed && arg.as_int() < 0) {
          // Computed as -(x+1)+1 so that INT64_MIN, whose negation overflows, still gives 2^63.
          auto magnitude = static_cast<unsigned long long>(-(arg.as_int() + 1)) + 1ULL;
          out += "-" + fmt::sprintf(conv.printf_form(verb, "ll"), magnitude);
          return;
        }
        uint64_t v = is_signed ? static_cast<uint64_t>(arg.as_int()) : arg.as_uint();
        // An unsigned value under %d uses %llu, so %5d of 7u becomes "%5llu".
        out += fmt::sprintf(conv.printf_form(verb == 'd' ? 'u' : verb, "ll"), static_cast<unsigned long long>(v));
        return;
      }
      // Signed decimal keeps the sign and all flags in printf's own %lld.
      out += fmt::sprintf(conv.printf_form('d', "ll"), static_cast<long long>(arg.as_int()));
      return;
    }
    case Kind::Double: {
      char verb = conv.verb;
      if (verb == 'v' || verb == 's') {
        pad(out, fmt::format("{}", arg.as_double()), conv);
        return;
      }
      if (verb != 'f' && verb != 'F' && verb != 'e' && verb != 'E' && verb != 'g' && verb != 'G') {
        out += fmt::format("%!{}(float64={})", conv.verb, arg.as_double());
        return;
      }
      out += fmt::sprintf(conv.printf_form(verb), arg.as_double());
      return;
    }
    case Kind::Bool:
      if (conv.verb == 't' || conv.verb == 'v') {
        pad(out, arg.as_bool() ? "true" : "false", conv);
      } else {
        out += fmt::format("%!{}(bool={})", conv.verb, arg.as_bool());
      }
      return;
    case Kind::Text:
      format_text(out, arg.as_text(), conv);
      return;
    case Kind::Err:
      // Only %w with a list records the error; %v or %s of an error prints its text alone.
      if (conv.verb == 'w' && wrapped) wrapped->push_back(arg.as_error());
      format_text(out, arg.as_error().text(), conv);
      return;
    case Kind::Bytes: {
      auto bytes = arg.as_bytes();
      if (conv.verb == 'x' || conv.verb == 'X') {
        pad(out, hex(bytes, conv.verb == 'X'), conv);
      } else if (conv.verb == 's') {
        pad(out, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), conv);
      } else {
        std::string s = "[";
        for (size_t i = 0; i < bytes.size(); ++i) {
          if (i) s += ' ';
          s += std::to_string(bytes[i]);
        }
        s += ']';
        pad(out, s, conv);
      }
      return;
    }
    case Kind::Custom:
      format_text(out, arg.custom_text(), conv);
      return;
  }
}

}  // namespace

// Escapes quote, backslash, \n, \r and \t by name, and other control bytes and DEL as \x plus two
// hex digits. All other bytes are copied unchanged, so UTF-8 passes through.
std::string quote(std::string_view text) {
  std::string s = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': s += "\\\""; break;
      case '\\': s += "\\\\"; break;
      case '\n': s += "\\n"; break;
      case '\r': s += "\\r"; break;
      case '\t': s += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          s += fmt::format("\\x{:02x}", c);
        } else {
          s += static_cast<char>(c);
        }
    }
  }
  s += '"';
  return s;
}

std::string vformat(std::string_view format, std::span<const FormatArg> args, std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      size_t end = format.find('%', i);
      if (end == std::string_view::npos) end = format.size();
      out.append(format.substr(i, end - i));
      i = end;
      continue;
    }
    ++i;
    if (i >= format.size()) {
      // A trailing lone % has no verb and ends the output.
      out += "%!(NOVERB)";
      break;
    }
    if (format[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Conversion conv;
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-') conv.minus = true;
      else if (f == '+') conv.plus = true;
      else if (f == ' ') conv.space = true;
      else if (f == '#') conv.sharp = true;
      else if (f == '0') conv.zero = true;
      else break;
    }
    auto read_number = [&]() {
      int n = 0;
      bool any = false;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        // Digits past the cap are consumed but no longer added, so a huge width cannot overflow
        // int.
        if (n < 100000) n = n * 10 + (format[i] - '0');
        any = true;
        ++i;
      }
      return any ? n : -1;
    };
    conv.width = read_number();
    if (i < format.size() && format[i] == '.') {
      ++i;
      conv.precision = read_number();
      // A bare dot means precision 0, as in printf.
      if (conv.precision < 0) conv.precision = 0;
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    conv.verb = format[i++];
    // A verb without an argument still consumes the verb and prints %!verb(MISSING).
    if (next >= args.size()) {
      out += fmt::format("%!{}(MISSING)", conv.verb);
      continue;
    }
    format_one(out, args[next++], conv, wrapped);
  }
  // Leftover arguments are listed after the text as %v, with a null list so they never count as
  // wrapped.
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k != next) out += ", ";
      Conversion conv;
      conv.verb = 'v';
      format_one(out, args[k], conv, nullptr);
    }
    out += ')';
  }
  return out;
}

}  // namespace zenmar::base
