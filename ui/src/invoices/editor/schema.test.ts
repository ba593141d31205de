import { describe, expect, it } from "vitest";
import { blankLine, blankSubject, blankValues, type InvoiceFormValues, type LineValues } from "./formModel";
import { rateSource } from "./PaymentSection";
import { errorSummary, invoiceFormSchema, MESSAGES } from "./schema";

const valid = (): InvoiceFormValues => ({
  ...blankValues("2026-03-05", [], "FV/1/2026"),
  line_items: [{ ...blankLine(), name: "Usługa", unit_net_price: "100" }],
});

const issuesOf = (values: InvoiceFormValues) => {
  const result = invoiceFormSchema.safeParse(values);
  return result.success ? [] : result.error.issues.map((issue) => ({ path: issue.path.join("."), message: issue.message }));
};

const line = (patch: Partial<LineValues>) => ({ line_items: [{ ...blankLine(), name: "A", unit_net_price: "1", ...patch }] });

type Row = [string, Partial<InvoiceFormValues>, string, string];
const rows: Row[] = [
  ["number", { invoice_number: " " }, "invoice_number", MESSAGES.number],
  ["issue date", { issue_date: "" }, "issue_date", MESSAGES.issueDate],
  ["type", { invoice_type: "" }, "invoice_type", MESSAGES.type],
  ["no lines", { line_items: [] }, "line_items", MESSAGES.noLines],
  ["zero quantity", line({ quantity: "0" }), "line_items", MESSAGES.quantityPositive],
  ["negative price", line({ unit_net_price: "-1" }), "line_items", MESSAGES.priceNegative],
  ["three accounts", { bank_accounts: Array(3).fill({ bank_account_id: "", opis_rachunku: "" }) }, "bank_accounts", MESSAGES.accounts],
  ["rate zero", { currency_code: "EUR", exchange_rate: "0", exchange_rate_date: "2026-03-04" }, "exchange_rate", MESSAGES.positive],
  ["VAT rate", { vat_exchange_rate: "-1" }, "vat_exchange_rate", MESSAGES.vatRate],
  ["foreign rate without date", { currency_code: "EUR", exchange_rate: "4.3" }, "exchange_rate_date", MESSAGES.rateDate],
  ["self-billing and reverse charge", { is_self_billing: true, is_reverse_charge: true }, "is_reverse_charge", MESSAGES.selfBilling],
  ["other without description", { payment_method: "other" }, "payment_description", MESSAGES.otherDescription],
  ["margin without procedure", { invoice_type: "MARGIN" }, "margin_procedure_type", MESSAGES.marginProcedure],
  ["foreign free address", { contractor_country_code: "CN", contractor_free_address: true }, "contractor_address_line1", MESSAGES.buyerLine1],
  ["save without name", { save_contractor: true }, "contractor_name", MESSAGES.saveName],
  ["save a listed one", { save_contractor: true, contractor_name: "X", contractor_id: "4" }, "save_contractor", MESSAGES.saveListed],
  ["paid without date", { is_paid: true }, "payment_date", MESSAGES.paymentDate],
  ["correction reason", { invoice_type: "VAT_CORRECTING", correction_type: "1", original_invoice_ids: [1] }, "correction_reason", MESSAGES.correctionReason],
  ["correction type", { invoice_type: "VAT_CORRECTING", correction_reason: "r", original_invoice_ids: [1] }, "correction_type", MESSAGES.correctionType],
  ["correction period", { invoice_type: "VAT_CORRECTING", correction_reason: "r", correction_type: "3", original_invoice_ids: [1] }, "correction_period", MESSAGES.correctionPeriod],
  ["issued correction without invoice", { invoice_type: "VAT_CORRECTING", correction_reason: "r", correction_type: "1" }, "original_invoice_ids", MESSAGES.correctedIssued],
  ["received correction, only KSeF number", { direction: "received", invoice_type: "VAT_CORRECTING", correction_reason: "r", correction_type: "1", corrected_invoice_ksef_number: "K" }, "corrected_invoice_number", MESSAGES.correctedNumber],
  ["received correction, no date", { direction: "received", invoice_type: "VAT_CORRECTING", correction_reason: "r", correction_type: "1", corrected_invoice_number: "FS/1" }, "corrected_invoice_issue_date", MESSAGES.correctedDate],
  ["line name", line({ name: " " }), "line_items.0.name", MESSAGES.lineName],
  ["quantity not a number", line({ quantity: "" }), "line_items.0.quantity", MESSAGES.notANumber],
  ["negative quantity on a settlement", { invoice_type: "SETTLEMENT", ...line({ quantity: "-1" }) }, "line_items.0.quantity", MESSAGES.quantityNegative],
  ["line rate", line({ vat_rate: "" }), "line_items.0.vat_rate", MESSAGES.lineRate],
  ["discount above 100", line({ discount_percent: "101" }), "line_items.0.discount_percent", MESSAGES.discount],
  ["GTU", line({ gtu_code: "GTU_14" }), "line_items.0.gtu_code", MESSAGES.choice],
  ["deposit zero", line({ deposit_per_unit: "0" }), "line_items.0.deposit_per_unit", MESSAGES.depositPositive],
  ["deposit three decimals", line({ deposit_per_unit: "0.505" }), "line_items.0.deposit_per_unit", MESSAGES.twoDecimals],
  ["exemption without basis", line({ vat_rate: "zw" }), "line_items.0.vat_exemption_reason", MESSAGES.basisRequired],
  ["exemption basis too long", line({ vat_rate: "zw", vat_exemption_reason: "x".repeat(257) }), "line_items.0.vat_exemption_reason", MESSAGES.basisLong],
  ["subject name", { additional_subjects: [blankSubject()] }, "additional_subjects.0.name", MESSAGES.subjectName],
  ["subject role", { additional_subjects: [{ ...blankSubject(), name: "P", rola: "12" }] }, "additional_subjects.0.rola", MESSAGES.subjectRole],
  ["subject IDWEW lacking the suffix", { additional_subjects: [{ ...blankSubject(), name: "P", tax_id_type: "IDWEW", tax_id_value: "1234567890" }] }, "additional_subjects.0.tax_id_value", MESSAGES.idwew],
  ["subject IDWEW 0 first", { additional_subjects: [{ ...blankSubject(), name: "P", tax_id_type: "IDWEW", tax_id_value: "0234567890-00001" }] }, "additional_subjects.0.tax_id_value", MESSAGES.idwew],
  ["subject IDWEW 00 second", { additional_subjects: [{ ...blankSubject(), name: "P", tax_id_type: "IDWEW", tax_id_value: "1004567890-00001" }] }, "additional_subjects.0.tax_id_value", MESSAGES.idwew],
  ["subject free address", { additional_subjects: [{ ...blankSubject(), name: "P", country_code: "JP", free_address: true }] }, "additional_subjects.0.address_line1", MESSAGES.subjectLine1],
  ["buyer's NIP with a wrong check digit", { contractor_nip: "7792433528" }, "contractor_nip", MESSAGES.nip],
  ["buyer's NIP of 9 digits", { contractor_nip: "123-456-32-1" }, "contractor_nip", MESSAGES.nip],
  ["buyer's NIP of another country's prefix", { contractor_nip: "DE1234563218" }, "contractor_nip", MESSAGES.nip],
  ["subject's NIP with a wrong check digit", { additional_subjects: [{ ...blankSubject(), name: "P", tax_id_type: "NIP", tax_id_value: "1234563219" }] }, "additional_subjects.0.tax_id_value", MESSAGES.nip],
  ["adjustment amount", { payment_adjustments: [{ kind: "charge", amount: "", reason: "Kaucja" }] }, "payment_adjustments.0.amount", MESSAGES.adjustmentAmount],
  ["adjustment line break", { payment_adjustments: [{ kind: "charge", amount: "1", reason: "a\nb" }] }, "payment_adjustments.0.reason", MESSAGES.adjustmentOneLine],
];

