import { describe, expect, it } from "vitest";
import { totals } from "../../editor/amounts";
import { startFromDraft } from "../../editor/formModel";
import { buildPayload } from "../../editor/payload";
import { badgeView, copiedAmount, dueLabel, qrOffered, qrWarning, showsSettlement, type DetailData } from "./model";
import {
  copyPayload,
  correctionPayload,
  correctionType,
  DEFAULT_RECURRING_VALUES,
  recurringParams,
  templateAccounts,
} from "./payloads";

const line = (name: string, extra: Record<string, unknown> = {}) => ({
  name,
  unit: "szt.",
  quantity: 2,
  unit_net_price: 100,
  gross_amount: 246,
  vat_rate: "23",
  calc_mode: "od_stu",
  ...extra,
});

const account = (n: number) => ({ kind: "bank", account_number: `1090${n}`, iban: null, opis_rachunku: `konto ${n}` });

function details(overrides: Partial<DetailData["invoice"]> = {}, more: Partial<DetailData> = {}): DetailData {
  return {
    invoice: {
      id: 7,
      invoice_number: "FV/7/2026",
      direction: "issued",
      invoice_type: "VAT",
      issue_date: "2026-03-02",
      sale_date: null,
      due_date: "2026-03-16",
      currency_code: "PLN",
      payment_method: "transfer",
      is_paid: true,
      gross_total: 246,
      contractor_id: 3,
      exchange_rate_info: { rate: 4.3, date: "2026-02-27" },
      notes: "Uwagi",
      ...overrides,
    },
    line_items: [line("Usługa")],
    contractor_snapshot: { name: "Klient sp. z o.o.", short_name: "Klient", nip: "5260250274" },
    contractor: null,
    bank_accounts: [account(1)],
    payment_adjustments: [],
    attachments: [],
    additional_subjects: [],
    ...more,
  };
}

describe("copy and correction payloads", () => {
  it("a copy is dated today, starts unpaid and drops the rates", () => {
    const { payload, warning } = copyPayload(details(), "2026-04-01");
    expect(payload).toMatchObject({
      invoice_number: null,
      issue_date: "2026-04-01",
      sale_date: "2026-04-01",
      due_date: null,
      is_paid: false,
      exchange_rate_info: null,
      contractor_id: 3,
      contractor_name: "Klient sp. z o.o.",
      contractor_is_jst: false,
      save_contractor: false,
      allow_duplicate: true,
      derived_from_invoice_id: 7,
      notes: "Uwagi",
    });
    expect(warning).toBeNull();
  });

  it("a copy keeps the gross price a line is priced from, and the editor sends that price", () => {
    const lines = [line("Netto"), line("Brutto", { calc_mode: "w_stu", quantity: 3, unit_gross_price: 27.1, unit_net_price: 22.03, gross_amount: 81.3 })];
    const { payload } = copyPayload(details({}, { line_items: lines }), "2026-04-01");
    const start = startFromDraft(payload, { today: "2026-04-01", accounts: [], accountsLoaded: true, proposedNumber: "FV/8/2026", isXmlImport: false, chosenType: null });
    const carried = { period_start: null, period_end: null, derived_from_invoice_id: 7, template_id: null, extra_corrected_refs: [], advance_invoice_ids: [] };
    const sent = buildPayload(start.values, { carried, advanceInvoiceIds: [], fromTemplate: false }).payload.line_items;
    expect(sent).toMatchObject([
      { name: "Netto", unit_net_price: 100, unit_gross_price: null, calc_mode: "od_stu" },
      { name: "Brutto", unit_net_price: 0, unit_gross_price: 27.1, calc_mode: "w_stu" },
    ]);
    expect(totals(start.values.line_items)).toMatchObject({ net: 266.1, gross: 327.3 });
  });

  it.each([copyPayload, correctionPayload])("three accounts become two, with the warning (%#)", (build) => {
    const { payload, warning } = build(details({}, { bank_accounts: [account(1), account(2), account(3)] }), "2026-04-01");
    expect((payload.bank_accounts as { account_number: string; bank_account_id: null }[]).map((a) => a.account_number)).toEqual(["10901", "10902"]);
    expect((payload.bank_accounts as { bank_account_id: null }[])[0].bank_account_id).toBeNull();
    expect(warning).toBe("Oryginalna faktura ma 3 rachunków, a formularz obsługuje 2. Pozostawiono pierwsze 2.");
  });

  it("only manual adjustments are copied, their reasons tidied", () => {
    const { payload } = copyPayload(
      details({}, {
        payment_adjustments: [
          { kind: "charge", reason: "  Opłata   za \t dostawę ", amount: 10, origin: "manual" },
          { kind: "deduction", reason: "Rozliczenie zaliczki", amount: 50, origin: "advance" },
        ],
      }),
      "2026-04-01",
    );
    expect(payload.payment_adjustments).toEqual([{ kind: "charge", reason: "Opłata za dostawę", amount: 10, origin: "manual" }]);
  });

  it("without snapshot or live contractor the contractor is empty", () => {
    const { payload } = copyPayload(details({}, { contractor_snapshot: null }), "2026-04-01");
    expect(payload).toMatchObject({ contractor_id: null, contractor_name: null });
  });

  it.each([
    ["VAT", "VAT_CORRECTING"],
    ["MARGIN", "VAT_CORRECTING"],
    ["ADVANCE", "ADVANCE_CORRECTING"],
    ["ADVANCE_CORRECTING", "ADVANCE_CORRECTING"],
    ["SETTLEMENT", "SETTLEMENT_CORRECTING"],
    ["SETTLEMENT_CORRECTING", "SETTLEMENT_CORRECTING"],
  ])("a correction of %s is %s", (type, corrected) => expect(correctionType(type)).toBe(corrected));

  it("a correction doubles each line, skips before-lines and keeps the rates", () => {
    const lines = [
      line("A"),
      line("A-przed", { is_before_correction: true }),
      // Typed in gross mode in the window and priced from the net it gave; given a gross price.
      line("B", { calc_mode: "w_stu", quantity: 3, gross_amount: 100 }),
      line("C", { calc_mode: "w_stu", quantity: 3, unit_gross_price: 27.1, unit_net_price: 22.03, gross_amount: 81.3 }),
    ];
    const { payload } = correctionPayload(details({ invoice_type: "SETTLEMENT", sale_date: null }, { line_items: lines }), "2026-04-01");
    const items = payload.line_items as { name: string; is_before_correction: boolean; unit_gross_price: number | null; deposit_per_unit: null }[];
    expect(items.map((item) => `${item.name}:${item.is_before_correction}`)).toEqual(["A:true", "A:false", "B:true", "B:false", "C:true", "C:false"]);
    expect(items.map((item) => item.unit_gross_price)).toEqual([null, null, null, null, 27.1, 27.1]);
    expect(payload).toMatchObject({
      invoice_type: "SETTLEMENT_CORRECTING",
      issue_date: "2026-04-01",
      sale_date: "2026-03-02",
      original_invoice_ids: [7],
      exchange_rate_info: { rate: 4.3, date: "2026-02-27" },
      notes: null,
    });
    expect(payload).not.toHaveProperty("payment_adjustments");
  });
});

