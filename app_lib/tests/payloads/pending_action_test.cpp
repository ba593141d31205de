/*
 * Exercises the handover of one pending action through `pending_action.json`: one side writes it,
 * and a later check reads it and emits an event to the window. The outcome decides what happens to
 * the file. Delivery removes it, a malformed structure moves it to the `.bak` copy, and a failed
 * read or a refused delivery leaves it in place for another attempt. The fixture gives the tests a
 * temporary data directory and a fake window, and log lines are checked under one target because
 * they are the only report of a failed check.
 */
#include "startup/pending_action.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core_events/sinks.hpp"
#include "startup/data_dir.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/http_client.hpp"

namespace fakton::startup {
namespace {

namespace fs = std::filesystem;
using db::models::CreateInvoicePayload;
using nlohmann::json;

constexpr const char* kTarget = "app_lib::startup::pending_action";

// The window shell's event bus: records what it is given, or refuses while `refuse` is set.
struct FakeWindow final : core_events::WindowEmitter {
    std::vector<std::pair<std::string, json>> events;
    std::optional<std::string> refuse;
    // A refused event is not recorded, so `events` holds accepted deliveries only. The refusal
    // text travels back as the error and ends up in the log line.
    util::Result<void> emit_to_all(std::string_view name, const json& payload) override {
        if (refuse) return std::unexpected(*refuse);
        events.emplace_back(std::string(name), payload);
        return {};
    }
};

// A data directory resolved the way the programs resolve it, under a temporary XDG root.
class PendingActionTest : public ::testing::Test {
protected:
    // Runs after the members are constructed, so `XDG_DATA_HOME` already points at the temporary
    // root when the directory is resolved. Writing a pending action does not create a missing
    // directory, so it is created here.
    void SetUp() override {
        auto dir = app_data_dir();
        ASSERT_TRUE(dir) << dir.error();
        data_dir = *dir;
        fs::create_directories(data_dir);
    }

    [[nodiscard]] fs::path file() const { return data_dir / "pending_action.json"; }
    [[nodiscard]] fs::path backup() const { return data_dir / "pending_action.json.bak"; }

