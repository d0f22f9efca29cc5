#include "base/admin_mutex.hpp"
#include "base/win32.hpp"

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

namespace {

TEST(ErrorText, IsTheSystemTextWithoutTrailingLineBreaks) {
    const std::string text = base::error_text(ERROR_ACCESS_DENIED);
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.back(), '\r');
    EXPECT_EQ(base::error_text(0x2FFFFFFF), "Error 805306367");
}

} // namespace

namespace {

// The mutex that keeps one copy running a machine and the lock around every rewrite
// of the hosts file: a second creation finds the first and owns nothing of its own.
TEST(AdminMutex, IsFoundAgainByItsNameAndIsOwnedByAdministrators) {
    const std::wstring name =
        L"Global\\HalvaneQuindle.Test." + std::to_wstring(GetCurrentProcessId());
    const base::AdminMutex first = base::create_admin_mutex(name);
    ASSERT_TRUE(first.handle);
    EXPECT_FALSE(first.existed);
    const base::AdminMutex second = base::create_admin_mutex(name);
    ASSERT_TRUE(second.handle);
    EXPECT_TRUE(second.existed);

    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetSecurityInfo(first.handle.get(), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION,
                              &owner, nullptr, nullptr, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_TRUE(IsWellKnownSid(owner, WinBuiltinAdministratorsSid))
        << "the mutex's owner is not the Administrators group";
    LocalFree(descriptor);
}

// A name that somebody else took first, with an access list of their own, does not
// count as ours.
TEST(AdminMutex, RefusesAMutexThatAdministratorsDoNotOwn) {
    const std::wstring name =
        L"Global\\HalvaneQuindle.Squat." + std::to_wstring(GetCurrentProcessId());
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // Owned by the Users group, open to everyone.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"O:BUD:(A;;GA;;;WD)", SDDL_REVISION_1, &descriptor, nullptr));
    SECURITY_ATTRIBUTES attributes{.nLength = sizeof attributes,
                                   .lpSecurityDescriptor = descriptor};
    const base::UniqueHandle squatter =
        base::make_handle(CreateMutexW(&attributes, FALSE, name.c_str()));
    LocalFree(descriptor);
    ASSERT_TRUE(squatter);
    EXPECT_THROW(base::create_admin_mutex(name), std::runtime_error);
}

} // namespace
