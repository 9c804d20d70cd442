#include "docx/xml.h"

#include <libxml/HTMLparser.h>
#include <libxml/SAX2.h>
#include <libxml/parser.h>

#include <climits>
#include <mutex>

namespace vardelin::docx {
namespace {

// Set on the parser context while parsing, to tell a refusal from a syntax error.
struct HardenState {
  bool refused = false;
};

void refuse(void* ctx) {
  auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
  static_cast<HardenState*>(ctxt->_private)->refused = true;
  xmlStopParser(ctxt);
}

// Stopping at the declaration means no entity is ever defined, so none can be expanded.
void on_entity_decl(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
  refuse(ctx);
}

void on_unparsed_entity_decl(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*,
                             const xmlChar*) {
  refuse(ctx);
}

void on_internal_subset(void* ctx, const xmlChar* name, const xmlChar* external_id,
                        const xmlChar* system_id) {
  if (external_id != nullptr || system_id != nullptr) {
    refuse(ctx);
    return;
  }
  xmlSAX2InternalSubset(ctx, name, external_id, system_id);
}

// Called after every document type declaration, with the external identifiers if any.
void on_external_subset(void* ctx, const xmlChar*, const xmlChar* external_id,
                        const xmlChar* system_id) {
  if (external_id != nullptr || system_id != nullptr) {
    refuse(ctx);
  }
}

// Operations do not log: every libxml2 diagnostic is dropped here.
void silent(void*, xmlError*) {}

// Before the first parse: libxml2's own lazy initialisation is not safe when two threads parse
// at once, as a preparation does when it converts the next pieces ahead.
void check_size(std::string_view bytes) {
  static std::once_flag initialised;
  std::call_once(initialised, xmlInitParser);
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    throw XmlError(XmlFailure::malformed, "part too large to parse");
  }
}

}  // namespace

XmlError::XmlError(XmlFailure failure, const std::string& what)
    : std::runtime_error(what), m_failure(failure) {}

XmlDocument parse_xml(std::string_view bytes) {
  check_size(bytes);
  const CHandle<xmlParserCtxt, xmlFreeParserCtxt> ctxt(xmlNewParserCtxt());
  if (!ctxt) {
    throw std::bad_alloc();
  }
  HardenState state;
  ctxt->_private = &state;
  ctxt->sax->entityDecl = on_entity_decl;
  ctxt->sax->unparsedEntityDecl = on_unparsed_entity_decl;
  ctxt->sax->internalSubset = on_internal_subset;
  ctxt->sax->externalSubset = on_external_subset;
  ctxt->sax->serror = silent;
  // No XML_PARSE_NOENT (substitution), DTDLOAD, DTDATTR or HUGE: libxml2 keeps its size limits.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                      XML_PARSE_NOCDATA | XML_PARSE_NOXINCNODE;
  XmlDocument doc(xmlCtxtReadMemory(ctxt.get(), bytes.data(), static_cast<int>(bytes.size()),
                                    nullptr, nullptr, options));
  if (state.refused) {
    throw XmlError(XmlFailure::refused, "entity declaration or external reference");
  }
  if (!doc || !ctxt->wellFormed || xmlDocGetRootElement(doc.get()) == nullptr) {
    throw XmlError(XmlFailure::malformed, "not well-formed XML");
  }
  return doc;
}

XmlDocument parse_html(std::string_view html) {
  check_size(html);
  const CHandle<htmlParserCtxt, htmlFreeParserCtxt> ctxt(htmlNewParserCtxt());
  if (!ctxt) {
    throw std::bad_alloc();
  }
  ctxt->sax->serror = silent;
  const int options = HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING;
  XmlDocument doc(htmlCtxtReadMemory(ctxt.get(), html.data(), static_cast<int>(html.size()),
                                     nullptr, "UTF-8", options));
  if (!doc) {
    throw XmlError(XmlFailure::malformed, "no HTML tree");
  }
  return doc;
}

const xmlChar* attribute(const xmlNode* node, std::string_view ns, std::string_view name) {
  for (const xmlAttr* a = node->properties; a != nullptr; a = a->next) {
    if (view(a->name) != name) {
      continue;
    }
    const bool no_ns = a->ns == nullptr;
    if ((ns.empty() && no_ns) || (!no_ns && view(a->ns->href) == ns)) {
      const xmlNode* value = a->children;
      if (value != nullptr && value->next == nullptr &&
          (value->type == XML_TEXT_NODE || value->type == XML_CDATA_SECTION_NODE)) {
        return value->content;
      }
      // Values split over several nodes (character references) are rare; none of ours need them.
      return value != nullptr ? value->content : reinterpret_cast<const xmlChar*>("");
    }
  }
  return nullptr;
}

xmlNode* child_element(const xmlNode* node, std::string_view ns, std::string_view name) {
  for (xmlNode* c = node->children; c != nullptr; c = c->next) {
    if (is_element(c, ns, name)) {
      return c;
    }
  }
  return nullptr;
}

void append_text_children(const xmlNode* node, std::string& out) {
  for (const xmlNode* c = node->children; c != nullptr; c = c->next) {
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content) {
      out += view(c->content);
    }
  }
}

const xmlNode* chosen_branch(const xmlNode* alternate_content) {
  const xmlNode* fallback = nullptr;
  for (const xmlNode* c = alternate_content->children; c != nullptr; c = c->next) {
    if (is_element(c, COMPATIBILITY_NAMESPACE, "Choice")) {
      return c;
    }
    if (fallback == nullptr && is_element(c, COMPATIBILITY_NAMESPACE, "Fallback")) {
      fallback = c;
    }
  }
  return fallback;
}

}  // namespace vardelin::docx
