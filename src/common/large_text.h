#pragma once

// Room for long texts. Filling tens of megabytes of fresh memory costs one page fault per page;
// asking for huge pages where the system offers them makes those first writes much cheaper.
//
//   std::u32string out;
//   vardelin::reserve_large(out, expected_size);

#include <cstddef>
#include <string>

namespace vardelin {

// Reserves room for `size` code points (or bytes) in an empty `text`, with huge pages when
// they help.
void reserve_large(std::u32string& text, size_t size);
void reserve_large(std::string& text, size_t size);

// Asks for huge pages behind a large block of memory that has not been written yet, and maps
// them in at once; hints that the system may ignore. Only for a block that will be filled.
void advise_huge_pages(const void* data, size_t bytes);

}  // namespace vardelin
