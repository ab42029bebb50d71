/*
 * Serves two processes: the test itself, and the copy of this binary that it starts as a child,
 * whose work childMain picks by the mode word in args[2]. Parent and child share no memory; they
 * meet through output pipes, exit codes and small files such as DIR/pid and DIR/go. Around that
 * stand helpers that make folders and links, watch or kill processes by ID, and change the
 * environment. Most have a Windows and a POSIX body that must keep the same contract, with
 * failures reported as false, -1 or an empty text. The fixture at the end must save ProgramData
 * before it points it elsewhere, since TearDown restores from that copy.
 */
#include "test_support.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "core/text.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"

#ifdef _WIN32
#include <windows.h>
// These need windows.h first.
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <winioctl.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

// POSIX leaves this declaration to the program; spawnSleeper passes it on so the new process gets
// our environment.
extern char** environ;
#endif

namespace testsupport {

namespace {

// Starts this binary as "--child sleep 120000" sharing our standard output
// and error, so it holds the pipe of whoever captures them; its process ID,
// or -1.
long spawnSleeper() {
  std::string self = selfPath();
#ifdef _WIN32
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  // A handle reaches the new process when it is marked inheritable and CreateProcessW is also told
  // to inherit, so both this marking and the TRUE below are needed.
  SetHandleInformation(out, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  SetHandleInformation(err, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  // No program name is passed separately, so Windows takes it from the front of this line; the
  // quotes keep a path with spaces in one piece.
  std::u16string line16 = toUtf16("\"" + self + "\" --child sleep 120000");
  // CreateProcessW may write into its command line, so it gets a buffer of our own rather than a
  // constant.
  std::wstring line(line16.begin(), line16.end());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // Without this flag the three handles set below would be ignored.
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &si, &pi)) {
    return -1;
  }
  // Closing these handles does not end the process; callers work with its ID.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<long>(pi.dwProcessId);
#else
  const char* argv[] = {self.c_str(), "--child", "sleep", "120000", nullptr};
  pid_t pid = 0;
  // With no file actions given, descriptors 1 and 2 pass to the new process as they are. The call
  // returns an error number instead of setting errno, hence the test against 0.
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    return -1;
  }
  return pid;
#endif
}

// Writes all of `bytes` to standard output unbuffered, as one request where
// the system takes it so.
bool writeOut(const std::string& bytes) {
#ifdef _WIN32
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD wrote = 0;
    if (!WriteFile(out, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &wrote,
                   nullptr)) {
      return false;
    }
    // A write may take fewer bytes than offered, so the next round starts after what was accepted.
    done += wrote;
  }
  return true;
#else
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(1, bytes.data() + done, bytes.size() - done);
    // A signal that arrives before anything was written is no failure: the same bytes are offered
    // again.
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 counts as failure too; otherwise the loop could spin without progress.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
#endif
}

long ownProcessId() {
#ifdef _WIN32
  return static_cast<long>(GetCurrentProcessId());
#else
  return static_cast<long>(getpid());
#endif
}

}  // namespace

std::string floodBytes(size_t n) {
  std::string out(n, '\0');
  // Letters advance by 7, so i = 0, 1, 2, 3, 4 give A, H, O, V, C. Every 4093 bytes the pattern
  // slips one letter further: i = 4092 gives S and i = 4093 gives A, a step of 8. Plain repetition
  // every 26 bytes would hide a lost block of 26; the slips make its place matter.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>('A' + (i * 7 + i / 4093) % 26);
  return out;
}

