// Foreign-currency invoices across an NBP outage, through the command line and the agent's
// tools: what the user reads while NBP cannot be reached.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/registry/registry.hpp"
#include "cli_fixture.hpp"
#include "nbp/rates.hpp"
#include "support/fake_nbp.hpp"

namespace fakton::test {
namespace {

using namespace fakton::cli::registry;

constexpr const char* kUnreachable =
    "Nie udało się połączyć z NBP, więc kursu nie pobrano: serwis NBP jest niedostępny albo nie ma połączenia z "
    "internetem. Spróbuj ponownie później.";

const Entry* tool(std::string_view name) {
    for (const Entry* e : all())
        if (e->name() == name && e->exposure() != Exposure::cli_only) return e;
    return nullptr;
}

// A base address where nothing listens: every fetch fails to connect.
std::string closed_address() {
    FakeNbp gone;
    return gone.base_address();
}

// The words of the connection library, which stay in the log: standard error carries the
// log's lines (time stamp first, FAKTON_LOG sets their level) beside the program's own, and
// only the program's own are checked.
void expect_no_transport_text(const std::string& text) {
    static const std::regex log_line(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d+Z (trace|debug|info|warning|error) )");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_search(line, log_line)) continue;
        for (const char* words : {"Failed to connect", "Couldn't connect", "port 9", "after 0 ms", "Connection refused"})
            EXPECT_EQ(line.find(words), std::string::npos) << words << " in: " << line;
    }
}

class NbpOutage : public CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        machine_.add_company_address(company_);
        machine_.exec(
            "INSERT INTO ksef_certificates (company_id, serial_number, certificate_type, enrollment_status, valid_to) "
            "VALUES (" +
            std::to_string(company_) + ", 'SN-1', 'offline', 'active', '2099-12-31 00:00:00')");
    }

    util::Result<nlohmann::json> as_agent(nbp::NbpRates& rates, std::string_view name, const nlohmann::json& args) {
        const auto data_dir = machine_.data_dir();
        Ctx ctx{.data_dir = data_dir,
                .company_id = company_,
                .pool = machine_.pool(),
                .nbp = rates,
                .env = records::KsefEnvironment::test,
                .via_mcp = true};
        auto prepared = tool(name)->prepare_mcp(ctx, args);
        if (!prepared) return std::unexpected(prepared.error().message);
        return (*prepared)();
    }

    static nlohmann::json invoice(std::optional<double> agreed, std::optional<double> vat_rate) {
        nlohmann::json p = {
            {"issue_date", "2025-03-11"},
            {"sale_date", "2025-03-11"},
            {"currency_code", "EUR"},
            {"contractor_name", "Kupiec"},
            {"contractor_nip", "1234563218"},
            {"contractor_street", "Polna"},
            {"contractor_building_number", "2"},
            {"contractor_postal_code", "00-002"},
            {"contractor_city", "Kraków"},
            {"contractor_country_code", "PL"},
            {"line_items", {{{"name", "Usługa"}, {"quantity", 1}, {"unit_net_price", 100}, {"vat_rate", "23"}}}},
        };
        if (agreed) p["exchange_rate_info"] = {{"rate", *agreed}, {"date", "2025-03-10"}};
        if (vat_rate) p["vat_exchange_rate"] = *vat_rate;
        return p;
    }
};

// With both rates typed and NBP down, the invoice is saved and the user is told, in the
// program's own words, that NBP could not be reached: on standard error of the subcommand
// and in the agent tool's reply.
TEST_F(NbpOutage, TheUserReadsAPolishSentenceOnEveryChannel) {
    const auto result = cli({"create-invoice", "--from-json", "-"}, invoice(4.1778, 4.1778).dump());
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.err.find(kUnreachable), std::string::npos) << result.err;
    expect_no_transport_text(result.err);
    expect_no_transport_text(result.out);

    nbp::NbpRates down(nbp::NbpSettings{.base_address = closed_address()});
    auto reply = as_agent(down, "create_invoice", {{"invoice", invoice(4.1778, 4.1778)}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["nbp_rate_error"], kUnreachable) << *reply;
    expect_no_transport_text(reply->dump());
}

