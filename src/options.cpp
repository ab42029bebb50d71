#include "options.h"

#include "core/format.h"
#include "core/text.h"

namespace {

enum class Kind { Int, String };

struct Option {
  const char* name;
  Kind kind;
  const char* help;
};

// Ordered by name, as the usage text lists them.
constexpr Option kOptions[] = {
    {"keep-days", Kind::Int, "then one a day for this many days"},
    {"keep-hours", Kind::Int, "keep every snapshot this many hours"},
    {"volume", Kind::String, "drive to protect, like C:\\"},
};

const Option* findOption(const std::string& name) {
  for (const Option& o : kOptions) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

std::string defaultText(const Option& o, const Settings& s) {
  if (o.kind == Kind::String) return s.Volume.empty() ? "" : format(" (default %q)", s.Volume);
  int64_t v = std::string(o.name) == "keep-days" ? s.KeepDays : s.KeepHours;
  return v == 0 ? "" : format(" (default %d)", v);
}

}  // namespace

std::string installUsage(const Settings& defaults) {
  std::string out = "Usage of install:\n";
  for (const Option& o : kOptions) {
    out += format("  -%s %s\n    \t%s%s\n", o.name, o.kind == Kind::Int ? "int" : "string", o.help,
                  defaultText(o, defaults));
  }
  return out;
}

Done parseInstallOptions(const std::vector<std::string>& args, Settings& settings,
                         std::string& diagnostics) {
  const Settings defaults = settings;
  auto failWith = [&](Error err) -> Done {
    diagnostics += err.message() + "\n" + installUsage(defaults);
    return fail(std::move(err));
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends parsing
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends parsing
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failWith(errorf("bad flag syntax: %s", arg));
    }
    std::string value;
    bool hasValue = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const Option* option = findOption(name);
    if (option == nullptr) {
      if (name == "h" || name == "help") {
        diagnostics += installUsage(defaults);
        return fail(Error("flag: help requested"));
      }
      return failWith(errorf("flag provided but not defined: -%s", name));
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return failWith(errorf("flag needs an argument: -%s", name));
      value = args[++i];
    }
    if (option->kind == Kind::String) {
      settings.Volume = value;
      continue;
    }
    Parsed<int64_t> n = parseInt64Prefixed(value);
    if (!n.ok()) {
      const char* why = n.error == NumError::Range ? "value out of range" : "parse error";
      return failWith(errorf("invalid value %q for flag -%s: %v", value, name, why));
    }
    (name == "keep-days" ? settings.KeepDays : settings.KeepHours) = n.value;
  }
  return {};
}
