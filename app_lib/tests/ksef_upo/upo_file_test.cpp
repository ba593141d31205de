// The stored UPO handed to the page as a file: its name from the KSeF number, the XML as
// stored, and the refusals when there is nothing to save.

#include "commands/upo_file.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "app_state/app_state.hpp"
#include "support/temp_dir.hpp"

namespace fakton::commands {
namespace {

// The name is trimmed first, then each character other than a letter, digit or dash becomes an
// underscore.
TEST(UpoFileName, KeepsLettersDigitsAndDashes) {
    EXPECT_EQ(upo_file_name("5260250274-20250626-ABCDEF012345-AB"), "UPO_5260250274-20250626-ABCDEF012345-AB.xml");
    EXPECT_EQ(upo_file_name("  a/b "), "UPO_a_b.xml");
    // The inner space, the slash and the dot each give one underscore; the outer spaces give none.
    EXPECT_EQ(upo_file_name(" AB 12/3.x "), "UPO_AB_12_3_x.xml");
    // A no-break space is trimmed like ordinary white space. With nothing left, the underscore
    // after UPO is dropped too.
    EXPECT_EQ(upo_file_name("\u00a0 \t"), "UPO.xml");
    EXPECT_EQ(upo_file_name(""), "UPO.xml");
    EXPECT_EQ(upo_file_name(std::nullopt), "UPO.xml");
    // One underscore for each letter, although each takes two bytes in UTF-8: four of them after
    // the one that follows UPO.
    EXPECT_EQ(upo_file_name("żółć"), "UPO_____.xml");
}

TEST(InvoiceUpoFile, StoredXmlAsIsOrARefusal) {
    test::TempDir dir;
    auto pool = db::create_pool(dir.path(), records::KsefEnvironment::test);
    ASSERT_TRUE(pool) << pool.error();
    auto state = app_state::AppState::create(*pool, records::KsefEnvironment::test, dir.path(), 1);
    {
        // The statement and the connection are held only inside this block and are released before
        // the command runs.
        auto conn = pool->acquire();
        conn->db().exec("INSERT INTO company_config (id, company_name, nip) VALUES (1, 'A', '5260250274'), "
                        "(2, 'B', '1234563218')");
        SQLite::Statement add(conn->db(), "INSERT INTO invoices (id, company_id, invoice_number, issue_date, "
                                          "direction, ksef_number, upo_xml) VALUES (?, ?, ?, '2026-01-02', 'issued', ?, ?)");
        auto insert = [&](int id, int company, const char* number, const char* xml) {
            // A statement that has run must be reset before it is bound again. Reset keeps the old
            // bindings, so a null pointer binds NULL explicitly; otherwise the previous row's
            // value would be inserted again.
            add.reset();
            add.bind(1, id);
            add.bind(2, company);
            add.bind(3, "FV/" + std::to_string(id));
            number ? add.bind(4, number) : add.bind(4);
            xml ? add.bind(5, xml) : add.bind(5);
            add.exec();
        };
        // The spaces round the number are trimmed for the file name, but the line breaks round the
        // XML must come back unchanged.
        insert(1, 1, " AB 12/3 ", "\n <?xml version=\"1.0\"?><Potwierdzenie>ą</Potwierdzenie>\r\n");
        insert(2, 1, nullptr, "<UPO/>");
        insert(3, 1, "X3", nullptr);
        // Nothing but line breaks counts as no stored receipt, the same as NULL in row 3.
        insert(4, 1, "X4", "\n\n");
        // This row has a receipt but belongs to company 2, while the state was created for company
        // 1. It gets the same answer as id 99, which does not exist.
        insert(5, 2, "X", "<UPO/>");
    }
    const std::string kNoUpo =
        "Aplikacja nie ma zapisanej treści UPO tej faktury (data przyjęcia pochodzi z innego źródła, np. z kopii "
        "zapasowej albo importu konfiguracji), więc nie ma czego zapisać.";
    const std::string kNotFound = "Faktura nie istnieje lub nie należy do aktywnej firmy";
    struct Case {
        std::int64_t id;
        // Holds either a file or an error, so one comparison serves both the successes and the
        // refusals.
        util::Result<UpoFile> expected;
    };
    const Case cases[] = {
        {1, UpoFile{"UPO_AB_12_3.xml", "\n <?xml version=\"1.0\"?><Potwierdzenie>ą</Potwierdzenie>\r\n"}},
        {2, UpoFile{"UPO.xml", "<UPO/>"}},
        {3, std::unexpected(kNoUpo)},
        {4, std::unexpected(kNoUpo)},
        {5, std::unexpected(kNotFound)},
        {99, std::unexpected(kNotFound)},
    };
    for (const Case& c : cases) EXPECT_EQ(get_invoice_upo_file(*state, c.id), c.expected) << c.id;
}

}  // namespace
}  // namespace fakton::commands
