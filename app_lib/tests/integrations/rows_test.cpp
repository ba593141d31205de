// The settings page's webhook and event-log rows through the real router, on a real database.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/command_db.hpp"
#include "support/webhook_receiver.hpp"

namespace fakton::integrations {
namespace {

using nlohmann::json;

json coded(const std::string& message) { return {{"code", "UNKNOWN"}, {"message", message}}; }

class IntegrationRows : public test::CommandDb {};

TEST_F(IntegrationRows, WebhookUrlIsStoredTrimmedCheckedAndTested) {
    test::WebhookReceiver receiver;
    struct Step {
        json args;
        json stored;  // what get_webhook_url answers after
    };
    for (const Step& s : {Step{{{"url", "  " + receiver.url() + " \t"}}, receiver.url()},
                          Step{{{"url", "   "}}, nullptr},
                          Step{{{"url", receiver.url()}}, receiver.url()},
                          Step{{{"url", nullptr}}, nullptr},
                          Step{{{"url", receiver.url()}}, receiver.url()},
                          Step{json::object(), nullptr}}) {
        auto set = call("set_webhook_url", s.args);
        ASSERT_TRUE(set) << set.error().dump();
        EXPECT_EQ(*set, nullptr);
        EXPECT_EQ(*call("get_webhook_url"), s.stored) << s.args.dump();
    }
    ASSERT_TRUE(call("set_webhook_url", {{"url", receiver.url()}}));
    const std::string bad = "Adres webhooka musi zaczynać się od http:// lub https:// i zawierać nazwę hosta";
    for (const char* refused : {"file:///etc/passwd", "hooks.example/x"}) {
        EXPECT_EQ(call("set_webhook_url", {{"url", refused}}).error(), coded(bad));
        EXPECT_EQ(call("test_webhook", {{"url", refused}}).error(), coded(bad));
    }
    EXPECT_EQ(*call("get_webhook_url"), receiver.url());

    EXPECT_EQ(call("test_webhook", {{"url", "  "}}).error(), coded("URL nie może być pusty"));
    EXPECT_FALSE(call("test_webhook", json::object()));
    EXPECT_TRUE(receiver.posts().empty());

    EXPECT_EQ(*call("test_webhook", {{"url", " " + receiver.url()}}), nullptr);
    const auto posts = receiver.posts();
    ASSERT_EQ(posts.size(), 1u);
    const auto ping = json::parse(posts[0].body);
    EXPECT_EQ(ping["invoice_id"], 0);
    EXPECT_EQ(ping["ksef_reference_number"], "TEST-WEBHOOK-PING");
    EXPECT_EQ(ping["xml_content"], "<TestEvent>Fakton webhook ping</TestEvent>");
    EXPECT_EQ(posts[0].user_agent, std::string("Fakton/") + FAKTON_VERSION);
    receiver.answer(404, "nope");
    EXPECT_EQ(call("test_webhook", {{"url", receiver.url()}}).error(), coded("HTTP 404 Not Found: nope"));
}

TEST_F(IntegrationRows, EventLogSettingsSizeAndClear) {
    auto set = call("set_event_log_config", {{"path", nullptr}, {"enabled", true}});
    ASSERT_TRUE(set) << set.error().dump();
    EXPECT_EQ(*call("get_event_log_config"), (nlohmann::ordered_json{{"path", nullptr}, {"enabled", true}}));
    EXPECT_EQ(*call("get_event_log_size"), nullptr);
    EXPECT_EQ(call("clear_event_log").error(), coded("Event log path nie jest skonfigurowany"));
    EXPECT_FALSE(call("set_event_log_config", {{"path", "/tmp/x.jsonl"}}));  // "enabled" is required

    const auto file = dir_.path() / "zdarzenia.jsonl";
    ASSERT_TRUE(call("set_event_log_config", {{"path", " " + file.string() + " "}, {"enabled", false}}));
    EXPECT_EQ(*call("get_event_log_config"), (nlohmann::ordered_json{{"path", file.string()}, {"enabled", false}}));
    EXPECT_EQ(*call("get_event_log_size"), 0);
    EXPECT_EQ(call("clear_event_log").error(),
              coded("Plik event logu nie istnieje: " + file.string() + ". Sprawdź konfigurację."));
    EXPECT_FALSE(std::filesystem::exists(file));

    std::ofstream(file) << "{\"invoice_id\":1}\n";
    EXPECT_EQ(*call("get_event_log_size"), 17);
    EXPECT_EQ(*call("clear_event_log"), nullptr);
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(*call("get_event_log_size"), 0);

    ASSERT_TRUE(call("set_event_log_config", {{"path", dir_.path().string()}, {"enabled", true}}));
    EXPECT_TRUE(call("clear_event_log").error()["message"].get<std::string>().starts_with("truncate event log: "));

    // The desktop program and the daemon work in different folders: a relative path is refused
    // and the stored settings stay.
    auto relative = call("set_event_log_config", {{"path", "zdarzenia.jsonl"}, {"enabled", true}});
    ASSERT_FALSE(relative);
    EXPECT_TRUE(relative.error()["message"].get<std::string>().starts_with("Ścieżka dziennika zdarzeń musi być"));
    EXPECT_EQ(*call("get_event_log_config"), (nlohmann::ordered_json{{"path", dir_.path().string()}, {"enabled", true}}));
}

}  // namespace
}  // namespace fakton::integrations
