/*
 * Fills the page's settings from the environment over given defaults, writes them into a script
 * that runs itself, and composes the content security policy. web_origin cuts an address down to
 * the origin form that page_policy puts into connect-src. page_policy inserts its arguments as
 * given, so the checks on an origin are those of web_origin.
 */
#include "app_shell/page_policy.hpp"

#include <cstdlib>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace fakton::app_shell {

PageSettings page_settings_from_environment(const PageSettings& defaults) {
    PageSettings settings = defaults;
    // The pointers lead into the local copy, so a set variable replaces that one field and
    // `defaults` stays unchanged.
    const std::pair<const char*, std::string*> variables[] = {
        {"FAKTON_KSEF_PORTAL_TEST", &settings.ksef_portal_test},
        {"FAKTON_KSEF_PORTAL_DEMO", &settings.ksef_portal_demo},
        {"FAKTON_KSEF_PORTAL_PRODUCTION", &settings.ksef_portal_production},
        {"FAKTON_FEEDBACK_URL", &settings.feedback_url},
        {"FAKTON_DOWNLOAD_PAGE_URL", &settings.download_page_url},
        {"FAKTON_DOCUMENTATION_URL", &settings.documentation_url},
        {"FAKTON_PRIVACY_URL", &settings.privacy_url},
        {"FAKTON_ASSISTANT_TEXT", &settings.assistant_text},
    };
    for (const auto& [name, value] : variables)
        if (const char* set = std::getenv(name); set != nullptr && *set != '\0') *value = set;
    return settings;
}

std::string page_settings_script(const PageSettings& settings) {
    const nlohmann::json values{
        {"ksefPortal",
         {{"test", settings.ksef_portal_test},
          {"demo", settings.ksef_portal_demo},
          {"production", settings.ksef_portal_production}}},
        {"feedbackUrl", settings.feedback_url},
        {"downloadPageUrl", settings.download_page_url},
        {"documentationUrl", settings.documentation_url},
        {"privacyUrl", settings.privacy_url},
        {"assistantText", settings.assistant_text},
    };
    // ASCII-only JSON is a valid script literal whatever the texts hold.
    const std::string literal = values.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    // fmt turns doubled braces into single ones; the lone {} takes the literal. Object.freeze is
    // shallow, so the nested ksefPortal is frozen separately.
    return fmt::format(
        "(() => {{ const settings = {};"
        " Object.freeze(settings.ksefPortal); Object.freeze(settings);"
        " Object.defineProperty(window, '__FAKTON_SETTINGS__', {{ value: settings, writable: false, configurable: false,"
        " enumerable: false }}); }})();",
        literal);
}

std::optional<std::string> web_origin(std::string_view url) {
    std::string_view scheme;
    if (url.starts_with("https://"))
        scheme = "https";
    else if (url.starts_with("http://"))
        scheme = "http";
    else
        return std::nullopt;
    std::string_view rest = url.substr(scheme.size() + 3);
    // Cuts at the first path, query or fragment mark: "host:8443/a?b" leaves "host:8443".
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // No user info, nothing that could end the policy's source list or start another.
    if (rest.empty() || rest.find_first_of("@ ;,'\"\\\t\r\n") != std::string_view::npos) return std::nullopt;
    return fmt::format("{}://{}", scheme, rest);
}

std::string page_policy(std::string_view start_script_hash, const std::optional<std::string>& feedback_origin) {
    // Only a space is put before the hash, so it must arrive in the policy's own quoted form. An
    // empty hash or absent origin leaves 'self' alone in its directive.
    return fmt::format(
        "default-src 'self'; script-src 'self'{}; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
        "connect-src 'self'{}; object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'",
        start_script_hash.empty() ? std::string() : " " + std::string(start_script_hash),
        feedback_origin ? " " + *feedback_origin : std::string());
}

}  // namespace fakton::app_shell
