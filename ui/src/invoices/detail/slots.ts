/// <reference types="vite/client" />
// The detail screen's places for the payment pieces and the other actions, each its own
// module under ./more/: a place whose module is missing draws nothing.

import type { ComponentType } from "react";
import type { MoreEntry } from "./detailModel";
import type { InvoiceDetails, InvoiceRecord } from "./types";

// The white-list answer of a received invoice as the screen holds it.
export type WhitelistState = { data: unknown; loadError: boolean };

export type SlotProps = {
  // "Rozliczenie" in the row of summary cards; draws nothing without adjustments or amount due.
  AmountDueCard: { details: InvoiceDetails };
  // At the bottom of the party card, or a card of its own without a snapshot; decides itself
  // whether the invoice gets one (received, unpaid, PLN).
  PaymentQrBox: { details: InvoiceDetails; whitelist: WhitelistState; standalone: boolean };
  // Beside an account number of a received invoice.
  WhitelistBadge: { invoiceId: number; nrb: string; whitelist: WhitelistState };
  PaymentFileMenu: { invoiceId: number };
  // Shown only when the company's e-mail is enabled and the contractor has an address.
  EmailButton: { details: InvoiceDetails };
  // "Edytuj" and "Usuń"; a new `deleteRequest` value (Ctrl+Backspace) opens the confirmation.
  EditDeleteButtons: { details: InvoiceDetails; onEdit: (id: number) => void; onBack: () => void; deleteRequest: number; sending?: boolean };
  MoreMenu: { details: InvoiceDetails; entries: MoreEntry[]; onCopyAsNew: (payload: unknown) => void };
  AttachButton: { invoiceId: number };
  AttachmentsCard: { details: InvoiceDetails };
  // In the exchange-rate card of a foreign invoice without any rate.
  NbpRateButton: { invoice: InvoiceRecord };
};

type Slots = { [K in keyof SlotProps]?: ComponentType<SlotProps[K]> };

// Tests beside the parts are no parts.
const modules = import.meta.glob<Record<string, unknown>>(["./more/*.tsx", "!./more/*.test.tsx"], { eager: true });

export const slots: Slots = {};
for (const module of Object.values(modules))
  for (const [name, value] of Object.entries(module))
    if (typeof value === "function") (slots as Record<string, unknown>)[name] = value;
