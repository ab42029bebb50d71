#include "options.h"

#include <functional>
#include <optional>
#include <span>

#include "core/format.h"
#include "core/text.h"

namespace {

constexpr std::string_view kHelpRequested = "flag: help requested";

enum class Kind { Int, String, Bool };

struct Option {
  const char* name;
  Kind kind;
  const char* help;
};

// Ordered by name, as the usage texts list them.
constexpr Option kInstallOptions[] = {
    {"keep-days", Kind::Int, "then one a day for this many days"},
    {"keep-hours", Kind::Int, "keep every snapshot this many hours"},
    {"volume", Kind::String,
     "drive to protect, like C:\\ (repeat it, or give a list like C:;D:, to protect several)"},
};

constexpr Option kUninstallOptions[] = {
    {"keep-snapshots", Kind::Bool,
     "remove the program and its task but leave its snapshots and their list, for the next "
     "install to take over (going back to an earlier version without losing any)"},
    {"package", Kind::Bool,
     "for the Windows Installer package: leave the program folder to it, and fail only when the "
     "task cannot be removed"},
};

// Options, like every command's, are read without regard to case.
const Option* findOption(std::span<const Option> options, const std::string& name) {
  for (const Option& o : options) {
    if (equalFold(name, o.name)) return &o;
  }
  return nullptr;
}

const char* kindName(Kind kind) {
  return kind == Kind::Int ? " int" : kind == Kind::String ? " string" : "";
}

std::string usageText(std::string_view set, std::span<const Option> options,
                      const std::function<std::string(const Option&)>& defaultText) {
  std::string out = format("Usage of %s:\n", set);
  for (const Option& o : options) {
    out += format("  -%s%s\n    \t%s%s\n", o.name, kindName(o.kind), o.help, defaultText(o));
  }
  return out;
}

// Go's strconv.ParseBool.
std::optional<bool> parseBool(const std::string& text) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

// Sets one option from its value, or says why the value does not parse.
using Assign = std::function<std::optional<std::string>(const Option&, const std::string&)>;

Done parseOptions(std::span<const Option> options, const std::string& usage,
                  const std::vector<std::string>& args, const Assign& assign,
                  std::string& diagnostics) {
  auto failWith = [&](Error err) -> Done {
    diagnostics += err.message() + "\n" + usage;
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
    const Option* option = findOption(options, name);
    if (option == nullptr) {
      if (name == "h" || name == "help") {
        diagnostics += usage;
        return fail(Error(std::string(kHelpRequested)));
      }
      return failWith(errorf("flag provided but not defined: -%s", name));
    }
    if (option->kind == Kind::Bool) {
      // A bool takes its value only after "=", never from the next argument.
      if (!hasValue) value = "true";
      if (auto why = assign(*option, value)) {
        return failWith(errorf("invalid boolean value %q for -%s: %s", value, name, *why));
      }
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return failWith(errorf("flag needs an argument: -%s", name));
      value = args[++i];
    }
    if (auto why = assign(*option, value)) {
      return failWith(errorf("invalid value %q for flag -%s: %s", value, name, *why));
    }
  }
  return {};
}

}  // namespace

bool isHelpRequest(const Error& err) {
  return err.message() == kHelpRequested;
}

std::string installUsage(const Settings& defaults) {
  return usageText("install", kInstallOptions, [&](const Option& o) -> std::string {
    if (o.kind == Kind::String) {
      std::vector<std::string> volumes;
      for (const ProtectedDrive& d : defaults.Drives) volumes.push_back(d.Volume);
      return volumes.empty() ? "" : format(" (default %q)", joinList(volumes, ";"));
    }
    int64_t v = std::string(o.name) == "keep-days" ? defaults.KeepDays : defaults.KeepHours;
    return v == 0 ? "" : format(" (default %d)", v);
  });
}

Done parseInstallOptions(const std::vector<std::string>& args, Settings& settings,
                         std::string& diagnostics) {
  const std::string usage = installUsage(settings);
  // The drives given replace the stored ones; each -volume adds to them.
  bool volumesGiven = false;
  auto assign = [&](const Option& o, const std::string& value) -> std::optional<std::string> {
    if (o.kind == Kind::String) {
      const std::vector<std::string> pieces = splitList(value, ';');
      if (pieces.empty()) return "no drive given";
      if (!volumesGiven) settings.Drives.clear();
      volumesGiven = true;
      for (const std::string& piece : pieces) {
        const std::string volume = normalVolume(piece);
        if (volume.empty()) {
          return format(
              "%q is not a drive: give a letter like D:, or a volume like "
              "\\\\?\\Volume{...}\\",
              piece);
        }
        settings.Drives.push_back(ProtectedDrive{volume, "", 0});
      }
      return std::nullopt;
    }
    Parsed<int64_t> n = parseInt64Prefixed(value);
    if (!n.ok()) return n.error == NumError::Range ? "value out of range" : "parse error";
    (std::string(o.name) == "keep-days" ? settings.KeepDays : settings.KeepHours) = n.value;
    return std::nullopt;
  };
  return parseOptions(kInstallOptions, usage, args, assign, diagnostics);
}

std::string uninstallUsage() {
  return usageText("uninstall", kUninstallOptions, [](const Option&) { return std::string(); });
}

Done parseUninstallOptions(const std::vector<std::string>& args, UninstallOptions& options,
                           std::string& diagnostics) {
  auto assign = [&](const Option& o, const std::string& value) -> std::optional<std::string> {
    std::optional<bool> on = parseBool(value);
    if (!on) return "parse error";
    (std::string(o.name) == "package" ? options.Package : options.KeepSnapshots) = *on;
    return std::nullopt;
  };
  return parseOptions(kUninstallOptions, uninstallUsage(), args, assign, diagnostics);
}
