#include "app/close_request.hpp"
#include "app/entry.hpp"
#include "app/win32_system.hpp"
#include "base/admin_mutex.hpp"
#include "base/paths.hpp"
#include "base/win32.hpp"
#include "diag/debug_log.hpp"
#include "hosts/hosts.hpp"
#include "tray/tray.hpp"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <future>
#include <thread>
#include <vector>

namespace {

// A crash after the update worker began may leave its block in, and the crash box can
// wait long for someone: the block goes first. By a deadline, since another copy may
// hold the shared lock without end; the flush is only started, as at Close.
constexpr std::chrono::seconds CRASH_RESTORE_TIME{4};

void restore_after_crash() {
    const hosts::RestoreResult result = hosts::restore_hosts(hosts::RestoreLimits{
        .deadline = std::chrono::steady_clock::now() + CRASH_RESTORE_TIME,
        .await_flush = false,
        .after_crash = true,
    });
    if (result.error) {
        diag::log_debug("Error taking the block out after the crash: " + *result.error);
    }
    if (result.flush_error) {
        diag::log_debug("Error flushing DNS: " + *result.flush_error);
    }
}

// Reports a failure of the normal run: crash_log.txt, then the error box.
int report_crash(std::string_view error) {
    if (!app::write_crash_log(base::program_directory(), error)) {
        return EXIT_FAILURE;
    }
    app::show_error_box(error);
    return EXIT_SUCCESS;
}

// The icon's identifier, which names its window's class: a second copy finds the
// first's window by it.
constexpr std::string_view ICON_ID = "HalvaneQuindle";
constexpr wchar_t INSTANCE_MUTEX[] = L"Global\\HalvaneQuindle";

// True when another copy holds the machine's instance mutex. A name that someone other
// than an administrator took first cannot stop the program: it runs without the mutex
// then, and says so in the log, and the hosts file's own lock still keeps rewrites
// apart. The copy that runs keeps the mutex open until its tray loop ends.
bool is_another_copy_running(base::UniqueHandle& instance) {
    try {
        base::AdminMutex mutex = base::create_admin_mutex(INSTANCE_MUTEX);
        instance = std::move(mutex.handle);
        return mutex.existed;
    } catch (const std::exception& error) {
        // Someone else's name, or none to be had: run as if alone.
        diag::log_debug(std::string("Going on without the check for another copy: ") +
                        error.what());
    }
    return false;
}

// Asks the running copy to show its notice at its cat. A copy in another user's session
// (fast user switching) cannot be reached so: its window belongs to a desktop of that
// session's window station, and FindWindowW looks only at this thread's desktop. This
// copy then says it in a box of its own, and returns once the box is closed.
void say_already_running() {
    if (tray::signal_running_copy(ICON_ID)) {
        return;
    }
    MessageBoxW(nullptr, base::to_utf16(tray::ALREADY_RUNNING).c_str(),
                base::to_utf16(tray::DISPLAY_NAME).c_str(), MB_OK | MB_ICONINFORMATION);
}

// A manual-reset event, not set. Throws when it cannot be made.
base::UniqueHandle make_event() {
    base::UniqueHandle event = base::make_handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) {
        throw base::system_error("CreateEventW");
    }
    return event;
}

// A worker thread that sets its event once its work is done, so that the main thread
// can serve the icon's window until then instead of hanging it in a join. Throws when
// the event or the thread cannot be made.
template <typename Work>
void start_worker(std::vector<std::jthread>& workers, std::vector<base::UniqueHandle>& done,
                  Work work) {
    base::UniqueHandle event = make_event();
    const HANDLE set_when_done = event.get();
    done.push_back(std::move(event));
    workers.emplace_back([work = std::move(work), set_when_done]() mutable {
        work();
        SetEvent(set_when_done);
    });
}