// Both channels across an outage: the agent's create_invoice and the command line's
// `create-invoice` while NBP is down, then finalize_invoice / `finalize-invoice` once it
// answers. A VAT rate a hundred times NBP's stays a draft; the agreed rate alone is completed
// by NBP's VAT rate; both rates within the band go out as typed.
TEST_F(NbpOutage, BothChannelsJudgeTheRatesOnceNbpAnswers) {
    nbp::NbpRates down(nbp::NbpSettings{.base_address = closed_address()});
    FakeNbp nbp;
    nbp::NbpRates up(nbp::NbpSettings{.base_address = nbp.base_address()});
    const struct {
        const char* name;
        double agreed;
        std::optional<double> vat_rate;
        std::string refusal;  // empty: finalised
        std::string rates_after;
    } cases[] = {
        {"VAT rate a hundred times NBP's", 4.1778, 417.78,
         "Kurs do przeliczenia VAT 417,7800 EUR odbiega od kursu NBP 4,1778 z dnia 2025-03-10 (tabela "
         "047/A/NBP/2025) więcej niż dwukrotnie",
         ""},
        {"agreed rate only", 4.25, std::nullopt, "", "4.25 4.1778"},
        {"both within the band", 4.25, 4.2, "", "4.25 4.2"},
    };
    // The draft's id, made while NBP is down, and the finalisation's refusal ("" when finalised).
    using Made = util::Result<std::int64_t>;
    const std::vector<std::pair<const char*, std::function<Made(const nlohmann::json&)>>> creators{
        {"agent",
         [&](const nlohmann::json& p) -> Made {
             auto made = as_agent(down, "create_invoice", {{"invoice", p}});
             if (!made) return std::unexpected(made.error());
             EXPECT_TRUE(made->contains("nbp_rate_error")) << *made;
             return (*made)["invoice"]["id"].get<std::int64_t>();
         }},
        {"command line",
         [&](const nlohmann::json& p) -> Made {
             // The machine's NBP address is one where nothing listens.
             const auto made = cli({"create-invoice", "--from-json", "-"}, p.dump());
             if (made.status != 0) return std::unexpected(made.out + made.err);
             EXPECT_NE(made.err.find("kursu NBP"), std::string::npos) << made.err;
             return stdout_json(made)["data"]["invoice"]["id"].get<std::int64_t>();
         }},
    };
    const auto finalise = [&](const char* channel, std::int64_t id) -> util::Result<void> {
        if (std::string(channel) == "agent") {
            auto done = as_agent(up, "finalize_invoice", {{"id", id}});
            if (!done) return std::unexpected(done.error());
            return {};
        }
        const auto done = machine_.run(CliRun{.args = {"--env", "test", "finalize-invoice", std::to_string(id)},
                                              .extra_env = {{nbp::nbp_base_address_env, nbp.base_address()}}});
        if (done.status == 0) return {};
        return std::unexpected(stdout_json(done).value("error", done.out + done.err));
    };
    for (const auto& [channel, create] : creators) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(channel) + ": " + c.name);
            auto made = create(invoice(c.agreed, c.vat_rate));
            ASSERT_TRUE(made) << made.error();
            const std::int64_t id = *made;
            auto finalised = finalise(channel, id);
            const auto row = [&](const std::string& column) {
                auto conn = machine_.pool().acquire();
                SQLite::Statement st(conn->db(), "SELECT " + column + " FROM invoices WHERE id = ?");
                st.bind(1, id);
                EXPECT_TRUE(st.executeStep());
                return st.getColumn(0).getString();
            };
            if (!c.refusal.empty()) {
                EXPECT_FALSE(finalised);
                if (!finalised) {
                    EXPECT_EQ(finalised.error().rfind(c.refusal, 0), 0u) << finalised.error();
                }
                EXPECT_EQ(row("ksef_status"), "draft");
                continue;
            }
            EXPECT_TRUE(finalised) << finalised.error();
            EXPECT_EQ(row("ksef_status"), "ready_to_send");
            EXPECT_EQ(row("exchange_rate || ' ' || vat_exchange_rate"), c.rates_after);
        }
    }
}

}  // namespace
}  // namespace fakton::test
