// An export package as it comes from KSeF: the ZIP archive is encrypted with the package's key
// and decrypted again the way each part is, listed and unpacked entry by entry within the
// package's limits, every invoice entry is read as an FA(3) document whose amounts must stay
// in range, and what was read is stored through the sync's chunk store into a migrated
// database of its own. A stored document reads back with its number and totals; one that
// fails leaves no row behind. The chunk is never committed, so each input starts empty.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include <SQLiteCpp/Statement.h>

#include "crypto/aes.hpp"
#include "db/pool.hpp"
#include "fuzz.hpp"
#include "invoice_xml/xml_parser.hpp"
#include "ksef_sync/package_reader.hpp"
#include "ksef_sync/store.hpp"
#include "util/amount_range.hpp"

namespace {

using namespace fakton;

constexpr std::string_view kCompanyNip = "5260250274";

// The database lives for the whole run and goes with its folder at exit.
struct Scratch {
    std::filesystem::path dir;
    std::optional<db::Pool> pool;
    std::int64_t company = 0;

    Scratch() {
        std::string pattern = (std::filesystem::temp_directory_path() / "fuzz-export-package-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        auto made = db::create_pool(dir, records::KsefEnvironment::test);
        if (!made) std::abort();
        pool.emplace(std::move(*made));
        auto conn = pool->acquire();
        if (!conn) std::abort();
        (*conn)->prepare("INSERT INTO company_config (company_name, nip, invoice_number_pattern, next_invoice_sequence, "
                         "last_sequence_period, street, building_number, postal_code, city) VALUES ('Firma', '" +
                         std::string(kCompanyNip) +
                         "', 'FV/{NNN}/{YYYY}', 1, '', 'Długa', '5', '00-950', 'Warszawa')")
            ->exec();
        company = (*conn)->db().getLastInsertRowid();
    }
    ~Scratch() {
        pool.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

Scratch& scratch() {
    static Scratch instance;
    return instance;
}

std::int64_t count_rows(db::Connection& conn, const char* sql, std::string_view ksef_number) {
    auto st = conn.prepare(sql);
    st->bind(1, std::string(ksef_number));
    st->executeStep();
    return st->getColumn(0).getInt64();
}

// The stored invoice of the number, as the store wrote it, against what was parsed.
bool reads_back(db::Connection& conn, std::int64_t company, std::string_view ksef_number,
                const invoice_xml::ParsedInvoice& parsed) {
    auto st = conn.prepare(
        "SELECT invoice_number, net_total, vat_total, gross_total FROM invoices WHERE ksef_number = ? AND "
        "company_id = ?");
    st->bind(1, std::string(ksef_number));
    st->bind(2, company);
    if (!st->executeStep()) return false;
    const bool same = st->getColumn(0).getString() == parsed.invoice_number &&
                      st->getColumn(1).getDouble() == parsed.net_total &&
                      st->getColumn(2).getDouble() == parsed.vat_total &&
                      st->getColumn(3).getDouble() == parsed.gross_total;
    return same && !st->executeStep();
}

}  // namespace

void fuzz_one(std::string_view input) {
    static const crypto::AesKey key = crypto::generate_aes_key();
    static const crypto::AesIv iv = crypto::generate_iv();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(input.data());
    const auto sealed = crypto::aes_encrypt(key, iv, std::span(bytes, input.size()));
    auto archive = crypto::aes_decrypt(key, iv, sealed);
    if (!archive || archive->size() != input.size()) __builtin_trap();

    // Two invoices by KSeF's count: a package listing more entries than that and a few is refused.
    auto reader = ksef_sync::PackageReader::open(*archive, 2);
    if (!reader) return;
    Scratch& db = scratch();
    auto chunk = ksef_sync::ChunkStore::begin(*db.pool, nullptr, nullptr);
    if (!chunk) __builtin_trap();
    std::set<std::string, std::less<>> kept;  // numbers stored by an earlier entry of this package
    while (auto next = reader->next()) {
        if (!*next) continue;
        const std::string& number = (*next)->ksef_number;
        if (number.empty() || (*next)->file_name != number + ".xml") __builtin_trap();
        auto parsed = invoice_xml::parse_fa3_xml((*next)->xml);
        if (!parsed) continue;
        for (const double total : {parsed->gross_total, parsed->net_total, parsed->vat_total})
            if (!util::amount_in_range(total)) __builtin_trap();

        const bool received = ksef_sync::subject3_direction(*parsed, kCompanyNip);
        auto stored = chunk->store(db.company, number, *parsed, received);
        db::Connection& conn = chunk->connection();
        if (!stored) {
            if (kept.contains(number)) continue;
            if (count_rows(conn, "SELECT COUNT(*) FROM invoices WHERE ksef_number = ?", number) != 0 ||
                count_rows(conn, "SELECT COUNT(*) FROM ksef_synced_numbers WHERE ksef_number = ?", number) != 0)
                __builtin_trap();
            continue;
        }
        if (stored->kind == ksef_sync::StoreOutcome::Kind::New && !reads_back(conn, db.company, number, *parsed))
            __builtin_trap();
        kept.insert(number);
    }
}
