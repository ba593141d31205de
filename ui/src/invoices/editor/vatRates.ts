// The VAT rates a line may carry, the legal bases offered for an exemption, and the GTU codes.

export type VatRate = { value: string; label: string; short: string; noVatAmount: boolean; former: boolean };

export const VAT_RATES: readonly VatRate[] = [
  { value: "23", label: "23%", short: "23%", noVatAmount: false, former: false },
  { value: "8", label: "8%", short: "8%", noVatAmount: false, former: false },
  { value: "5", label: "5%", short: "5%", noVatAmount: false, former: false },
  { value: "0 KR", label: "0% (kraj)", short: "0% (kraj)", noVatAmount: true, former: false },
  { value: "0 WDT", label: "0% WDT", short: "0% WDT", noVatAmount: true, former: false },
  { value: "0 EX", label: "0% eksport", short: "0% eksport", noVatAmount: true, former: false },
  { value: "zw", label: "zw.", short: "zw.", noVatAmount: true, former: false },
  { value: "oo", label: "o.o. (odwrotne obciążenie)", short: "o.o.", noVatAmount: true, former: false },
  { value: "np I", label: "n.p. (poza terytorium kraju)", short: "n.p.", noVatAmount: true, former: false },
  { value: "np II", label: "n.p. UE (art. 100 ust. 1 pkt 4)", short: "n.p. UE", noVatAmount: true, former: false },
  { value: "22", label: "22%", short: "22%", noVatAmount: false, former: true },
  { value: "7", label: "7%", short: "7%", noVatAmount: false, former: true },
  { value: "4", label: "4%", short: "4%", noVatAmount: false, former: true },
  { value: "3", label: "3%", short: "3%", noVatAmount: false, former: true },
  { value: "0", label: "0% (kraj)", short: "0% (kraj)", noVatAmount: true, former: true },
  { value: "np", label: "n.p. (poza terytorium kraju)", short: "n.p.", noVatAmount: true, former: true },
];

const byValue = new Map(VAT_RATES.map((rate) => [rate.value, rate]));

export const vatRateLabel = (value: string) => byValue.get(value)?.label ?? value;
export const vatRateShortLabel = (value: string) => byValue.get(value)?.short ?? value;

// Codes outside the table are compared as exact text and carry no VAT, as on the back-end.
export const carriesVat = (value: string) => byValue.get(value)?.noVatAmount === false;

// What a line's rate select offers: the current rates, plus the line's own value when that is
// a former rate or a code outside the table.
export function vatRateOptions(current: string): { value: string; label: string }[] {
  const options = VAT_RATES.filter((rate) => !rate.former).map(({ value, label }) => ({ value, label }));
  if (current !== "" && !options.some((option) => option.value === current))
    options.push({ value: current, label: vatRateLabel(current) });
  return options;
}

const FRACTIONS: Record<string, number> = { "23": 0.23, "22": 0.22, "8": 0.08, "7": 0.07, "5": 0.05, "4": 0.04, "3": 0.03 };

export const vatFraction = (value: string) => FRACTIONS[value] ?? 0;

export type ExemptionBasisType = "statute" | "directive" | "other";

export const EXEMPTION_BASIS_TYPES: { value: ExemptionBasisType; label: string; placeholder: string }[] = [
  { value: "statute", label: "Ustawa o VAT", placeholder: "np. art. 43 ust. 1 pkt 18 ustawy o VAT" },
  { value: "directive", label: "Dyrektywa UE", placeholder: "np. art. 132 ust. 1 lit. b dyrektywy 2006/112/WE" },
  { value: "other", label: "Inne", placeholder: "Wpisz podstawę prawną" },
];

export const isExemptionBasisType = (value: unknown): value is ExemptionBasisType =>
  value === "statute" || value === "directive" || value === "other";

export const LEGAL_BASES: Record<ExemptionBasisType, readonly string[]> = {
  statute: [
    "art. 43 ust. 1 ustawy o VAT",
    "art. 43 ust. 1 pkt 18 ustawy o VAT",
    "art. 43 ust. 1 pkt 19 ustawy o VAT",
    "art. 43 ust. 1 pkt 26 ustawy o VAT",
    "art. 43 ust. 1 pkt 29 ustawy o VAT",
    "art. 43 ust. 1 pkt 37 ustawy o VAT",
    "art. 113 ust. 1 ustawy o VAT",
    "art. 113 ust. 9 ustawy o VAT",
  ],
  directive: [
    "art. 132 ust. 1 lit. b dyrektywy 2006/112/WE",
    "art. 132 ust. 1 lit. c dyrektywy 2006/112/WE",
    "art. 132 ust. 1 lit. i dyrektywy 2006/112/WE",
    "art. 135 ust. 1 lit. a dyrektywy 2006/112/WE",
  ],
  other: [],
};

export function legalBasisSuggestions(type: string, text: string): readonly string[] {
  const bases = isExemptionBasisType(type) ? LEGAL_BASES[type] : [];
  const needle = text.trim().toLowerCase();
  return needle === "" ? bases : bases.filter((basis) => basis.toLowerCase().includes(needle));
}

export const GTU_CODES = Array.from({ length: 13 }, (_, i) => `GTU_${String(i + 1).padStart(2, "0")}`);
