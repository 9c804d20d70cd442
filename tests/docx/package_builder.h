#pragma once

// Small Word packages built in memory, so each test shows its own XML.
//
//   std::string bytes = docx_package(paragraph("Bonjour"), {{"word/footer1.xml", footer}});

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vardelin::docx::testing {

// Named entries of an archive, in order.
using Entries = std::vector<std::pair<std::string, std::string>>;

// A ZIP archive of the entries, deflated.
std::string zip_archive(const Entries& entries);

// The opening tag of a part's root element, declaring the namespaces the tests use.
std::string root_open(std::string_view element);

// A minimal package whose body holds the given WordprocessingML, plus extra entries.
std::string docx_package(std::string_view body_xml, const Entries& extra = {});

// A paragraph of one run holding the text.
std::string paragraph(std::string_view text);

// A header or footer part made of paragraphs of these texts.
std::string header_part(std::string_view element, const std::vector<std::string>& texts);

// A ZIP archive of the entries followed by one entry that inflates to `inflated` zero bytes
// while its headers claim `declared` bytes, built without ever holding the inflated data.
std::string bomb_archive(const Entries& entries, const std::string& name, std::uint64_t inflated,
                         std::uint64_t declared);

// The bytes of a file under tests/docx/fixtures.
std::string fixture(std::string_view name);

}  // namespace vardelin::docx::testing
