#pragma once

// A C argument vector over owned copies of the arguments, as getopt_long wants it: the program's
// name first, a null pointer last.
//
//   vardelin::ArgumentVector argv("vardelin-engine", args);
//   getopt_long(argv.argc(), argv.data(), "+:h", LONG_OPTIONS, nullptr);

#include <string>
#include <vector>

namespace vardelin {

class ArgumentVector {
 public:
  ArgumentVector(std::string program, const std::vector<std::string>& args) {
    m_storage.reserve(args.size() + 1);
    m_storage.push_back(std::move(program));
    m_storage.insert(m_storage.end(), args.begin(), args.end());
    for (auto& s : m_storage) {
      m_pointers.push_back(s.data());
    }
    m_pointers.push_back(nullptr);
  }
  ArgumentVector(const ArgumentVector&) = delete;
  ArgumentVector& operator=(const ArgumentVector&) = delete;

  // The count, program name included.
  int argc() const { return static_cast<int>(m_storage.size()); }
  char** data() { return m_pointers.data(); }
  // The argument at `i` (0 is the program's name) in getopt_long's order: it moves the
  // pointers, never the texts.
  std::string operator[](int i) const { return m_pointers[static_cast<size_t>(i)]; }

 private:
  std::vector<std::string> m_storage;
  std::vector<char*> m_pointers;
};

}  // namespace vardelin
