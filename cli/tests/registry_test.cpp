// The registry and its adapters in process: order and lookup, the JSON readers of the
// parameter records as an MCP call meets them, the tool definitions and their schemas.

#include "cli/registry/registry.hpp"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "cli/app.hpp"
#include "db/pool.hpp"
#include "nbp/rates.hpp"
#include "support/case_name.hpp"
#include "support/command.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace fakton::test {
namespace {

using namespace fakton::cli::registry;

// Walks the entries in registry order and returns the first whose name matches. Some names occur
// twice (create_invoice, mark_invoice_paid, monthly_summary), and for those the earlier entry
// wins. An unknown name gives nullptr, which the tests below dereference unchecked, so a name
// passed here must exist in the registry.
const Entry* by_name(std::string_view name) {
    for (const Entry* e : all())
        if (e->name() == name) return e;
    return nullptr;
}

// Gives each test its own database pool in a fresh temporary directory. The parameterised Readers
// suite inherits it for the same setup.
class Registry : public ::testing::Test {
protected:
    // Members are initialised in declaration order, so dir_ already exists when its path is handed
    // to create_pool. Moving pool_ above dir_ would break this.
    Registry() : pool_(*db::create_pool(dir_.path(), records::KsefEnvironment::test)) {}

    // Prepares the tool with the arguments but does not run the handler it gets back, so accepted
    // arguments carry out no tool action. The result is the error message, or an empty string when
    // the arguments were accepted. The code is checked with EXPECT because ASSERT may only be used
    // in functions that return void.
    std::string mcp_error(std::string_view tool, const nlohmann::json& args) {
        // The fixture inserts no company row itself; the id merely fills the context. Setting
        // via_mcp marks the call as coming from an agent, not from the command line.
        Ctx ctx{.data_dir = dir_.path(), .company_id = 1, .pool = pool_, .nbp = nbp_, .via_mcp = true};
        auto prepared = by_name(tool)->prepare_mcp(ctx, args);
        if (prepared) return "";
        EXPECT_EQ(prepared.error().code, -32602);
        return prepared.error().message;
    }

