/*
 * Turns a std::exception from making the close event into a debug log line and an empty handle,
 * which the caller must expect.
 */
#include "app/close_request.hpp"

#include "base/admin_mutex.hpp"
#include "diag/debug_log.hpp"

#include <exception>
#include <string>

namespace app {

base::UniqueHandle open_close_request() {
    try {
        return base::create_admin_event(CLOSE_EVENT).handle;
    } catch (const std::exception& error) {
        diag::log_debug(std::string("Error creating the installer's close request: ") +
                        error.what());
    }
    return {};
}

} // namespace app
