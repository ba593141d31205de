/*
 * Checks how KSeF failure texts become a stored credential error for a company, and when that
 * record stops counting. The fixture opens a database in a temporary directory with company 1
 * holding an encrypted token; tests report failures against it and read the record back. Events
 * land in a recording sink, so a test can count the announcements. A record is tied to the
 * fingerprint of the login data, so saving a token after a failure makes it read as absent.
 */
#include "ksef/credential_error.hpp"

#include <mutex>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "core_events/sinks.hpp"
#include "crypto/token_crypto.hpp"
#include "support/temp_dir.hpp"

namespace fakton::ksef {
namespace {

// emit takes the lock, but the tests read events without it, which holds only while nothing else
// is emitting.
struct RecordingSink final : core_events::EventSink {
    void emit(records::Event event, nlohmann::json payload) noexcept override {
        std::lock_guard lock(mutex);
        events.emplace_back(event, std::move(payload));
    }
    std::mutex mutex;
    std::vector<std::pair<records::Event, nlohmann::json>> events;
};

class CredentialErrorTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = db::create_pool(dir_.path(), records::KsefEnvironment::test);
        // A fatal failure here skips the test body as well, so no test dereferences an empty
        // pool_.
        ASSERT_TRUE(opened.has_value()) << opened.error();
        pool_.emplace(std::move(*opened));
        // The row must exist before set_token, whose UPDATE would otherwise match nothing and
        // report no error.
        run("INSERT INTO company_config (id, company_name, nip) VALUES (1, 'Firma A', '5260250274')");
        set_token(crypto::encrypt_token("token-1"));
    }
    void run(const std::string& sql) {
        auto conn = pool_->acquire();
        SQLite::Statement(conn->db(), sql).exec();
    }
    void set_token(const std::string& stored) {
        auto conn = pool_->acquire();
        SQLite::Statement update(conn->db(), "UPDATE company_config SET ksef_token_encrypted = ? WHERE id = 1");
        update.bind(1, stored);
        update.exec();
    }

    // Declared before pool_, so the pool is destroyed first, while the directory object still
    // exists.
    test::TempDir dir_;
    std::optional<db::Pool> pool_;
    RecordingSink sink_;
};

TEST(CredentialErrorKinds, ClassifiedFromTheErrorText) {
    using K = CredentialErrorKind;
    const struct {
        const char* text;
        std::optional<K> kind;
    } cases[] = {
        {"KSeF odrzucił token (kod 450)", K::token_rejected},
        {"KSeF odrzucił token (kod 999)", std::nullopt},
        {"KSeF odrzucił token (kod abc)", std::nullopt},
        {"x (kod 460): y (kod 450)", K::certificate_rejected},
        {"(kod 415)", K::no_permission},
        {"(kod 425) (kod 470) (kod 480)", K::blocked},
        {"(kod 99999999)", std::nullopt},
        {"KSeF: persistent 401 after re-auth — token may be revoked (kod 450)", K::no_permission},
        {"Nie udało się odszyfrować tokenu KSeF: zły klucz", K::token_rejected},
        {"KSeF network error: reset", std::nullopt},
    };
    // The wording about a persistent 401 outranks the code beside it: 450 alone gives
    // token_rejected, yet that text gives no_permission.
    for (const auto& c : cases) EXPECT_EQ(classify_credential_error(c.text), c.kind) << c.text;
}

TEST_F(CredentialErrorTest, NoLoginDataHasTheFingerprintOfOneLineFeed) {
    run("INSERT INTO company_config (id, company_name, nip) VALUES (2, 'B', '1234563218')");
    EXPECT_EQ(credential_fingerprint(*pool_, 2), "01bba58d5d56d6183690643a7b60e2f5cb1ee8f337086ea605e201acbf868a98");
    // Company 99 has no row at all and company 2 has a row without login data, so a fingerprint
    // cannot tell the two apart.
    EXPECT_EQ(credential_fingerprint(*pool_, 99), "01bba58d5d56d6183690643a7b60e2f5cb1ee8f337086ea605e201acbf868a98");
}

TEST_F(CredentialErrorTest, OneEventPerNewKindAndLoginDataChangesLiftTheRecord) {
    const auto snapshot = credential_snapshot(*pool_, 1);
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_TRUE(note_credential_failure(*pool_, sink_, 1, "Błąd (kod 450)", snapshot));
    // True means the text was recognised as a credential error, not that an event went out: the
    // repeated kind adds none.
    EXPECT_TRUE(note_credential_failure(*pool_, sink_, 1, "Błąd znowu (kod 450)", snapshot));
    ASSERT_EQ(sink_.events.size(), 1u);
    EXPECT_EQ(sink_.events[0].first, records::Event::KsefCredentialError);
    EXPECT_EQ(sink_.events[0].second, (nlohmann::json{{"company_id", 1}, {"company_name", "Firma A"},
                                                      {"kind", "token_rejected"}, {"message", "Błąd (kod 450)"}}));
    EXPECT_TRUE(note_credential_failure(*pool_, sink_, 1, "Odmowa (kod 415)", std::nullopt));
    EXPECT_EQ(sink_.events.size(), 2u);
    // An unclassified text returns false and leaves the earlier no_permission record in place, as
    // the read below shows.
    EXPECT_FALSE(note_credential_failure(*pool_, sink_, 1, "KSeF network error: reset", std::nullopt));

    auto current = get_credential_error(*pool_, 1);
    ASSERT_TRUE(current.has_value());
    ASSERT_TRUE(current->has_value());
    EXPECT_EQ((*current)->kind, CredentialErrorKind::no_permission);
    EXPECT_TRUE((*current)->occurred_at.ends_with("+00:00"));

    set_token(crypto::encrypt_token("token-1"));  // the same token saved again: a new fingerprint
    EXPECT_EQ(get_credential_error(*pool_, 1).value(), std::nullopt);
    // Reading the outdated record as absent did not delete it: the first clear still finds it, the
    // second has nothing left.
    EXPECT_EQ(clear_credential_error(*pool_, 1), true);
    EXPECT_EQ(clear_credential_error(*pool_, 1), false);
}

TEST_F(CredentialErrorTest, PlainTokensAndUnknownKindsReadAsNothing) {
    set_token("plain-token");
    EXPECT_EQ(credential_snapshot(*pool_, 1), std::nullopt);
    // Without a snapshot the fingerprint is taken after the failure.
    EXPECT_TRUE(note_credential_failure(*pool_, sink_, 1, "(kod 460)", std::nullopt));
    ASSERT_TRUE(get_credential_error(*pool_, 1)->has_value());
    // A row edited to an unknown kind: the CHECK forbids it, so rebuild the table without it.
    run("CREATE TABLE t AS SELECT * FROM ksef_credential_errors");
    run("DROP TABLE ksef_credential_errors");
    run("ALTER TABLE t RENAME TO ksef_credential_errors");
    run("UPDATE ksef_credential_errors SET kind = 'odd'");
    EXPECT_EQ(get_credential_error(*pool_, 1).value(), std::nullopt);
    // A company without a row gets a name built from its id.
    EXPECT_EQ(company_name(*pool_, 42), "Firma 42");
}

}  // namespace
}  // namespace fakton::ksef