std::string hexEncode(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so that a byte above 127 does not become a negative index: 0xE9 gives 14 and 9,
  // written "e9".
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

int childMain(const std::vector<std::string>& args) {
  // The caller must pass at least three elements; this is read before any size check.
  const std::string& mode = args[2];
  if (mode == "print-args") {
    std::string out;
    // Hex in brackets keeps every argument on one line whatever it holds: "a b" prints as
    // [612062], and an empty argument as [].
    for (size_t i = 3; i < args.size(); ++i) out += "[" + hexEncode(args[i]) + "]\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }
  if (mode == "write-hex" && args.size() >= 4) {
    std::string bytes;
    // Takes two digits at a time, so "4142" writes AB; an odd digit at the end is dropped.
    for (size_t i = 0; i + 1 < args[3].size(); i += 2)
      bytes += static_cast<char>(std::stoi(args[3].substr(i, 2), nullptr, 16));
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    return 0;
  }
  if (mode == "sleep" && args.size() >= 4) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(args[3].c_str())));
    return 0;
  }
  if (mode == "spawn-holder" && args.size() >= 4) {
    // spawn-holder exit|hang: prints "child PID grandchild PID" after starting
    // a grandchild that holds our output, then exits or waits 120 s.
    long grandchild = spawnSleeper();
    std::printf("child %ld grandchild %ld\n", ownProcessId(), grandchild);
    // Output to a pipe is buffered, so without this flush the reader would not learn the IDs while
    // we hang.
    std::fflush(stdout);
    if (args[3] == "hang") std::this_thread::sleep_for(std::chrono::seconds(120));
    // The grandchild is left running on both paths. When it could not be started, its printed ID
    // was -1 and the exit code is 1.
    return grandchild < 0 ? 1 : 0;
  }
  if (mode == "flood" && args.size() >= 6) {
    // flood DIR BYTES TAIL: writes its process ID to DIR/pid, waits for DIR/go,
    // then writes floodBytes(BYTES): all but the last TAIL bytes, then (after a
    // pause, so that a reader has caught up and waits) the last TAIL bytes,
    // and ends at once, before anything else. Natively it first makes its
    // output pipe hold everything (exit 5 when it cannot).
    const std::string dir = args[3];
    // TAIL must not exceed BYTES, because the unsigned difference taken below would wrap round.
    const size_t total = std::stoul(args[4]), tail = std::stoul(args[5]);
    if (!platform::replaceFile(dir + "/pid", std::to_string(ownProcessId()))) return 4;
    // Polls once per millisecond and gives up after about a minute at the earliest, so a child
    // whose test died does not stay for good.
    for (int i = 0; !platform::fileSize(dir + "/go"); ++i) {
      if (i > 60000) return 3;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::string bytes = floodBytes(total);
#ifndef _WIN32
    // The call returns the capacity actually set, or -1, and both a refusal and too small a pipe
    // compare below the total. Room for everything lets the last write finish without a reader, so
    // this process can be gone while its bytes still wait in the pipe.
    if (::fcntl(1, F_SETPIPE_SZ, static_cast<int>(total + 4096)) < static_cast<int>(total))
      return 5;
#endif
    if (!writeOut(bytes.substr(0, total - tail))) return 6;
    // With BYTES 10 and TAIL 3, bytes 0 to 6 go out first and 7 to 9 after the pause. When TAIL is
    // everything, the first write was empty and there is nothing for a reader to catch up on.
    if (tail != total) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!writeOut(bytes.substr(total - tail))) return 6;
#ifdef _WIN32
    // Leaves without returning through main, to keep the end close behind the last write. Nothing
    // is lost by that, since writeOut does not go through stdio's buffer.
    ExitProcess(0);
#else
    ::_exit(0);
#endif
  }
  if (mode == "pid-sleep" && args.size() >= 5) {
    // pid-sleep PATH MS: writes its process ID to PATH, then waits MS.
    if (!platform::replaceFile(args[3], std::to_string(ownProcessId()))) return 4;
    // The ID is on disk before the wait begins, so whoever reads PATH has the whole of MS to act
    // on a live process.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(args[4].c_str())));
    return 0;
  }
  if (mode == "hold-tool" && args.size() >= 4) {
    // hold-tool PATH: runs "pid-sleep PATH 120000" as a tool and waits for it.
    platform::runProcess(selfPath(), {"--child", "pid-sleep", args[3], "120000"});
    // The tool's own result is dropped: 0 here does not tell how pid-sleep ended.
    return 0;
  }
  if (mode == "print-cwd") {
    std::error_code ec;
    // On an error the path comes back empty, so nothing is printed and the exit code is 1. No
    // newline is added to the output.
    std::u8string cwd = std::filesystem::current_path(ec).u8string();
    std::fwrite(cwd.data(), 1, cwd.size(), stdout);
    return ec ? 1 : 0;
  }
  if (mode == "exit" && args.size() >= 4) {
    if (args.size() >= 5) std::printf("%s\n", args[4].c_str());
    std::fflush(stdout);
    return std::atoi(args[3].c_str());
  }
  if (mode == "lock" && args.size() >= 5) {
    // lock PATH SECONDS: the command lock, then an exit that never lets go of
    // it; exits 0 when taken, 3 when the wait timed out, 4 on an error.
    auto lock = platform::commandLock(args[3], std::atoi(args[4].c_str()));
    // Two layers: the outer one fails on an error, the inner one is empty when the wait ran out.
    // The outer must be tested first, as the inner exists only on success.
    if (!lock) return 4;
    if (!*lock) return 3;
    std::fflush(stdout);
    // Runs no destructors, so `lock` is still held when the process ends and the system has to
    // clean up after it. It need not flush stdio either, hence the flush before it.
    std::_Exit(0);
  }
