// Runs the built program as separate processes against a throwaway
// ProgramData with the stand-in Windows, for the end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/time.h"

namespace e2e {

struct Outcome {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// One volume C: with room for snapshots; its device ID is kVolumeC.
inline const std::string kVolumeC = "\\\\?\\Volume{5C0E6B1A-0D3F-4E71-9A8B-1C2D3E4F5A6B}\\";
inline const std::string kVolumeD = "\\\\?\\Volume{D0D0D0D0-1111-2222-3333-444455556666}\\";

class Machine : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs the program with `args`; `uid` other than -1 drops to that user first.
  Outcome run(const std::vector<std::string>& args, int uid = -1) const;
  // Runs any program (a stand-in tool) with the same environment.
  Outcome runTool(const std::string& program, const std::vector<std::string>& args) const;

  std::string dataDir() const { return root_ + "/Sorvane Snapshots"; }
  std::string simDir() const { return root_ + "/Simulated Windows"; }
  std::string read(const std::string& path) const;  // "" when missing
  void write(const std::string& path, const std::string& text) const;
  bool exists(const std::string& path) const;

  // machine.txt with the given lines (tab-separated fields), one volume C:.
  void writeMachine(const std::vector<std::string>& extraLines,
                    const std::string& volumeLine = defaultVolume()) const;
  static std::string defaultVolume();
  static std::string shadowLine(const std::string& id, Time created,
                                const std::string& volume = kVolumeC);
  // The lines of machine.txt that describe shadow copies.
  std::vector<std::string> shadowIDs() const;
  std::vector<std::string> logLines() const;

  std::string root_;
  std::string program_;

 private:
  Outcome exec(const std::string& program, const std::vector<std::string>& args, int uid,
               const std::string& toolDir = "") const;
};

std::string cimTime(Time t);
std::string guid(int n);  // a fixed, valid, upper-case braced GUID per n
std::vector<std::string> lines(const std::string& text);  // split at LF, CR dropped

}  // namespace e2e