    // Destruction runs in reverse, so the pool is gone before the directory that holds its
    // database.
    TempDir dir_;
    db::Pool pool_;
    nbp::NbpRates nbp_;
};

// Pins the registry order as a contract, then the rule that the command line finds entries by
// subcommand name, not by tool name.
TEST_F(Registry, OrderAndSubcommandLookup) {
    std::vector<std::string> names;
    for (const Entry* e : all()) names.emplace_back(e->name());
    // The whole list is compared at once, so an added, removed, renamed or moved entry fails here
    // and must be entered at its place. The adjacent repeats are separate entries that share one
    // tool name.
    EXPECT_EQ(names, (std::vector<std::string>{"attach_file",
                                               "get_attachments",
                                               "remove_attachment",
                                               "list_contractors",
                                               "get_contractor",
                                               "create_contractor",
                                               "update_contractor",
                                               "delete_contractor",
                                               "lookup_company_by_nip",
                                               "sync_now",
                                               "send_now",
                                               "get_daemon_status",
                                               "create_invoice",
                                               "create_invoice",
                                               "list_invoices",
                                               "get_invoice",
                                               "open_invoice",
                                               "export_invoice",
                                               "finalize_invoice",
                                               "unfinalize_invoice",
                                               "mark_invoice_paid",
                                               "mark_invoice_paid",
                                               "mark_unpaid",
                                               "copy_invoice",
                                               "generate_payment_file",
                                               "ksef_authorize",
                                               "list_products",
                                               "get_product",
                                               "create_product",
                                               "update_product",
                                               "delete_product",
                                               "list_proformas",
                                               "get_proforma",
                                               "create_proforma",
                                               "convert_proforma",
                                               "cancel_proforma",
                                               "list_recurring",
                                               "get_recurring",
                                               "pause_recurring",
                                               "resume_recurring",
                                               "delete_recurring",
                                               "generate_recurring",
                                               "create_recurring_from_invoice",
                                               "list_templates",
                                               "monthly_summary",
                                               "monthly_summary",
                                               "dashboard_stats",
                                               "fetch_nbp_rate",
                                               "status"}));
    // Compares pointers, not names: both lookups must lead to the very same entry object. The
    // subcommand is spelled with hyphens where the tool has underscores.
    EXPECT_EQ(find_cli("list-invoices"), by_name("list_invoices"));
    // These are near misses. The first is a tool name with underscores; "export" is an alias,
    // which tree_scope resolves to export-invoice in the test below but find_cli does not;
    // lookup-company-by-nip and attach-file are tools of the registry that have no subcommand of
    // that name.
    for (const char* none : {"list_invoices", "export", "lookup-company-by-nip", "attach-file", "proforma", "help"})
        EXPECT_EQ(find_cli(none), nullptr) << none;
    EXPECT_EQ(find_cli("cancel-proforma"), by_name("cancel_proforma"));
    // An extra text is appended to the description as it stands.
    EXPECT_EQ(by_name("get_proforma")->mcp_tool()["description"],
              "Get pro-forma details together with the invoice it was realized into, if any (Szczegóły pro-formy wraz "
              "z fakturą zrealizowaną). Read-only.");
}

// A parse builds only the subcommand the first word names, by name or alias; whatever lists or
// compares the subcommands (help, a typo, none typed) gets them all, and the version alone none.
TEST(CommandTree, TheTreeAParseNeeds) {
    // One command line and the scope expected from it. With all false and only null, the scope
    // names no subcommand at all, which is the version case.
    struct Case {
        std::vector<std::string> args;
        bool all;
        const char* only;  // the subcommand, when not all
    };
    // The pairs differ in one point each. The value of an option before the subcommand must not be
    // taken for it: in "--env test list-invoices" the word is list-invoices, not test. An alias
    // resolves to the full name, so summary gives monthly-summary. Help after a subcommand keeps
    // the narrow scope, while help before it asks for everything and also overrides --version.
    const std::vector<Case> cases = {
        {{"fakton", "--env", "test", "list-invoices", "--limit", "2"}, false, "list-invoices"},
        {{"fakton", "--company-id", "3", "summary", "--help"}, false, "monthly-summary"},
        {{"fakton", "export", "7"}, false, "export-invoice"},
        {{"fakton", "mark-paid", "7"}, false, "mark-invoice-paid"},
        {{"fakton", "--version"}, false, nullptr},
        {{"fakton", "--env=test", "-V"}, false, nullptr},
        {{"fakton"}, true, nullptr},
        {{"fakton", "--help", "list-invoices"}, true, nullptr},
        {{"fakton", "--version", "--help"}, true, nullptr},
        {{"fakton", "list-invoice"}, true, nullptr},
        {{"fakton", "lookup-company-by-nip"}, true, nullptr},
        {{"fakton", "help", "list-invoices"}, true, nullptr},
        {{"fakton", "proforma", "list"}, true, nullptr},
        {{"fakton", "serve"}, true, nullptr},
    };
    // Every case starts with the program name, so back() always has an element. The trace shows
    // the last argument of the case that failed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const cli::TreeScope scope = cli::tree_scope(c.args);
        EXPECT_EQ(scope.all, c.all);
        // Covers both the full tree and the version case: neither names a subcommand, so there is
        // no narrowed tree to build and inspect.
        if (c.only == nullptr) {
            EXPECT_EQ(scope.only, nullptr);
            continue;
        }
        // The pointer is dereferenced next, so a null has to end the test here.
        ASSERT_NE(scope.only, nullptr);
        EXPECT_EQ(scope.only->subcommand_name(), c.only);
        // The narrowed tree holds that subcommand alone.
        const auto tree = cli::cli_command("fakton", scope);
        // Without a filter CLI11 returns only the subcommands that were parsed, and nothing is
        // parsed here. A filter that accepts everything returns the ones that are defined.
        const auto subcommands = tree->get_subcommands([](CLI::App*) { return true; });
        // Stops before front() is called on an empty vector.
        ASSERT_EQ(subcommands.size(), 1u);
        EXPECT_EQ(subcommands.front()->get_name(), c.only);
    }
}

