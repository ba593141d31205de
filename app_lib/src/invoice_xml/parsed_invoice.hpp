#pragma once

// An FA(3) invoice as read from a document: the one in-memory form of a received document.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/enums.hpp"

namespace fakton::invoice_xml {

// Kind of a party's tax identifier, in the order the records list them.
enum class TaxIdType : std::uint8_t { NIP, PESEL, VAT_EU, OTHER, NONE, IDWEW };

// The code a create request carries for the kind ("NIP", "PESEL", "VAT_EU", "OTHER", "NONE", "IDWEW").
std::string_view tax_id_type_code(TaxIdType type);

struct ParsedContractor {
    std::string country_code = "PL";
    std::string name;
    std::optional<std::string> tax_id_value;
    TaxIdType tax_id_type = TaxIdType::NIP;
    std::optional<std::string> street;
    std::optional<std::string> building_number;
    std::optional<std::string> apartment_number;
    std::optional<std::string> postal_code;
    std::optional<std::string> city;
    std::optional<std::string> address_line1;
    std::optional<std::string> address_line2;
    bool is_jst = false;
    bool is_gv = false;
};

struct ParsedAdditionalSubject {
    std::optional<std::int64_t> rola;
    std::optional<std::string> rola_inna;
    std::optional<std::string> opis_roli;
    std::optional<std::string> udzial;
    std::optional<std::string> nr_klienta;
    std::string name;
    std::string country_code = "PL";
    TaxIdType tax_id_type = TaxIdType::NIP;
    std::optional<std::string> tax_id_value;
    std::optional<std::string> street;
    std::optional<std::string> building_number;
    std::optional<std::string> apartment_number;
    std::optional<std::string> postal_code;
    std::optional<std::string> city;
    std::optional<std::string> address_line1;
    std::optional<std::string> address_line2;
};

struct ParsedLineItem {
    std::uint32_t line_number = 0;
    std::string name;
    std::string vat_rate = "0";
    std::optional<std::string> pkwiu;
    std::optional<std::string> gtu_code;
    std::optional<std::string> unit;
    std::optional<std::string> cn_code;
    double quantity = 0;
    double unit_net_price = 0;
    double unit_gross_price = 0;
    double net_amount = 0;
    double declared_gross_amount = 0;
    double vat_amount = 0;
    double gross_amount = 0;
    bool is_before_correction = false;
    // What the document itself gave: P_8B, P_9A, P_11 and the discount amount P_10.
    bool has_quantity = false;
    bool has_unit_net_price = false;
    bool has_net_amount = false;
    std::optional<double> discount_amount;
};

struct ParsedBankAccount {
    std::string account_number;
    std::optional<std::string> swift;
    std::optional<std::string> bank_name;
    std::optional<std::string> opis_rachunku;
};

struct ParsedCorrectedInvoice {
    std::optional<std::string> issue_date;
    std::optional<std::string> invoice_number;
    std::optional<std::string> ksef_number;
};

struct ParsedVatSummary {
    std::string vat_rate;
    double net_amount = 0;
    double vat_amount = 0;
    double gross_amount = 0;
};

// A charge or deduction of the document's settlement (Rozliczenie); `amount` is positive.
struct ParsedPaymentAdjustment {
    records::PaymentAdjustmentKind kind = records::PaymentAdjustmentKind::charge;
    double amount = 0;
    std::string reason;
    records::PaymentAdjustmentOrigin origin = records::PaymentAdjustmentOrigin::manual;
};

struct ParsedInvoice {
    std::string invoice_number;
    std::string issue_date;
    std::optional<std::string> sale_date;
    std::optional<std::string> period_start;
    std::optional<std::string> period_end;
    std::optional<std::string> issue_place;
    std::string currency_code = "PLN";
    records::InvoiceType invoice_type = records::InvoiceType::VAT;
    double gross_total = 0;
    double net_total = 0;
    double vat_total = 0;
    std::vector<ParsedVatSummary> vat_summary;
    std::optional<double> exchange_rate;
    std::optional<double> vat_exchange_rate;
    std::optional<double> amount_due;
    ParsedContractor seller;
    std::optional<ParsedContractor> buyer;
    std::vector<ParsedAdditionalSubject> additional_subjects;
    std::vector<ParsedLineItem> line_items;
    std::vector<ParsedBankAccount> bank_accounts;
    std::vector<ParsedCorrectedInvoice> corrected_invoices;
    std::vector<ParsedPaymentAdjustment> payment_adjustments;
    std::vector<std::pair<std::string, std::string>> additional_descriptions;
    // Names of the document's elements the invoice form has no field for (footer, attachment,
    // WZ numbers, factor's account, orders and contracts, batch numbers, per-line dates), once
    // each, in document order.
    std::vector<std::string> uncarried_elements;
    // The reasons of settlement items without an amount or with 0, which are not kept.
    std::vector<std::string> skipped_adjustment_reasons;
    std::optional<std::string> payment_method;
    std::optional<std::string> due_date;
    bool is_paid = false;
    std::optional<std::string> payment_date;
    std::optional<std::string> payment_description;
    bool is_cash_accounting = false;
    bool is_self_billing = false;
    bool is_reverse_charge = false;
    bool is_split_payment = false;
    std::optional<std::string> margin_procedure_type;
    // The exemption basis (P_19A statute, P_19B directive, P_19C other) the exempt lines share.
    std::optional<std::string> vat_exemption_reason_type;
    std::optional<std::string> vat_exemption_reason;
    std::optional<std::string> correction_reason;
    std::optional<std::string> correction_type;
    std::optional<std::string> correction_period;
    std::optional<std::string> system_info;
    std::optional<std::string> xml_creation_timestamp;
    std::optional<std::string> client_number;
    std::optional<std::string> order_number;
    std::optional<std::string> order_date;
    std::string xml_content;

    // The company's own party: the buyer's name when `is_received`, else the seller's;
    // trimmed; none when empty or (for a received invoice) without a buyer.
    [[nodiscard]] std::optional<std::string> own_party_name(bool is_received) const;
    // The other party's name, untrimmed: the seller's when `is_received`, else the buyer's.
    [[nodiscard]] std::optional<std::string> counterparty_name(bool is_received) const;
};

}  // namespace fakton::invoice_xml
