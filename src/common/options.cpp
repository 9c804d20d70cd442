#include "common/options.h"

#include <getopt.h>

namespace vardelin {
namespace {

// getopt_long returns FIRST_OPTION + i for the option at index i: past every character.
constexpr int FIRST_OPTION = 256;

// A C argument vector over owned copies of the arguments, as getopt_long wants it: the program's
// name first, a null pointer last.
class ArgumentVector {
 public:
  ArgumentVector(std::string_view program, const std::vector<std::string>& args) {
    m_storage.reserve(args.size() + 1);
    m_storage.emplace_back(program);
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

}  // namespace

ParsedOptions parse_long_options(std::string_view program, const std::vector<std::string>& args,
                                 const std::vector<LongOption>& options, Operands operands) {
  ArgumentVector argv(program, args);
  std::vector<option> long_options;
  for (size_t i = 0; i < options.size(); ++i) {
    long_options.push_back({options[i].name,
                            options[i].takes_value ? required_argument : no_argument, nullptr,
                            FIRST_OPTION + static_cast<int>(i)});
  }
  long_options.push_back({"help", no_argument, nullptr, 'h'});
  long_options.push_back({nullptr, 0, nullptr, 0});
  // '+' stops at the first operand; ':' tells a missing value from an unknown option.
  const char* short_options = operands == Operands::end_options ? "+:h" : ":h";

  ParsedOptions parsed;
  // Zero makes glibc start afresh, so that parsing can run more than once; nothing is printed.
  optind = 0;
  opterr = 0;
  const int argc = argv.argc();
  for (;;) {
    const int c = getopt_long(argc, argv.data(), short_options, long_options.data(), nullptr);
    if (c == -1) {
      break;
    }
    OptionEvent event;
    if (c >= FIRST_OPTION) {
      event.index = static_cast<size_t>(c - FIRST_OPTION);
      event.value = options[event.index].takes_value && optarg ? optarg : "";
    } else if (c == 'h') {
      event.kind = OptionEvent::Kind::help;
    } else {
      event.kind = c == ':' ? OptionEvent::Kind::missing_value : OptionEvent::Kind::unknown;
      event.argument = argv[optind - 1];
    }
    parsed.events.push_back(std::move(event));
  }
  for (int i = optind; i < argc; ++i) {
    parsed.operands.push_back(argv[i]);
  }
  return parsed;
}

EngineOptions read_engine_options(
    const ParsedOptions& parsed, size_t required, const std::string& required_name,
    const std::function<std::optional<std::string>(const OptionEvent&)>& take) {
  const auto refused = [](std::string why) {
    return EngineOptions{EngineOptions::Outcome::refused, std::move(why)};
  };
  bool have_required = false;
  for (const OptionEvent& event : parsed.events) {
    switch (event.kind) {
      case OptionEvent::Kind::option:
        if (auto why = take(event)) {
          return refused(std::move(*why));
        }
        have_required = have_required || event.index == required;
        break;
      case OptionEvent::Kind::help:
        return {EngineOptions::Outcome::help, {}};
      case OptionEvent::Kind::missing_value:
        return refused("valeur manquante pour une option.");
      case OptionEvent::Kind::unknown:
        return refused("option non reconnue.");
    }
  }
  if (!parsed.operands.empty()) {
    return refused("argument non reconnu : " + parsed.operands.front());
  }
  if (!have_required) {
    return refused("--" + required_name + " est obligatoire.");
  }
  return {};
}

}  // namespace vardelin