#ifdef _WIN32
  if (mode == "load-dll" && args.size() >= 5) {
    // load-dll NAME RESTRICT: loads NAME by name, after restrictDllSearch when
    // RESTRICT is 1; exits 0 when loaded, 3 when not, 5 when not restricted.
    if (args[4] == "1" && !platform::restrictDllSearch()) return 5;
    // Any restriction is in force by now; made after the load, it could not affect where NAME was
    // searched for.
    std::u16string name = toUtf16(args[3]);
    return LoadLibraryW(reinterpret_cast<const wchar_t*>(name.c_str())) != nullptr ? 0 : 3;
  }
#endif
  // A known mode with too few arguments also ends up here.
  std::fprintf(stderr, "unknown child mode\n");
  return 99;
}

std::string selfPath() {
  auto p = platform::executablePath();
  // The reason for a failure is not passed on; callers see an empty path.
  return p ? *p : std::string();
}

std::string makeTempDir() {
  std::random_device rd;
  std::string base;
#ifdef _WIN32
  wchar_t buf[MAX_PATH + 1];
  // The length returned leaves out the closing NUL, so it is exactly what the string below takes.
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  std::wstring w(buf, n);
  base = fromUtf16(std::u16string(w.begin(), w.end()));
  // Windows ends the temporary path with a backslash, and the next line brings its own.
  if (!base.empty() && base.back() == '\\') base.pop_back();
  base += "\\sorvane-test-";
#else
  const char* tmp = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  base = std::string(tmp && *tmp ? tmp : "/tmp") + "/sorvane-test-";
#endif
  // A name already taken is skipped, not reused, which is what makes the folder empty. When the
  // name is taken or cannot be created, another random number is tried.
  for (;;) {
    std::string dir = base + std::to_string(rd());
    if (!platform::isDirectory(dir) && platform::makeDirs(dir)) return dir;
  }
}

bool processRunning(long pid) {
#ifdef _WIN32
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  // An ended process can still be opened while somebody holds a handle to it, so opening proves
  // nothing. Its handle is signalled once it has ended; a zero wait that times out therefore means
  // it runs.
  bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
#else
  // Signal 0 delivers nothing and just checks the ID. Other errors, such as lacking permission,
  // still mean that the process exists.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  // A process that ended but was not yet reaped by its new parent is gone too.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The text reads "42 (sleep) Z 1 ...", with the state two places after the closing parenthesis.
  // The program name may itself hold parentheses, so the last one is searched for.
  size_t paren = text.rfind(')');
  // When no state can be read, the process counts as running, on the word of the signal check;
  // processGone simply asks again.
  return paren == std::string::npos || paren + 2 >= text.size() ||
         (text[paren + 2] != 'Z' && text[paren + 2] != 'X');
#endif
}

