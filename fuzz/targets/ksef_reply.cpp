// A KSeF answer: status, Retry-After and body between NUL bytes. The body goes through the
// client's answer handling (error bodies, rate limits), then through every reply record the
// client reads; the error text through the readers that search it afterwards.
#include "fuzz.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ksef/client.hpp"
#include "ksef/credential_error.hpp"
#include "ksef/types.hpp"
#include "ksef/upo.hpp"
#include "ksef/upo_lookup.hpp"
#include "readers/ksef_replies.hpp"

using namespace fakton::ksef;

void fuzz_one(std::string_view input) {
    static const auto client = KsefClient::build("http://127.0.0.1:9/v2", fakton::records::KsefEnvironment::test);
    if (!client) return;
    const auto fields = fakton::fuzz::split_fields(input, 3);
    fakton::util::HttpResponse response;
    std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), response.status);
    if (!fields[1].empty()) response.headers.emplace_back("Retry-After", fields[1]);
    response.body = fields[2];

    auto body = (*client)->handle_response(response, "http://127.0.0.1:9/v2/sessions/online");
    if (!body) {
        const std::string text = body.error().to_string();
        (void)KsefError::is_outage_message(text);
        (void)KsefError::rate_limit_retry_after(text);
        (void)KsefError::rate_limit_group(text);
        (void)classify_credential_error(text);
        return;
    }
    fakton::fuzz::read_auth_replies(*body);
    fakton::fuzz::read_session_replies(*body);
    fakton::fuzz::read_listing_replies(*body);
    if (auto status = fakton::records::read_json_text<InvoiceStatusResponse>(*body)) {
        (void)status->status.extension("originalKsefNumber");
        if (const std::optional<std::string>& number = status->ksef_number) {
            (void)search_window(*number);
            (void)seller_nip_from_ksef_number(*number);
        }
    }
    if (auto auth = fakton::records::read_json_text<AuthStatusResponse>(*body)) {
        const StatusInfo& info = auth->status;
        (void)KsefError::auth_rejected(info.code, info.description, info.details.value_or(std::vector<std::string>{}))
            .to_string();
    }
}