describe("the editor's schema", () => {
  it("passes a complete invoice", () => expect(issuesOf(valid())).toEqual([]));

  // As the back end and FA(3) take them: a return at −2 × 20.00 and a rebate at 1 × −40.00.
  it("passes a correction's differences at a negative quantity or price", () => {
    const correction: InvoiceFormValues = {
      ...valid(),
      invoice_type: "VAT_CORRECTING",
      correction_reason: "Zwrot",
      correction_type: "1",
      original_invoice_ids: [1],
      line_items: [
        { ...blankLine(), name: "Towar G (zwrot)", quantity: "-2", unit_net_price: "20" },
        { ...blankLine(), name: "Rabat", quantity: "1", unit_net_price: "-40" },
      ],
    };
    expect(issuesOf(correction)).toEqual([]);
    expect(issuesOf({ ...correction, invoice_type: "VAT" }).map((issue) => issue.message)).toEqual(
      expect.arrayContaining([MESSAGES.quantityNegative, MESSAGES.priceNegative]),
    );
  });

  // The back end saves a foreign draft without a rate (NBP's is fetched now or later).
  it("passes a foreign invoice without a rate, with or without a rate date", () => {
    expect(issuesOf({ ...valid(), currency_code: "EUR" })).toEqual([]);
    expect(issuesOf({ ...valid(), currency_code: "EUR", exchange_rate_date: "2026-03-04" })).toEqual([]);
  });

  it.each(rows)("%s", (_, patch, path, message) => {
    expect(issuesOf({ ...valid(), ...patch })).toContainEqual({ path, message });
  });

  it("waives the quantity rule for settlements and corrections, and the price rule for settlements", () => {
    const settlement = { ...valid(), invoice_type: "SETTLEMENT", ...line({ quantity: "0", unit_net_price: "-5" }) };
    expect(issuesOf(settlement)).toEqual([]);
    const correction = { ...valid(), invoice_type: "VAT_CORRECTING", correction_reason: "r", correction_type: "1", original_invoice_ids: [3], ...line({ quantity: "0" }) };
    expect(issuesOf(correction)).toEqual([]);
  });

  it.each([
    ["plain", "NIP", "1234563218"],
    ["with hyphens", "NIP", "123-456-32-18"],
    ["with blanks", "NIP", " 123 456 32 18 "],
    ["with PL", "NIP", "PL1234563218"],
    ["with pl and hyphens", "NIP", "pl 123-456-32-18"],
    ["of no type", "", "1234563218"],
    ["another kind of identifier, not a NIP", "OTHER", "1234563219"],
  ])("accepts the buyer's NIP %s", (_, type, nip) => {
    expect(issuesOf({ ...valid(), contractor_tax_id_type: type, contractor_nip: nip })).toEqual([]);
  });

  it("saves a received invoice whose supplier's or Podmiot3's NIP has a wrong check digit, as printed", () => {
    const subject = { ...blankSubject(), name: "P", tax_id_type: "NIP", tax_id_value: "1234563219" };
    const received = { ...valid(), direction: "received" as const, contractor_nip: "7792433528", additional_subjects: [subject] };
    expect(issuesOf(received)).toEqual([]);
    expect(issuesOf({ ...received, direction: "issued" as const }).length).toBe(2);
  });

  it("names the buyer's NIP in the summary of a failed save", () => {
    const result = invoiceFormSchema.safeParse({ ...valid(), contractor_nip: "7792433528" });
    expect(errorSummary(result.error!.issues)).toBe(`Nie można zapisać. Popraw: NIP kontrahenta — ${MESSAGES.nip}`);
  });

  it("accepts a well-formed internal identifier and a PLN invoice without rate", () => {
    const subject = { ...blankSubject(), name: "P", tax_id_type: "IDWEW", tax_id_value: "1234567890-00001" };
    expect(issuesOf({ ...valid(), additional_subjects: [subject] })).toEqual([]);
  });
});

