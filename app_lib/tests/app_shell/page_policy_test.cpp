/*
 * Checks the policy text that limits what the page may load and the script that hands it its
 * settings. An address is first cut down to an origin or refused, and the policy then takes a
 * script hash and such an origin, if there is one. Settings start from defaults, take environment
 * variables over them and end as literals in a script. The variables belong to the whole process,
 * so they are set just before the one read and removed right after.
 */
#include "app_shell/page_policy.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace fakton::app_shell {
namespace {

TEST(PagePolicy, AdmitsTheStartScriptAndTheFeedbackOriginOnly) {
    const std::string hash = "'sha256-abc='";
    const auto policy = page_policy(hash, std::string("https://feedback.example:8443"));
    // The closing "; " is part of the searched text, so an extra source after the hash or the
    // origin would fail the test.
    EXPECT_NE(policy.find("script-src 'self' 'sha256-abc='; "), std::string::npos) << policy;
    EXPECT_NE(policy.find("connect-src 'self' https://feedback.example:8443; "), std::string::npos) << policy;
    EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
    EXPECT_NE(page_policy(hash, std::nullopt).find("connect-src 'self'; "), std::string::npos);
}

TEST(PagePolicy, OriginsAreTakenFromWebAddressesAlone) {
    // The origin is pasted into connect-src as it stands, so a host holding a semicolon, comma or
    // space could add directives or sources. Such addresses give no origin.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"https://fakton.example/api/feedback?x=1", "https://fakton.example"},
        {"http://127.0.0.1:4321", "http://127.0.0.1:4321"},
        {"https://host#frag", "https://host"},
        {"ftp://host", std::nullopt},
        {"mailto:a@b.pl", std::nullopt},
        {"https://", std::nullopt},
        {"https://user@host", std::nullopt},
        {"https://host; script-src *", std::nullopt},
        {"https://a,b", std::nullopt},
    };
    for (const auto& [url, origin] : cases) EXPECT_EQ(web_origin(url), origin) << url;
}

TEST(PageSettings, VariablesOverrideTheDefaultsAndTravelAsLiterals) {
    PageSettings defaults;
    defaults.feedback_url = "https://default.example";
    defaults.assistant_text = "Asystent";
    // NOLINTBEGIN(concurrency-mt-unsafe): this test runs no other thread
    ::setenv("FAKTON_FEEDBACK_URL", "http://127.0.0.1:9/", 1);
    ::setenv("FAKTON_ASSISTANT_TEXT", "", 1);
    const auto settings = page_settings_from_environment(defaults);
    ::unsetenv("FAKTON_FEEDBACK_URL");
    ::unsetenv("FAKTON_ASSISTANT_TEXT");
    // NOLINTEND(concurrency-mt-unsafe)
    EXPECT_EQ(settings.feedback_url, "http://127.0.0.1:9/");
    EXPECT_EQ(settings.assistant_text, "Asystent") << "an empty variable keeps the default";

    PageSettings hostile;
    hostile.assistant_text = "'); alert(1); ('\u2028</script>";
    const auto script = page_settings_script(hostile);
    // Inside one double-quoted literal, non-ASCII escaped: the text cannot end it.
    EXPECT_NE(script.find(R"("assistantText":"'); alert(1); ('\u2028</script>")"), std::string::npos) << script;
    EXPECT_NE(script.find("configurable: false"), std::string::npos);
}

}  // namespace
}  // namespace fakton::app_shell
