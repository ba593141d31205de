// The product form's values, the payload they give, the form a stored product opens with, and
// the checks made before anything is sent.

import { paddedDecimal } from "../shared/decimalText";
import { isExemptionBasisType, type ExemptionBasisType } from "../invoices/editor/vatRates";

export type Product = {
  id: number;
  name: string;
  unit?: string | null;
  unit_net_price?: number | null;
  quantity?: number | null;
  vat_rate?: string | null;
  pkwiu?: string | null;
  gtu_code?: string | null;
  cn_code?: string | null;
  currency_code?: string | null;
  discount_percent?: number | null;
  description?: string | null;
  vat_exemption_reason_type?: string | null;
  vat_exemption_reason?: string | null;
  deposit_per_unit?: number | null;
  notes?: string | null;
};

export type DepositChoice = "" | "0.5" | "1" | "other";

export type ProductForm = {
  name: string;
  unit: string;
  quantity: string;
  unitNetPrice: string;
  currencyCode: string;
  vatRate: string;
  vatExemptionReasonType: string;
  vatExemptionReason: string;
  pkwiu: string;
  gtuCode: string;
  cnCode: string;
  discountPercent: string;
  depositChoice: DepositChoice;
  depositOther: string;
  description: string;
  notes: string;
};

export const DEFAULT_PRODUCT_FORM: ProductForm = {
  name: "",
  unit: "szt.",
  quantity: "",
  unitNetPrice: "",
  currencyCode: "PLN",
  vatRate: "23",
  vatExemptionReasonType: "",
  vatExemptionReason: "",
  pkwiu: "",
  gtuCode: "",
  cnCode: "",
  discountPercent: "",
  depositChoice: "",
  depositOther: "",
  description: "",
  notes: "",
};

export type ProductPayload = {
  name: string;
  unit: string | null;
  quantity: number | null;
  unit_net_price: number;
  currency_code: string | null;
  vat_rate: string;
  vat_exemption_reason_type: ExemptionBasisType | null;
  vat_exemption_reason: string | null;
  pkwiu: string | null;
  gtu_code: string | null;
  cn_code: string | null;
  discount_percent: number | null;
  deposit_per_unit: number | null;
  description: string | null;
  notes: string | null;
};

export const DEPOSIT_CHOICES: { value: DepositChoice; label: string }[] = [
  { value: "", label: "brak" },
  { value: "0.5", label: "0,50 zł" },
  { value: "1", label: "1,00 zł" },
  { value: "other", label: "inna" },
];

export const DEPOSIT_HINT =
  "System kaucyjny: 0,50 zł za butelkę plastikową do 3 l i puszkę do 1 l, 1,00 zł za szklaną butelkę wielokrotnego użytku do 1,5 l. Kaucja trafia do sekcji Rozliczenie faktury, poza netto i VAT.";

