import { describe, expect, it } from "vitest";
import { blankLine, blankStart, blankSubject, type InvoiceFormValues } from "./formModel";
import { buildPayload } from "./payload";

const start = blankStart("2026-03-05", [], "FV/1/2026");
const values = (patch: Partial<InvoiceFormValues> = {}): InvoiceFormValues => ({
  ...start.values,
  line_items: [{ ...blankLine(), name: "Usługa", quantity: "2", unit_net_price: "10.5" }],
  ...patch,
});
const build = (patch: Partial<InvoiceFormValues> = {}, extra: { fromTemplate?: boolean; allowDuplicate?: boolean } = {}) =>
  buildPayload(values(patch), { carried: start.carried, advanceInvoiceIds: [], fromTemplate: extra.fromTemplate ?? false, allowDuplicate: extra.allowDuplicate });

describe("the invoice payload", () => {
  it("has the back-end's keys in its order", () => {
    expect(Object.keys(build().payload)).toEqual([
      "direction", "invoice_type", "invoice_number", "issue_date", "sale_date", "period_start", "period_end", "due_date",
      "contractor_id", "contractor_name", "contractor_short_name", "contractor_nip", "contractor_tax_id_type",
      "contractor_tax_id_value", "contractor_street", "contractor_building_number", "contractor_apartment_number",
      "contractor_postal_code", "contractor_city", "contractor_country_code", "contractor_is_jst", "contractor_is_gv",
      "contractor_address_line1", "contractor_address_line2", "save_contractor", "currency_code", "exchange_rate_info",
      "vat_exchange_rate", "payment_method", "payment_description", "bank_account_id", "bank_accounts", "is_paid",
      "payment_date", "is_split_payment", "is_cash_accounting", "is_self_billing", "is_reverse_charge",
      "margin_procedure_type", "issue_place", "use_iban", "notes", "correction_reason", "correction_type",
      "correction_period", "line_items", "advance_invoice_ids", "original_invoice_ids", "corrected_invoice_refs",
      "payment_adjustments", "additional_subjects", "derived_from_invoice_id", "derived_from_template_id",
    ]);
    expect(build({}, { allowDuplicate: true }).payload.allow_duplicate).toBe(true);
  });

  it("sends a line with numbers, nulls for the empty and no gross price", () => {
    expect(build().payload.line_items).toEqual([
      {
        name: "Usługa", unit: "szt.", quantity: 2, unit_net_price: 10.5, calc_mode: "od_stu", unit_gross_price: null,
        vat_rate: "23", discount_percent: null, pkwiu: null, gtu_code: null, cn_code: null, description: null,
        vat_exemption_reason_type: null, vat_exemption_reason: null, deposit_per_unit: null, is_before_correction: false,
      },
    ]);
    const correction = build({
      invoice_type: "VAT_CORRECTING",
      line_items: [{ ...blankLine(), name: "A", deposit_per_unit: "0.5", vat_rate: "zw", vat_exemption_reason: " art. 43 " }],
    });
    expect(correction.payload.line_items).toMatchObject([
      { deposit_per_unit: null, vat_exemption_reason_type: "statute", vat_exemption_reason: "art. 43" },
    ]);
  });

  it("sends no rate for PLN and the rate with its date for a foreign currency", () => {
    expect(build({ exchange_rate: "4.3", vat_exchange_rate: "4.2" }).payload).toMatchObject({ exchange_rate_info: null, vat_exchange_rate: null });
    expect(
      build({ currency_code: "EUR", exchange_rate: "4.3012", exchange_rate_date: "2026-03-04", exchange_rate_table_no: "", vat_exchange_rate: "" })
        .payload,
    ).toMatchObject({ exchange_rate_info: { rate: 4.3012, date: "2026-03-04", table_no: null }, vat_exchange_rate: null });
  });

  it("keeps the NIP of a subject only for the type NIP and its identifier unless NONE", () => {
    const subjects = [
      { ...blankSubject(), name: " A ", tax_id_type: "NIP", tax_id_value: " 5260250274 ", rola: "2" },
      { ...blankSubject(), name: "B", tax_id_type: "VAT_EU", tax_id_value: "DE123" },
      { ...blankSubject(), name: "C", tax_id_type: "NONE", tax_id_value: "x" },
    ];
    const sent = build({ additional_subjects: subjects }).payload.additional_subjects as Record<string, unknown>[];
    expect(sent.map(({ name, nip, tax_id_value, rola }) => ({ name, nip, tax_id_value, rola }))).toEqual([
      { name: "A", nip: "5260250274", tax_id_value: "5260250274", rola: 2 },
      { name: "B", nip: null, tax_id_value: "DE123", rola: 1 },
      { name: "C", nip: null, tax_id_value: null, rola: 1 },
    ]);
  });

  it("drops account rows without an account and says when a description is lost", () => {
    const built = build({
      bank_accounts: [
        { bank_account_id: "", opis_rachunku: "konto EUR" },
        { bank_account_id: "7", opis_rachunku: "  " },
      ],
    });
    expect(built.droppedDescription).toBe(true);
    expect(built.payload.bank_account_id).toBeNull();
    expect(built.payload.bank_accounts).toEqual([
      { bank_account_id: 7, account_name: null, account_number: null, iban: null, swift: null, bank_name: null, opis_rachunku: null, currency_code: null },
    ]);
    expect(build({ bank_accounts: [{ bank_account_id: "", opis_rachunku: "" }] }).droppedDescription).toBe(false);
  });

  it("sends the free address lines only for a foreign buyer with the free address on", () => {
    const lines = { contractor_free_address: true, contractor_address_line1: " Room 1 ", contractor_address_line2: "" };
    expect(build({ ...lines, contractor_country_code: "cn" }).payload).toMatchObject({
      contractor_country_code: "CN", contractor_address_line1: "Room 1", contractor_address_line2: null,
    });
    expect(build({ ...lines, contractor_country_code: "PL" }).payload).toMatchObject({ contractor_address_line1: null });
  });

  it("names the template of a new document and the draft's source otherwise; the outside corrected invoice first", () => {
    const carried = { ...start.carried, template_id: 9, derived_from_invoice_id: 4, extra_corrected_refs: [{ invoice_number: "FS/2", issue_date: "2026-02-02", ksef_number: null }] };
    const received = values({ direction: "received", invoice_type: "VAT_CORRECTING", corrected_invoice_number: " FS/1 ", corrected_invoice_issue_date: "2026-02-01" });
    const fromTemplate = buildPayload(received, { carried, advanceInvoiceIds: [], fromTemplate: true }).payload;
    expect(fromTemplate).toMatchObject({ derived_from_invoice_id: null, derived_from_template_id: 9 });
    expect(fromTemplate.corrected_invoice_refs).toEqual([
      { invoice_number: "FS/1", issue_date: "2026-02-01", ksef_number: null },
      { invoice_number: "FS/2", issue_date: "2026-02-02", ksef_number: null },
    ]);
    expect(buildPayload(values(), { carried, advanceInvoiceIds: [], fromTemplate: false }).payload).toMatchObject({
      derived_from_invoice_id: 4, derived_from_template_id: null, corrected_invoice_refs: [],
    });
  });
});
