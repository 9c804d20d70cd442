#include "docx/package_builder.h"

#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "testing/temp_dir.h"

namespace vardelin::docx::testing {
namespace {

constexpr std::string_view NAMESPACES =
    " xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\""
    " xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\""
    " xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\""
    " xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\""
    " xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\""
    " xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\""
    " xmlns:wps=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\""
    " xmlns:v=\"urn:schemas-microsoft-com:vml\"";

void put16(std::string& out, unsigned v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// A raw deflate stream of `size` zero bytes. Each block is flushed to a byte boundary with no
// history, so one compressed megabyte can be repeated.
std::string deflated_zeros(std::uint64_t size, std::uint32_t& crc) {
  constexpr std::size_t CHUNK = 1 << 20;
  const std::string zeros(CHUNK, '\0');
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string block(deflateBound(&z, CHUNK) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
  z.avail_in = CHUNK;
  z.next_out = reinterpret_cast<Bytef*>(block.data());
  z.avail_out = static_cast<uInt>(block.size());
  deflate(&z, Z_FULL_FLUSH);
  block.resize(block.size() - z.avail_out);
  std::string tail(64, '\0');
  z.next_out = reinterpret_cast<Bytef*>(tail.data());
  z.avail_out = static_cast<uInt>(tail.size());
  deflate(&z, Z_FINISH);
  tail.resize(tail.size() - z.avail_out);
  deflateEnd(&z);

  const std::uint32_t chunk_crc =
      crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(CHUNK));
  std::string out;
  crc = 0;
  for (std::uint64_t done = 0; done < size; done += CHUNK) {
    out += block;
    crc = static_cast<std::uint32_t>(crc32_combine(crc, chunk_crc, CHUNK));
  }
  out += tail;
  return out;
}

}  // namespace

std::string zip_archive(const Entries& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    throw std::runtime_error("zip_open_from_source");
  }
  zip_source_keep(buffer);
  for (const auto& [name, data] : entries) {
    zip_source_t* s = zip_source_buffer(archive, data.data(), data.size(), 0);
    if (zip_file_add(archive, name.c_str(), s, ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(s);
      throw std::runtime_error("zip_file_add");
    }
  }
  if (zip_close(archive) != 0) {
    throw std::runtime_error("zip_close");
  }
  zip_stat_t st;
  zip_source_stat(buffer, &st);
  std::string out(st.size, '\0');
  zip_source_open(buffer);
  zip_source_read(buffer, out.data(), out.size());
  zip_source_close(buffer);
  zip_source_free(buffer);
  return out;
}

std::string root_open(std::string_view element) {
  return "<" + std::string(element) + std::string(NAMESPACES) + ">";
}

std::string docx_package(std::string_view body_xml, const Entries& extra) {
  Entries entries = {
      {"[Content_Types].xml",
       "<?xml version=\"1.0\"?><Types "
       "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>"},
      {"word/document.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + root_open("w:document") +
                                "<w:body>" + std::string(body_xml) + "</w:body></w:document>"},
  };
  entries.insert(entries.end(), extra.begin(), extra.end());
  return zip_archive(entries);
}

std::string paragraph(std::string_view text) {
  return "<w:p><w:r><w:t xml:space=\"preserve\">" + std::string(text) + "</w:t></w:r></w:p>";
}

std::string header_part(std::string_view element, const std::vector<std::string>& texts) {
  std::string out = root_open(element);
  for (const std::string& t : texts) {
    out += paragraph(t);
  }
  return out + "</" + std::string(element) + ">";
}

std::string bomb_archive(const Entries& entries, const std::string& name, std::uint64_t inflated,
                         std::uint64_t declared) {
  // Drop the end record and central directory of the ordinary archive and rebuild them with one
  // more entry; the local entries stay where libzip put them.
  std::string archive;
  std::string central;
  std::uint16_t count = 0;
  if (!entries.empty()) {
    archive = zip_archive(entries);
    const std::size_t eocd = archive.rfind(std::string("PK\x05\x06", 4));
    std::uint32_t cd_size;
    std::uint32_t cd_offset;
    std::memcpy(&count, archive.data() + eocd + 10, 2);
    std::memcpy(&cd_size, archive.data() + eocd + 12, 4);
    std::memcpy(&cd_offset, archive.data() + eocd + 16, 4);
    central = archive.substr(cd_offset, cd_size);
    archive.resize(cd_offset);
  }

  std::uint32_t crc = 0;
  const std::string data = deflated_zeros(inflated, crc);
  const auto offset = static_cast<std::uint32_t>(archive.size());
  auto fixed_fields = [&](std::string& out) {
    put16(out, 20);    // version needed
    put16(out, 0);     // flags
    put16(out, 8);     // deflate
    put16(out, 0);     // time
    put16(out, 0x21);  // date
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(data.size()));
    put32(out, static_cast<std::uint32_t>(declared));
    put16(out, static_cast<unsigned>(name.size()));
    put16(out, 0);  // extra length
  };
  archive += std::string("PK\x03\x04", 4);
  fixed_fields(archive);
  archive += name;
  archive += data;

  central += std::string("PK\x01\x02", 4);
  put16(central, 20);  // version made by
  fixed_fields(central);
  put16(central, 0);  // comment length
  put16(central, 0);  // disk
  put16(central, 0);  // internal attributes
  put32(central, 0);  // external attributes
  put32(central, offset);
  central += name;

  const auto new_offset = static_cast<std::uint32_t>(archive.size());
  archive += central;
  archive += std::string("PK\x05\x06", 4);
  put16(archive, 0);
  put16(archive, 0);
  put16(archive, count + 1u);
  put16(archive, count + 1u);
  put32(archive, static_cast<std::uint32_t>(central.size()));
  put32(archive, new_offset);
  put16(archive, 0);
  return archive;
}

std::string fixture(std::string_view name) {
  return vardelin::testing::read_file(std::string(VARDELIN_SOURCE_DIR) + "/tests/docx/fixtures/" +
                                      std::string(name));
}

}  // namespace vardelin::docx::testing
