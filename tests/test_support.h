// Helpers shared by the tests.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// The process arguments as UTF-8 (on Windows read from the wide command line).
std::vector<std::string> utf8Args(int argc, char** argv);
// The child-program modes of the test binary (see main.cpp).
int childMain(const std::vector<std::string>& args);
// Full path of the running test binary.
std::string selfPath();
// A fresh empty directory for one test, removed by the caller when wanted.
std::string makeTempDir();
std::string hexEncode(const std::string& bytes);
// Sets or unsets an environment variable for this process.
void setEnv(const std::string& name, const char* value);

}  // namespace testsupport
