#pragma once

// Module-private: the rewriting of every page of a copy, where each replaced span's words are
// cleared under black boxes that hold its tag.

#include <vector>

#include "pdf/extraction.h"
#include "pdf/open_document.h"
#include "redaction/rules.h"

namespace vardelin::pdf::detail {

// Rewrites every page of `doc` so that it holds only what a reader is shown, and clears the
// words of each span of `built`'s text under one black box per line it touches, holding the
// span's tag ("[" label "]") in Helvetica at a size that fits the box. Throws PdfError
// (unreadable).
void rewrite_pages(const OpenDocument& doc, const BuiltText& built,
                   const std::vector<Replacement>& spans);

}  // namespace vardelin::pdf::detail
