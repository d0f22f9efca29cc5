#include "base/process.hpp"

#include <memory>
#include <type_traits>
#include <vector>

namespace base {

UniqueHandle start_hidden(const std::filesystem::path& program, std::wstring_view arguments,
                          HANDLE standard) {
    std::wstring command_line = L"\"" + program.native() + L"\" " + std::wstring(arguments);

    SIZE_T list_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<std::byte> list_buffer(list_size);
    const auto attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_buffer.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &list_size)) {
        throw system_error("InitializeProcThreadAttributeList");
    }
    const std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>,
                          decltype(&DeleteProcThreadAttributeList)>
        attributes_owner(attributes, &DeleteProcThreadAttributeList);
    HANDLE inherited[] = {standard};
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr)) {
        throw system_error("UpdateProcThreadAttribute");
    }

    STARTUPINFOEXW startup{
        .StartupInfo = {.cb = sizeof(STARTUPINFOEXW),
                        .dwFlags = STARTF_USESTDHANDLES,
                        .hStdInput = standard,
                        .hStdOutput = standard,
                        .hStdError = standard},
        .lpAttributeList = attributes,
    };
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                        &startup.StartupInfo, &process)) {
        throw file_error(program);
    }
    CloseHandle(process.hThread);
    return make_handle(process.hProcess);
}

bool wait_or_end(HANDLE process, std::chrono::milliseconds limit) {
    switch (WaitForSingleObject(process, static_cast<DWORD>(limit.count()))) {
    case WAIT_OBJECT_0:
        return true;
    case WAIT_TIMEOUT:
        break;
    default:
        throw system_error("WaitForSingleObject");
    }
    // A process that ended just now refuses TerminateProcess (access denied): only a
    // refusal while it still runs is an error.
    if (!TerminateProcess(process, ERROR_TIMEOUT)) {
        const DWORD error = GetLastError();
        if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
            return true;
        }
        throw system_error("TerminateProcess", error);
    }
    constexpr DWORD ENDING_MS = 5000;
    WaitForSingleObject(process, ENDING_MS);
    return false;
}

} // namespace base
