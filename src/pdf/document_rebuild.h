#pragma once

// Module-private: a redacted document rebuilt from what its pages show, then written out.

#include <cstddef>
#include <string>

#include "pdf/open_document.h"

namespace vardelin::pdf::detail {

// Removes every page's annotations, widgets and links, keeps of each page and page-tree node
// only what showing it needs, makes the catalogue anew from the pages (and the optional
// content groups, nameless and all shown) and removes metadata and private application data
// from every object. Throws PdfError (unreadable).
void strip_leaks(const OpenDocument& doc);

// The document written out whole, unencrypted, with unused objects collected and streams
// compressed; `size_hint` is the expected size. Throws PdfError (unreadable).
std::string save(const OpenDocument& doc, size_t size_hint);

}  // namespace vardelin::pdf::detail
