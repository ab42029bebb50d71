// A small JSON (RFC 8259) writer for the program's own answers: objects,
// arrays, strings, numbers, booleans and null, written in order. Whatever
// bytes a string holds, the output is valid JSON: control characters are
// escaped and bytes that are not UTF-8 become U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  // The member name of the next value (inside an object).
  JsonWriter& key(std::string_view name);
  JsonWriter& string(std::string_view text);
  JsonWriter& number(int64_t value);
  JsonWriter& number(uint64_t value);
  // With one decimal, as the status record keeps its fractions, from 0.1 up
  // to 1e15; any other finite value in the shortest form that reads back as
  // the same double (1e+300, 0.05); a value that is not finite as null.
  JsonWriter& number(double value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();

  const std::string& text() const { return out_; }

 private:
  void separate();
  std::string out_;
  bool first_ = true;  // no value yet at this level
  bool afterKey_ = false;
};

// `text` as a JSON string literal, quotes included.
std::string jsonQuoted(std::string_view text);
