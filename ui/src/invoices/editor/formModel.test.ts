import { describe, expect, it } from "vitest";
import { shownDecimal } from "../../shared/decimalText";
import { formatRate } from "../../shared/texts";
import { correctionStart } from "./corrections/corrections";
import { blankStart, blankValues, editorTitle, missingBuyerNotice, startFromDraft, startFromInvoice, startFromTemplate, type InvoiceFormValues, type LiveAccount } from "./formModel";

const accounts: LiveAccount[] = [
  { id: 1, kind: "bank", account_name: "Główne", account_number: "11 1020 0000 0000 0000 0000 0001", iban: "PL11102000000000000000000001", currency_code: "PLN", is_default: true },
  { id: 2, kind: "bank", account_name: "EUR", iban: "PL22102000000000000000000002", currency_code: "EUR", is_default: true },
  { id: 3, kind: "other", account_name: "PayU", identifier: "payu-77", currency_code: "PLN" },
];

describe("a blank document", () => {
  it("starts today with the proposed number, one blank line and the default PLN account", () => {
    const { values } = blankStart("2026-03-05", accounts, "FV/7/2026");
    expect(values).toMatchObject({ direction: "issued", invoice_type: "VAT", invoice_number: "FV/7/2026", issue_date: "2026-03-05", sale_date: "2026-03-05", due_date: "" });
    expect(values.bank_accounts).toEqual([{ bank_account_id: "1", opis_rachunku: "" }]);
    expect(values.line_items).toMatchObject([{ name: "", unit: "szt.", quantity: "1", unit_net_price: "0", vat_rate: "23", calc_mode: "od_stu" }]);
  });
});

describe("editing a stored invoice", () => {
  const details = {
    invoice: {
      id: 5, direction: "issued", invoice_type: "VAT", invoice_number: "FV/1/2026", issue_date: "2026-03-01", sale_date: "2026-02-28",
      contractor_id: 4, currency_code: "EUR", exchange_rate_info: { rate: 4.3, date: "2026-02-27", table_no: "040/A/NBP/2026" },
      payment_method: null, is_paid: true, payment_date: null, period_start: "2026-02-01", period_end: "2026-02-28",
    },
    contractor_snapshot: { name: "Klient", tax_id_type: "", country_code: " de ", address_line1: "Hauptstr. 1" },
    bank_accounts: [{ kind: "bank", account_name: "EUR", iban: "PL22 1020 0000 0000 0000 0000 0002" }],
    line_items: [
      { name: "Brutto", quantity: 3, unit_net_price: 8.13, gross_amount: 30, vat_rate: "23", calc_mode: "w_stu", pkwiu: "62.01" },
      { name: "Stara", quantity: 1, unit_net_price: 1, gross_amount: 1.22, vat_rate: "22", is_before_correction: true },
    ],
    payment_adjustments: [
      { kind: "charge", amount: 2, reason: "Skrzynka", origin: "manual" },
      { kind: "charge", amount: 18, reason: "Kaucja", origin: "line_deposits" },
    ],
    correction_links: [
      { original_invoice_id: 8 },
      { original_invoice_id: null, original_invoice_number: "FS/1", original_issue_date: "2026-01-10", original_ksef_number: null },
      { original_invoice_id: null, original_invoice_number: "FS/2", original_issue_date: "2026-01-11" },
    ],
  };
  const start = startFromInvoice(details, accounts, true);

  it("takes the buyer from the snapshot, the rate, and the paid date from the issue date", () => {
    expect(start.values).toMatchObject({
      contractor_id: "4", contractor_name: "Klient", contractor_tax_id_type: "NIP", contractor_country_code: "DE",
      contractor_free_address: true, save_contractor: false, currency_code: "EUR", exchange_rate: "4.3000",
      exchange_rate_date: "2026-02-27", exchange_rate_table_no: "040/A/NBP/2026", payment_method: "transfer", payment_date: "2026-03-01",
    });
  });

  it("matches the stored account by IBAN and keeps lines, manual adjustments and corrected invoices", () => {
    expect(start.values.bank_accounts).toEqual([{ bank_account_id: "2", opis_rachunku: "" }]);
    expect(start.values.line_items.map((line) => [line.calc_mode, line.is_before_correction, line.unit])).toEqual([
      ["w_stu", false, "szt."],
      ["od_stu", true, "szt."],
    ]);
    expect(start.grossTexts[start.values.line_items[0].key]).toBe("10.00");
    expect(start.openExtras).toEqual([start.values.line_items[0].key]);
    expect(start.values.payment_adjustments).toEqual([{ kind: "charge", amount: "2", reason: "Skrzynka" }]);
    expect(start.values.original_invoice_ids).toEqual([8]);
    expect(start.values.corrected_invoice_number).toBe("FS/1");
    expect(start.carried).toMatchObject({ period_start: "2026-02-01", extra_corrected_refs: [{ invoice_number: "FS/2" }] });
  });
});

describe("a template", () => {
  it("gives the due date from its days, its lines and accounts; an RR template starts without type", () => {
    const template = { id: 9, invoice_type: "VAT", payment_days: 14, currency_code: "EUR", is_paid: true, bank_accounts: [{ bank_account_id: 2, opis_rachunku: "x" }], line_items: [{ name: "Abonament", quantity: 1, unit_net_price: 50, vat_rate: "23" }] };
    const start = startFromTemplate(template, "2026-12-25", accounts, "FV/9/2026", null);
    expect(start.values).toMatchObject({ due_date: "2027-01-08", currency_code: "EUR", is_paid: true, payment_date: "2026-12-25", bank_accounts: [{ bank_account_id: "2", opis_rachunku: "x" }] });
    expect(start.values.line_items[0]).toMatchObject({ name: "Abonament", unit_net_price: "50.00" });
    expect(start.carried.template_id).toBe(9);
    expect(startFromTemplate({ invoice_type: "RR" }, "2026-03-05", [], "", null).values.invoice_type).toBe("");
    expect(startFromTemplate({ invoice_type: "RR" }, "2026-03-05", [], "", "ADVANCE").values.invoice_type).toBe("ADVANCE");
    expect(startFromTemplate({ payment_days: 4000000 }, "9999-12-01", [], "", null).values.due_date).toBe("");
  });
});

