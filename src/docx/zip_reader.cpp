/*
 * Opens a ZIP archive held in memory through libzip and reads its entries whole, turning every
 * libzip failure into a ZipError of a coarse kind. read() first rejects an entry by its declared
 * size, against both the per-call limit and the shared budget. It then inflates in 64 KiB chunks,
 * checking the limit and charging the budget for each chunk, because a declared size may lie.
 * check_room() adds up the declared sizes of several entries ahead of reading them and charges
 * nothing. An InflateBudget is held by pointer, so every reader of one document draws on the same
 * counters.
 */
#include "docx/zip_reader.h"

#include <zip.h>

#include <algorithm>
#include <array>

#include "common/c_handle.h"

namespace vardelin::docx {
namespace {

// Only NOZIP means the bytes are not a ZIP; the five codes for inconsistent headers, checksum,
// corrupt data, zlib and early end mean damaged; everything else, such as a missing or encrypted
// entry, is other.
ZipFailure classify(int code) {
  switch (code) {
    case ZIP_ER_NOZIP:
      return ZipFailure::not_zip;
    case ZIP_ER_INCONS:
    case ZIP_ER_CRC:
    case ZIP_ER_COMPRESSED_DATA:
    case ZIP_ER_ZLIB:
    case ZIP_ER_EOF:
      return ZipFailure::damaged;
    default:
      return ZipFailure::other;
  }
}

// Never returns, so callers use it where control must not go on past a libzip failure.
[[noreturn]] void fail(zip_error_t* error) {
  const int code = zip_error_code_zip(error);
  throw ZipError(classify(code), zip_error_strerror(error));
}

zip_stat_t entry_stat(zip_t* archive, std::string_view name) {
  // Flags 0 ask for an exact name; a name with no entry gives -1 and is reported as other, not
  // damaged.
  const zip_int64_t index = zip_name_locate(archive, std::string(name).c_str(), 0);
  if (index < 0) {
    throw ZipError(ZipFailure::other, "no such entry: " + std::string(name));
  }
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0) {
    fail(zip_get_error(archive));
  }
  return stat;
}

}  // namespace

ZipError::ZipError(ZipFailure failure, const std::string& what)
    : std::runtime_error(what), m_failure(failure) {}

void ZipReader::Close::operator()(zip* archive) const {
  zip_discard(archive);
}

ZipReader::ZipReader(std::string_view bytes, InflateBudget* budget) : m_budget(budget) {
  zip_error_t error;
  zip_error_init(&error);
  // The guard finalises the error on every path out, including the throws from fail(), after its
  // message has been copied into the exception.
  const CHandle<zip_error_t, zip_error_fini> error_guard(&error);
  // Flag 0 leaves the buffer with the caller, which is why the bytes must outlive the reader.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    fail(&error);
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    // The archive takes the source only when it opens.
    zip_source_free(source);
    fail(&error);
  }
  // From here the archive owns the source; Close discards both without writing anything back.
  m_archive.reset(archive);
}

ZipReader::~ZipReader() = default;
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;

std::vector<std::string> ZipReader::names() const {
  std::vector<std::string> result;
  const zip_int64_t count = zip_get_num_entries(m_archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(m_archive.get(), static_cast<zip_uint64_t>(i), 0);
    if (name == nullptr) {
      fail(zip_get_error(m_archive.get()));
    }
    result.emplace_back(name);
  }
  return result;
}

void InflateBudget::spend(std::string_view chunk, std::string_view name) {
  // A "<" in text or an attribute is escaped, so each one opens a tag, a comment or CDATA.
  const auto markup = static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), '<'));
  // Checked before subtracting, so the counters cannot wrap and a refused chunk charges nothing:
  // with 100 bytes left, a chunk of 101 throws and m_left stays 100.
  if (chunk.size() > m_left || markup > m_markup_left) {
    throw ZipError(ZipFailure::too_large, "document too large at: " + std::string(name));
  }
  m_left -= chunk.size();
  m_markup_left -= markup;
  m_spent += chunk.size();
}

bool ZipReader::contains(std::string_view name) const {
  return zip_name_locate(m_archive.get(), std::string(name).c_str(), 0) >= 0;
}

void ZipReader::check_room(const std::vector<std::string>& names) const {
  if (m_budget == nullptr) {
    return;
  }
  zip_uint64_t declared = 0;  // never more than what the budget has left
  for (const std::string& name : names) {
    const zip_stat_t entry = entry_stat(m_archive.get(), name);
    if ((entry.valid & ZIP_STAT_SIZE) == 0) {
      continue;
    }
    // declared never exceeds left(), since each size is added only after passing this test, so the
    // subtraction cannot wrap. With 1000 left and sizes 600 then 500: 600 passes, then 500 > 400
    // throws. Entries without a known size are skipped.
    if (entry.size > m_budget->left() - declared) {
      throw ZipError(ZipFailure::too_large, "document too large at: " + name);
    }
    declared += entry.size;
  }
}

std::string ZipReader::read(std::string_view name, std::size_t limit) const {
  const zip_stat_t stat = entry_stat(m_archive.get(), name);
  const zip_uint64_t entry = stat.index;
  const bool sized = (stat.valid & ZIP_STAT_SIZE) != 0;
  // Both early refusals act only when the size field is valid; otherwise the read loop alone
  // enforces the limits.
  if (sized && stat.size > limit) {
    throw ZipError(ZipFailure::too_large, "entry too large: " + std::string(name));
  }
  if (sized && m_budget != nullptr && stat.size > m_budget->left()) {
    throw ZipError(ZipFailure::too_large, "document too large at: " + std::string(name));
  }
  const CHandle<zip_file_t, zip_fclose> file(zip_fopen_index(m_archive.get(), entry, 0));
  if (!file) {
    fail(zip_get_error(m_archive.get()));
  }
  std::string data;
  // The declared size may lie; it only sizes the first allocation, the loop enforces the limit.
  data.reserve(sized ? static_cast<std::size_t>(stat.size) : 0);
  std::array<char, 1 << 16> buffer;
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
    if (n < 0) {
      fail(zip_file_get_error(file.get()));
    }
    if (n == 0) {
      break;
    }
    // data never exceeds limit, so this room cannot wrap, and comparing against it avoids adding
    // to a size.
    if (static_cast<std::size_t>(n) > limit - data.size()) {
      throw ZipError(ZipFailure::too_large, "entry too large: " + std::string(name));
    }
    if (m_budget != nullptr) {
      // Charged before appending, so a throw leaves data as it was and the budget counts what
      // really inflated.
      m_budget->spend(std::string_view(buffer.data(), static_cast<std::size_t>(n)), name);
    }
    data.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace vardelin::docx
