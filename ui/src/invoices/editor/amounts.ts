// The arithmetic of invoice lines as the back-end stores it: the same formulas in the same
// order with the same money rounding, so what the editor shows is what will be saved. Sums
// and amounts due are added in whole grosze.

import { fromGrosze, moneyDiscounted, moneyProduct, moneyVatInGross, toGrosze } from "../../shared/money";
import { carriesVat, vatFraction } from "./vatRates";

export type LineInput = {
  quantity: unknown;
  unit_net_price: unknown;
  vat_rate: string;
  discount_percent?: unknown;
  // Set (even empty): the line is priced from this gross price per unit, as the back-end prices
  // a line given one.
  unit_gross_price?: string | null;
  is_before_correction?: boolean;
};

export type Amounts = { net: number; vat: number; gross: number };

// An empty or unreadable number counts as 0; a discount as none.
export const numberOr0 = (value: unknown): number => {
  const n = typeof value === "number" ? value : typeof value === "string" && value.trim() !== "" ? Number(value) : NaN;
  return Number.isFinite(n) ? n : 0;
};

export const optionalNumber = (value: unknown): number | undefined => {
  const n = typeof value === "number" ? value : typeof value === "string" && value.trim() !== "" ? Number(value) : NaN;
  return Number.isFinite(n) ? n : undefined;
};

// A margin invoice states the whole sale value: its lines carry no VAT and gross is net.
// A line priced from gross has its gross as the quantity times that price, the VAT within it
// taken out and the net what is left (the price is the one after the discount); under the
// margin procedure the gross price is the price.
export function lineAmounts(line: LineInput, margin = false): Amounts {
  const rate = margin ? "zw" : line.vat_rate;
  const grossPrice = line.unit_gross_price;
  if (typeof grossPrice === "string" && !margin) {
    const gross = moneyProduct(numberOr0(line.quantity), numberOr0(grossPrice));
    const vat = moneyVatInGross(gross, Math.round(vatFraction(rate) * 100));
    return { net: fromGrosze(toGrosze(gross) - toGrosze(vat)), vat, gross };
  }
  const price = typeof grossPrice === "string" ? grossPrice : line.unit_net_price;
  let net = moneyProduct(numberOr0(line.quantity), numberOr0(price));
  const discount = optionalNumber(line.discount_percent);
  if (discount !== undefined) net = moneyDiscounted(net, discount);
  const vat = moneyProduct(vatFraction(rate), net);
  return { net, vat, gross: fromGrosze(toGrosze(net) + toGrosze(vat)) };
}

export type Totals = { net: number; vat: number; gross: number; grossPln: number | null };

// A line's net and VAT in grosze by the inputs they are computed from. The totals are summed
// on every keystroke; with a thousand lines, working each one out again would take longer
// than a frame, so an unchanged line's figures come from here. The texts are written with
// their lengths, so that two different lines never share a key.
type LineGrosze = { net: number; vat: number };
const groszeByInputs = new Map<string, LineGrosze>();
const GROSZE_KEPT = 20_000;

const keyPart = (value: unknown) => {
  const text = `${typeof value}:${String(value)}`;
  return `${text.length}:${text}`;
};

function lineGrosze(line: LineInput, margin: boolean): LineGrosze {
  const key = `${margin ? 1 : 0}${keyPart(line.quantity)}${keyPart(line.unit_net_price)}${keyPart(line.vat_rate)}${keyPart(line.discount_percent)}${keyPart(line.unit_gross_price)}`;
  let found = groszeByInputs.get(key);
  if (found === undefined) {
    const amounts = lineAmounts(line, margin);
    found = { net: toGrosze(amounts.net), vat: toGrosze(amounts.vat) };
    if (groszeByInputs.size >= GROSZE_KEPT) groszeByInputs.clear();
    groszeByInputs.set(key, found);
  }
  return found;
}

// Lines showing the state before a correction count negatively.
export function totals(lines: readonly LineInput[], margin = false, exchangeRate?: number): Totals {
  let net = 0;
  let vat = 0;
  for (const line of lines) {
    const amounts = lineGrosze(line, margin);
    const sign = line.is_before_correction ? -1 : 1;
    net += sign * amounts.net;
    vat += sign * amounts.vat;
  }
  const gross = fromGrosze(net + vat);
  return {
    net: fromGrosze(net),
    vat: fromGrosze(vat),
    gross,
    grossPln: exchangeRate !== undefined && exchangeRate > 0 ? moneyProduct(gross, exchangeRate) : null,
  };
}

const roundHalfAway = (x: number) => Math.sign(x) * Math.round(Math.abs(x));

