/*
 * Parses XML text into a tree of Nodes whose element and attribute names are resolved to namespace
 * and local name, and writes a node's children back out as text. Parse drives one
 * recursive-descent Parser that moves a single cursor over a string_view: document skips the
 * prolog, and element reads a tag, pushes that element's namespace declarations onto a scope stack
 * shared through the recursion, and pops them at the close. Declarations starting with "<!" other
 * than comments and CDATA are refused, so only the five predefined entities and numeric references
 * are decoded. InnerXML redeclares every namespace on each element, so its output reparses to the
 * same names wherever it is placed.
 */
#include "executor/xml.h"

#include <map>

namespace zenmar::executor::xml {

namespace {

// The root is depth 0, so 65 nested levels pass; the 70-level input in the tests fails here before
// recursion goes deeper.
constexpr int kMaxDepth = 64;

// Any byte at or above 0x80 counts as a name character, so multi-byte UTF-8 names pass unchecked;
// ':' is allowed here and split checks it later.
bool name_start(unsigned char c) { return std::isalpha(c) || c == '_' || c == ':' || c >= 0x80; }
bool name_char(unsigned char c) { return name_start(c) || std::isdigit(c) || c == '-' || c == '.'; }

// Callers pass only non-zero code points up to 0x10FFFF outside the surrogate range; for example
// 0x41 becomes the single byte 'A'.
void put_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  std::optional<Node> document() {
    if (!misc(true)) return std::nullopt;
    if (!at('<')) return std::nullopt;
    // The bottom scope binds the "xml" prefix, which documents may use without declaring.
    std::vector<std::map<std::string, std::string>> scopes{{{"xml", "http://www.w3.org/XML/1998/namespace"}}};
    Node root;
    if (!element(root, scopes, 0)) return std::nullopt;
    if (!misc(false) || i_ != s_.size()) return std::nullopt;
    return root;
  }

