#pragma once

// Module-private libxml2 handles: the hardened XML parser for package parts, the HTML parser for
// the body conversion, and small helpers over the element tree.
//
//   XmlDocument doc = parse_xml(zip.read("word/footnotes.xml"));  // throws XmlError
//   for (xmlNode* n = first_element(xmlDocGetRootElement(doc.get())); n; n = next_element(n)) {}

#include <libxml/tree.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "common/c_handle.h"

namespace vardelin::docx {

// Why a part could not be parsed.
enum class XmlFailure {
  malformed,  // not well-formed XML
  refused,    // it declares entities or refers to an external document
};

// A part that the hardened parser would not turn into a tree.
class XmlError : public std::runtime_error {
 public:
  XmlError(XmlFailure failure, const std::string& what);
  // The kind of failure.
  XmlFailure failure() const { return m_failure; }

 private:
  XmlFailure m_failure;
};

// An owned libxml2 document.
using XmlDocument = CHandle<xmlDoc, xmlFreeDoc>;

// Parses one XML part without network access, DTD loading or entity expansion; throws XmlError,
// refused for any entity declaration or external DTD reference.
XmlDocument parse_xml(std::string_view bytes);

// Parses UTF-8 HTML leniently, as browsers do; never fails on markup, throws XmlError when
// libxml2 gives no tree at all.
XmlDocument parse_html(std::string_view html);

// The namespaces of the package parts, besides WORD_NAMESPACE.
inline constexpr std::string_view RELATIONSHIPS_NAMESPACE =
    "http://schemas.openxmlformats.org/package/2006/relationships";
inline constexpr std::string_view OFFICE_RELATIONSHIPS_NAMESPACE =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr std::string_view COMPATIBILITY_NAMESPACE =
    "http://schemas.openxmlformats.org/markup-compatibility/2006";
inline constexpr std::string_view DRAWING_NAMESPACE =
    "http://schemas.openxmlformats.org/drawingml/2006/main";
inline constexpr std::string_view VML_NAMESPACE = "urn:schemas-microsoft-com:vml";
inline constexpr std::string_view MATH_NAMESPACE =
    "http://schemas.openxmlformats.org/officeDocument/2006/math";

// The node as a string view of UTF-8 bytes (libxml2 strings are unsigned char).
inline std::string_view view(const xmlChar* s) {
  return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
}

// True when the node is an element with this namespace and local name.
inline bool is_element(const xmlNode* node, std::string_view ns, std::string_view name) {
  return node->type == XML_ELEMENT_NODE && node->ns != nullptr && view(node->name) == name &&
         view(node->ns->href) == ns;
}

// True when the node is an element of this namespace.
inline bool in_namespace(const xmlNode* node, std::string_view ns) {
  return node->type == XML_ELEMENT_NODE && node->ns != nullptr && view(node->ns->href) == ns;
}

// The value of an attribute in a namespace (empty namespace: no namespace), or null.
const xmlChar* attribute(const xmlNode* node, std::string_view ns, std::string_view name);

// The first child element of this namespace and local name, or null.
xmlNode* child_element(const xmlNode* node, std::string_view ns, std::string_view name);

// Appends the text of the node's text children (not of its descendants).
void append_text_children(const xmlNode* node, std::string& out);

// Among the children of a markup-compatibility block, the one branch to read: the first Choice,
// else the Fallback; null when there is neither.
const xmlNode* chosen_branch(const xmlNode* alternate_content);

}  // namespace vardelin::docx
