#pragma once

// One command line written as a single text that a shell (or the Windows C runtime) splits back
// into the same elements. The bundles quote for the platform they are generated on.
//
//   std::string hook = vardelin::quote_command_line({"/opt/Vardelin App/engine", "--hook"},
//                                                   vardelin::Platform::posix);
//   // "'/opt/Vardelin App/engine' --hook"

#include <string>
#include <vector>

namespace vardelin {

// Whose rules split the text back: a POSIX shell, or the Microsoft C runtime.
enum class Platform { posix, windows };

// The platform this engine was built for.
inline constexpr Platform HOST_PLATFORM =
#ifdef _WIN32
    Platform::windows;
#else
    Platform::posix;
#endif

// The elements joined by single spaces, each quoted as the platform's rules need.
std::string quote_command_line(const std::vector<std::string>& elements, Platform platform);

}  // namespace vardelin
