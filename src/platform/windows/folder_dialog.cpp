#include "platform/windows/folder_dialog.h"

#include <utility>

#include "platform/windows/wide.h"

// clang-format off
#include <objbase.h>
#include <shobjidl.h>
// clang-format on

namespace kelvane::platform::windows {

namespace {

// One reference to a COM object, released when it goes.
template <typename T>
class ComRef {
 public:
  ComRef() = default;
  ~ComRef() {
    if (object_ != nullptr) object_->Release();
  }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  // For the calls that hand out a new reference.
  T** out() { return &object_; }
  void** outVoid() { return reinterpret_cast<void**>(&object_); }

 private:
  T* object_ = nullptr;
};

// The apartment this thread needs for the dialog, left again at the end
// when this call entered it.
class Apartment {
 public:
  Apartment() {
    const HRESULT result = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // S_FALSE: already one; still a call to balance. Another kind of
    // apartment (RPC_E_CHANGED_MODE) is used as it is.
    entered_ = result == S_OK || result == S_FALSE;
  }
  ~Apartment() {
    if (entered_) ::CoUninitialize();
  }
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;

 private:
  bool entered_ = false;
};

class Window {
 public:
  explicit Window(HWND window) : window_(window) {}
  ~Window() { ::DestroyWindow(window_); }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  HWND get() const { return window_; }

 private:
  HWND window_;
};

}  // namespace

HWND ownerWindow() {
  const int width = ::GetSystemMetrics(SM_CXSCREEN);
  const int height = ::GetSystemMetrics(SM_CYSCREEN);
  constexpr DWORD kStyle = WS_POPUP;
  constexpr DWORD kExStyle = WS_EX_TOPMOST | WS_EX_TOOLWINDOW;
  static_assert(kStyle == 0x80000000 && kExStyle == 0x88);
  const HWND window = ::CreateWindowExW(kExStyle, L"STATIC", nullptr, kStyle, width / 2 - 300,
                                        height / 2 - 250, 0, 0, nullptr, nullptr, nullptr, nullptr);
  // Raised above a browser window from which a panel asked for the dialog.
  ::SetForegroundWindow(window);
  return window;
}

std::string fileSystemPath(IShellItem* item) {
  PWSTR path = nullptr;
  std::string out;
  if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) && path != nullptr)
    out = fromWide(path);
  ::CoTaskMemFree(path);
  return out;
}

std::pair<std::string, bool> pickFolderHere(const std::string& current) {
  const Apartment apartment;
  ComRef<IFileOpenDialog> dialog;
  if (FAILED(::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IFileOpenDialog, dialog.outVoid())) ||
      dialog.get() == nullptr)
    return {"", false};

  FILEOPENDIALOGOPTIONS options = 0;
  (void)dialog->GetOptions(&options);
  constexpr FILEOPENDIALOGOPTIONS kAdded =
      FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST;
  static_assert(kAdded == 0x860);
  (void)dialog->SetOptions(options | kAdded);
  (void)dialog->SetTitle(kFolderDialogTitle);
  (void)dialog->SetOkButtonLabel(kFolderDialogButton);

  // A folder that is gone (or cannot be named) only loses the starting place.
  if (const auto folder = current.empty() ? std::nullopt : toWide(current)) {
    ComRef<IShellItem> start;
    if (::SHCreateItemFromParsingName(folder->c_str(), nullptr, IID_IShellItem, start.outVoid()) ==
            S_OK &&
        start.get() != nullptr)
      (void)dialog->SetFolder(start.get());
  }

  const Window owner(ownerWindow());
  // Cancelled (HRESULT_FROM_WIN32(ERROR_CANCELLED)) or failed.
  if (dialog->Show(owner.get()) != S_OK) return {"", false};
  ComRef<IShellItem> chosen;
  if (FAILED(dialog->GetResult(chosen.out())) || chosen.get() == nullptr) return {"", false};
  std::string path = fileSystemPath(chosen.get());
  if (path.empty()) return {"", false};
  return {std::move(path), true};
}

}  // namespace kelvane::platform::windows