 private:
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool starts(std::string_view p) const { return s_.substr(i_, p.size()) == p; }
  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
  }
  // On failure the cursor stays where it was; the caller then fails the whole parse.
  bool skip_past(std::string_view end) {
    auto p = s_.find(end, i_);
    if (p == std::string_view::npos) return false;
    i_ = p + end.size();
    return true;
  }
  // Comments, processing instructions and white space outside the root.
  bool misc(bool prolog) {
    for (;;) {
      skip_ws();
      if (starts("<?")) {
        if (!skip_past("?>")) return false;
      } else if (starts("<!--")) {
        if (!skip_past("-->")) return false;
      } else if (starts("<!")) {
        return false;  // DOCTYPE and the like
      } else {
        return prolog || i_ == s_.size();
      }
    }
  }
  bool name(std::string& out) {
    if (i_ >= s_.size() || !name_start(static_cast<unsigned char>(s_[i_]))) return false;
    auto start = i_;
    while (i_ < s_.size() && name_char(static_cast<unsigned char>(s_[i_]))) ++i_;
    out.assign(s_.substr(start, i_ - start));
    return true;
  }
  // Character data up to `stop`, entities decoded.
  bool chars(std::string& out, char stop) {
    while (i_ < s_.size() && s_[i_] != stop) {
      char c = s_[i_];
      // A raw '<' is refused inside attribute values; in text the stop character is '<', so the
      // loop ends there instead.
      if (c == '<' && stop != '<') return false;
      if (c != '&') {
        out += c;
        ++i_;
        continue;
      }
      auto semi = s_.find(';', i_);
      // The entity name may be at most 11 characters, which also bounds the digits handed to
      // stoul.
      if (semi == std::string_view::npos || semi - i_ > 12) return false;
      std::string_view ent = s_.substr(i_ + 1, semi - i_ - 1);
      i_ = semi + 1;
      if (ent == "lt") out += '<';
      else if (ent == "gt") out += '>';
      else if (ent == "amp") out += '&';
      else if (ent == "quot") out += '"';
      else if (ent == "apos") out += '\'';
      else if (ent.size() > 1 && ent[0] == '#') {
        const bool hexa = ent[1] == 'x';
        std::string digits(ent.substr(hexa ? 2 : 1));
        if (digits.empty() || digits.find_first_not_of(hexa ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
          return false;
        unsigned long cp = std::stoul(digits, nullptr, hexa ? 16 : 10);
        // Zero, values beyond Unicode and surrogates are refused.
        if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        put_utf8(out, static_cast<uint32_t>(cp));
      } else {
        return false;
      }
    }
    return true;
  }
  // An unprefixed name gets an empty prefix; "p:", ":x" and "p:x:y" are refused.
  static bool split(const std::string& qname, std::string& prefix, std::string& local) {
    auto colon = qname.find(':');
    if (colon == std::string::npos) {
      prefix.clear();
      local = qname;
      return true;
    }
    prefix = qname.substr(0, colon);
    local = qname.substr(colon + 1);
    return !prefix.empty() && !local.empty() && local.find(':') == std::string::npos;
  }
  // Searches from the innermost scope outward; an unbound empty prefix means no namespace, while
  // an unbound named prefix fails.
  static std::optional<std::string> lookup(const std::vector<std::map<std::string, std::string>>& scopes,
                                           const std::string& prefix) {
    for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
      auto f = it->find(prefix);
      if (f != it->end()) return f->second;
    }
    if (prefix.empty()) return std::string();
    return std::nullopt;
  }

  // The cursor must be on '<'. Attributes are kept raw until the whole tag is read, because an
  // xmlns declaration may come after a prefixed attribute that uses it.
  bool element(Node& node, std::vector<std::map<std::string, std::string>>& scopes, int depth) {
    if (depth > kMaxDepth) return false;
    ++i_;  // '<'
    std::string qname;
    if (!name(qname)) return false;
    std::vector<std::pair<std::string, std::string>> raw_attrs;
    std::map<std::string, std::string> scope;
    for (;;) {
      const auto before = i_;
      skip_ws();
      if (at('/') || at('>')) break;
      // Attributes must be separated by white space: in a="1"b="2" the cursor does not move and
      // the tag fails.
      if (i_ == before) return false;
      std::string an, value;
      if (!name(an)) return false;
      skip_ws();
      if (!at('=')) return false;
      ++i_;
      skip_ws();
      if (!at('"') && !at('\'')) return false;
      const char q = s_[i_++];
      if (!chars(value, q) || !at(q)) return false;
      ++i_;
      // xmlns="" is accepted and sets the default namespace to none.
      if (an == "xmlns") {
        scope[""] = value;
      } else if (an.compare(0, 6, "xmlns:") == 0) {
        // Namespaces in XML 1.0: a prefix cannot be bound to the empty name.
        if (value.empty() || an.size() == 6) return false;
        scope[an.substr(6)] = value;
      } else {
        // Duplicates are compared by the name as written, so a="1" a="2" fails.
        for (auto& [k, v] : raw_attrs)
          if (k == an) return false;
        raw_attrs.emplace_back(an, value);
      }
    }
    scopes.push_back(std::move(scope));
    std::string prefix, local;
    if (!split(qname, prefix, local)) return false;
    auto ns = lookup(scopes, prefix);
    if (!ns) return false;
    node.name = {*ns, local};
    for (auto& [an, value] : raw_attrs) {
      std::string ap, al;
      if (!split(an, ap, al)) return false;
      std::string ans;
      if (!ap.empty()) {  // unprefixed attributes have no namespace
        auto f = lookup(scopes, ap);
        if (!f) return false;
        ans = *f;
      }
      node.attrs.push_back({{ans, al}, value});
    }
    // Both successful exits pop this element's scope, so its declarations are not seen by its
    // siblings.
    if (at('/')) {
      ++i_;
      if (!at('>')) return false;
      ++i_;
      scopes.pop_back();
      return true;
    }
    ++i_;  // '>'
    for (;;) {
      if (i_ >= s_.size()) return false;
      if (starts("</")) {
        i_ += 2;
        std::string end;
        // The end tag must match the start tag's name as written, prefix included.
        if (!name(end) || end != qname) return false;
        skip_ws();
        if (!at('>')) return false;
        ++i_;
        scopes.pop_back();
        return true;
      }
      if (starts("<!--")) {
        if (!skip_past("-->")) return false;
        continue;
      }
      if (starts("<![CDATA[")) {
        auto end = s_.find("]]>", i_ + 9);
        if (end == std::string_view::npos) return false;
        // CDATA content is appended as is, with no entity decoding.
        append_text(node, s_.substr(i_ + 9, end - i_ - 9));
        i_ = end + 3;
        continue;
      }
      if (starts("<?")) {
        if (!skip_past("?>")) return false;
        continue;
      }
      if (starts("<!")) return false;
      if (at('<')) {
        Node child;
        if (!element(child, scopes, depth + 1)) return false;
        node.children.push_back(std::move(child));
        continue;
      }
      std::string text;
      if (!chars(text, '<')) return false;
      append_text(node, text);
    }
  }
  // Adjacent text runs merge into one text child: "a<!--c-->b" yields the single text "ab".
  static void append_text(Node& node, std::string_view text) {
    if (!node.children.empty() && node.children.back().is_text) {
      node.children.back().text += text;
      return;
    }
    Node t;
    t.is_text = true;
    t.text = std::string(text);
    node.children.push_back(std::move(t));
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

void write(std::string& out, const Node& n) {
  if (n.is_text) {
    out += Escape(n.text);
    return;
  }
  // The element's own name gets prefix "e" (or the empty default
  // namespace), attributes "a0", "a1", ...
  const std::string tag = n.name.ns.empty() ? n.name.local : "e:" + n.name.local;
  // Every element declares its own namespace, or xmlns="" when it has none, so the output never
  // relies on an enclosing scope. A node {urn:q, a} with attribute {urn:q, at}="1" and no children
  // writes <e:a xmlns:e="urn:q" xmlns:a0="urn:q" a0:at="1"/>.
  out += "<" + tag + (n.name.ns.empty() ? " xmlns=\"\"" : " xmlns:e=\"" + Escape(n.name.ns) + "\"");
  int k = 0;
  for (const auto& [an, v] : n.attrs) {
    if (an.ns.empty()) {
      out += " " + an.local + "=\"" + Escape(v) + "\"";
    } else {
      // Attribute prefixes are numbered per element and cannot clash with "e".
      const std::string p = "a" + std::to_string(k++);
      out += " xmlns:" + p + "=\"" + Escape(an.ns) + "\" " + p + ":" + an.local + "=\"" + Escape(v) + "\"";
    }
  }
  if (n.children.empty()) {
    out += "/>";
    return;
  }
  out += ">";
  for (const auto& c : n.children) write(out, c);
  out += "</" + tag + ">";
}

}  // namespace

// The pointers point into children and stay valid only while that vector is left unchanged.
std::vector<const Node*> Node::elements() const {
  std::vector<const Node*> out;
  for (const auto& c : children)
    if (!c.is_text) out.push_back(&c);
  return out;
}

// Returns the first match in document order, or nullptr when there is none.
const Node* Node::child(std::string_view ns, std::string_view local) const {
  for (const auto& c : children)
    if (c.is(ns, local)) return &c;
  return nullptr;
}

// Only direct text children count: for <a>t<b>u</b></a> the result is "t".
std::string Node::inner_text() const {
  std::string out;
  for (const auto& c : children)
    if (c.is_text) out += c.text;
  return out;
}

std::optional<Node> Parse(std::string_view text) { return Parser(text).document(); }

// Single quotes are left as they are; write puts every attribute value in double quotes. '\r'
// becomes a character reference so that a parser's line-end normalisation keeps it.
std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string InnerXML(const Node& n) {
  std::string out;
  for (const auto& c : n.children) write(out, c);
  return out;
}

}  // namespace zenmar::executor::xml
