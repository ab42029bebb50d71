// Whether a task is registered, from the Task Scheduler's own interfaces. They
// are called directly: through IDispatch they would work on Windows, but Wine
// implements only the interfaces themselves. The class is reached through
// ole32 (CoCreateInstance), so the program imports nothing from taskschd.dll.
#include "platform/scheduler.h"

#include <windows.h>
// windows.h first: the Task Scheduler's header needs its types.
#include <taskschd.h>

#include "platform/win32/com.h"
#include "platform/win32/wide.h"

namespace platform {

namespace {

// COM for this thread for as long as the question takes; a thread that
// already has COM in another mode keeps it.
class ComForThisCall {
 public:
  ComForThisCall() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComForThisCall() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  ComForThisCall(const ComForThisCall&) = delete;
  ComForThisCall& operator=(const ComForThisCall&) = delete;
  HRESULT result() const { return hr_; }

 private:
  HRESULT hr_;
};

Error callFailed(std::string_view call, HRESULT hr) {
  const auto code = static_cast<uint32_t>(hr);
  return schedulerError(call, code, win32::systemText(code).value_or(""));
}

}  // namespace

Result<bool> taskExists(const std::string& name) {
  ComForThisCall com;
  if (FAILED(com.result()) && com.result() != RPC_E_CHANGED_MODE) {
    return fail(callFailed("CoInitializeEx", com.result()));
  }
  win32::Ref<ITaskService> service;
  HRESULT hr = CoCreateInstance(__uuidof(TaskScheduler), nullptr, CLSCTX_INPROC_SERVER,
                                __uuidof(ITaskService), reinterpret_cast<void**>(service.out()));
  if (FAILED(hr)) return fail(callFailed("CoCreateInstance(TaskScheduler)", hr));
  // Empty server, user, domain and password: this computer, as this user.
  win32::ClearedVariant none;
  hr = service->Connect(none.v, none.v, none.v, none.v);
  if (FAILED(hr)) return fail(callFailed("ITaskService::Connect", hr));

  win32::Bstr root = win32::Bstr::of(L"\\");
  win32::Bstr path = win32::Bstr::of(win32::widen(name));
  if (!root.get() || !path.get()) return fail(callFailed("SysAllocString", E_OUTOFMEMORY));
  win32::Ref<ITaskFolder> folder;
  hr = service->GetFolder(root.get(), folder.out());
  if (FAILED(hr)) return fail(callFailed("ITaskService::GetFolder", hr));
  win32::Ref<IRegisteredTask> task;
  hr = folder->GetTask(path.get(), task.out());
  if (SUCCEEDED(hr)) return true;
  if (meansNoSuchTask(static_cast<uint32_t>(hr))) return false;
  return fail(callFailed("ITaskFolder::GetTask", hr));
}

}  // namespace platform