export type Derived = { unitNetPrice: number; achievedGross?: number };

// The grosz price whose line gross lies nearest round(gross × quantity): floor, round and
// ceil of the exact quotient are tried in turn and only a strictly nearer one replaces the
// earlier. The gross price is the price per unit after the discount.
export function backDeriveNet(vatRate: string, discount: number | undefined, unitGross: number, quantity: number): Derived {
  const d = discount ?? 0;
  if (!Number.isFinite(unitGross) || !Number.isFinite(quantity) || !(quantity > 0) || !Number.isFinite(d) || d < 0 || d >= 100)
    return { unitNetPrice: 0 };
  const target = moneyProduct(unitGross, quantity);
  const raw = (unitGross / (1 + vatFraction(vatRate)) / (1 - d / 100)) * 100;
  const candidates = [Math.floor(raw) / 100, roundHalfAway(raw) / 100, Math.ceil(raw) / 100];
  const grossOf = (price: number) =>
    lineAmounts({ quantity, unit_net_price: price, vat_rate: vatRate, discount_percent: discount }).gross;
  let chosen = candidates[0];
  let chosenGross = grossOf(chosen);
  let chosenDiff = Math.abs(chosenGross - target);
  for (const candidate of candidates.slice(1)) {
    const gross = grossOf(candidate);
    const diff = Math.abs(gross - target);
    if (diff < chosenDiff) {
      chosen = candidate;
      chosenGross = gross;
      chosenDiff = diff;
    }
  }
  return chosenDiff < 0.005 ? { unitNetPrice: chosen } : { unitNetPrice: chosen, achievedGross: chosenGross };
}

// A gross-mode line whose computed gross misses what the typed gross price gives.
// Under the margin procedure the gross is the net, so nothing can miss.
export function grossMismatch(
  line: LineInput,
  grossText: string | undefined,
  margin = false,
): { typed: number; computed: number } | null {
  if (margin || grossText === undefined || grossText.trim() === "" || !carriesVat(line.vat_rate)) return null;
  const typedPrice = Number(grossText);
  if (!Number.isFinite(typedPrice)) return null;
  const typed = moneyProduct(typedPrice, numberOr0(line.quantity));
  const computed = lineAmounts(line).gross;
  return Math.abs(computed - typed) >= 0.005 ? { typed, computed } : null;
}

// The gross price text a line starts with when it is switched to gross mode.
export function grossTextOf(line: LineInput, margin = false): string {
  const quantity = numberOr0(line.quantity);
  if (!(quantity > 0)) return "";
  return (lineAmounts(line, margin).gross / quantity).toFixed(2);
}

// The unit net price a gross text gives, or none when the text or the quantity cannot give one.
export function netFromGrossText(line: LineInput, grossText: string, margin = false): number | undefined {
  const gross = Number(grossText);
  const quantity = numberOr0(line.quantity);
  if (grossText.trim() === "" || !Number.isFinite(gross) || !(gross > 0) || !(quantity > 0)) return undefined;
  const rate = margin ? "zw" : line.vat_rate;
  return backDeriveNet(rate, optionalNumber(line.discount_percent), gross, quantity).unitNetPrice;
}

// ------------------------------------------------------------ deposits and the amount due

export type DepositLine = { quantity: unknown; deposit_per_unit?: unknown; is_before_correction?: boolean };

// The automatic charge for deposits, in grosze; none on a correction.
export function depositChargeGrosze(lines: readonly DepositLine[], correction: boolean): number {
  if (correction) return 0;
  let total = 0;
  for (const line of lines) {
    if (line.is_before_correction) continue;
    const deposit = optionalNumber(line.deposit_per_unit);
    const quantity = typeof line.quantity === "number" ? line.quantity : optionalNumber(line.quantity);
    if (deposit === undefined || quantity === undefined || !Number.isFinite(quantity)) continue;
    total += toGrosze(moneyProduct(deposit, quantity));
  }
  return total;
}

export type Adjustment = { kind: string; amount: unknown };

// Gross plus charges less deductions, in grosze; none without adjustments or deposits.
export function amountDueGrosze(grossTotal: number, adjustments: readonly Adjustment[], depositGrosze: number): number | null {
  if (adjustments.length === 0 && depositGrosze <= 0) return null;
  let due = toGrosze(grossTotal) + Math.max(0, depositGrosze);
  for (const { kind, amount } of adjustments) {
    const value = typeof amount === "number" ? amount : NaN;
    if (!Number.isFinite(value) || !(value > 0)) continue;
    due += kind === "deduction" ? -toGrosze(value) : toGrosze(value);
  }
  return due;
}
