// One line rewritten in place on a console while a long command works, a few
// times a second at most; nothing of it when standard output is a file or a
// pipe, so that what is redirected holds only the report.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>

#include "platform/system.h"

namespace commands {

class ProgressLine {
 public:
  ProgressLine() : shown_(platform::outputIsConsole()) {}
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  ~ProgressLine() { end(); }

  // `text` is built only when the line is due: most calls cost nothing.
  template <class MakeText>
  void update(const MakeText& text) {
    if (!shown_) return;
    const auto now = std::chrono::steady_clock::now();
    if (drawn_ && now - lastDraw_ < std::chrono::milliseconds(250)) return;
    lastDraw_ = now;
    std::string line = text();
    if (line.size() > kWidth) {
      size_t cut = kWidth - 3;
      // Never inside a character's UTF-8 bytes.
      while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
      line = line.substr(0, cut) + "...";
    }
    platform::writeOut("\r" + line + std::string(kWidth - std::min(kWidth, line.size()), ' '));
    drawn_ = true;
  }
  // Clears the line before anything else is written.
  void end() {
    if (drawn_) platform::writeOut("\r" + std::string(kWidth, ' ') + "\r");
    drawn_ = false;
  }

 private:
  static constexpr size_t kWidth = 78;
  bool shown_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point lastDraw_{};
};

}  // namespace commands
