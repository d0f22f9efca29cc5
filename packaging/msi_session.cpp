/*
 * Wraps Windows Installer's logging, property and formatting calls for standard strings. Both
 * readers call the API twice, first for the length and then for the text. Reading and setting
 * throw on a failed status, while logging ignores its results.
 */
#include "msi_session.hpp"

#include "base/win32.hpp"

namespace installer {

void log_line(MSIHANDLE install, const std::string& text) {
    const MsiHandle record{MsiCreateRecord(1)};
    MsiRecordSetStringW(record.handle, 0, L"[1]");
    MsiRecordSetStringW(record.handle, 1, base::to_utf16("Halvane Quindle: " + text).c_str());
    MsiProcessMessage(install, INSTALLMESSAGE_INFO, record.handle);
}

std::wstring property(MSIHANDLE install, const wchar_t* name) {
    wchar_t none[1] = L"";
    DWORD length = 0;
    // With no room given, this only reports the length without the terminator: 5 for a
    // five-character value, so the buffer takes 6.
    MsiGetPropertyW(install, name, none, &length);
    std::wstring value(length + 1, L'\0');
    length = static_cast<DWORD>(value.size());
    const UINT status = MsiGetPropertyW(install, name, value.data(), &length);
    if (status != ERROR_SUCCESS) {
        throw base::system_error(base::to_utf8(name), status);
    }
    // The length written back leaves out the terminator, so this cuts the spare null.
    value.resize(length);
    return value;
}

void set_property(MSIHANDLE install, const wchar_t* name, const std::wstring& value) {
    const UINT status = MsiSetPropertyW(install, name, value.c_str());
    if (status != ERROR_SUCCESS) {
        throw base::system_error(base::to_utf8(name), status);
    }
}

std::wstring formatted(MSIHANDLE install, const std::wstring& text) {
    // Zero fields are enough, as field 0, which holds the template, exists in every record.
    const MsiHandle record{MsiCreateRecord(0)};
    MsiRecordSetStringW(record.handle, 0, text.c_str());
    wchar_t none[1] = L"";
    DWORD length = 0;
    MsiFormatRecordW(install, record.handle, none, &length);
    std::wstring value(length + 1, L'\0');
    length = static_cast<DWORD>(value.size());
    const UINT status = MsiFormatRecordW(install, record.handle, value.data(), &length);
    if (status != ERROR_SUCCESS) {
        throw base::system_error(base::to_utf8(text), status);
    }
    value.resize(length);
    return value;
}

} // namespace installer
