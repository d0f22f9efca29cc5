#include "tray/tray.hpp"

#include "base/paths.hpp"
#include "hosts/hosts.hpp"

#include <chrono>
#include <thread>

namespace tray {

Icon* tray_icon = nullptr;

Image create_image(int size) {
    if (std::optional<Image> image = load_image(base::resource_path("cat.ico"), size)) {
        return std::move(*image);
    }
    return image_from_pixels(draw_substitute_image());
}

Menu construct_menu() {
    return Menu{MenuItem{"Close", on_quit}};
}

void on_quit(Icon& icon, const MenuItem& /*item*/) {
    on_end(icon);
}

void on_end(Icon& icon) {
    hosts::restore_hosts();
    stop(icon);
}

void on_another_copy(Icon& icon) {
    post_notice(icon, "Halvane Quindle is already running.", DISPLAY_NAME);
}

Handlers handlers() {
    return Handlers{
        .on_end = on_end,
        .on_another_copy = on_another_copy,
        .make_image = [](int size) { return create_image(size); },
    };
}

void notify_start(std::shared_future<bool> block_installed) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    if (block_installed.get()) {
        notify("Ad blocking active.");
    }
}

void notify(std::string_view message) noexcept {
    if (tray_icon != nullptr) {
        post_notice(*tray_icon, message, DISPLAY_NAME);
    }
}

} // namespace tray
