// The built program's resources as Explorer and the loader read them: its
// version information, its icon, one manifest, and the GUI subsystem.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/windows/wide.h"
#include "platform/windows/win32.h"
#include "util/app_info.h"

// clang-format off
#include <winver.h>
// clang-format on

namespace kelvane::platform {
namespace {

// KELVANE_PROGRAM_FROM_TESTS: the program's path relative to the tests' folder.
std::filesystem::path program() {
  const auto self = executablePath();
  if (!self) return {};
  return std::filesystem::path(windows::toWide(*self).value()).parent_path() /
         KELVANE_PROGRAM_FROM_TESTS;
}

std::wstring versionString(const std::vector<char>& info, const std::wstring& name) {
  void* value = nullptr;
  UINT length = 0;
  const std::wstring path = L"\\StringFileInfo\\040904B0\\" + name;
  if (!::VerQueryValueW(info.data(), path.c_str(), &value, &length) || length == 0) return {};
  return std::wstring(static_cast<const wchar_t*>(value), length - 1);
}

TEST(ProgramResources, VersionInformationCarriesTheProjectVersion) {
  const std::wstring file = program().wstring();
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(file.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version information in " << program().string();
  std::vector<char> info(size);
  ASSERT_TRUE(::GetFileVersionInfoW(file.c_str(), 0, size, info.data()));

  void* fixedValue = nullptr;
  UINT fixedLength = 0;
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", &fixedValue, &fixedLength));
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(fixedValue);
  const std::wstring version = windows::toWide(kAppVersion).value() + L".0";
  const std::wstring numbers = std::to_wstring(HIWORD(fixed->dwFileVersionMS)) + L"." +
                               std::to_wstring(LOWORD(fixed->dwFileVersionMS)) + L"." +
                               std::to_wstring(HIWORD(fixed->dwFileVersionLS)) + L"." +
                               std::to_wstring(LOWORD(fixed->dwFileVersionLS));
  EXPECT_EQ(numbers, version);
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
  EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  const std::wstring name = windows::toWide(kAppName).value();
  const struct {
    const wchar_t* key;
    std::wstring expected;
  } strings[] = {
      {L"ProductName", name},
      {L"FileDescription", name},
      {L"CompanyName", L"Kelvane"},
      {L"FileVersion", version},
      {L"ProductVersion", version},
      {L"OriginalFilename", name + L".exe"},
      {L"InternalName", L"kelvane-overlay-connector"},
  };
  for (const auto& s : strings) {
    EXPECT_EQ(versionString(info, s.key), s.expected) << windows::fromWide(s.key);
  }
  EXPECT_NE(versionString(info, L"LegalCopyright").find(L"Kelvane"), std::wstring::npos);
}

BOOL CALLBACK collectName(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR into) {
  auto* names = reinterpret_cast<std::vector<ULONG_PTR>*>(into);
  names->push_back(IS_INTRESOURCE(name) ? reinterpret_cast<ULONG_PTR>(name) : 0);
  return TRUE;
}

TEST(ProgramResources, OneManifestTheIconAndTheGuiSubsystem) {
  const HMODULE module =
      ::LoadLibraryExW(program().wstring().c_str(), nullptr,
                       LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr) << program().string();

  // A second manifest (a toolchain's default one) would leave it to chance
  // which one the loader reads.
  std::vector<ULONG_PTR> manifests;
  ::EnumResourceNamesW(module, RT_MANIFEST, collectName, reinterpret_cast<LONG_PTR>(&manifests));
  EXPECT_EQ(manifests, std::vector<ULONG_PTR>{1});
  const HRSRC manifest = ::FindResourceW(module, MAKEINTRESOURCEW(1), RT_MANIFEST);
  ASSERT_NE(manifest, nullptr);
  const auto* text = static_cast<const char*>(::LockResource(::LoadResource(module, manifest)));
  const std::string xml(text, ::SizeofResource(module, manifest));
  for (const char* part :
       {"Microsoft.Windows.Common-Controls", "PerMonitorV2",
        "<dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true",
        "level=\"asInvoker\"", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
        "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"}) {
    EXPECT_NE(xml.find(part), std::string::npos) << part;
  }

  // Explorer shows the icon group with the lowest number: 1, at every size
  // it picks from.
  const HRSRC group = ::FindResourceW(module, MAKEINTRESOURCEW(1), RT_GROUP_ICON);
  ASSERT_NE(group, nullptr);
  const auto* dir = static_cast<const std::uint8_t*>(::LockResource(::LoadResource(module, group)));
  const std::uint16_t count = static_cast<std::uint16_t>(dir[4] | dir[5] << 8);
  std::vector<int> sizes;
  for (std::uint16_t i = 0; i < count; ++i)
    sizes.push_back(dir[6 + 14 * i] == 0 ? 256 : dir[6 + 14 * i]);
  EXPECT_EQ(sizes, (std::vector<int>{256, 64, 48, 32, 16}));
  ::FreeLibrary(module);

  // No console window opens for the tray.
  std::ifstream file(program(), std::ios::binary);
  std::vector<char> head(4096);
  file.read(head.data(), static_cast<std::streamsize>(head.size()));
  IMAGE_DOS_HEADER dos{};
  std::memcpy(&dos, head.data(), sizeof(dos));
  ASSERT_LT(static_cast<std::size_t>(dos.e_lfanew) + sizeof(IMAGE_NT_HEADERS64), head.size());
  IMAGE_NT_HEADERS64 nt{};
  std::memcpy(&nt, head.data() + dos.e_lfanew, sizeof(nt));
  EXPECT_EQ(nt.OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
}

}  // namespace
}  // namespace kelvane::platform