    // Binary mode keeps the bytes exactly as given. The temporary stream is closed at the end of
    // the statement, so the content is on disk before the next check reads it.
    void put(const std::string& text) const { std::ofstream(file(), std::ios::binary) << text; }
    [[nodiscard]] static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // Must be declared before `xdg`, whose initializer uses its path. Members are destroyed in
    // reverse order, so the environment override ends before the directory object does.
    test::TempDir root;
    test::ScopedEnv xdg{"XDG_DATA_HOME", root.path().c_str()};
    fs::path data_dir;
    FakeWindow window;
};

// The quotes in the contractor name force escaping in the written JSON. `advance_invoice_ids` is
// left unset, as the counterpart to `original_invoice_ids`, which is given but empty.
CreateInvoicePayload draft() {
    CreateInvoicePayload p;
    p.issue_date = "2025-03-01";
    p.contractor_name = "Kowalski \"Sp. z o.o.\"";
    p.vat_exchange_rate = 4;
    p.original_invoice_ids.emplace();  // given empty: must stay null, not vanish
    p.line_items = {
        db::models::CreateInvoiceLinePayload{.name = "A", .quantity = 2, .unit_net_price = 10, .vat_rate = "23"}};
    return p;
}

TEST(AppDataDir, FollowsXdgDataHome) {
    test::TempDir home;
    test::ScopedEnv home_env("HOME", home.path().c_str());
    {
        test::ScopedEnv xdg("XDG_DATA_HOME", "/srv/data");
        EXPECT_EQ(app_data_dir().value(), fs::path("/srv/data/pl.quell.fakton"));
    }
    // An unset, relative or empty value is ignored and the path falls back to `.local/share` under
    // `HOME`. A relative path would otherwise depend on the working directory of whichever program
    // resolves it.
    for (const std::optional<std::string>& ignored :
         {std::optional<std::string>{}, std::optional<std::string>{"relative/dir"}, std::optional<std::string>{""}}) {
        test::ScopedEnv xdg("XDG_DATA_HOME", ignored ? ignored->c_str() : nullptr);
        EXPECT_EQ(app_data_dir().value(), home.path() / ".local/share/pl.quell.fakton") << ignored.value_or("<unset>");
    }
}

TEST_F(PendingActionTest, DraftRoundTrip) {
    const CreateInvoicePayload payload = draft();
    ASSERT_TRUE(write_pending_action(data_dir, DraftInvoice{payload}));
    const std::string text = read(file());
    // Parsing would accept members in another order, so the text itself is compared to pin
    // `action` first and the payload's own field order.
    EXPECT_TRUE(text.starts_with(R"({"action":"draft_invoice","payload":{"direction":null,)")) << text;
    EXPECT_EQ(text, pending_action_json(DraftInvoice{payload}));
    EXPECT_EQ(text.back(), '}');
    // The mask drops special bits and leaves exactly read and write for the owner: a draft holds
    // contractor data that other accounts must not read.
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    test::LogCapture log;
    check_pending_action(window, data_dir);
    ASSERT_EQ(window.events.size(), 1u);
    EXPECT_EQ(window.events[0].first, "invoice:open-draft");
    const json& sent = window.events[0].second;
    // Null and absent are different states: a field given empty arrives as null, one never given
    // does not appear. Losing the difference would break the equality with the original payload
    // below.
    EXPECT_TRUE(sent["original_invoice_ids"].is_null());
    EXPECT_FALSE(sent.contains("advance_invoice_ids"));
    EXPECT_EQ(records::read_json_value<CreateInvoicePayload>(sent).value(), payload);
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_TRUE(log.lines(kTarget).empty());

    // A second trigger finds nothing and says nothing.
    check_pending_action(window, data_dir);
    EXPECT_EQ(window.events.size(), 1u);
    EXPECT_TRUE(log.lines(kTarget).empty());
}

TEST_F(PendingActionTest, EditInvoiceInAnyKeyOrder) {
    ASSERT_TRUE(write_pending_action(data_dir, EditInvoice{42}));
    EXPECT_EQ(read(file()), R"({"action":"edit_invoice","invoice_id":42})");
    check_pending_action(window, data_dir);
    // Surrounding whitespace, reversed keys, an unknown member and a `payload` that this action
    // does not use are all tolerated.
    put(R"(  {"invoice_id":7,"action":"edit_invoice","extra":1,"payload":{"x":1}}  )");
    check_pending_action(window, data_dir);
    ASSERT_EQ(window.events.size(), 2u);
    EXPECT_EQ(window.events[0], (std::pair<std::string, json>{"invoice:open-editor", 42}));
    EXPECT_EQ(window.events[1], (std::pair<std::string, json>{"invoice:open-editor", 7}));
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(PendingActionTest, DraftPayloadsThatAreDelivered) {
    // `total` is not a payload field. It is missing from the delivered event, so the window gets
    // the payload as re-written from the parsed structure and not the raw file text.
    json payload = {
        {"issue_date", "2025-03-01"}, {"line_items", json::array()}, {"total", 12.5}, {"allow_duplicate", true}};
    // A payload may also be an array with fields in declaration order. 46 elements is the shortest
    // accepted length, since 45 is refused in the malformed cases. Places that cannot be null get
    // a value of the right type: a date, booleans and arrays.
    json positional(std::vector<json>(46, nullptr));
    positional[3] = "2025-03-01";
    for (int i : {24, 31, 36, 37, 38}) positional[i] = false;
    positional[30] = json::array();
    positional[45] = json::array();
    for (const json& p : {payload, positional}) {
        put(json{{"action", "draft_invoice"}, {"payload", p}}.dump());
        check_pending_action(window, data_dir);
        EXPECT_FALSE(fs::exists(file())) << p.dump();
    }
    ASSERT_EQ(window.events.size(), 2u);
    EXPECT_EQ(window.events[0].second["allow_duplicate"], true);  // delivered as written
    EXPECT_FALSE(window.events[0].second.contains("total"));
    // The array ends before this optional field, which therefore stays absent instead of becoming
    // null.
    EXPECT_FALSE(window.events[1].second.contains("advance_invoice_ids"));
}

TEST_F(PendingActionTest, MalformedFilesAreSetAside) {
    // Builds an array payload of `n` elements with acceptable types in the places that need them,
    // so that only the length can be wrong. Indices 49 to 51 matter just for the long variant.
    auto positional = [](std::size_t n) {
        json array = json::array();
        for (std::size_t i = 0; i < n; ++i) {
            if (i == 3)
                array.push_back("2025-03-01");
            else if (i == 24 || i == 31 || (i >= 36 && i <= 38) || i == 49)
                array.push_back(false);
            else if (i == 30 || i == 45 || i == 50 || i == 51)
                array.push_back(json::array());
            else
                array.push_back(nullptr);
        }
        return R"({"action":"draft_invoice","payload":)" + array.dump() + "}";
    };
    struct Case {
        std::string text;
        std::string error;  // the start of the parser's message
    };
    // 45 elements is one too few. 55 is one more than the 54 fields, so the reader has filled the
    // structure and complains about what follows. The string "7" is not converted to a number, and
    // a repeated key is an error instead of the last one winning. For empty text the expected
    // message start is empty, so just the fixed prefix is checked there.
    const std::vector<Case> cases = {
        {R"({"action":"open_invoice","invoice_id":7})",
         "unknown variant `open_invoice`, expected `edit_invoice` or "
         "`draft_invoice`"},
        {R"({"invoice_id":7})", "missing field `action`"},
        {R"({"action":"edit_invoice"})", "missing field `invoice_id`"},
        {R"({"action":"edit_invoice","invoice_id":"7"})", "invalid type: string \"7\", expected i64"},
        {R"({"action":"draft_invoice"})", "missing field `payload`"},
        {R"({"action":"edit_invoice","invoice_id":7,"invoice_id":8})", "duplicate field `invoice_id`"},
        {R"({"action":"edit_invoice","invoice_id":7}x)", "trailing characters"},
        {"", ""},
        {R"({"action":"draft_invoice","payload":{"issue_date":"2025-03-01","line_items":[],"notes":"a","notes":"b"}})",
         "duplicate field `notes`"},
        // Text order decides which bad member is reported on this path.
        {R"({"action":"draft_invoice","payload":{"use_iban":"x","allow_duplicate":"y"}})",
         "invalid type: string \"x\", expected a boolean"},
        {R"({"action":"draft_invoice","payload":{"issue_date":"2025-03-01"}})", "missing field `line_items`"},
        {positional(45), "invalid length 45, expected struct CreateInvoicePayload with 54 elements"},
        {positional(55), "trailing characters"},
    };
    for (const auto& c : cases) {
        test::LogCapture log;
        // An existing copy would add a second log line about overwriting and break the count of
        // one below.
        fs::remove(backup());
        put(c.text);
        check_pending_action(window, data_dir);
        EXPECT_TRUE(window.events.empty()) << c.text;
        EXPECT_FALSE(fs::exists(file())) << c.text;
        // The copy must match byte for byte, so that the rejected content can still be examined.
        EXPECT_EQ(read(backup()), c.text);
        const auto lines = log.lines(kTarget);
        ASSERT_EQ(lines.size(), 1u) << c.text;
        EXPECT_EQ(lines[0].level, spdlog::level::warn);
        const std::string head = "pending_action.json: niepoprawna struktura: " + c.error;
        EXPECT_TRUE(lines[0].message.starts_with(head)) << lines[0].message;
        // The file is outside input: the line quotes a bounded excerpt, never a whole large file.
        EXPECT_TRUE(lines[0].message.ends_with(". Zawartość: " + util::excerpt_for_log(c.text))) << lines[0].message;
        // Beyond the known start, 420 bytes must hold the rest of the parser's message, the label
        // and the excerpt.
        EXPECT_LE(lines[0].message.size(), head.size() + 420) << lines[0].message;
    }
}

// There is a single copy, not a numbered series: the newer malformed file wins, and the log
// records the overwriting.
TEST_F(PendingActionTest, SecondMalformedFileReplacesTheCopy) {
    put("first");
    check_pending_action(window, data_dir);
    test::LogCapture log;
    put("second");
    check_pending_action(window, data_dir);
    EXPECT_EQ(read(backup()), "second");
    EXPECT_TRUE(log.contains(kTarget, "Nadpisywanie istniejącego pliku pending_action.json.bak"));
}

TEST_F(PendingActionTest, FailedSetAsideKeepsTheFile) {
    // A non-empty directory occupies the name of the copy, so the file cannot be moved there. The
    // original must then stay, or its content would be lost.
    fs::create_directories(backup() / "occupied");
    put("{");
    test::LogCapture log;
    check_pending_action(window, data_dir);
    EXPECT_TRUE(fs::exists(file()));
    EXPECT_TRUE(log.contains(kTarget, "Nie udało się utworzyć kopii zapasowej: "));
}

TEST_F(PendingActionTest, UnreadableFileStays) {
    // The JSON is well formed apart from the bytes 0xff and 0xfe, which never occur in UTF-8. That
    // counts as a failed read, not as a bad structure, so no copy is made and the file stays.
    put(std::string(R"({"action":"edit_invoice","invoice_id":7,"x":")") + "\xff\xfe" + "\"}");
    test::LogCapture log;
    check_pending_action(window, data_dir);
    EXPECT_TRUE(fs::exists(file()));
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_TRUE(window.events.empty());
    EXPECT_TRUE(log.contains(kTarget, "Nie udało się odczytać pending_action.json: ")) << log.lines(kTarget).size();

    fs::remove(file());
    fs::create_directory(file());  // a name that cannot be read as a file
    test::LogCapture again;
    check_pending_action(window, data_dir);
    EXPECT_TRUE(again.contains(kTarget, "Nie udało się odczytać pending_action.json: "));
    EXPECT_TRUE(fs::is_directory(file()));
}

// The file may be removed only after the window accepts the event. Removing it earlier would lose
// the draft whenever the window is closed.
TEST_F(PendingActionTest, RefusedDeliveryIsRetried) {
    ASSERT_TRUE(write_pending_action(data_dir, DraftInvoice{draft()}));
    window.refuse = "okno zamknięte";
    test::LogCapture log;
    check_pending_action(window, data_dir);
    EXPECT_TRUE(fs::exists(file()));
    const auto lines = log.lines(kTarget);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::err);
    EXPECT_EQ(lines[0].message, "Nie udało się wyemitować invoice:open-draft: okno zamknięte");

    // The same file is delivered on the next check, exactly once, and only then removed.
    window.refuse.reset();
    check_pending_action(window, data_dir);
    EXPECT_EQ(window.events.size(), 1u);
    EXPECT_FALSE(fs::exists(file()));

    ASSERT_TRUE(write_pending_action(data_dir, EditInvoice{3}));
    window.refuse = "x";
    test::LogCapture editor;
    check_pending_action(window, data_dir);
    EXPECT_TRUE(editor.contains(kTarget, "Nie udało się wyemitować invoice:open-editor: x"));
    EXPECT_TRUE(fs::exists(file()));
}

// The file holds one action and not a queue: invoice 1 is never opened, and the single event
// carries 2.
TEST_F(PendingActionTest, LaterWriteReplacesTheEarlier) {
    ASSERT_TRUE(write_pending_action(data_dir, EditInvoice{1}));
    ASSERT_TRUE(write_pending_action(data_dir, EditInvoice{2}));
    check_pending_action(window, data_dir);
    ASSERT_EQ(window.events.size(), 1u);
    EXPECT_EQ(window.events[0].second, 2);
}

TEST_F(PendingActionTest, WritingIntoAMissingDirectoryFails) {
    // The writer reports an error to its caller instead of creating the directory.
    auto written = write_pending_action(data_dir / "missing", EditInvoice{1});
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with("Nie udało się zapisać pending_action.json: ")) << written.error();
}

}  // namespace
}  // namespace fakton::startup
