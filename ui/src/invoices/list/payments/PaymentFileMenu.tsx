// The bulk bar's payment-file menu: the three file formats for the selected received invoices
// and, where the white list is offered, the check of their accounts. The flows are the bar's, so
// a flow and its dialog outlive the menu while the bar waits for its rows.

import { ChevronUp } from "lucide-react";
import { Popover as PopoverPrimitive } from "radix-ui";
import { useState } from "react";
import { Button } from "../../../shared/ui/button";
import type { useBulkWhitelistCheck, usePaymentFileFlow } from "./usePaymentFileFlow";
import { PAYMENT_FILE_FORMATS, paymentMenuLabel } from "./whitelist";

type Props = {
  receivedIds: number[];
  selectedCount: number;
  whitelistAvailable: boolean;
  flow: ReturnType<typeof usePaymentFileFlow>;
  check: ReturnType<typeof useBulkWhitelistCheck>;
};

export function PaymentFileMenu({ receivedIds, selectedCount, whitelistAvailable, flow, check }: Props) {
  const [open, setOpen] = useState(false);
  if (receivedIds.length === 0) return null;
  const busy = flow.running || check.running;
  const item = "block w-full rounded px-2 py-1.5 text-left text-sm hover:bg-accent";

  return (
    <>
      <PopoverPrimitive.Root open={open} onOpenChange={setOpen}>
        <PopoverPrimitive.Trigger asChild>
          <Button
            variant="outline"
            className="h-8 px-3"
            disabled={busy}
            title="Plik przelewów dla zaznaczonych faktur otrzymanych"
            data-slot="payment-file-menu"
          >
            {paymentMenuLabel(flow.running, check.running)}
            {receivedIds.length < selectedCount && <span className="text-xs opacity-70">({receivedIds.length})</span>}
            <ChevronUp className="size-4" aria-hidden />
          </Button>
        </PopoverPrimitive.Trigger>
        <PopoverPrimitive.Portal>
          <PopoverPrimitive.Content
            side="top"
            align="start"
            sideOffset={6}
            className="z-50 w-60 rounded-md border border-border bg-popover p-1 text-popover-foreground shadow-md"
            data-slot="payment-file-items"
          >
            {PAYMENT_FILE_FORMATS.map(({ format, label }) => (
              <button
                key={format}
                type="button"
                className={item}
                onClick={() => {
                  setOpen(false);
                  flow.start(receivedIds, format);
                }}
              >
                {label}
              </button>
            ))}
            {whitelistAvailable && (
              <>
                <div className="my-1 h-px bg-border" />
                <button
                  type="button"
                  className={item}
                  onClick={() => {
                    setOpen(false);
                    check.start(receivedIds);
                  }}
                >
                  Sprawdź na białej liście VAT
                </button>
              </>
            )}
          </PopoverPrimitive.Content>
        </PopoverPrimitive.Portal>
      </PopoverPrimitive.Root>
    </>
  );
}
