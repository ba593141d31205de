#pragma once

// What the program fixes for its page before the page runs: the content security policy sent
// with every document, and the page's settings (addresses and texts), handed over as a frozen
// object by a script that runs at document start.

#include <optional>
#include <string>
#include <string_view>

namespace fakton::app_shell {

struct PageSettings {
    std::string ksef_portal_test;
    std::string ksef_portal_demo;
    std::string ksef_portal_production;
    std::string feedback_url;
    std::string download_page_url;
    std::string documentation_url;
    std::string privacy_url;
    std::string assistant_text;
};

// Each setting from its variable (FAKTON_KSEF_PORTAL_TEST, FAKTON_KSEF_PORTAL_DEMO,
// FAKTON_KSEF_PORTAL_PRODUCTION, FAKTON_FEEDBACK_URL, FAKTON_DOWNLOAD_PAGE_URL,
// FAKTON_DOCUMENTATION_URL, FAKTON_PRIVACY_URL, FAKTON_ASSISTANT_TEXT) when set and not empty,
// else from `defaults`.
PageSettings page_settings_from_environment(const PageSettings& defaults);

// A script defining `window.__FAKTON_SETTINGS__` as a frozen object that the page cannot
// replace; the values travel as JSON literals.
std::string page_settings_script(const PageSettings& settings);

// "scheme://host[:port]" of an http or https address; none for anything else.
std::optional<std::string> web_origin(std::string_view url);

// The page's policy: its own files only, the start script by its hash, inline styles, data:
// images, and requests to the application scheme and the feedback service's origin.
std::string page_policy(std::string_view start_script_hash, const std::optional<std::string>& feedback_origin);

}  // namespace fakton::app_shell
