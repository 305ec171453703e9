#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "system/instancelock.h"
#include "system/winhandle.h"

namespace pelmora {

namespace {

// The security identifier of the user this process runs as, elevated or not.
std::vector<std::uint8_t> processUser() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  const WinHandle owner(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> buffer(size);
  if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  if (!::IsValidSid(sid)) return {};
  const auto* bytes = static_cast<const std::uint8_t*>(sid);
  return {bytes, bytes + ::GetLengthSid(sid)};
}

// The name of the folder's lock: the folder as the system resolves it (links, short names and
// drive mappings followed), so that every spelling of one folder gives one name; hashed, since
// a name holds no backslash and is at most MAX_PATH long. Empty when the folder can't be opened.
std::wstring lockName(const std::filesystem::path& folder) {
  const WinFile handle(::CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle) return {};
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        ::GetFinalPathNameByHandleW(handle.get(), path.data(), static_cast<DWORD>(path.size()), 0);
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(n);
  }
  // Names differing only in letter case are one folder.
  ::CharUpperBuffW(path.data(), static_cast<DWORD>(path.size()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(path.data(), path.size() * sizeof(wchar_t), digest, &length, EVP_sha256(),
                 nullptr) != 1)
    return {};
  std::wstring name = L"Local\\PelmoraUpdate-";
  constexpr wchar_t kHex[] = L"0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    name += kHex[digest[i] >> 4];
    name += kHex[digest[i] & 0xF];
  }
  return name;
}

// A security descriptor naming `user` as owner and giving only `user` access.
struct OwnDescriptor {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  explicit OwnDescriptor(const std::vector<std::uint8_t>& user) {
    LPWSTR sid = nullptr;
    if (!::ConvertSidToStringSidW(const_cast<std::uint8_t*>(user.data()), &sid)) return;
    const std::wstring sddl = L"O:" + std::wstring(sid) + L"D:P(A;;GA;;;" + sid + L")";
    ::LocalFree(sid);
    ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                           &descriptor, nullptr);
  }
  ~OwnDescriptor() { ::LocalFree(descriptor); }
  OwnDescriptor(const OwnDescriptor&) = delete;
  OwnDescriptor& operator=(const OwnDescriptor&) = delete;
};

// True when the kernel object `handle` belongs to `user`.
bool ownedBy(HANDLE handle, const std::vector<std::uint8_t>& user) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(handle, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  const bool same = owner != nullptr && ::IsValidSid(owner) &&
                    ::EqualSid(owner, const_cast<std::uint8_t*>(user.data()));
  ::LocalFree(descriptor);
  return same;
}

}  // namespace

struct InstanceLock::Impl {
  WinHandle mutex;
};

InstanceLock::InstanceLock(const std::filesystem::path& file) : impl_(std::make_unique<Impl>()) {
  // The lock is a named object in this session's own namespace (Local\), which exists while an
  // updater holds it open: the system closes it with the process, whichever way that ends. No
  // file is involved, so nobody reading or holding a file of the folder can hold an update
  // off. Another user could create the name first (a second user's program in this session);
  // the object made here is this user's alone, and one that belongs to anyone else is no
  // updater of this user and is ignored.
  const std::wstring name = lockName(file.parent_path());
  const std::vector<std::uint8_t> user = processUser();
  if (name.empty() || user.empty()) return;
  const OwnDescriptor own(user);
  if (own.descriptor == nullptr) return;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, own.descriptor, FALSE};
  ::SetLastError(ERROR_SUCCESS);
  impl_->mutex = WinHandle(::CreateMutexW(&attributes, FALSE, name.c_str()));
  const DWORD error = ::GetLastError();
  if (!impl_->mutex) return;  // e.g. taken by another user, who gave this one no access
  if (error != ERROR_ALREADY_EXISTS) {
    state_ = State::Held;
    return;
  }
  // Somebody else's: not kept open, so that it goes once its holder does.
  if (ownedBy(impl_->mutex.get(), user)) state_ = State::Busy;
  impl_->mutex.reset();
}

InstanceLock::~InstanceLock() = default;

}  // namespace pelmora