// The number at the start of the text, as a plain decimal parse reads it ("12abc" is 12,
// "abc" none).
export function leadingNumber(text: string): number | undefined {
  const match = /^\s*[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?/.exec(text);
  if (!match) return undefined;
  const n = Number.parseFloat(match[0]);
  return Number.isNaN(n) ? undefined : n;
}

// A product may cost less than nothing (a deduction line the command line or a settlement takes),
// but the window's editor takes such a line only into a settlement of advances: the form says so.
export const NEGATIVE_PRICE_NOTE =
  "Cena netto jest ujemna. Taką pozycję w oknie przyjmie tylko faktura rozliczająca zaliczki; na innej fakturze zapis odrzuci ją jako „Cena netto nie może być ujemna”.";

export function priceNote(text: string): string | null {
  const price = leadingNumber(text);
  return price !== undefined && price < 0 ? NEGATIVE_PRICE_NOTE : null;
}

const trimmedOrNull = (text: string) => (text.trim() === "" ? null : text.trim());

export const basisTypeOf = (value: string): ExemptionBasisType => (isExemptionBasisType(value) ? value : "statute");

export function depositError(form: Pick<ProductForm, "depositChoice" | "depositOther">): string | null {
  if (form.depositChoice !== "other") return null;
  const amount = leadingNumber(form.depositOther);
  if (amount === undefined) return "Podaj kwotę kaucji";
  if (!Number.isFinite(amount) || !(amount > 0)) return "Kaucja musi być większa od zera";
  if (Math.abs(amount * 100 - Math.round(amount * 100)) > 0.000001) return "Najwyżej dwa miejsca po przecinku";
  return null;
}

function depositOf(form: ProductForm): number | null {
  switch (form.depositChoice) {
    case "0.5":
      return 0.5;
    case "1":
      return 1;
    case "other":
      return leadingNumber(form.depositOther) ?? null;
    default:
      return null;
  }
}

export function productPayload(form: ProductForm): ProductPayload {
  const basis = form.vatRate === "zw" ? form.vatExemptionReason.trim() : "";
  return {
    name: form.name.trim(),
    unit: trimmedOrNull(form.unit),
    quantity: form.quantity === "" ? null : (leadingNumber(form.quantity) ?? null),
    unit_net_price: leadingNumber(form.unitNetPrice) ?? 0,
    currency_code: form.currencyCode === "" ? null : form.currencyCode,
    vat_rate: form.vatRate,
    vat_exemption_reason_type: basis === "" ? null : basisTypeOf(form.vatExemptionReasonType),
    vat_exemption_reason: basis === "" ? null : basis,
    pkwiu: trimmedOrNull(form.pkwiu),
    gtu_code: form.gtuCode === "" ? null : form.gtuCode,
    cn_code: trimmedOrNull(form.cnCode),
    discount_percent: form.discountPercent === "" ? null : (leadingNumber(form.discountPercent) ?? null),
    deposit_per_unit: depositOf(form),
    description: trimmedOrNull(form.description),
    notes: trimmedOrNull(form.notes),
  };
}

// What stops a save, in the order the form checks it: a toast text, "deposit" for the
// deposit error shown under its row, or null when the payload may be sent.
export function submitRefusal(form: ProductForm): string | "deposit" | null {
  if (form.name.trim() === "") return "Nazwa produktu jest wymagana";
  if (form.unitNetPrice.trim() !== "" && leadingNumber(form.unitNetPrice) === undefined) return "Nieprawidłowa cena netto";
  if (form.quantity !== "") {
    const quantity = leadingNumber(form.quantity);
    if (quantity === undefined || !(quantity > 0)) return "Ilość musi być liczbą dodatnią";
  }
  if (form.discountPercent !== "" && leadingNumber(form.discountPercent) === undefined) return "Nieprawidłowy rabat";
  if (depositError(form) !== null) return "deposit";
  return null;
}

const numberText = (n: number | null | undefined) => (typeof n === "number" && Number.isFinite(n) ? String(n) : "");

export function formFromProduct(product: Product): ProductForm {
  const storedType = product.vat_exemption_reason_type ?? "";
  if (storedType !== "" && !isExemptionBasisType(storedType))
    console.warn(`Produkt ${product.id}: nieznany typ podstawy zwolnienia "${storedType}", przyjęto ustawę`);
  const deposit = product.deposit_per_unit;
  let depositChoice: DepositChoice = "";
  let depositOther = "";
  if (typeof deposit === "number") {
    if (deposit === 0.5) depositChoice = "0.5";
    else if (deposit === 1) depositChoice = "1";
    else {
      depositChoice = "other";
      depositOther = paddedDecimal(String(deposit), 2);
    }
  }
  return {
    name: product.name ?? "",
    unit: product.unit || "szt.",
    quantity: numberText(product.quantity),
    unitNetPrice: paddedDecimal(numberText(product.unit_net_price), 2),
    currencyCode: product.currency_code || "PLN",
    vatRate: product.vat_rate || "23",
    vatExemptionReasonType: basisTypeOf(storedType),
    vatExemptionReason: product.vat_exemption_reason ?? "",
    pkwiu: product.pkwiu ?? "",
    gtuCode: product.gtu_code ?? "",
    cnCode: product.cn_code ?? "",
    discountPercent: numberText(product.discount_percent),
    depositChoice,
    depositOther,
    description: product.description ?? "",
    notes: product.notes ?? "",
  };
}

export const FALLBACK_CURRENCIES = ["PLN", "EUR", "USD", "GBP", "CHF"];

export function productCurrencies(setting: string | undefined): string[] {
  if (setting === undefined) return FALLBACK_CURRENCIES;
  return setting
    .split(",")
    .map((code) => code.trim())
    .filter((code) => code !== "");
}
