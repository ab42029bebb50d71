/*
 * Carries a file's access list over to a file still to be created. The list is read from an open
 * handle or taken from a ready descriptor, reduced to a few facts from which accessFor chooses
 * what to keep, and copied into a CreateSecurity, whose descriptor then goes to the create. A
 * separate check compares a file's owner with the owner this process gives its new files.
 */
#include "platform/win32/restore_security.h"

// After windows.h, which it builds on.
#include <aclapi.h>

#include <memory>

#include "platform/win32/security.h"
#include "platform/win32/wide.h"

namespace platform::win32 {

CreateSecurity::CreateSecurity(CreateSecurity&& other) noexcept
    : kept_(other.kept_), acl_(std::move(other.acl_)) {
  point();
}

CreateSecurity& CreateSecurity::operator=(CreateSecurity&& other) noexcept {
  kept_ = other.kept_;
  acl_ = std::move(other.acl_);
  point();
  return *this;
}

// Null makes the create use what the folder passes on. Otherwise the pointer leads into this
// object, which must outlive the create and not be moved or assigned meanwhile.
PSECURITY_DESCRIPTOR CreateSecurity::descriptor() const {
  if (kept_ != AccessKept::Protected && kept_ != AccessKept::Explicit) return nullptr;
  return const_cast<SECURITY_DESCRIPTOR*>(&sd_);
}

// The descriptor points into this object's own list.
void CreateSecurity::point() {
  sd_ = SECURITY_DESCRIPTOR{};
  InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION);
  if (acl_.empty()) return;
  SetSecurityDescriptorDacl(&sd_, TRUE, reinterpret_cast<PACL>(acl_.data()), FALSE);
  // Protection is a control bit of the descriptor, not part of the list's bytes, so copying the
  // list alone would lose it.
  if (kept_ == AccessKept::Protected) {
    SetSecurityDescriptorControl(&sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  }
}

Result<CreateSecurity> securityFrom(PSECURITY_DESCRIPTOR source, const std::string& path,
                                    bool targetKeepsAcls) {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorControl(source, &control, &revision) ||
      !GetSecurityDescriptorDacl(source, &present, &dacl, &defaulted)) {
    return fail(pathError("read the access list of", path, GetLastError()));
  }
  SourceAccess access;
  // A null DACL, which grants everyone access, counts as no list, so the loop below never touches
  // it.
  access.hasDacl = present && dacl != nullptr;
  access.protectedDacl = (control & SE_DACL_PROTECTED) != 0;
  std::vector<const ACE_HEADER*> own;
  DWORD ownBytes = 0;
  for (DWORD i = 0; access.hasDacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if ((header->AceFlags & INHERITED_ACE) != 0) continue;
    own.push_back(header);
    ownBytes += header->AceSize;
  }
  access.explicitEntries = static_cast<uint32_t>(own.size());

  CreateSecurity security;
  security.kept_ = accessFor(access, targetKeepsAcls);
  if (security.kept_ == AccessKept::Protected) {
    // The whole list: protected, it takes nothing from its new folder, so
    // who may open it stays who could.
    const BYTE* bytes = reinterpret_cast<const BYTE*>(dacl);
    security.acl_.assign(bytes, bytes + dacl->AclSize);
  } else if (security.kept_ == AccessKept::Explicit) {
    // Entries vary in size with their SIDs: two of 20 and 24 bytes need 8 + 44 = 52 with the
    // header.
    security.acl_.resize(sizeof(ACL) + ownBytes);
    auto* acl = reinterpret_cast<PACL>(security.acl_.data());
    if (!InitializeAcl(acl, static_cast<DWORD>(security.acl_.size()), dacl->AclRevision)) {
      return fail(pathError("copy the access list of", path, GetLastError()));
    }
    // MAXDWORD appends, which keeps the source's order; access checks depend on it, as the first
    // matching entry decides.
    for (const ACE_HEADER* header : own) {
      if (!AddAce(acl, dacl->AclRevision, MAXDWORD, const_cast<ACE_HEADER*>(header),
                  header->AceSize)) {
        return fail(pathError("copy the access list of", path, GetLastError()));
      }
    }
  }
  // Last, because resizing the list afterwards could move the bytes the descriptor points to.
  security.point();
  return security;
}

Result<CreateSecurity> securityFor(HANDLE source, const std::string& path, bool targetKeepsAcls) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  DWORD code = GetSecurityInfo(source, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                               nullptr, nullptr, &raw);
  if (code != ERROR_SUCCESS) return fail(pathError("read the access list of", path, code));
  SecurityDescriptor held(raw);
  return securityFrom(raw, path, targetKeepsAcls);
}

// Any failure counts as not owned. TokenOwner may be a group such as Administrators, not the user.
bool ownedByThisProcess(HANDLE file) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, &raw) != ERROR_SUCCESS) {
    return false;
  }
  // The owner SID lies inside this descriptor, so it is held until the comparison.
  SecurityDescriptor held(raw);
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  Handle tokenHeld(token);
  DWORD size = 0;
  // Expected to fail: it only reports the size needed.
  GetTokenInformation(token, TokenOwner, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (size == 0 || !GetTokenInformation(token, TokenOwner, buffer.data(), size, &size))
    return false;
  const auto* defaultOwner = reinterpret_cast<const TOKEN_OWNER*>(buffer.data());
  return owner != nullptr && EqualSid(owner, defaultOwner->Owner);
}

}  // namespace platform::win32