std::vector<HANDLE> handles(const std::vector<base::UniqueHandle>& owned) {
    std::vector<HANDLE> raw;
    for (const base::UniqueHandle& handle : owned) {
        raw.push_back(handle.get());
    }
    return raw;
}

// Written when the logon task's copy finds another one running. The machine is blocked
// already, by that copy; this one must not keep the task's instance alive, since Task
// Scheduler starts no new one at a later logon while it runs.
constexpr std::string_view LOGON_COPY_ENDS =
    "Another copy is already running, so this copy started at logon ends.";

// The icon, the update worker, the notice worker and the tray loop. Returns only
// once every worker that was started has ended, whichever way the run went; after Close
// and at the session's end that is soon, since the update then stops waiting for its
// cache flush, which finishes by itself. Until then the icon's window goes on answering.
int run_normal(app::RunMode mode) {
    base::UniqueHandle instance;
    if (is_another_copy_running(instance)) {
        if (mode == app::RunMode::logon) {
            diag::log_debug(LOGON_COPY_ENDS);
            return EXIT_SUCCESS;
        }
        // The box may stay open for long: a handle of ours would keep the name alive after
        // the first copy has ended, and the next start would then not run.
        instance.reset();
        say_already_running();
        return EXIT_SUCCESS;
    }
    std::promise<bool> block_installed;
    std::unique_ptr<tray::Icon> icon;
    // Before the workers, so that each event outlives the thread that waits on or sets it.
    base::UniqueHandle icon_stopped;
    std::vector<base::UniqueHandle> workers_done;
    std::vector<std::jthread> workers;
    const base::UniqueHandle close_request = app::open_close_request();
    try {
        icon_stopped = make_event();
        tray::Image image = tray::create_image();
        tray::Menu menu = tray::construct_menu();
        icon = tray::create_icon(ICON_ID, std::move(image), std::string(tray::DISPLAY_NAME),
                                 std::move(menu), tray::handlers());
        icon->close_request = close_request.get();
        tray::tray_icon = icon.get();
        start_worker(workers, workers_done,
                     [&block_installed] { block_installed.set_value(hosts::update_hosts()); });
        start_worker(workers, workers_done,
                     [installed = block_installed.get_future().share(),
                      stopped = icon_stopped.get()] { tray::notify_start(installed, stopped); });
#ifdef HQ_TEST_TRAY_FAILS_TO_START
        // Only in a build for the tests: the tray's start fails once both workers run.
        throw std::runtime_error("The tray failed to start (a test's build).");
#endif
        tray::run(*icon);
        // Close has taken the block out, or the session's end has given up on it, and
        // no update of this copy can put it in any more: a start from here on must run
        // and block, not signal a copy that no longer listens and then end.
        instance.reset();
        SetEvent(icon_stopped.get());
        tray::serve_until(handles(workers_done));
    } catch (const std::exception& error) {
        if (!workers.empty()) {
            restore_after_crash();
            // No start notice now that the block is out.
            SetEvent(icon_stopped.get());
        }
        // Nothing of this copy can put a block in any more: a start while the box is open
        // must run.
        instance.reset();
        return report_crash(error.what());
    }
    return EXIT_SUCCESS;
}

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // The program runs elevated, often from a Downloads folder: never load a DLL from there.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    const std::filesystem::path program = base::program_path();
    const app::System system{
        .is_admin = app::is_admin,
        .request_elevation =
            [&program](const std::string& parameters) {
                return app::request_elevation(program, parameters);
            },
        .run_elevated =
            [&program](const std::string& parameters) {
                return app::run_elevated(program, parameters);
            },
        .write_output = app::write_output,
        .log_debug = diag::log_debug,
        .read_line = app::read_line,
        .restore_hosts = [] { return hosts::restore_hosts(); },
        .run_normal = run_normal,
    };
    const std::vector<std::string> arguments = app::command_line_arguments();
    return app::run_entry(app::run_mode(arguments), app::is_relaunched(arguments),
                          base::to_utf8(program.native()), system);
}
