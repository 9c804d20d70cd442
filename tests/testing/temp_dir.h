#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace vardelin::testing {

// A fresh folder per test, removed with everything in it afterwards. Its path has every
// link resolved, so tests can compare it with paths that the engine resolves.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::filesystem::path& root() const { return m_root; }
  // Writes bytes to root()/relative, creating the parent folders.
  std::filesystem::path write(const std::string& relative, std::string_view bytes) const;

 private:
  std::filesystem::path m_root;
};

// Reads a whole file as bytes; fails the test when it cannot.
std::string read_file(const std::filesystem::path& path);

// Returns the permission bits of a path (without following a final link).
unsigned mode_of(const std::filesystem::path& path);

}  // namespace vardelin::testing
