// Who may open what a restore makes: the access list a restored file or
// folder is created with, taken from its source in the copy, and the checks on
// a file that a path-taking call (EFS) made.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "platform/restore_rules.h"

namespace platform::win32 {

// The security descriptor for a create: the source's whole list, protected,
// or its own entries, which the folder's inheritable ones join; none when
// the new entry should take what the folder passes on. The owner is left to
// Windows (the creator's default owner).
class CreateSecurity {
 public:
  CreateSecurity() = default;
  CreateSecurity(const CreateSecurity&) = delete;
  CreateSecurity& operator=(const CreateSecurity&) = delete;
  CreateSecurity(CreateSecurity&& other) noexcept;
  CreateSecurity& operator=(CreateSecurity&& other) noexcept;

  AccessKept kept() const { return kept_; }
  // For OBJECT_ATTRIBUTES or SECURITY_ATTRIBUTES; null to inherit.
  PSECURITY_DESCRIPTOR descriptor() const;

  friend Result<CreateSecurity> securityFrom(PSECURITY_DESCRIPTOR source, const std::string& path,
                                             bool targetKeepsAcls);

 private:
  void point();
  AccessKept kept_ = AccessKept::Inherit;
  std::vector<BYTE> acl_;
  SECURITY_DESCRIPTOR sd_{};
};

// Reads the access list of the open `source` (READ_CONTROL) and decides.
Result<CreateSecurity> securityFor(HANDLE source, const std::string& path, bool targetKeepsAcls);
// The same from the source's security descriptor.
Result<CreateSecurity> securityFrom(PSECURITY_DESCRIPTOR source, const std::string& path,
                                    bool targetKeepsAcls);

// Whether the open file is owned by the owner this process gives what it
// creates (its token's default owner): a file a user planted is not.
bool ownedByThisProcess(HANDLE file);

}  // namespace platform::win32