describe("the summary of a failed save", () => {
  it("names three of five problems and adds '; ...'", () => {
    const values = { ...valid(), invoice_number: "", issue_date: "", invoice_type: "", payment_method: "other", is_paid: true };
    const result = invoiceFormSchema.safeParse(values);
    expect(result.success).toBe(false);
    expect(errorSummary(result.error!.issues)).toBe(
      "Nie można zapisać. Popraw: Numer faktury — Numer faktury jest wymagany; Data wystawienia — Data wystawienia jest wymagana; Typ faktury — Wybierz typ dokumentu; ...",
    );
  });

  it("labels subjects and deposits by their position and drops repeated entries", () => {
    expect(
      errorSummary([
        { path: ["additional_subjects", 1, "name"], message: MESSAGES.subjectName },
        { path: ["line_items", 0, "deposit_per_unit"], message: MESSAGES.depositPositive },
        { path: ["line_items", 0, "deposit_per_unit"], message: MESSAGES.depositPositive },
        { path: ["additional_subjects", 0, "rola"], message: MESSAGES.subjectRole },
      ]),
    ).toBe(
      "Nie można zapisać. Popraw: Podmiot dodatkowy 2 (nazwa) — Nazwa podmiotu jest wymagana; Pozycja 1 (kaucja za sztukę) — Kaucja musi być większa od zera; Podmiot dodatkowy 1 — Rola musi być liczbą całkowitą od 1 do 11",
    );
    expect(errorSummary([])).toBe("Nie można zapisać — formularz zawiera błędy.");
  });
});

describe("the source named beside the exchange rate", () => {
  it.each([
    ["062/A/NBP/2026", "2026-03-30", "kurs średni NBP z dnia 30.03.2026, tabela 062/A/NBP/2026"],
    ["", "2026-03-30", "kurs podany, data kursu 30.03.2026"],
    ["  ", "2026-12-28", "kurs podany, data kursu 28.12.2026"],
  ])("table %j on %s: %s", (tableNo, date, text) => expect(rateSource(tableNo, date)).toBe(text));
});