// One call of a tool and the outcome of reading its arguments. The error and field texts are the
// two inputs of polish_read_failure, not the final message. The field is empty when the failure
// concerns the object as a whole, such as a missing or unknown key, and is a path such as
// format[1] when an array element is at fault.
struct ReaderCase {
    const char* tool;
    const char* args;
    const char* error;  // the reader's message; "" when the arguments are accepted
    const char* field;  // where it failed, as the agent is told
};

// Registry supplies the GoogleTest base class and WithParamInterface adds only GetParam, so the
// fixture's helpers work in parameterised tests too.
class Readers : public Registry, public ::testing::WithParamInterface<ReaderCase> {};

// Builds the expected message from the case with the same function that words it for the agent, so
// a change of wording does not touch the table, while a change of the failure or its field does.
TEST_P(Readers, McpArgumentsRead) {
    const auto& c = GetParam();
    // The arguments are kept as JSON text so that integers, floats and null reach the reader just
    // as a parser delivers them. Text that is not valid JSON would throw here.
    const std::string error = mcp_error(c.tool, nlohmann::json::parse(c.args));
    // The agent reads the reader's failure in Polish, naming the field (the wording itself is
    // the records' test's).
    EXPECT_EQ(error, c.error[0] == '\0' ? std::string()
                                         : "failed to deserialize parameters: " +
                                               records::polish_read_failure({c.error, c.field}));
}

