#pragma once

// The tray icon through Ayatana AppIndicator (a status-notifier item with its menu exported
// over D-Bus), opened at run time so that a desktop without it gets a clear exit code instead
// of a program that does not start.

#include <string>

#include <libayatana-appindicator/app-indicator.h>

#include "util/error.hpp"

namespace fakton::tray_app {

inline constexpr const char* kIndicatorLibrary = "libayatana-appindicator3.so.1";

struct IndicatorApi {
    decltype(&app_indicator_new) create = nullptr;
    decltype(&app_indicator_set_status) set_status = nullptr;
    decltype(&app_indicator_set_menu) set_menu = nullptr;
    decltype(&app_indicator_set_icon_full) set_icon_full = nullptr;
    decltype(&app_indicator_set_title) set_title = nullptr;

    // The library (FAKTON_TRAY_APPINDICATOR names another one, for tests of a desktop without
    // it) and its functions; the loader's text when it is missing.
    static util::Result<IndicatorApi> load();
};

}  // namespace fakton::tray_app
