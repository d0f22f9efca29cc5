#include "hosts/flush.hpp"

#include "base/paths.hpp"
#include "base/process.hpp"

namespace hosts {

base::UniqueHandle start_flush() {
    SECURITY_ATTRIBUTES inheritable{.nLength = sizeof(SECURITY_ATTRIBUTES),
                                    .lpSecurityDescriptor = nullptr,
                                    .bInheritHandle = TRUE};
    const base::UniqueHandle null_device = base::make_handle(
        CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inheritable, OPEN_EXISTING, 0, nullptr));
    if (!null_device) {
        throw base::system_error("NUL");
    }
    return base::start_hidden(base::system_directory() / L"ipconfig.exe", L"/flushdns",
                              null_device.get());
}

bool flush_dns(const Deadline& deadline, HANDLE stop) {
    const base::UniqueHandle process = start_flush();
    // The process first: when both are signalled, the flush has ended.
    const HANDLE objects[] = {process.get(), stop};
    const DWORD count = stop != nullptr ? 2 : 1;
    return WaitForMultipleObjects(count, objects, FALSE, milliseconds_left(deadline)) ==
           WAIT_OBJECT_0;
}

} // namespace hosts