describe("template from an invoice", () => {
  it("snapshots are matched to live accounts; unmatched ones are counted", () => {
    const live = [
      { id: 11, kind: "bank", account_number: "10901", iban: null },
      { id: 12, kind: "bank", account_number: "99", iban: "PL10902" },
    ];
    const snapshots = [account(1), { kind: "bank", account_number: "x", iban: "PL10902", opis_rachunku: null }, account(5)];
    const { accounts, warnings } = templateAccounts(snapshots, live);
    expect(accounts.map((a) => [a.bank_account_id, a.opis_rachunku])).toEqual([
      [11, "konto 1"],
      [12, null],
    ]);
    expect(warnings).toEqual(["Pominięto 1 rachunków faktury, których nie ma już w Kontach bankowych — wybierz je w szablonie ręcznie."]);
    expect(templateAccounts(snapshots, null)).toEqual({ accounts: [], warnings: [] });
  });
});

describe("recurring parameters", () => {
  it.each([
    [{ interval_type: "weekly", day_of_week: 4 }, { day_of_week: 4, day_of_month: 1 }, ["interval_value"]],
    [{ interval_type: "custom", interval_value: 3 }, { interval_value: 3, day_of_month: 1 }, ["day_of_week"]],
    [{ interval_type: "monthly", payment_days: null, name: "  Abonament " }, { name: "Abonament" }, ["payment_days", "day_of_week", "interval_value"]],
  ])("%j", (change, has, lacks) => {
    const params = recurringParams({ ...DEFAULT_RECURRING_VALUES, ...change });
    expect(params).toMatchObject(has);
    for (const key of lacks) expect(params).not.toHaveProperty(key);
  });
});

describe("amount due, QR and white-list badge", () => {
  it.each([
    [50, "Do zapłaty", "50,00"],
    [-50, "Do rozliczenia (nadpłata)", "50,00"],
    [1234.5, "Do zapłaty", "1234,50"],
  ])("%d", (amount, label, copied) => {
    expect(dueLabel(amount)).toBe(label);
    expect(copiedAmount(Math.abs(amount))).toBe(copied);
  });

  it("the card shows with adjustments or a stored amount due", () => {
    expect(showsSettlement(details())).toBe(false);
    expect(showsSettlement(details({ amount_due: 0 }))).toBe(true);
    expect(showsSettlement(details({}, { payment_adjustments: [{ kind: "charge", reason: "x", amount: 1 }] }))).toBe(true);
  });

  it.each([
    [{ direction: "received", currency_code: "PLN" }, true],
    [{ direction: "received", currency_code: "EUR" }, false],
    [{ direction: "received", currency_code: "PLN", is_paid: true }, false],
    [{ direction: "received", currency_code: "PLN", internal_is_paid: true }, false],
    [{ direction: "issued", currency_code: "PLN" }, false],
  ])("QR for %j", (invoice, offered) => expect(qrOffered(invoice)).toBe(offered));

  const nrb = "61109010140000071219812874";
  const list = (state: string, availability = "available") => ({ data: { availability, accounts: [{ nrb, state, check_date: "2026-03-05" }] }, loadError: false });
  it.each([
    [list("not_listed"), "not_listed"],
    [list("not_listed", "unavailable"), null],
    [list("listed"), null],
    [{ data: undefined, loadError: true }, "load_error"],
  ])("QR warning %#", (whitelist, reason) => expect(qrWarning(whitelist, nrb)).toBe(reason));

  it.each([
    [null, list("listed"), false, "none"],
    [nrb, { data: undefined, loadError: true }, false, "load_error"],
    [nrb, list("listed", "unavailable"), false, "none"],
    [nrb, list("not_applicable"), true, "none"],
    [nrb, list("unchecked"), false, "unchecked"],
    [nrb, list("listed"), true, "checking"],
    [nrb, list("failed"), false, "state"],
    ["00000000000000000000000000", list("listed"), false, "none"],
  ])("badge %#", (account, whitelist, checking, kind) => expect(badgeView(account, whitelist, checking).kind).toBe(kind));
});
