/*
 * Drives the company logo operations end to end: upload, read back as a data URL, and removal, for
 * the invoice and sidebar slots. A logo lives in two places, a file in the "logos" folder and its
 * name in a company_config column, and the tests check after each step that the two agree. A
 * recording window collects the events sent to the page, and captured logs show the problems that
 * are reported without failing the call. The last test exercises the file store directly, without
 * a database.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "commands/logos.hpp"
#include "core_events/sinks.hpp"
#include "crypto/base64.hpp"
#include "fixture.hpp"
#include "app_state/app_state.hpp"
#include "invoice_pdf/logo.hpp"
#include "support/recording_emitter.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace fakton::commands {
namespace {

namespace fs = std::filesystem;
using test::MasterOpsDb;

constexpr const char* kTarget = "app_lib::commands::companies";

const fs::path kData = fs::path(FAKTON_TEST_DATA_DIR) / "master_ops";

// Reads raw bytes, because the PNG content is compared exactly and fed to the name calculation. A
// file that cannot be opened gives an empty string, not an error.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using RecordingWindow = test_support::RecordingEmitter;

// The application state shares the pool and data directory of `db`, so the SQL helpers and folder
// listings see exactly what the operations wrote.
class LogosTest : public ::testing::Test {
protected:
    LogosTest()
        : company(db.add_company("A")),
          state(app_state::AppState::create(db.pool(), records::KsefEnvironment::test, db.data_dir(), company)) {}

    // The temporary stream is destroyed at the end of its statement, which flushes and closes the
    // file before an upload reads it. Sources sit in their own directory, so they do not show up
    // in stored_files().
    fs::path source(const std::string& name, const std::string& content) {
        const fs::path path = sources / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    fs::path fixture(const std::string& name) { return kData / name; }
    fs::path logos() const { return db.data_dir() / "logos"; }
    // The folder may not exist before the first upload, which counts as empty. Names are sorted
    // because directory_iterator gives no fixed order.
    std::vector<std::string> stored_files() const {
        std::vector<std::string> names;
        if (fs::exists(logos()))
            for (const auto& entry : fs::directory_iterator(logos())) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // The file name the profile currently records for this kind; nullopt when the slot is empty or
    // the company has no row.
    std::optional<std::string> slot(LogoKind kind, std::int64_t id) {
        return db.text("SELECT " + std::string(logo_column(kind)) + " FROM company_config WHERE id = ?", {id});
    }
    // An upload that unexpectedly succeeds comes back as "stored <name>", so comparing with an
    // error text fails and shows what was stored.
    std::string upload_error(const fs::path& path, LogoKind kind = LogoKind::invoice) {
        auto result = upload_logo_impl(window, *state, company, path.string(), kind);
        return result ? "stored " + *result : result.error().message;
    }

    // The order of these members matters: `company` needs the database, and `state` needs both the
    // database and the company id.
    MasterOpsDb db;
    std::int64_t company;
    std::unique_ptr<app_state::AppState> state;
    test::TempDir sources;
    RecordingWindow window;
};

// Follows one PNG through the whole round trip and then fills the second slot, to show that the
// two slots do not disturb each other.
TEST_F(LogosTest, UploadStoresNamesAndReadsBackAsDataUrl) {
    const std::string png = read_file(fixture("invoice_800x300.png"));
    auto name = upload_logo_impl(window, *state, company, fixture("invoice_800x300.png").string(), LogoKind::invoice);
    ASSERT_TRUE(name) << name.error().message;
    // The stored name is computed from the company id and the content, not from the name of the
    // uploaded file.
    EXPECT_EQ(*name, invoice_pdf::logo::logo_filename(company, false, png, invoice_pdf::logo::LogoFormat::Png));
    EXPECT_TRUE(name->starts_with(std::to_string(company) + "_"));
    // Id, underscore, eight characters and ".png": for company id 1 that is 1 + 1 + 8 + 4 = 14
    // characters.
    EXPECT_EQ(name->size(), std::to_string(company).size() + 1 + 8 + 4);
    EXPECT_EQ(slot(LogoKind::invoice, company), *name);
    EXPECT_EQ(read_file(logos() / *name), png);
    ASSERT_EQ(window.sent().size(), 1u);
    EXPECT_EQ(window.sent()[0].name, "company:personalization-updated");
    EXPECT_EQ(window.sent()[0].payload, nlohmann::json(company));

    auto url = get_logo_data_url_impl(*state, company, LogoKind::invoice);
    ASSERT_TRUE(url && *url);
    const std::string prefix = "data:image/png;base64,";
    ASSERT_TRUE((*url)->starts_with(prefix));
    // Only the part after the 22-character prefix is base64. Decoding it must give back the
    // uploaded bytes unchanged.
    auto decoded = crypto::base64_decode(std::string_view(**url).substr(prefix.size()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), png);

    // The sidebar slot: its own infix, an SVG in upper case is accepted.
    const std::string svg =
        R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" viewBox="0 0 10 10">)"
        R"(<defs><linearGradient id="g"/></defs><rect fill='url(#g)' width="10" height="10"/>)"
        R"(<use xlink:href="#g"/><image href="data:image/png;base64,iVBORw0KGgo="/></svg>)";
    // This SVG uses references that stay inside the document, "#g" and "url(#g)", and an image
    // embedded as a data URL. All are accepted, in contrast to the external ones in the refusal
    // test.
    auto sidebar = upload_logo_impl(window, *state, company, source("Logo.SVG", svg).string(), LogoKind::sidebar);
    ASSERT_TRUE(sidebar) << sidebar.error().message;
    EXPECT_TRUE(sidebar->starts_with(std::to_string(company) + "_sb_"));
    EXPECT_TRUE(sidebar->ends_with(".svg"));
    auto svg_url = get_logo_data_url_impl(*state, company, LogoKind::sidebar);
    ASSERT_TRUE(svg_url && *svg_url);
    // Encoding the source text directly and comparing shows that an SVG is stored as given, not
    // rewritten or reformatted.
    EXPECT_EQ(**svg_url, "data:image/svg+xml;base64," + crypto::base64_encode(svg));
    EXPECT_EQ(slot(LogoKind::invoice, company), *name);
}

// Walks the sidebar slot through upload, identical upload, replacement, removal and removal when
// already empty. The folder never holds more than the file the slot names.
TEST_F(LogosTest, ReplacingAndRemovingKeepOneFilePerSlot) {
    auto first = upload_logo_impl(window, *state, company, fixture("sidebar_128x128.png").string(), LogoKind::sidebar);
    ASSERT_TRUE(first);
    // The same content again: the same name, nothing deleted, and the page still hears of it.
    auto again = upload_logo_impl(window, *state, company, fixture("sidebar_128x128.png").string(), LogoKind::sidebar);
    ASSERT_TRUE(again);
    // Equal content gives an equal name, so here the old and the new file are the same one.
    // Cleaning up the "old" file without comparing names would delete the logo just saved.
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(stored_files(), std::vector<std::string>{*first});
    EXPECT_EQ(window.sent().size(), 2u);

    auto replaced = upload_logo_impl(window, *state, company,
                                     source("nowe.svg", R"(<svg xmlns="http://www.w3.org/2000/svg"/>)").string(),
                                     LogoKind::sidebar);
    ASSERT_TRUE(replaced);
    // Different content means a different name, so this replacement has to remove the earlier PNG
    // itself; nothing overwrites it.
    EXPECT_EQ(stored_files(), std::vector<std::string>{*replaced});

    ASSERT_TRUE(remove_logo_impl(window, *state, company, LogoKind::sidebar));
    EXPECT_EQ(slot(LogoKind::sidebar, company), std::nullopt);
    EXPECT_TRUE(stored_files().empty());
    // An empty slot: removal still clears it and tells the page.
    window.fail_with("window gone");
    test::LogCapture log;
    ASSERT_TRUE(remove_logo_impl(window, *state, company, LogoKind::sidebar));
    // Three uploads and two removals make five; the recorder also counts the attempt that failed.
    EXPECT_EQ(window.sent().size(), 5u);
    EXPECT_TRUE(log.contains(kTarget, "Failed to emit company:personalization-updated: window gone"));
    EXPECT_EQ(get_logo_data_url_impl(*state, company, LogoKind::sidebar).value(), std::nullopt);
}

// Starts from one accepted logo, so that the refused uploads have something to damage: the slot,
// the folder and the event count must all be as they were after that first upload.
TEST_F(LogosTest, RefusedUploadsLeaveSlotAndFolderAlone) {
    auto kept = upload_logo_impl(window, *state, company, fixture("invoice_800x300.png").string(), LogoKind::invoice);
    ASSERT_TRUE(kept);
    const auto files_before = stored_files();
    // One message covers scripts, event handlers, external references, stylesheets, DTDs and
    // foreignObject, so the cases below differ in content but not in expected text.
    const std::string unsafe = "Logo SVG nie może zawierać skryptów, obsługi zdarzeń ani odwołań do zasobów zewnętrznych";
    // A directory with a valid extension passes the check on the name and has to be caught by the
    // check for a regular file.
    fs::create_directory(sources / "katalog.png");

    struct Case {
        fs::path path;
        LogoKind kind;
        std::string expected;
    };
    // Sizes are exact, so a single pixel is enough to refuse: 801x300 for the invoice, 128x127 for
    // the sidebar. A perfect invoice PNG is refused for the sidebar, and one named just ".png" is
    // refused although its bytes are valid.
    const std::vector<Case> cases = {
        {fixture("invoice_801x300.png"), LogoKind::invoice,
         "Logo PNG musi mieć wymiary dokładnie 800x300 pikseli (otrzymano: 801x300)"},
        {fixture("invoice_800x300.png"), LogoKind::sidebar,
         "Logo PNG musi mieć wymiary dokładnie 128x128 pikseli (otrzymano: 800x300)"},
        {fixture("sidebar_128x127.png"), LogoKind::sidebar,
         "Logo PNG musi mieć wymiary dokładnie 128x128 pikseli (otrzymano: 128x127)"},
        {source("logo.jpg", "jpeg"), LogoKind::invoice, "Obsługiwane formaty logo: PNG lub SVG"},
        {source(".png", read_file(fixture("invoice_800x300.png"))), LogoKind::invoice,
         "Obsługiwane formaty logo: PNG lub SVG"},
        {source("tekst.png", "to nie jest obraz"), LogoKind::invoice, "Nie można odczytać pliku logo: invalid PNG signature"},
        {sources / "katalog.png", LogoKind::invoice, "Nie można odczytać pliku logo: to nie jest zwykły plik"},
        {sources / "brak.png", LogoKind::invoice, "Plik nie istnieje: " + (sources / "brak.png").string()},
        {source("skrypt.svg", R"(<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>)"),
         LogoKind::invoice, unsafe},
        {source("onload.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" onload='alert(1)'/>)"), LogoKind::invoice,
         unsafe},
        {source("obraz.svg",
                R"(<svg xmlns="http://www.w3.org/2000/svg"><image href="https://example.invalid/x.png"/></svg>)"),
         LogoKind::invoice, unsafe},
        {source("plik.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink">)"
                            R"(<use xlink:href="file:///etc/passwd#x"/></svg>)"),
         LogoKind::invoice, unsafe},
        {source("styl.svg", R"(<svg xmlns="http://www.w3.org/2000/svg"><style>@import url(https://x.invalid/a.css);</style></svg>)"),
         LogoKind::invoice, unsafe},
        {source("fill.svg", R"(<svg xmlns="http://www.w3.org/2000/svg"><rect fill='url(http://x.invalid/#g)'/></svg>)"),
         LogoKind::invoice, unsafe},
        {source("arkusz.svg", "<?xml-stylesheet href=\"http://x.invalid/s.css\"?><svg xmlns=\"http://www.w3.org/2000/svg\"/>"),
         LogoKind::invoice, unsafe},
        {source("dtd.svg", "<!DOCTYPE svg [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><svg xmlns=\"http://www.w3.org/2000/svg\">&e;</svg>"),
         LogoKind::invoice, unsafe},
        {source("html.svg", R"(<svg xmlns="http://www.w3.org/2000/svg"><foreignObject><p>x</p></foreignObject></svg>)"),
         LogoKind::invoice, unsafe},
    };
    for (const auto& c : cases) EXPECT_EQ(upload_error(c.path, c.kind), c.expected) << c.path;
    // Only the start is compared, because the rest of the message depends on how the broken XML is
    // reported.
    EXPECT_TRUE(upload_error(source("zepsuty.svg", "<svg")).starts_with("Nie można odczytać pliku logo: "));
    EXPECT_EQ(slot(LogoKind::invoice, company), *kept);
    EXPECT_EQ(slot(LogoKind::sidebar, company), std::nullopt);
    EXPECT_EQ(stored_files(), files_before);
    // The single event belongs to the accepted upload at the top; a refusal sends none.
    EXPECT_EQ(window.sent().size(), 1u);
}

// An inactive profile and an id with no row are treated alike: same code, same message, and no
// file left behind for a company that cannot show it.
TEST_F(LogosTest, OnlyActiveProfilesTakeALogo) {
    const auto deleted = db.add_company("Usunięta", false);
    for (std::int64_t id : {deleted, std::int64_t{999}}) {
        auto result = upload_logo_impl(window, *state, id, fixture("invoice_800x300.png").string(), LogoKind::invoice);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, "UNKNOWN");
        EXPECT_EQ(result.error().message, "Firma o ID " + std::to_string(id) + " nie istnieje lub jest nieaktywna");
    }
    EXPECT_TRUE(stored_files().empty());
    EXPECT_EQ(slot(LogoKind::invoice, deleted), std::nullopt);
}

// A file and a database row cannot be changed in one transaction, so a failed profile update must
// leave the folder as it was before the upload.
TEST_F(LogosTest, FailedProfileUpdateDeletesTheNewFileAndKeepsTheOld) {
    auto old_name = upload_logo_impl(window, *state, company, fixture("invoice_800x300.png").string(), LogoKind::invoice);
    ASSERT_TRUE(old_name);
    // The trigger aborts any update that sets logo_filename, so the failure comes after the
    // picture has passed its own checks. Its RAISE text surfaces as the error message.
    db.exec("CREATE TRIGGER no_logo BEFORE UPDATE OF logo_filename ON company_config "
            "BEGIN SELECT RAISE(ABORT, 'zapis zablokowany'); END");
    auto result = upload_logo_impl(window, *state, company,
                                   source("inne.svg", R"(<svg xmlns="http://www.w3.org/2000/svg"/>)").string(),
                                   LogoKind::invoice);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "zapis zablokowany");
    // The slot still names the old file, so that one must survive while nothing of the new SVG
    // remains.
    EXPECT_EQ(stored_files(), std::vector<std::string>{*old_name});
    EXPECT_EQ(slot(LogoKind::invoice, company), *old_name);

    // The same file as the slot already names is not deleted by the failed update.
    auto same = upload_logo_impl(window, *state, company, fixture("invoice_800x300.png").string(), LogoKind::invoice);
    ASSERT_FALSE(same);
    // Here the upload's file and the slot's file share one name. Deleting it as a leftover of the
    // failed update would leave the slot pointing at nothing.
    EXPECT_EQ(stored_files(), std::vector<std::string>{*old_name});
}

// A bad stored name is not an error for the reader: the call succeeds with no logo and a warning
// says why.
TEST_F(LogosTest, StoredNamesThatCannotBeReadGiveNoLogo) {
    test::LogCapture log;
    struct Case {
        std::string stored;
        std::string warning;
    };
    fs::create_directories(logos());
    // This file sits one level above the logo folder, so "../poza.png" leads to something that
    // really exists. The name itself must be refused, not just a missing file.
    std::ofstream(db.data_dir() / "poza.png") << "x";
    // The GIF exists on disk too, so its case can fail only on the extension.
    std::ofstream(logos() / "1_abcdef12.gif") << "x";
    const std::vector<Case> cases = {
        {"1_deadbeef.png", "has logo_filename='1_deadbeef.png' but file is missing from disk"},
        {"1_abcdef12.gif", "has logo_filename='1_abcdef12.gif' with unrecognized extension"},
        {"../poza.png", "has logo_filename='../poza.png' which is not a plain file name"},
        {"/etc/passwd.png", "which is not a plain file name"},
        {"..\\poza.png", "which is not a plain file name"},
    };
    for (const auto& c : cases) {
        // Written by SQL, because an upload generates its own names and would not store such
        // values.
        db.exec("UPDATE company_config SET logo_filename = ? WHERE id = ?", {c.stored, company});
        auto url = get_logo_data_url_impl(*state, company, LogoKind::invoice);
        ASSERT_TRUE(url) << c.stored;
        EXPECT_EQ(*url, std::nullopt) << c.stored;
        EXPECT_TRUE(log.contains(kTarget, c.warning)) << c.stored;
    }
    // Removing a slot that names a file outside the folder removes nothing there.
    db.exec("UPDATE company_config SET logo_filename = '../poza.png' WHERE id = ?", {company});
    // Removal succeeds even though the file could not be deleted: the slot is cleared and the
    // refusal is only logged, so a bad name does not stay stuck in the profile.
    ASSERT_TRUE(remove_logo_impl(window, *state, company, LogoKind::invoice));
    EXPECT_TRUE(fs::exists(db.data_dir() / "poza.png"));
    EXPECT_TRUE(log.contains(kTarget, "Failed to remove logo na fakturze file '../poza.png'"));
    EXPECT_EQ(slot(LogoKind::invoice, company), std::nullopt);

    // No row and a NULL column both read as no logo.
    EXPECT_EQ(fetch_logo_filename(db.pool(), 999, LogoKind::invoice).value(), std::nullopt);
}

// Deletion accepts bare file names only, and its result tells "refused" from "nothing left to do":
// a plain name whose file is already gone still counts as success.
TEST(LogoStore, DeleteTakesOnlyPlainNames) {
    test::TempDir dir;
    fs::create_directories(dir / "logos");
    std::ofstream(dir / "logos" / "7_3fa94c01.png") << "x";
    std::ofstream(dir / "x.png") << "x";
    EXPECT_TRUE(invoice_pdf::logo::delete_logo_file(dir.path(), "7_3fa94c01.png"));
    EXPECT_FALSE(fs::exists(dir / "logos" / "7_3fa94c01.png"));
    EXPECT_TRUE(invoice_pdf::logo::delete_logo_file(dir.path(), "7_3fa94c01.png"));  // already gone
    // The explicit length 7 keeps the NUL and the "y" after it in the view. Read as a C string the
    // name would end at "x.png", so the check has to look at the full length.
    for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                                 std::string_view("../x.png"), std::string_view("a/b.png"),
                                 std::string_view("a\\b.png"), std::string_view("x.png\0y", 7)}) {
        EXPECT_FALSE(invoice_pdf::logo::delete_logo_file(dir.path(), bad)) << bad;
    }
    // The bad name "../x.png" pointed at this file from the logo folder, so its survival shows
    // that nothing outside was touched.
    EXPECT_TRUE(fs::exists(dir / "x.png"));

    EXPECT_EQ(invoice_pdf::logo::format_from_filename("LOGO.PNG"), invoice_pdf::logo::LogoFormat::Png);
    EXPECT_EQ(invoice_pdf::logo::format_from_filename("Logo.Svg"), invoice_pdf::logo::LogoFormat::Svg);
    // A bare ".png" has a format as far as this function goes, although uploading a file with that
    // name is refused.
    EXPECT_EQ(invoice_pdf::logo::format_from_filename(".png"), invoice_pdf::logo::LogoFormat::Png);
    // Without a dot the text is a name, not an extension, so there is no format.
    EXPECT_EQ(invoice_pdf::logo::format_from_filename("png"), std::nullopt);
    EXPECT_EQ(invoice_pdf::logo::format_from_filename("logo.jpg"), std::nullopt);
}

}  // namespace
}  // namespace fakton::commands
