// A small, strict, namespace-aware XML reader for WebDAV request bodies
// (PROPFIND, PROPPATCH, LOCK), and the writer of property values.
//
// Accepted: the XML declaration, comments, processing instructions,
// CDATA, the five predefined entities and character references. Refused
// (the body is malformed): a DOCTYPE (no entity definitions, so no entity
// expansion attacks), an unbound prefix, a prefix bound to "" and anything
// not well formed. Element nesting is limited to 64 levels.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zenmar::executor::xml {

struct Name {
  std::string ns, local;
  bool operator==(const Name&) const = default;
  bool operator<(const Name& o) const { return ns != o.ns ? ns < o.ns : local < o.local; }
};

// An element (name set) or a run of character data (text only).
struct Node {
  Name name;
  std::vector<std::pair<Name, std::string>> attrs;
  std::vector<Node> children;
  std::string text;
  bool is_text = false;

  bool is(std::string_view ns, std::string_view local) const {
    return !is_text && name.ns == ns && name.local == local;
  }
  // Element children only.
  std::vector<const Node*> elements() const;
  const Node* child(std::string_view ns, std::string_view local) const;
  // Concatenated character data of this element's direct text children.
  std::string inner_text() const;
};

// The root element, or nullopt when the text is not well-formed XML.
std::optional<Node> Parse(std::string_view text);

// Escapes character data and attribute values.
std::string Escape(std::string_view text);

// The children of `n` written back as XML, every element carrying its own
// namespace declaration, so the fragment means the same wherever it is
// placed.
std::string InnerXML(const Node& n);

}  // namespace zenmar::executor::xml
