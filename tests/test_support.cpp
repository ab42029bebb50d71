#include "test_support.h"

#include <cstdio>
#include <cstdlib>
#include <random>

#include "core/text.h"
#include "platform/fs.h"
#include "platform/system.h"

#ifdef _WIN32
#include <shellapi.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace testsupport {

std::vector<std::string> utf8Args(int argc, char** argv) {
  std::vector<std::string> out;
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  for (int i = 0; i < n; ++i) {
    std::wstring w(wide[i]);
    out.push_back(fromUtf16(std::u16string(w.begin(), w.end())));
  }
  LocalFree(wide);
#else
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
#endif
  return out;
}

std::string hexEncode(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

int childMain(const std::vector<std::string>& args) {
  const std::string& mode = args[2];
  if (mode == "print-args") {
    std::string out;
    for (size_t i = 3; i < args.size(); ++i) out += "[" + hexEncode(args[i]) + "]\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }
  if (mode == "exit" && args.size() >= 4) {
    if (args.size() >= 5) std::printf("%s\n", args[4].c_str());
    std::fflush(stdout);
    return std::atoi(args[3].c_str());
  }
  std::fprintf(stderr, "unknown child mode\n");
  return 99;
}

std::string selfPath() {
  auto p = platform::executablePath();
  return p ? *p : std::string();
}

std::string makeTempDir() {
  std::random_device rd;
  std::string base;
#ifdef _WIN32
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  std::wstring w(buf, n);
  base = fromUtf16(std::u16string(w.begin(), w.end()));
  if (!base.empty() && base.back() == '\\') base.pop_back();
  base += "\\sorvane-test-";
#else
  const char* tmp = std::getenv("TMPDIR");
  base = std::string(tmp && *tmp ? tmp : "/tmp") + "/sorvane-test-";
#endif
  for (;;) {
    std::string dir = base + std::to_string(rd());
    if (!platform::isDirectory(dir) && platform::makeDirs(dir)) return dir;
  }
}

void setEnv(const std::string& name, const char* value) {
#ifdef _WIN32
  std::u16string n = toUtf16(name);
  std::wstring wn(n.begin(), n.end());
  if (value == nullptr) {
    SetEnvironmentVariableW(wn.c_str(), nullptr);
    _wputenv_s(wn.c_str(), L"");
  } else {
    std::u16string v = toUtf16(value);
    std::wstring wv(v.begin(), v.end());
    SetEnvironmentVariableW(wn.c_str(), wv.c_str());
    _wputenv_s(wn.c_str(), wv.c_str());
  }
#else
  if (value == nullptr) {
    unsetenv(name.c_str());
  } else {
    setenv(name.c_str(), value, 1);
  }
#endif
}

}  // namespace testsupport
