#include "hosts/flush.hpp"

#include "base/paths.hpp"
#include "base/win32.hpp"

#include <filesystem>
#include <memory>
#include <type_traits>
#include <vector>

namespace hosts {

void flush_dns(std::optional<std::chrono::milliseconds> limit) {
    const std::filesystem::path ipconfig = base::system_directory() / L"ipconfig.exe";
    std::wstring command_line = L"\"" + ipconfig.native() + L"\" /flushdns";

    SECURITY_ATTRIBUTES inheritable{.nLength = sizeof(SECURITY_ATTRIBUTES),
                                    .lpSecurityDescriptor = nullptr,
                                    .bInheritHandle = TRUE};
    const base::UniqueHandle null_device = base::make_handle(
        CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inheritable, OPEN_EXISTING, 0, nullptr));
    if (!null_device) {
        throw base::system_error("NUL");
    }

    // Only the null device is handed down, whatever else this process holds.
    SIZE_T list_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<std::byte> list_buffer(list_size);
    const auto attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_buffer.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &list_size)) {
        throw base::system_error("InitializeProcThreadAttributeList");
    }
    const std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>,
                          decltype(&DeleteProcThreadAttributeList)>
        attributes_owner(attributes, &DeleteProcThreadAttributeList);
    HANDLE inherited[] = {null_device.get()};
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr)) {
        throw base::system_error("UpdateProcThreadAttribute");
    }

    STARTUPINFOEXW startup{
        .StartupInfo = {.cb = sizeof(STARTUPINFOEXW),
                        .dwFlags = STARTF_USESTDHANDLES,
                        .hStdInput = null_device.get(),
                        .hStdOutput = null_device.get(),
                        .hStdError = null_device.get()},
        .lpAttributeList = attributes,
    };
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(ipconfig.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                        &startup.StartupInfo, &process)) {
        throw base::file_error(ipconfig);
    }
    const base::UniqueHandle process_handle = base::make_handle(process.hProcess);
    const base::UniqueHandle thread_handle = base::make_handle(process.hThread);
    WaitForSingleObject(process.hProcess, limit ? static_cast<DWORD>(limit->count()) : INFINITE);
}

} // namespace hosts
