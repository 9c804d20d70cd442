#include "desk/options.h"

#include <getopt.h>

#include "common/argv.h"
#include "desk/errors.h"

namespace vardelin::desk {

Parsed parse_options(const std::vector<std::string>& args, const std::vector<OptionDef>& defs,
                     bool stop_at_command) {
  ArgumentVector argv("vardelin-desk", args);
  std::vector<option> longopts;
  for (size_t i = 0; i < defs.size(); ++i) {
    longopts.push_back({defs[i].name, defs[i].takes_value ? required_argument : no_argument,
                        nullptr, static_cast<int>(256 + i)});
  }
  longopts.push_back({"help", no_argument, nullptr, 'h'});
  longopts.push_back({nullptr, 0, nullptr, 0});

  Parsed parsed;
  const char* shortopts = stop_at_command ? "+:h" : ":h";
  // Zero makes glibc start afresh, as each shell line is parsed on its own.
  optind = 0;
  opterr = 0;
  const int argc = argv.argc();
  for (;;) {
    const int c = getopt_long(argc, argv.data(), shortopts, longopts.data(), nullptr);
    if (c == -1) {
      break;
    }
    if (c == 'h') {
      parsed.help = true;
    } else if (c >= 256) {
      const OptionDef& def = defs[static_cast<size_t>(c - 256)];
      parsed.values[def.name] = def.takes_value && optarg ? optarg : "";
    } else if (c == ':') {
      throw UsageError(std::string("valeur manquante pour ") + argv[optind - 1]);
    } else {
      throw UsageError(std::string("option inconnue ou ambiguë : ") + argv[optind - 1]);
    }
  }
  for (int i = optind; i < argc; ++i) {
    parsed.positional.push_back(argv[i]);
  }
  return parsed;
}

}  // namespace vardelin::desk
