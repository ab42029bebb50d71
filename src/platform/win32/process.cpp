#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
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
    if (size == 0) {
      error_ = GetLastError();
      return;
    }
    buf_ = std::make_unique<char[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.get());
    if (InitializeProcThreadAttributeList(list, count, 0, &size)) {
      list_ = list;
    } else {
      error_ = GetLastError();
    }
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  ~AttributeList() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }
  DWORD error() const { return error_; }

 private:
  std::unique_ptr<char[]> buf_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  DWORD error_ = ERROR_SUCCESS;
};

// The system folder without a trailing backslash.
std::wstring systemDirectory() {
  wchar_t buf[MAX_PATH + 1];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH + 1);
  std::wstring dir =
      (n > 0 && n <= MAX_PATH) ? std::wstring(buf, n) : std::wstring(L"C:\\Windows\\System32");
  if (!dir.empty() && dir.back() == L'\\') dir.pop_back();
  return dir;
}

// Sets whether the job's processes end when its last handle closes.
bool killOnJobClose(HANDLE job, bool on) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = on ? JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE : 0;
  return SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) !=
         0;
}

bool hasSeparator(const std::string& program) {
  return program.find_first_of("\\/:") != std::string::npos;
}

// One read of what the pipe holds now, at most `limit` bytes, nothing when it
// is empty; false once every writer has closed it. Anonymous pipes have no
// overlapped reads, and a plain ReadFile would wait for a writer that may
// never write or close.
bool readSome(HANDLE pipe, std::string& out, DWORD limit) {
  char buf[65536];
  DWORD avail = 0;
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr)) return false;
  DWORD want = std::min({avail, limit, static_cast<DWORD>(sizeof buf)});
  if (want == 0) return true;
  DWORD got = 0;
  if (!ReadFile(pipe, buf, want, &got, nullptr)) return false;
  out.append(buf, got);
  return true;
}

// What the pipe holds once the program has ended, and no more: a process it
// left behind may go on writing.
void takeRest(HANDLE pipe, std::string& out) {
  DWORD left = 0;
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &left, nullptr)) return;
  while (left > 0) {
    size_t before = out.size();
    if (!readSome(pipe, out, left) || out.size() == before) return;
    left -= static_cast<DWORD>(out.size() - before);
  }
}

}  // namespace

ProcessOutcome runProcess(const std::string& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds timeout) {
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

  // Only these two handles pass to the child, whatever else is inheritable:
  // without the list every inheritable handle would, so no list, no start.
  HANDLE inherited[2] = {nul.get(), writeEnd.get()};
  AttributeList attrs(1);
  if (attrs.get() == nullptr) return startError(attrs.error());
  if (!UpdateProcThreadAttribute(attrs.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof inherited, nullptr, nullptr)) {
    return startError(GetLastError());
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = writeEnd.get();
  si.StartupInfo.hStdError = writeEnd.get();
  si.lpAttributeList = attrs.get();
  // Started suspended, so it is in the job before it can start anything.
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED |
                EXTENDED_STARTUPINFO_PRESENT;

  std::string line = quoteWindowsArg(path);
  for (const auto& a : args) line += " " + quoteWindowsArg(a);
  std::wstring wpath = widen(path);
  std::wstring wline = widen(line);

  // In the system folder: a tool never sees, or keeps busy, the caller's
  // current folder.
  std::wstring folder = systemDirectory();
  PROCESS_INFORMATION pi{};
  auto start = [&] {
    return CreateProcessW(wpath.c_str(), wline.data(), nullptr, nullptr, TRUE, flags, nullptr,
                          folder.c_str(), &si.StartupInfo, &pi) != 0;
  };
  // Wine, busy, now and then reports a new process that died while it was
  // still being set up as ERROR_INTERNAL_ERROR. Nothing of the tool has run
  // then, so one more try is safe.
  bool started = start();
  if (!started && GetLastError() == ERROR_INTERNAL_ERROR) {
    Sleep(100);
    started = start();
  }
  if (!started) return startError(GetLastError());
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  // A job lets a tool that overstays be stopped with whatever it started, and
  // while the call lasts its last handle, ours, takes them along when this
  // process is killed. Where the process cannot join one (Windows 7 inside a
  // job that forbids it), only the tool itself is stopped.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  bool inJob = job.valid() && killOnJobClose(job.get(), true) &&
               AssignProcessToJobObject(job.get(), process.get());
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    DWORD why = GetLastError();
    TerminateProcess(process.get(), ERROR_TIMEOUT);
    return startError(why);
  }
  // Without our copy of the write end, the pipe breaks when the child's copies close.
  writeEnd.reset();
  nul.reset();

  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeout;
  bool pipeOpen = true;
  for (;;) {
    size_t before = outcome.output.size();
    if (pipeOpen) pipeOpen = readSome(readEnd.get(), outcome.output, MAXDWORD);
    Clock::time_point now = Clock::now();
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    if (left <= 0) {
      if (inJob) TerminateJobObject(job.get(), ERROR_TIMEOUT);
      TerminateProcess(process.get(), ERROR_TIMEOUT);
      // Termination only starts here; the tool is gone once its handle signals.
      WaitForSingleObject(process.get(), 10000);
      if (pipeOpen) takeRest(readEnd.get(), outcome.output);
      outcome.output = win32::fromToolOutput(std::move(outcome.output));
      outcome.error = Error(timeoutText(path, timeout));
      return outcome;
    }
    // Look at the pipe again soon while it is open; after fresh output at once.
    DWORD wait = static_cast<DWORD>(std::min<long long>(left, pipeOpen ? 10 : 60000));
    if (outcome.output.size() != before) wait = 0;
    DWORD waited = WaitForSingleObject(process.get(), wait);
    if (waited == WAIT_OBJECT_0) break;
    if (waited == WAIT_FAILED) {
      outcome.error = Error(format("wait %s: %s", path, win32::systemMessage(GetLastError())));
      return outcome;
    }
  }
  if (pipeOpen) takeRest(readEnd.get(), outcome.output);
  // The tool ended by itself: what it left running outlives the call, as it
  // would have without the job.
  if (inJob) killOnJobClose(job.get(), false);
  // Error texts and log.txt are UTF-8; the tools write their legacy code page.
  outcome.output = win32::fromToolOutput(std::move(outcome.output));
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) {
    outcome.error = Error(format("wait %s: %s", path, win32::systemMessage(GetLastError())));
    return outcome;
  }
  outcome.exitCode = code;
  if (code != 0) outcome.error = Error(exitStatusText(code));
  return outcome;
}

std::string systemTool(const std::string& name) {
  if (hasSeparator(name)) return name;  // already a path
  return win32::narrow(systemDirectory()) + "\\" + name;
}

}  // namespace platform
