#pragma once

// Module-private: the check of a finished copy on its own, opened anew: it must read whole,
// and no replaced value may be read from it.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/extraction.h"
#include "pdf/open_document.h"
#include "redaction/rules.h"

namespace vardelin::pdf::detail {

// For each page, the words in NFC that its copy must keep, with their counts.
using PageWordCounts = std::vector<std::map<std::u32string, int>>;

// Each page's words, in NFC, that no span touches and that the page's own content draws (an
// annotation's or a form field's words go with it): the words that its copy must keep.
// Throws PdfError (unreadable).
PageWordCounts words_to_keep(const OpenDocument& doc, const PageWords& pages,
                             const BuiltText& built, const std::vector<Replacement>& spans);

// Refuses a copy that a reader cannot take as it is (PdfError unreadable): one that does not
// open without repair, holds another number of pages than `keep`, or lost a word of `keep`.
// Then refuses a copy from which any replaced value of `text` can still be read (PdfError
// leak): everything readable in it is searched for each value as the redactor searches (simple
// case folding, whole words). A value that reads as one of the copy's own tags is not searched.
void check_copy(std::string_view copy, std::u32string_view text,
                const std::vector<Replacement>& spans, const PageWordCounts& keep);

}  // namespace vardelin::pdf::detail