describe("a draft", () => {
  const options = { today: "2026-03-05", accounts, accountsLoaded: true, proposedNumber: "FV/3/2026", isXmlImport: false, chosenType: null };

  it("takes the draft's fields with the defaults, and warns about lists of the wrong shape", () => {
    const start = startFromDraft({ contractor_name: "CLI Sp. z o.o.", invoice_type: "SIMPLIFIED", line_items: "zle", bank_accounts: 5, is_paid: true, issue_date: "2026-02-01" }, options);
    expect(start.values).toMatchObject({ contractor_name: "CLI Sp. z o.o.", invoice_type: "", invoice_number: "FV/3/2026", sale_date: "", payment_date: "2026-02-01", contractor_country_code: "PL" });
    expect(start.values.line_items).toHaveLength(1);
    expect(start.warnings).toEqual([
      "Pozycje faktury z CLI miały nieprawidłowy format i zostały pominięte.",
      "Rachunki bankowe z CLI miały nieprawidłowy format i zostały pominięte.",
    ]);
    expect(startFromDraft({ invoice_type: "RR" }, { ...options, isXmlImport: true }).values.invoice_type).toBe("RR");
  });

  it("matches account snapshots and counts those that are gone; gross lines keep their price", () => {
    const start = startFromDraft(
      {
        bank_accounts: [
          { kind: "other", identifier: "payu-77", opis_rachunku: "PayU" },
          { kind: "bank", account_number: "99 9999" },
        ],
        line_items: [{ name: "B", quantity: 1, unit_net_price: 0, unit_gross_price: 12.3, vat_rate: "23", calc_mode: "w_stu" }],
      },
      options,
    );
    expect(start.values.bank_accounts).toEqual([
      { bank_account_id: "3", opis_rachunku: "PayU" },
      { bank_account_id: "", opis_rachunku: "" },
    ]);
    expect(start.warnings).toEqual(["Konta bankowe z oryginalnej faktury nie istnieją już w bazie (1). Wybierz nowe lub pozostaw puste."]);
    expect(start.grossTexts[start.values.line_items[0].key]).toBe("12.30");
  });
});

describe("a stored exchange rate in the editor's fields", () => {
  const options = { today: "2026-03-05", accounts, accountsLoaded: true, proposedNumber: "FV/3/2026", isXmlImport: false, chosenType: null };
  // The fields of an edited invoice, of a draft and of a correction's start, as each field shows them.
  const shown = (rate: number) => {
    const invoice = { currency_code: "EUR", exchange_rate_info: { rate, date: "2026-02-27", table_no: "040/A/NBP/2026" }, vat_exchange_rate: rate };
    const edited = startFromInvoice({ invoice, line_items: [] }, accounts, true).values;
    const drafted = startFromDraft(invoice, options).values;
    const corrected = correctionStart([{ invoice, line_items: [] }]).rate!;
    return [edited, drafted, corrected].flatMap((values) => [shownDecimal(values.exchange_rate), shownDecimal(values.vat_exchange_rate ?? "")]);
  };

  it.each([
    [4.25, "4,2500"],
    [4.3, "4,3000"],
    [4.2134, "4,2134"],
    [10, "10,0000"],
  ])("%s reads %s, as the invoice's detail shows it", (rate, text) => {
    expect(formatRate(rate)).toBe(text);
    expect(shown(rate)).toEqual(Array(6).fill(text));
  });
});

describe("a document without a buyer", () => {
  const values = (patch: Partial<InvoiceFormValues>) => ({ ...blankValues("2026-03-02", []), ...patch });
  it.each([
    ["a pro-forma", { invoice_type: "VAT" }, true, "Pro-forma nie ma nabywcy"],
    ["a VAT draft", { invoice_type: "VAT" }, false, "Faktura nie ma nabywcy"],
    ["a correction", { invoice_type: "VAT_CORRECTING" }, false, "Faktura nie ma nabywcy"],
    ["a named buyer", { invoice_type: "VAT", contractor_name: "Nabywca" }, false, null],
    ["a blank name", { invoice_type: "VAT", contractor_name: "   " }, false, "Faktura nie ma nabywcy"],
    ["a simplified invoice", { invoice_type: "SIMPLIFIED" }, false, null],
    ["a received invoice", { invoice_type: "VAT", direction: "received" as const }, false, null],
  ])("%s", (_, patch, proforma, starts) => {
    const notice = missingBuyerNotice(values(patch), proforma);
    if (starts === null) expect(notice).toBeNull();
    else expect(notice?.startsWith(starts)).toBe(true);
  });
});

describe("the editor's heading", () => {
  it.each([
    [false, true, "VAT", "Nowa faktura"],
    [false, true, "VAT_CORRECTING", "Nowa faktura korygująca"],
    [false, false, "ADVANCE_CORRECTING", "Edytuj fakturę korygującą"],
    [false, false, "VAT", "Edytuj fakturę"],
    [true, true, "VAT", "Nowa pro-forma"],
  ])("pro-forma %s, new %s, %s: %s", (proforma, isNew, type, title) => {
    expect(editorTitle(proforma, isNew, type)).toBe(title);
  });
});