bool processGone(long pid) {
  // 3000 rounds of 10 ms make the 30 s.
  for (int i = 0; i < 3000; ++i) {
    if (!processRunning(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void stopProcess(long pid) {
#ifdef _WIN32
  HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return;
  TerminateProcess(h, 1);
  // TerminateProcess returns before the process is really gone, so wait for the end, 10 s at most.
  // The POSIX branch does not wait; processGone can follow it.
  WaitForSingleObject(h, 10000);
  CloseHandle(h);
#else
  ::kill(static_cast<pid_t>(pid), SIGKILL);
#endif
}

void setEnv(const std::string& name, const char* value) {
#ifdef _WIN32
  std::u16string n = toUtf16(name);
  std::wstring wn(n.begin(), n.end());
  if (value == nullptr) {
    // The C runtime keeps its own copy of the environment, which getenv reads, apart from the one
    // Win32 calls read. Both are changed so that they agree.
    SetEnvironmentVariableW(wn.c_str(), nullptr);
    // For the C runtime an empty value means removal.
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
    // The 1 replaces a value that is already there.
    setenv(name.c_str(), value, 1);
  }
#endif
}

void removeTree(const std::string& path) {
  std::error_code ec;
  // Going through u8string makes the path read as UTF-8; a plain string would be taken in the
  // system's code page on Windows. A link in the tree is removed itself, and what it leads to
  // stays.
  std::filesystem::remove_all(std::filesystem::path(std::u8string(path.begin(), path.end())), ec);
}

#ifdef _WIN32
std::wstring wide(const std::string& text) {
  std::u16string w = toUtf16(text);
  // wchar_t has 16 bits on Windows, so units are copied one to one and surrogate pairs survive.
  return std::wstring(w.begin(), w.end());
}

std::wstring sddlOf(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD err = GetNamedSecurityInfoW(wide(path).c_str(), SE_FILE_OBJECT,
                                    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, nullptr, nullptr, &sd);
  if (err != ERROR_SUCCESS) return L"error " + std::to_wstring(err);
  wchar_t* text = nullptr;
  BOOL ok = ConvertSecurityDescriptorToStringSecurityDescriptorW(
      sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr);
  // Freed before the result is looked at, so the failing return does not leak it.
  LocalFree(sd);
  if (!ok) return L"unconvertible";
  std::wstring out(text);
  LocalFree(text);
  return out;
}

namespace {

// A junction: an empty folder given a mount-point reparse point naming `target`.
bool plantJunction(const std::string& target, const std::string& link) {
  // Fails when `link` already exists. A reparse point of this kind needs an empty folder, which a
  // new one is.
  if (!CreateDirectoryW(wide(link).c_str(), nullptr)) return false;
  // A folder cannot be opened without backup semantics; the second flag opens the folder itself
  // instead of following a reparse point.
  HANDLE h = CreateFileW(wide(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::wstring substitute = L"\\??\\" + wide(target), print = wide(target);
  // REPARSE_DATA_BUFFER's mount point form: tag, data length, reserved, then
  // the offsets and lengths of both names and the names with their NULs.
  std::vector<unsigned char> buffer(8 + 8 + (substitute.size() + print.size() + 2) * 2);
  // Low byte first, as Windows lays out these fields: 0x1234 becomes 34 12.
  auto put16 = [&](size_t at, size_t value) {
    buffer[at] = static_cast<unsigned char>(value & 0xFF);
    buffer[at + 1] = static_cast<unsigned char>(value >> 8);
  };
  const size_t substituteBytes = substitute.size() * 2, printBytes = print.size() * 2;
  const unsigned long tag = IO_REPARSE_TAG_MOUNT_POINT;
  for (int i = 0; i < 4; ++i) buffer[i] = static_cast<unsigned char>((tag >> (8 * i)) & 0xFF);
  // The length leaves out the 8 bytes of header. For the target C:\t the names take 16 and 8
  // bytes, so the buffer has 44 bytes, the length is 36, and the second name starts at offset 18
  // of the name area.
  put16(4, buffer.size() - 8);
  put16(8, 0);
  put16(10, substituteBytes);
  put16(12, substituteBytes + 2);
  put16(14, printBytes);
  // The NUL after each name is not copied: the buffer started out as zeros.
  std::memcpy(buffer.data() + 16, substitute.data(), substituteBytes);
  std::memcpy(buffer.data() + 16 + substituteBytes + 2, print.data(), printBytes);
  DWORD returned = 0;
  BOOL set = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(),
                             static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
  // The handle was opened without sharing, so it must be closed before the folder can be removed.
  CloseHandle(h);
  if (!set) RemoveDirectoryW(wide(link).c_str());
  return set != 0;
}

}  // namespace

bool plantHardLink(const std::string& target, const std::string& link) {
  // Windows takes the new name first, the reverse of our parameters.
  return CreateHardLinkW(wide(link).c_str(), wide(target).c_str(), nullptr) != 0;
}

bool giveToAnotherAccount(const std::string& path) {
  using UnixName = char*(CDECL*)(LPCWSTR);
  auto unixName = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  // Wine exports this function and Windows does not, so its absence is how Windows itself gets
  // false.
  if (unixName == nullptr) return false;
  char* name = unixName(wide(path).c_str());
  if (name == nullptr) return false;
  // -h changes a link itself rather than what it leads to, as lchown does in the POSIX version.
  std::wstring command = L"chown -h 65534:65534 \"" + wide(name) + L"\"";
  // The name was allocated on the process heap for us; `command` already holds a copy.
  HeapFree(GetProcessHeap(), 0, name);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(L"Z:\\usr\\bin\\chown", command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &si, &pi)) {
    return false;
  }
  if (pi.hThread != nullptr) CloseHandle(pi.hThread);
  if (pi.hProcess != nullptr) CloseHandle(pi.hProcess);
  // Wine gives no handle to wait for a Unix program on: the owner it reports
  // shows when chown is done.
  for (int tries = 0; tries < 200; ++tries) {
    auto owner = platform::ownerOf(path);
    // Success is judged by the owner reported, not by chown's exit code. 200 tries 50 ms apart
    // allow about 10 s, and then the answer is false.
    if (owner && owner->owner.find("ANONYMOUS") != std::string::npos) return true;
    Sleep(50);
  }
  return false;
}

bool plantLink(const std::string& target, const std::string& link, bool folder) {
  if (folder ? !plantJunction(target, link)
             : !CreateSymbolicLinkW(wide(link).c_str(), wide(target).c_str(), 0)) {
    return false;
  }
  // The call's success is not enough: the link must show as a reparse point. These attributes are
  // those of the link itself, so a missing target does not matter.
  DWORD attrs = GetFileAttributesW(wide(link).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}
#else
bool plantHardLink(const std::string& target, const std::string& link) {
  return ::link(target.c_str(), link.c_str()) == 0;
}

bool giveToAnotherAccount(const std::string& path) {
  // Changing the owner normally takes root, so an ordinary user gets false here.
  return ::lchown(path.c_str(), 65534, 65534) == 0;
}

bool plantLink(const std::string& target, const std::string& link, bool) {
  // A POSIX symbolic link has no separate folder kind, so the last parameter goes unused.
  return ::symlink(target.c_str(), link.c_str()) == 0;
}
#endif

testing::AssertionResult makeListingTree(
    const std::string& top, const std::vector<std::string>& folders,
    const std::vector<std::pair<std::string, std::string>>& files, bool& linked) {
  auto below = [&](std::string relative) {
    std::replace(relative.begin(), relative.end(), '/', platform::pathSeparator());
    return top + platform::pathSeparator() + relative;
  };
  // Folders come before files, so that a file's parent stands when it is written; list a parent
  // folder or its child, both work through makeDirs.
  for (const std::string& folder : folders) {
    if (Done made = platform::makeDirs(below(folder)); !made) {
      return testing::AssertionFailure() << made.error().message();
    }
  }
  for (const auto& [file, text] : files) {
    if (Done written = platform::writeFile(below(file), text); !written) {
      return testing::AssertionFailure() << written.error().message();
    }
  }
  // A link that cannot be made does not fail the tree; the caller reads `linked` and adapts. After
  // an earlier failure `linked` is left as it was.
  linked = plantLink(below("sub"), below("link"), true);
  return testing::AssertionSuccess();
}

TwoDrives twoDrives(Time now, int64_t ago, int64_t kept, int64_t back, uint64_t used) {
  Status c;
  // Both times are the same moment, so the last attempt was the one that succeeded.
  c.LastOK = c.LastAttempt = now.add(-ago);
  c.Ours = c.Total = kept;
  c.Oldest = now.add(-back);
  c.Used = used;
  c.Max = c.SetMax = uint64_t{12} << 30;
  c.Volume = "C:\\";
  // Copied once everything is filled in, so the two records differ in the volume alone.
  Status d = c;
  d.Volume = "D:\\";
  return {c, d};
}

void TempProgramData::SetUp() {
  // Must come before setEnv. An empty optional records that the variable was unset, which differs
  // from being set to nothing.
  saved_ = platform::getEnv("ProgramData");
  root_ = makeTempDir();
  setEnv("ProgramData", root_.c_str());
}

void TempProgramData::TearDown() {
  // A null value unsets the variable again when it was unset before. This comes before the
  // removal, so ProgramData never names a deleted folder.
  setEnv("ProgramData", saved_ ? saved_->c_str() : nullptr);
  removeTree(root_);
}

}  // namespace testsupport
