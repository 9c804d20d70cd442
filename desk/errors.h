#pragma once

// The stand-in's failures, each carrying a French message for the user.
//
//   try { ... } catch (const vardelin::desk::EngineRefusal& e) { show(e.what()); }

#include <stdexcept>

namespace vardelin::desk {

// A refusal answered by the engine: its message is the engine's own, shown unchanged.
class EngineRefusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure of the stand-in itself (engine missing or gone, unreadable input file).
class DeskError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A command line that cannot be understood; the caller prints the usage text.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vardelin::desk
