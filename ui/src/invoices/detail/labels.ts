// Labels the editor's tables give: VAT rates and payment methods.

import { PAYMENT_METHODS } from "../editor/couplings";
import { vatRateLabel, vatRateShortLabel } from "../editor/vatRates";

export const vatLabel = vatRateLabel;
export const vatShortLabel = vatRateShortLabel;
export const paymentMethodLabel = (value: string) => PAYMENT_METHODS.find((method) => method.value === value)?.label ?? value;
