/// <reference types="vite/client" />
// Labels the editor owns (VAT rates, payment methods), read from its modules when they are in
// the program; without them the stored code is shown.

type VatModule = { vatRateLabel?: (value: string) => string; vatRateShortLabel?: (value: string) => string };
type CouplingsModule = { PAYMENT_METHODS?: readonly { value: string; label: string }[] };

const vat = Object.values(import.meta.glob<VatModule>("../editor/vatRates.ts", { eager: true }))[0];
const couplings = Object.values(import.meta.glob<CouplingsModule>("../editor/couplings.ts", { eager: true }))[0];

export const vatLabel = (value: string) => vat?.vatRateLabel?.(value) ?? value;
export const vatShortLabel = (value: string) => vat?.vatRateShortLabel?.(value) ?? value;
export const paymentMethodLabel = (value: string) => couplings?.PAYMENT_METHODS?.find((method) => method.value === value)?.label ?? value;
