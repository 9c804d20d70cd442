#pragma once

// Read-only access to the entries of a ZIP archive held in memory, on libzip.
//
//   ZipReader zip(bytes);                    // throws ZipError
//   if (zip.contains("word/footnotes.xml")) parse(zip.read("word/footnotes.xml"));

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "docx/docx.h"

struct zip;

namespace vardelin::docx {

// Why the archive or an entry could not be read.
enum class ZipFailure {
  not_zip,    // the bytes are not a ZIP archive
  damaged,    // an inconsistent header, a checksum mismatch, corrupt or truncated data
  too_large,  // the entry inflates to more than the limit
  other,      // a missing entry, an encrypted or unsupported entry, ...
};

// A failure of the ZIP reader; failure() tells which kind.
class ZipError : public std::runtime_error {
 public:
  ZipError(ZipFailure failure, const std::string& what);
  // The kind of failure.
  ZipFailure failure() const { return m_failure; }

 private:
  ZipFailure m_failure;
};

// The bytes, and the markup ("<" characters) among them, that every read of one document may
// inflate, all readers together.
class InflateBudget {
 public:
  InflateBudget(std::size_t bytes, std::size_t markup) : m_left(bytes), m_markup_left(markup) {}
  // Takes the inflated `chunk` of the entry `name` from what is left; throws ZipError
  // (too_large) when its bytes or its markup are not there.
  void spend(std::string_view chunk, std::string_view name);
  std::size_t left() const { return m_left; }
  std::size_t spent() const { return m_spent; }

 private:
  std::size_t m_left;
  std::size_t m_markup_left;
  std::size_t m_spent = 0;
};

// An archive opened over bytes that must outlive it.
class ZipReader {
 public:
  // Opens the archive; throws ZipError (not_zip when the bytes are no ZIP archive at all).
  // Reads charge `budget`, when given, which must outlive the reader.
  explicit ZipReader(std::string_view bytes, InflateBudget* budget = nullptr);
  ~ZipReader();
  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;

  // The names of all entries, in the order of the central directory.
  std::vector<std::string> names() const;
  // True when an entry has exactly this name.
  bool contains(std::string_view name) const;
  // The inflated bytes of an entry; throws ZipError, too_large past `limit` bytes or past what
  // the budget has left, before inflating anything when the entry's declared size tells.
  std::string read(std::string_view name, std::size_t limit = MAX_PART_BYTES) const;
  // Throws ZipError (too_large) when the sizes these entries declare add up to more than the
  // budget has left, so that none of them is inflated and parsed in vain. Charges nothing: a
  // declared size may lie, and read() still counts what really comes out.
  void check_room(const std::vector<std::string>& names) const;

 private:
  struct Close {
    void operator()(zip* archive) const;
  };
  std::unique_ptr<zip, Close> m_archive;
  InflateBudget* m_budget = nullptr;
};

}  // namespace vardelin::docx
