#include "core/format.h"

#include <charconv>
#include <cstdio>

#include "core/text.h"

namespace {

struct Formatted {
  std::string text;
  const Error* wrapped = nullptr;
};

std::string numberText(const FormatArg::Variant& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* u = std::get_if<uint64_t>(&v)) return std::to_string(*u);
  if (auto* d = std::get_if<double>(&v)) return formatFixed1(*d);
  return "%!d(bad)";
}

std::string naturalText(const FormatArg::Variant& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* e = std::get_if<const Error*>(&v)) return (*e)->message();
  if (auto* d = std::get_if<double>(&v)) return shortestText(*d);
  return numberText(v);
}

Formatted run(std::string_view fmt, std::initializer_list<FormatArg> args) {
  Formatted out;
  auto next = args.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%' || i + 1 == fmt.size()) {
      out.text += c;
      continue;
    }
    std::string_view rest = fmt.substr(i + 1);
    if (rest[0] == '%') {
      out.text += '%';
      ++i;
      continue;
    }
    char verb = rest[0];
    size_t consumed = 1;
    if (rest.starts_with(".1f")) {
      verb = 'f';
      consumed = 3;
    }
    i += consumed;
    if (next == args.end()) {
      out.text += "%!";
      out.text += verb;
      out.text += "(MISSING)";
      continue;
    }
    const FormatArg::Variant& v = (next++)->value();
    switch (verb) {
      case 's':
      case 'v':
        out.text += naturalText(v);
        break;
      case 'd':
        out.text += numberText(v);
        break;
      case 'f':
        if (auto* d = std::get_if<double>(&v)) {
          out.text += formatFixed1(*d);
        } else {
          out.text += numberText(v);
        }
        break;
      case 'q':
        out.text += quote(naturalText(v));
        break;
      case 'w':
        if (auto* e = std::get_if<const Error*>(&v)) {
          if (out.wrapped == nullptr) out.wrapped = *e;
        }
        out.text += naturalText(v);
        break;
      default:
        out.text += "%!";
        out.text += verb;
        break;
    }
  }
  return out;
}

}  // namespace

std::string vformat(std::string_view format, std::initializer_list<FormatArg> args) {
  return run(format, args).text;
}

Error verrorf(std::string_view format, std::initializer_list<FormatArg> args) {
  Formatted f = run(format, args);
  if (f.wrapped != nullptr) return Error(std::move(f.text), *f.wrapped);
  return Error(std::move(f.text));
}
