#include "base/admin_mutex.hpp"

#include <aclapi.h>
#include <sddl.h>

#include <string>

namespace base {
namespace {

// Owner Administrators; full access for SYSTEM and Administrators and for nobody else;
// "P" keeps any inherited entry out.
constexpr wchar_t ADMIN_ONLY_SDDL[] = L"O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)";

LocalMemory<> admin_only_descriptor() {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(ADMIN_ONLY_SDDL, SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        throw system_error("ConvertStringSecurityDescriptorToSecurityDescriptorW");
    }
    return LocalMemory<>(descriptor);
}

bool is_owned_by_admins(HANDLE object, std::wstring_view name) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD error = GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION,
                                        &owner, nullptr, nullptr, nullptr, &descriptor);
    const LocalMemory<> descriptor_owner(descriptor);
    if (error != ERROR_SUCCESS) {
        throw system_error(to_utf8(name), error);
    }
    return IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
           IsWellKnownSid(owner, WinLocalSystemSid);
}

// Makes or opens the named object with create (CreateMutexW or CreateEventW with the
// given attributes and name), and keeps it only when Administrators or SYSTEM own it.
template <typename Create> AdminMutex create_admin_object(std::wstring_view name, Create create) {
    const LocalMemory<> descriptor = admin_only_descriptor();
    SECURITY_ATTRIBUTES attributes{.nLength = sizeof(SECURITY_ATTRIBUTES),
                                   .lpSecurityDescriptor = descriptor.get(),
                                   .bInheritHandle = FALSE};
    const std::wstring terminated(name);
    UniqueHandle object = make_handle(create(&attributes, terminated.c_str()));
    if (!object) {
        throw system_error(to_utf8(name));
    }
    const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    if (existed && !is_owned_by_admins(object.get(), name)) {
        throw std::runtime_error(to_utf8(name) +
                                 ": The name is held by a program that is not an administrator's.");
    }
    return AdminMutex{.handle = std::move(object), .existed = existed};
}

} // namespace

AdminMutex create_admin_mutex(std::wstring_view name) {
    return create_admin_object(name, [](SECURITY_ATTRIBUTES* attributes, const wchar_t* text) {
        return CreateMutexW(attributes, FALSE, text);
    });
}

AdminMutex create_admin_event(std::wstring_view name) {
    return create_admin_object(name, [](SECURITY_ATTRIBUTES* attributes, const wchar_t* text) {
        return CreateEventW(attributes, TRUE, FALSE, text);
    });
}

} // namespace base
