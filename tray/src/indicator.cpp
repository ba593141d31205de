/*
 * Fills a table of function pointers from a library opened at run time. load() returns the table
 * only when all five symbols were found, so callers need not test single pointers.
 */
#include "indicator.hpp"

#include <dlfcn.h>

#include <cstdlib>

namespace fakton::tray_app {
namespace {

template <class Function>
bool bind(void* library, const char* name, Function& out) {
    out = reinterpret_cast<Function>(::dlsym(library, name));
    return out != nullptr;
}

}  // namespace

util::Result<IndicatorApi> IndicatorApi::load() {
    const char* name = std::getenv("FAKTON_TRAY_APPINDICATOR");
    if (name == nullptr || *name == '\0') name = kIndicatorLibrary;
    // RTLD_NOW resolves the library's own undefined functions here, so a broken dependency gives
    // this error and not a failure at a later call.
    void* library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* error = ::dlerror();
        return std::unexpected(error != nullptr ? std::string(error) : std::string(name));
    }
    IndicatorApi api;
    // The chain stops at the first missing symbol, so dlerror below describes that one.
    if (!bind(library, "app_indicator_new", api.create) || !bind(library, "app_indicator_set_status", api.set_status) ||
        !bind(library, "app_indicator_set_menu", api.set_menu) ||
        !bind(library, "app_indicator_set_icon_full", api.set_icon_full) ||
        !bind(library, "app_indicator_set_title", api.set_title)) {
        const char* error = ::dlerror();
        return std::unexpected(error != nullptr ? std::string(error) : std::string(name));
    }
    // The library stays loaded for the life of the process.
    return api;
}

}  // namespace fakton::tray_app