// The cases separate null from absence. For limit and the dates of copy_invoice null is accepted,
// but format, language and allow_duplicate refuse it, although export_invoice does accept a call
// with neither format nor language. They also separate a wrong kind from a wrong value: 2.5 for
// limit is an invalid type, -1 is an integer and so an invalid value. The last id,
// 9223372036854775808, is one above the largest signed 64-bit integer and must be refused, not
// wrapped.
INSTANTIATE_TEST_SUITE_P(
    Cases, Readers,
    ::testing::Values(
        ReaderCase{"list_invoices", "{}", "", ""},
        ReaderCase{"list_invoices", R"({"limit": null})", "", ""},
        // Fields of the command line alone are no arguments of the tool: named, not dropped.
        ReaderCase{"list_invoices", R"({"invoice_type": "VAT"})",
                   "unknown field `invoice_type`, expected one of `direction`, `month`, `status`, `limit`, "
                   "`contractor_id`, `invoice_number`, `contractor_search`, `value_from`, `value_to`",
                   ""},
        ReaderCase{"list_invoices", R"({"limit": -1})", "invalid value: integer `-1`, expected usize", "limit"},
        ReaderCase{"list_invoices", R"({"limit": 2.5})", "invalid type: floating point `2.5`, expected usize", "limit"},
        ReaderCase{"list_invoices", R"({"value_from": "1"})", "invalid type: string \"1\", expected f64", "value_from"},
        ReaderCase{"list_invoices", R"({"contractor_id": true})", "invalid type: boolean `true`, expected i64", "contractor_id"},
        ReaderCase{"get_invoice", R"({"id": 7, "extra": [1]})", "unknown field `extra`, expected `id`", ""},
        ReaderCase{"list_templates", R"({"search": "x"})", "unknown field `search`, there are no fields", ""},
        ReaderCase{"get_invoice", R"({"id": "12"})", "invalid type: string \"12\", expected i64", "id"},
        ReaderCase{"get_invoice", R"({})", "missing field `id`", ""},
        ReaderCase{"open_invoice", R"({"id": 1.5})", "invalid type: floating point `1.5`, expected i64", "id"},
        ReaderCase{"export_invoice", R"({"id": 1})", "", ""},
        ReaderCase{"export_invoice", R"({"id": 1, "format": null})", "invalid type: null, expected a sequence", "format"},
        ReaderCase{"export_invoice", R"({"id": 1, "language": null})", "invalid type: null, expected a string", "language"},
        ReaderCase{"export_invoice", R"({"id": 1, "format": ["pdf", 2]})", "invalid type: integer `2`, expected a string", "format[1]"},
        ReaderCase{"create_contractor", R"({"name": null})", "invalid type: null, expected a string", "name"},
        ReaderCase{"create_contractor", R"({"nip": "1"})", "missing field `name`", ""},
        ReaderCase{"create_contractor", R"({"name": "A", "allow_duplicate": null})", "invalid type: null, expected a boolean", "allow_duplicate"},
        ReaderCase{"update_contractor", R"({"id": 1})", "missing field `name`", ""},
        ReaderCase{"create_product", R"({"name": "A", "vat_rate": "23"})", "missing field `unit_net_price`", ""},
        ReaderCase{"finalize_invoice", R"({})", "missing field `id`", ""},
        ReaderCase{"finalize_invoice", R"({"id": "3"})", "invalid type: string \"3\", expected i64", "id"},
        ReaderCase{"unfinalize_invoice", R"({"id": null})", "invalid type: null, expected i64", "id"},
        ReaderCase{"mark_invoice_paid", R"({})", "missing field `id`", ""},
        ReaderCase{"mark_invoice_paid", R"({"id": 1, "is_paid": "true"})", "invalid type: string \"true\", expected a boolean", "is_paid"},
        ReaderCase{"copy_invoice", R"({"id": 1, "issue_date": null, "sale_date": null, "due_date": null})", "", ""},
        ReaderCase{"copy_invoice", R"({"id": 1, "due_date": 20260101})", "invalid type: integer `20260101`, expected a string", "due_date"},
        ReaderCase{"ksef_authorize", R"({})", "missing field `token`", ""},
        ReaderCase{"ksef_authorize", R"({"token": ["a"]})", "invalid type: sequence, expected a string", "token"},
        ReaderCase{"attach_file", R"({"invoice_id": 1})", "missing field `source_path`", ""},
        ReaderCase{"attach_file", R"({"invoice_id": "1", "source_path": "a.pdf"})", "invalid type: string \"1\", expected i64", "invoice_id"},
        ReaderCase{"attach_file", R"({"invoice_id": 1, "source_path": ["a.pdf"]})", "invalid type: sequence, expected a string", "source_path"},
        ReaderCase{"get_attachments", R"({})", "missing field `invoice_id`", ""},
        ReaderCase{"remove_attachment", R"({"attachment_id": null})", "invalid type: null, expected i64", "attachment_id"},
        ReaderCase{"list_proformas", R"({"status": null, "limit": null})", "", ""},
        ReaderCase{"list_proformas", R"({"status": 5})", "invalid type: integer `5`, expected a string", "status"},
        ReaderCase{"get_proforma", R"({"id": "PF/1/2026"})", "invalid type: string \"PF/1/2026\", expected i64", "id"},
        ReaderCase{"convert_proforma", R"({"id": 1})", "missing field `target_type`", ""},
        ReaderCase{"convert_proforma", R"({"id": 1, "target_type": "vat", "payment_date": 20260301})", "invalid type: integer `20260301`, expected a string", "payment_date"},
        ReaderCase{"cancel_proforma", R"({})", "missing field `id`", ""},
        ReaderCase{"get_product", R"({"id": 9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64", "id"}),
    [](const ::testing::TestParamInfo<ReaderCase>& info) {
        // GoogleTest accepts only unique test names made of letters, digits and underscores, so
        // the raw JSON text cannot serve as one. The tool comes first, which lets a filter select
        // its cases.
        return case_name(std::string(info.param.tool) + " " + info.param.args, info.index);
    });

