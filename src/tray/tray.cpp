#include "tray/tray.hpp"

#include "base/paths.hpp"
#include "hosts/hosts.hpp"

#include <chrono>
#include <thread>

namespace tray {

Icon* tray_icon = nullptr;

Image create_image() {
    if (std::optional<Image> image = load_image(base::resource_path("cat.ico"))) {
        return std::move(*image);
    }
    return image_from_pixels(draw_substitute_image());
}

Menu construct_menu() {
    return Menu{MenuItem{"Close", on_quit}};
}

void on_quit(Icon& icon, const MenuItem& /*item*/) {
    hosts::restore_hosts();
    stop(icon);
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
