#pragma once

// The verification links of an invoice that are printed as QR codes: the invoice link and,
// for an invoice issued with an offline certificate, the signed certificate link. Pure text
// work; nothing here contacts a host.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/enums.hpp"
#include "util/error.hpp"

namespace fakton::ksef {

// The verification host of each environment (no scheme, no path) is a setting: the variable's
// value when it is set and not empty, else the default.
inline constexpr std::string_view default_qr_host_test = "qr-test.ksef.mf.gov.pl";
inline constexpr std::string_view default_qr_host_demo = "qr-demo.ksef.mf.gov.pl";
inline constexpr std::string_view default_qr_host_production = "qr.ksef.mf.gov.pl";
inline constexpr const char* qr_host_test_env = "FAKTON_KSEF_QR_HOST_TEST";
inline constexpr const char* qr_host_demo_env = "FAKTON_KSEF_QR_HOST_DEMO";
inline constexpr const char* qr_host_production_env = "FAKTON_KSEF_QR_HOST_PRODUCTION";

std::string verification_host(records::KsefEnvironment environment);

// "https://{host}/invoice/{nip}/{DD-MM-YYYY}/{digest}" with the verification code (standard
// Base64 of the XML's SHA-256) turned URL-safe without padding. The issue date must split at
// "-" into parts of 4, 2 and 2 characters.
util::Result<std::string> build_qr_url(records::KsefEnvironment environment, std::string_view seller_nip,
                                       std::string_view issue_date, std::string_view verification_code);

// "https://{host}/certificate/{type}/{value}/{nip}/{serial}/{digest}/{signature}": the text
// after the scheme up to the digest is signed with the certificate's key (PKCS#8 DER) and the
// signature appended URL-safe without padding. `invoice_digest` is used as given (URL-safe).
// A signing failure is returned with the signer's text unchanged.
util::Result<std::string> build_certificate_qr_url(records::KsefEnvironment environment, std::string_view context_type,
                                                   std::string_view context_value, std::string_view seller_nip,
                                                   std::string_view certificate_serial, std::string_view invoice_digest,
                                                   std::span<const std::uint8_t> private_key_der);

// The seller's NIP at the head of a KSeF number: the 10 characters before the first "-" when
// they are ASCII digits; nothing else is checked.
std::optional<std::string> seller_nip_from_ksef_number(std::string_view ksef_number);

// Whether `text` has the form KSeF gives its numbers: ten digits (the seller's NIP), "-", the
// eight digits of a date, "-", twelve upper-case hex digits (or two groups of six joined by
// "-"), "-", two upper-case hex digits.
bool has_ksef_number_form(std::string_view text);

struct LocalVerification {
    std::string verification_code;  // standard Base64 of the SHA-256 of the XML bytes
    std::string url;
};

// The verification code and invoice link computed from the stored XML, when no UPO is at hand;
// nothing when the KSeF number carries no NIP or the date is malformed.
std::optional<LocalVerification> local_verification(records::KsefEnvironment environment, std::string_view ksef_number,
                                                    std::string_view issue_date, std::span<const std::uint8_t> xml);

}  // namespace fakton::ksef