// Samples the definitions an agent sees: hints, descriptions, required fields and defaults. The
// fields that exist only on the command line must not show up in them.
TEST_F(Registry, ToolDefinitions) {
    const auto lookup = by_name("lookup_company_by_nip")->mcp_tool();
    // The whole object is compared, so an additional hint would fail as well. The lookup reads
    // without changing anything, but it reaches an outside registry, hence the open world hint.
    EXPECT_EQ(
        lookup["annotations"],
        (nlohmann::json{
            {"readOnlyHint", true}, {"destructiveHint", false}, {"idempotentHint", true}, {"openWorldHint", true}}));
    EXPECT_EQ(lookup["description"],
              "Look up a company by NIP in the GUS BIR1 registry (Wyszukaj firmę po NIP w GUS)."
              "\nReturns fields that can be passed directly as create_contractor parameters.");
    const auto get = by_name("get_invoice")->mcp_tool();
    // The hint must be left out, not set to false. Absence is tested with contains because
    // operator[] on a const JSON object requires the key to exist.
    EXPECT_FALSE(get["annotations"].contains("openWorldHint"));
    EXPECT_EQ(get["inputSchema"]["required"], nlohmann::json::array({"id"}));
    EXPECT_EQ(get["inputSchema"]["title"], "GetInvoiceParams");
    EXPECT_EQ(by_name("list_products")->mcp_tool()["description"],
              "List products/services in the catalog with optional search (Lista produktów/usług)");
    // The nine properties are the same nine names that the unknown field message for list_invoices
    // gives in the reader cases. A new filter for agents changes both places.
    const auto list = by_name("list_invoices")->mcp_tool()["inputSchema"]["properties"];
    EXPECT_FALSE(list.contains("invoice_type"));
    EXPECT_EQ(list.size(), 9u);
    // Only name is required; allow_duplicate may be omitted because its schema carries a default.
    // That matches the reader, which reports a missing name but refuses an explicit null for
    // allow_duplicate.
    const auto create = by_name("create_contractor")->mcp_tool()["inputSchema"];
    EXPECT_EQ(create["required"], nlohmann::json::array({"name"}));
    EXPECT_EQ(create["properties"]["name"]["type"], "string");
    EXPECT_EQ(create["properties"]["allow_duplicate"]["default"], false);
    EXPECT_FALSE(create["properties"].contains("from_nip"));
    const auto attach = by_name("attach_file")->mcp_tool();
    // JSON arrays compare in order, so the sequence of the required fields is pinned too, not just
    // the set.
    EXPECT_EQ(attach["inputSchema"]["required"], nlohmann::json::array({"invoice_id", "source_path"}));
    EXPECT_EQ(attach["inputSchema"]["properties"]["invoice_id"],
              (nlohmann::json{{"type", "integer"},
                              {"format", "int64"},
                              {"description", "Invoice ID to attach the file to (ID faktury)"}}));
    // All three hints are stated even though they are false, and openWorldHint is again absent.
    EXPECT_EQ(attach["annotations"],
              (nlohmann::json{{"readOnlyHint", false}, {"destructiveHint", false}, {"idempotentHint", false}}));
    // Three properties but two required ones: the remaining payment_date is optional, though the
    // reader still checks its type when it is given.
    const auto convert = by_name("convert_proforma")->mcp_tool()["inputSchema"];
    EXPECT_EQ(convert["required"], nlohmann::json::array({"id", "target_type"}));
    EXPECT_EQ(convert["properties"].size(), 3u);
}

// Checks every schema with an independent validator. It needs /usr/bin/python3 with the jsonschema
// package on the machine. Walking all() directly also covers both entries of a repeated name,
// which by_name could not reach.
TEST_F(Registry, EverySchemaIsValidDraft202012) {
    nlohmann::json schemas = nlohmann::json::array();
    for (const Entry* e : all()) schemas.push_back(e->mcp_tool()["inputSchema"]);
    const auto file = dir_ / "schemas.json";
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before Python opens it. A named stream would need an explicit close.
    std::ofstream(file) << schemas.dump();
    // check_schema raises on the first invalid schema, which gives a non-zero exit status and
    // skips the final print. Standard error is merged into the output so that the traceback
    // appears in the failure message.
    const auto result = run_command(
        "/usr/bin/python3 -c 'import json,sys; from jsonschema import Draft202012Validator as V; "
        "[V.check_schema(s) for s in json.load(open(sys.argv[1]))]; print(\"ok\")' " +
        file.string() + " 2>&1");
    // The exact output is checked as well as the status, so a warning printed by Python fails the
    // test too.
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out, "ok\n");
}

