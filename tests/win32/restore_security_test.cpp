// The access list a restored file is created with, built from its source's
// descriptor with Windows' own security calls: a protected list whole,
// entries of its own without the inherited ones, and nothing where the
// source has nothing of its own or the target keeps no lists. (Wine keeps no
// list given to a file, so the descriptors here come from SDDL.)
#include "platform/win32/restore_security.h"

#include <gtest/gtest.h>
#include <sddl.h>

#include <string>

#include "platform/win32/wide.h"

namespace {

using platform::AccessKept;

std::wstring daclOf(PSECURITY_DESCRIPTOR sd) {
  if (sd == nullptr) return L"(none)";
  wchar_t* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    return L"(unreadable)";
  }
  std::wstring out = text;
  LocalFree(text);
  return out;
}

TEST(RestoreSecurity, TheSourcesOwnListGoesIntoTheCreate) {
  struct Case {
    const char* name;
    const wchar_t* source;
    bool targetKeepsAcls;
    AccessKept kept;
    const wchar_t* created;
  } cases[] = {
      {"private", L"D:P(A;;FA;;;BA)(A;;FA;;;SY)", true, AccessKept::Protected,
       L"D:P(A;;FA;;;BA)(A;;FA;;;SY)"},
      {"a deny of its own beside inherited entries", L"D:AI(D;;FA;;;WD)(A;ID;FA;;;BA)", true,
       AccessKept::Explicit, L"D:(D;;FA;;;WD)"},
      {"inherited only", L"D:AI(A;ID;FA;;;BA)(A;ID;FA;;;SY)", true, AccessKept::Inherit, L"(none)"},
      {"private, onto FAT", L"D:P(A;;FA;;;BA)", false, AccessKept::Lost, L"(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PSECURITY_DESCRIPTOR source = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.source, SDDL_REVISION_1,
                                                                     &source, nullptr));
    Result<platform::win32::CreateSecurity> security =
        platform::win32::securityFrom(source, c.name, c.targetKeepsAcls);
    LocalFree(source);
    ASSERT_TRUE(security) << security.error().message();
    EXPECT_EQ(security->kept(), c.kept);
    EXPECT_EQ(daclOf(security->descriptor()), c.created);
    // A move keeps the descriptor pointing at its own list.
    platform::win32::CreateSecurity moved = std::move(*security);
    EXPECT_EQ(daclOf(moved.descriptor()), c.created);
  }
}

}  // namespace
