/*
 * Turns the receipt text stored with one invoice into a pair of file name and content.
 * get_invoice_upo_file resolves the active company, runs a single query limited to that company,
 * and hands the number it read to upo_file_name. The pooled connection lives only in the inner
 * block, so it is given back before the result is built. Failures return as Polish texts for the
 * user, while the log lines carry the ids.
 */
#include "commands/upo_file.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include "app_state/app_state.hpp"
#include "db/pool.hpp"
#include "util/log.hpp"
#include "util/text_util.hpp"
#include "util/util.hpp"

namespace fakton::commands {

std::string upo_file_name(std::optional<std::string_view> ksef_number) {
    const std::string_view trimmed = util::text_util::trim(ksef_number.value_or(""));
    std::string name;
    // Walks by decoded character, so a multi-byte letter becomes one "_", not one per byte: "ż/1"
    // gives "UPO___1.xml". A length of 0 is raised to 1, otherwise the loop would never advance.
    for (std::size_t i = 0; i < trimmed.size();) {
        char32_t c = 0;
        std::size_t length = util::text_util::decode_at(trimmed, i, c);
        if (length == 0) length = 1;
        const bool keep = length == 1 && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                          c == '-');
        name += keep ? static_cast<char>(c) : '_';
        i += length;
    }
    return name.empty() ? "UPO.xml" : "UPO_" + name + ".xml";
}

util::Result<UpoFile> get_invoice_upo_file(const app_state::AppState& state, std::int64_t invoice_id) {
    auto company = state.require_company_id();
    if (!company) return std::unexpected(company.error());
    const db::Pool pool = state.db();
    auto logger = util::log::get("app_lib::commands::upo_file");
    std::optional<std::string> ksef_number;
    std::optional<std::string> xml;
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(util::log_and_err("Nie udało się załadować faktury", conn.error()));
        try {
            // Filtering on company_id as well makes another company's invoice look the same as a
            // missing one.
            auto query = (*conn)->prepare("SELECT ksef_number, upo_xml FROM invoices WHERE id = ? AND company_id = ?");
            query->bind(1, invoice_id);
            query->bind(2, *company);
            if (!query->executeStep()) {
                logger->warn("get_invoice_upo_file: invoice {} not found for company {}", invoice_id, *company);
                return std::unexpected(std::string("Faktura nie istnieje lub nie należy do aktywnej firmy"));
            }
            // A NULL number is no failure; it only leads to the plain name "UPO.xml". A NULL text
            // is refused below, like a blank one.
            if (!query->getColumn(0).isNull()) ksef_number = query->getColumn(0).getString();
            if (!query->getColumn(1).isNull()) xml = query->getColumn(1).getString();
        } catch (const std::exception& e) {
            return std::unexpected(util::log_and_err("Nie udało się załadować faktury", e.what()));
        }
    }
    if (!xml || util::text_util::is_blank(*xml)) {
        logger->warn("get_invoice_upo_file: invoice {} has no stored UPO XML", invoice_id);
        return std::unexpected(std::string(
            "Aplikacja nie ma zapisanej treści UPO tej faktury (data przyjęcia pochodzi z innego źródła, np. z kopii "
            "zapasowej albo importu konfiguracji), więc nie ma czego zapisać."));
    }
    return UpoFile{.file_name = upo_file_name(ksef_number), .xml = std::move(*xml)};
}

const records::RecordSpec<UpoFile>& UpoFile::json_spec() {
    using records::field;
    // Built once, on the first call; the quoted names are the JSON keys.
    static const auto spec = records::record_spec<UpoFile>("UpoFile", field("file_name", &UpoFile::file_name),
                                                           field("xml", &UpoFile::xml));
    return spec;
}

}  // namespace fakton::commands