// take_json_id does two things at once: it returns the id and removes the key from the object it
// is given. The cases check both results, since the caller goes on with what is left.
TEST(TakeJsonId, Cases) {
    struct Case {
        const char* value;
        std::optional<std::int64_t> id;
        const char* after;
    };
    // The key is removed even when its value is unusable: {"id": "5"} yields the error and leaves
    // {}. An object without the key and a non-object stay as they were. The number 5.0 is refused
    // although it is whole, because it parses as a float, while -5 passes because the sign is not
    // checked.
    for (const Case& c : {Case{R"({"id": -5})", -5, "{}"}, Case{R"({"id": "5"})", std::nullopt, "{}"},
                          Case{R"({"id": 1.5})", std::nullopt, "{}"}, Case{R"({"id": 5.0})", std::nullopt, "{}"},
                          Case{R"({"id": 9223372036854775808})", std::nullopt, "{}"},
                          Case{R"({"x": 1})", std::nullopt, R"({"x":1})"}, Case{"[1]", std::nullopt, "[1]"}}) {
        // Not const, because the call below edits it in place.
        auto value = nlohmann::json::parse(c.value);
        auto id = take_json_id(value, "Brak ID produktu");
        if (c.id) {
            EXPECT_EQ(id, *c.id) << c.value;
        } else {
            // The error is the caller's own text, handed back unchanged whatever the reason for
            // the refusal.
            EXPECT_EQ(id, std::unexpected(std::string("Brak ID produktu"))) << c.value;
        }
        // dump() writes compact JSON, which is why {"x": 1} is expected back as {"x":1}.
        EXPECT_EQ(value.dump(), c.after) << c.value;
    }
}

// On the command line output goes to the current directory. Over MCP it goes to a directory of its
// own, which must be a real directory that only its owner can enter.
TEST_F(Registry, DefaultOutputDirOverMcpIsPrivate) {
    const auto tmp = dir_ / "tmp";
    std::filesystem::create_directories(tmp);
    // Points TMPDIR into the fixture's directory for the length of the test, so it has to be set
    // before the first call over MCP.
    const ScopedEnv tmpdir("TMPDIR", tmp.c_str());
    // via_mcp is left at its default here, which makes this the command line context.
    Ctx cli_ctx{.data_dir = dir_.path(), .company_id = 1, .pool = pool_, .nbp = nbp_};
    EXPECT_EQ(cli_ctx.default_output_dir(), ".");
    Ctx mcp_ctx{.data_dir = dir_.path(), .company_id = 1, .pool = pool_, .nbp = nbp_, .via_mcp = true};
    // The path is kept because the steps below replace what stands there and then ask the same
    // context again.
    const auto own = mcp_ctx.default_output_dir();
    ASSERT_TRUE(own) << own.error();
    struct stat st {};
    // lstat describes the path itself, where stat would follow a link and report its target.
    ASSERT_EQ(::lstat(own->c_str(), &st), 0);
    // The mask strips the file type bits and leaves the permissions, which must give the owner
    // everything and group and others nothing.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A link planted in its place is refused, not followed.
    std::filesystem::remove(*own);
    // The link leads to an existing directory, so the refusal cannot be put down to a dangling
    // target.
    std::filesystem::create_directory_symlink(tmp, *own);
    EXPECT_FALSE(mcp_ctx.default_output_dir());
    // This removes the link itself; the directory it points to stays.
    std::filesystem::remove(*own);
    std::filesystem::create_directory(*own);
    // The mode is set in a separate step because the umask would narrow the one given at creation.
    // A directory already there with mode 0777 must be refused, not accepted as it is.
    std::filesystem::permissions(*own, std::filesystem::perms::all);
    EXPECT_FALSE(mcp_ctx.default_output_dir());
}

}  // namespace
}  // namespace fakton::test
