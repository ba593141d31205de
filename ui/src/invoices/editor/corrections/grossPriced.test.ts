import { describe, expect, it, vi } from "vitest";
import type { DetailData } from "../../detail/more/model";
import { correctionFromDetail } from "../../detail/more/payloads";
import { lineAmounts, totals } from "../amounts";
import { blankValues, startFromDraft, startFromInvoice, type LineValues } from "../formModel";
import { buildPayload } from "../payload";
import { correctionStart } from "./corrections";

// Lines as the back-end stores them. Those given a gross price (through the command line, an
// agent or an import) keep it; their net price is the one derived from it, which at a quantity
// above 1 often does not give back their net: 3 × 22.03 is 66.09, the line's net is 66.10.
const STORED = [
  { name: "Kawa", quantity: 3, unit_gross_price: 27.1, unit_net_price: 22.03, discount_percent: null, net: 66.1, vat: 15.2, gross: 81.3 },
  { name: "Herbata", quantity: 1, unit_gross_price: 12.31, unit_net_price: 10.01, discount_percent: null, net: 10.01, vat: 2.3, gross: 12.31 },
  { name: "Cukier", quantity: 3, unit_gross_price: 10, unit_net_price: 9.03, discount_percent: 10, net: 24.39, vat: 5.61, gross: 30 },
  { name: "Miód", quantity: 1, unit_gross_price: 12.31, unit_net_price: 11.12, discount_percent: 10, net: 10.01, vat: 2.3, gross: 12.31 },
  { name: "Usługa", quantity: 3, unit_gross_price: null, unit_net_price: 22.03, discount_percent: null, net: 66.09, vat: 15.2, gross: 81.29 },
  { name: "Dojazd", quantity: 1, unit_gross_price: null, unit_net_price: 10, discount_percent: null, net: 10, vat: 2.3, gross: 12.3 },
  { name: "Towar", quantity: 3, unit_gross_price: null, unit_net_price: 50, discount_percent: 10, net: 135, vat: 31.05, gross: 166.05 },
  { name: "Montaż", quantity: 1, unit_gross_price: null, unit_net_price: 100, discount_percent: 5, net: 95, vat: 21.85, gross: 116.85 },
].map(({ net, vat, gross, ...line }, i) => ({
  id: 100 + i,
  invoice_id: 7,
  line_number: i + 1,
  is_before_correction: false,
  unit: "szt.",
  vat_rate: "23",
  calc_mode: line.unit_gross_price === null ? "od_stu" : "w_stu",
  net_amount: net,
  vat_amount: vat,
  gross_amount: gross,
  ...line,
}));

type Stored = (typeof STORED)[number];

const invoice = { id: 7, invoice_number: "FV/7/2026", direction: "issued", invoice_type: "VAT", issue_date: "2026-03-02", sale_date: null, currency_code: "PLN", contractor_id: 3 };
const details = (lines: readonly Stored[]) =>
  ({
    invoice,
    line_items: lines,
    contractor_snapshot: { name: "Klient sp. z o.o.", nip: "5260250274" },
    contractor: null,
    bank_accounts: [],
    payment_adjustments: [],
    attachments: [],
    additional_subjects: [],
    correction_links: [{ original_invoice_id: 7 }],
  }) as unknown as DetailData;
const asCorrected = (lines: readonly Stored[]) => ({ invoice_id: 7, invoice_number: "FV/7/2026", line_items: lines, corrections: [] });

// Each way a correction's lines come into the editor: begun from the invoice's detail, from the
// editor's picker, and a saved correction opened again (its before-line stored as the line).
const DOORS: Record<string, (line: Stored) => Promise<LineValues[]>> = {
  "the detail's menu": async (line) => {
    const { payload } = await correctionFromDetail(details([line]), "2026-04-01", vi.fn(async () => asCorrected([line])));
    return startFromDraft(payload, { today: "2026-04-01", accounts: [], accountsLoaded: true, proposedNumber: "KOR/1/2026", isXmlImport: true, chosenType: null }).values
      .line_items;
  },
  "the editor's picker": async (line) => correctionStart([details([line])], [asCorrected([line])]).lines,
  "a saved correction opened": async (line) =>
    startFromInvoice(
      { ...details([{ ...line, is_before_correction: true }, line]), invoice: { ...invoice, invoice_type: "VAT_CORRECTING" } },
      [],
      true,
    ).values.line_items,
};

