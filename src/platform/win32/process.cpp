#include "platform/process.h"

#include <windows.h>

#include <memory>

#include "platform/win32/codepage.h"
#include "platform/win32/wide.h"

namespace platform {

using win32::Handle;
using win32::widen;

namespace {

// Holds and frees the attribute list that names the handles the child inherits.
class AttributeList {
 public:
  explicit AttributeList(DWORD count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    buf_ = std::make_unique<char[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.get());
    if (InitializeProcThreadAttributeList(list, count, 0, &size)) list_ = list;
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  ~AttributeList() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::unique_ptr<char[]> buf_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

bool hasSeparator(const std::string& program) {
  return program.find_first_of("\\/:") != std::string::npos;
}

}  // namespace

ProcessOutcome runProcess(const std::string& program, const std::vector<std::string>& args) {
  ProcessOutcome outcome;
  // A bare name never goes through the search order (own folder, current folder first).
  std::string path = hasSeparator(program) ? program : systemTool(program);
  auto startError = [&](DWORD code) {
    outcome.error = Error(format("start %s: %s", path, win32::systemMessage(code)));
    return outcome;
  };

  HANDLE rawRead = nullptr;
  HANDLE rawWrite = nullptr;
  if (!CreatePipe(&rawRead, &rawWrite, nullptr, 0)) return startError(GetLastError());
  Handle readEnd(rawRead);
  Handle writeEnd(rawWrite);
  if (!SetHandleInformation(writeEnd.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return startError(GetLastError());
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                         OPEN_EXISTING, 0, nullptr));
  if (!nul.valid()) return startError(GetLastError());

  // Only these two handles pass to the child, whatever else is inheritable.
  HANDLE inherited[2] = {nul.get(), writeEnd.get()};
  AttributeList attrs(1);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = writeEnd.get();
  si.StartupInfo.hStdError = writeEnd.get();
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
  if (attrs.get() != nullptr &&
      UpdateProcThreadAttribute(attrs.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                sizeof inherited, nullptr, nullptr)) {
    si.lpAttributeList = attrs.get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  std::string line = quoteWindowsArg(path);
  for (const auto& a : args) line += " " + quoteWindowsArg(a);
  std::wstring wpath = widen(path);
  std::wstring wline = widen(line);

  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(wpath.c_str(), wline.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                      &si.StartupInfo, &pi)) {
    return startError(GetLastError());
  }
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  // Without our copy of the write end, the read ends when the child's copies close.
  writeEnd.reset();
  nul.reset();

  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(readEnd.get(), buf, sizeof buf, &got, nullptr) || got == 0) break;
    outcome.output.append(buf, got);
  }
  // Error texts and log.txt are UTF-8; the tools write their legacy code page.
  outcome.output = win32::fromToolOutput(std::move(outcome.output));
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) {
    outcome.error = Error(format("wait %s: %s", path, win32::systemMessage(GetLastError())));
  } else if (code != 0) {
    outcome.error = Error(exitStatusText(code));
  }
  return outcome;
}

std::string systemTool(const std::string& name) {
  if (hasSeparator(name)) return name;  // already a path
  wchar_t buf[MAX_PATH + 1];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH + 1);
  std::wstring dir =
      (n > 0 && n <= MAX_PATH) ? std::wstring(buf, n) : std::wstring(L"C:\\Windows\\System32");
  if (!dir.empty() && dir.back() == L'\\') dir.pop_back();
  return win32::narrow(dir) + "\\" + name;
}

}  // namespace platform
