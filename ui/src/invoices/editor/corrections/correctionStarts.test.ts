import { describe, expect, it, vi } from "vitest";
import type { DetailData } from "../../detail/more/model";
import { correctionFromDetail } from "../../detail/more/payloads";
import { startFromDraft, type LineValues } from "../formModel";
import { correctionStart } from "./corrections";

// Every way to begin a correction starts from the invoice as its finalised corrections left it.
const line = (name: string, quantity: number, extra: Record<string, unknown> = {}) => ({
  name,
  unit: "szt.",
  quantity,
  unit_net_price: 10,
  gross_amount: quantity * 12.3,
  vat_rate: "23",
  calc_mode: "od_stu",
  ...extra,
});

const details = {
  invoice: {
    id: 7,
    invoice_number: "FV/7/2026",
    direction: "issued",
    invoice_type: "VAT",
    issue_date: "2026-03-02",
    sale_date: null,
    currency_code: "PLN",
    contractor_id: 3,
  },
  // As issued: 20 of A, 5 of B.
  line_items: [line("A", 20), line("B", 5)],
  contractor_snapshot: { name: "Klient sp. z o.o.", nip: "5260250274" },
  contractor: null,
  bank_accounts: [],
  payment_adjustments: [],
  attachments: [],
  additional_subjects: [],
} as unknown as DetailData;

const CASES = {
  // No correction finalised yet: the invoice's own lines.
  first: { invoice_id: 7, invoice_number: "FV/7/2026", line_items: [line("A", 20), line("B", 5)], corrections: [] },
  // KOR/1 raised A to 40 and removed B.
  "second, after one finalised": { invoice_id: 7, invoice_number: "FV/7/2026", line_items: [line("A", 40)], corrections: ["KOR/1/2026"] },
} as const;

const EXPECTED: Record<keyof typeof CASES, { lines: string[]; notes: string[] }> = {
  first: { lines: ["przed:A:20", "po:A:20", "przed:B:5", "po:B:5"], notes: [] },
  "second, after one finalised": {
    lines: ["przed:A:40", "po:A:40"],
    notes: ["Stan przed korektą faktury FV/7/2026 uwzględnia korektę KOR/1/2026."],
  },
};

type Started = { lines: LineValues[]; notes: string[] };

const DOORS: Record<string, (asCorrected: unknown) => Promise<Started>> = {
  "the detail's menu": async (asCorrected) => {
    const fetch = vi.fn(async () => asCorrected);
    const { payload } = await correctionFromDetail(details, "2026-04-01", fetch);
    expect(fetch).toHaveBeenCalledWith(7, "2026-04-01", null);
    const start = startFromDraft(payload, { today: "2026-04-01", accounts: [], accountsLoaded: true, proposedNumber: "KOR/2/2026", isXmlImport: true, chosenType: null });
    return { lines: start.values.line_items, notes: start.correctionNotes };
  },
  "the editor's picker": async (asCorrected) => {
    const start = correctionStart([details], [asCorrected]);
    return { lines: start.lines, notes: start.notes };
  },
};

const shown = (lines: LineValues[]) => lines.map((l) => `${l.is_before_correction ? "przed" : "po"}:${l.name}:${l.quantity}`);

describe("where a correction starts", () => {
  for (const [door, begin] of Object.entries(DOORS))
    for (const [name, asCorrected] of Object.entries(CASES))
      it(`${door} × ${name}`, async () => {
        const started = await begin(asCorrected);
        const expected = EXPECTED[name as keyof typeof CASES];
        expect(shown(started.lines)).toEqual(expected.lines);
        expect(started.notes).toEqual(expected.notes);
      });
});
