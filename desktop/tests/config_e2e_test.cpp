// The company configuration file from the window: exported, imported back, and a file that is
// no configuration refused with its sentence.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "db/pool.hpp"
#include "support/desktop_session.hpp"

namespace fakton::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// One app session serves the whole suite, and its company is seeded before the window starts, with
// one contractor under company id 1.
class ConfigFile : public DesktopSession {
protected:
    static void SetUpTestSuite() {
        start([](const fs::path& dir) {
            seed_company(dir, "INSERT INTO contractors (name, company_id) VALUES ('Stały klient', 1);");
        });
    }
    static void TearDownTestSuite() { stop(); }
};

TEST_F(ConfigFile, ExportedAndImportedBackFromTheWindow) {
    const json exported = invoke("export_config");
    ASSERT_EQ(exported["ok"], true) << exported;
    const std::string text = exported["v"].get<std::string>();
    EXPECT_EQ(json::parse(text)["company"]["company_name"], "Firma");

    // The exported text goes back unchanged, as a string inside the arguments, so the import has
    // to accept exactly what the export wrote.
    const json imported = invoke("import_config", {{"json", text}});
    ASSERT_EQ(imported["ok"], true) << imported;
    EXPECT_EQ(imported["v"]["config"]["city"], "Warszawa");
    EXPECT_EQ(imported["v"]["warnings"], json::array());

    // This input is well-formed JSON, so the refusal comes from the absent field and not from a
    // syntax error.
    const json refused = invoke("import_config", {{"json", "{\"version\": \"2.0\"}"}});
    ASSERT_EQ(refused["ok"], false) << refused;
    // rfind with position 0 can match only at the start, so this is a prefix check: 0 means the
    // message begins with the sentence, and any text may follow it.
    EXPECT_EQ(refused["e"].get<std::string>().rfind("Nieprawidłowy format: missing field `exported_at`", 0), 0u)
        << refused;
}

}  // namespace
}  // namespace fakton::e2e