const payloadLines = (lines: LineValues[]) => {
  const values = { ...blankValues("2026-04-01", []), invoice_type: "VAT_CORRECTING", original_invoice_ids: [7], line_items: lines };
  const carried = { period_start: null, period_end: null, derived_from_invoice_id: null, template_id: null, extra_corrected_refs: [], advance_invoice_ids: [] };
  return buildPayload(values, { carried, advanceInvoiceIds: [], fromTemplate: false }).payload.line_items as Record<string, unknown>[];
};

// What the save holds a before-line to: the values the stored line is priced from.
const pricing = (line: Stored) => ({
  name: line.name,
  quantity: line.quantity,
  // A line priced from gross states that price alone.
  unit_net_price: line.unit_gross_price === null ? line.unit_net_price : 0,
  unit_gross_price: line.unit_gross_price,
  calc_mode: line.calc_mode,
  discount_percent: line.discount_percent,
  vat_rate: line.vat_rate,
});

describe("a correction's lines are priced as the corrected line is stored", () => {
  for (const [door, begin] of Object.entries(DOORS))
    describe(door, () => {
      it.each(STORED.map((line) => [`${line.name} ${line.quantity} × ${line.unit_gross_price ?? line.unit_net_price}${line.unit_gross_price === null ? " netto" : " brutto"}${line.discount_percent ? `, rabat ${line.discount_percent}%` : ""}`, line] as const))(
        "%s: the before-line sent is the stored line, the after-line its copy",
        async (_, stored) => {
          const lines = await begin(stored);
          expect(lines.map((line) => line.is_before_correction)).toEqual([true, false]);
          const [before, after] = payloadLines(lines);
          expect(before).toMatchObject({ ...pricing(stored), is_before_correction: true });
          expect(after).toMatchObject({ ...pricing(stored), is_before_correction: false });
          // Its amounts are the stored ones, and the unchanged pair changes nothing.
          expect(lineAmounts(lines[0])).toEqual({ net: stored.net_amount, vat: stored.vat_amount, gross: stored.gross_amount });
          expect(totals(lines)).toMatchObject({ net: 0, vat: 0, gross: 0 });
        },
      );
    });

  it("keeps an after-line priced from gross while its quantity or gross price changes, and from net once switched to net", async () => {
    const [before, after] = await DOORS["the editor's picker"](STORED[0]);
    // 2 × 27.10 = 54.20 with 10.13 of VAT in it, against 81.30 with 15.20.
    expect(totals([before, { ...after, quantity: "2" }])).toMatchObject({ net: -22.03, vat: -5.07, gross: -27.1 });
    expect(payloadLines([before, { ...after, quantity: "2" }])[1]).toMatchObject({ quantity: 2, unit_net_price: 0, unit_gross_price: 27.1 });
    expect(totals([before, { ...after, unit_gross_price: "25.00" }])).toMatchObject({ gross: -6.3 });
    // Withdrawn at quantity 0 it comes to nothing at any price: it goes at its net price, since
    // no net price can be derived from a gross one for no quantity.
    expect(totals([before, { ...after, quantity: "0" }])).toMatchObject({ net: -66.1, vat: -15.2, gross: -81.3 });
    expect(payloadLines([before, { ...after, quantity: "0" }])[1]).toMatchObject({ quantity: 0, unit_net_price: 22.03, unit_gross_price: null });
    // Switched to net prices, the net price it shows is its price: 3 × 22.03.
    const net = { ...after, calc_mode: "od_stu" as const, unit_gross_price: null };
    expect(totals([before, net])).toMatchObject({ net: -0.01, vat: 0, gross: -0.01 });
    expect(payloadLines([before, net])[1]).toMatchObject({ unit_net_price: 22.03, unit_gross_price: null, calc_mode: "od_stu" });
  });
});
