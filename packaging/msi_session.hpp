#pragma once

#include <windows.h>

#include <msi.h>
#include <msiquery.h>

#include <string>

// What every custom action of the installer needs from the install that runs it.
namespace installer {

// Owns an installer handle.
struct MsiHandle {
    MSIHANDLE handle;
    ~MsiHandle() { MsiCloseHandle(handle); }
};

// Writes "Halvane Quindle: <text>" to the installer's log. The text goes in as a field,
// so that brackets in it are not taken for properties.
void log_line(MSIHANDLE install, const std::string& text);

// A property's value; throws with the installer's text when it cannot be read.
std::wstring property(MSIHANDLE install, const wchar_t* name);

// What a deferred action is given: the value of the property named after it, which an
// immediate action set while the install's properties were at hand.
inline std::wstring custom_action_data(MSIHANDLE install) {
    return property(install, L"CustomActionData");
}

// Sets a property for the actions that follow in this sequence; throws on failure.
void set_property(MSIHANDLE install, const wchar_t* name, const std::wstring& value);

// The text with its [properties] and [#file keys] resolved, as the installer formats
// them; throws on failure.
std::wstring formatted(MSIHANDLE install, const std::wstring& text);

} // namespace installer
