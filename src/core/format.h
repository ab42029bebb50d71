// printf-style formatting with the placeholders the program's messages use:
//   %s text unchanged, %d integer, %.1f one decimal (correctly rounded),
//   %q quoted text, %v natural text (an error's message), %w an error's message
//   while errorf keeps that error as the inner one. %% is a percent sign.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"

class FormatArg {
 public:
  FormatArg(std::string_view s) : v_(std::string(s)) {}
  FormatArg(const std::string& s) : v_(s) {}
  FormatArg(const char* s) : v_(std::string(s)) {}
  FormatArg(int v) : v_(static_cast<int64_t>(v)) {}
  FormatArg(long v) : v_(static_cast<int64_t>(v)) {}
  FormatArg(long long v) : v_(static_cast<int64_t>(v)) {}
  FormatArg(unsigned v) : v_(static_cast<uint64_t>(v)) {}
  FormatArg(unsigned long v) : v_(static_cast<uint64_t>(v)) {}
  FormatArg(unsigned long long v) : v_(static_cast<uint64_t>(v)) {}
  FormatArg(double v) : v_(v) {}
  FormatArg(const Error& e) : v_(&e) {}

  using Variant = std::variant<std::string, int64_t, uint64_t, double, const Error*>;
  const Variant& value() const { return v_; }

 private:
  Variant v_;
};

// Formats `format` with `args`. Unknown or surplus placeholders print as
// "%!" markers rather than crashing.
std::string vformat(std::string_view format, std::initializer_list<FormatArg> args);

template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
  return vformat(fmt, {FormatArg(args)...});
}

// Like format, but the result is an Error; the first Error argument that a %w
// consumes becomes the inner error.
Error verrorf(std::string_view format, std::initializer_list<FormatArg> args);

template <class... Args>
Error errorf(std::string_view fmt, const Args&... args) {
  return verrorf(fmt, {FormatArg(args)...});
}
