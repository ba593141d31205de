// "Utwórz plik płatności" of a received invoice: the payment-file flow for this one invoice.

import { ChevronDown, FileText } from "lucide-react";
import { Popover as PopoverPrimitive } from "radix-ui";
import { useState } from "react";
import { Button } from "../../../shared/ui/button";
import { usePaymentFileFlow } from "../../list/payments/usePaymentFileFlow";
import { PAYMENT_FILE_FORMATS } from "../../list/payments/whitelist";

export function PaymentFileMenu({ invoiceId }: { invoiceId: number }) {
  const flow = usePaymentFileFlow();
  const [open, setOpen] = useState(false);
  return (
    <>
      <PopoverPrimitive.Root open={open} onOpenChange={setOpen}>
        <PopoverPrimitive.Trigger asChild>
          <Button variant="outline" disabled={flow.running} data-slot="detail-payment-file">
            <FileText className="size-4" aria-hidden />
            {flow.running ? "Generowanie..." : "Utwórz plik płatności"}
            <ChevronDown className="size-4" aria-hidden />
          </Button>
        </PopoverPrimitive.Trigger>
        <PopoverPrimitive.Portal>
          <PopoverPrimitive.Content
            align="end"
            sideOffset={6}
            className="z-50 w-56 rounded-md border border-border bg-popover p-1 text-popover-foreground shadow-md"
          >
            {PAYMENT_FILE_FORMATS.map(({ format, label }) => (
              <button
                key={format}
                type="button"
                className="block w-full rounded px-2 py-1.5 text-left text-sm hover:bg-accent"
                onClick={() => {
                  setOpen(false);
                  flow.start([invoiceId], format);
                }}
              >
                {label}
              </button>
            ))}
          </PopoverPrimitive.Content>
        </PopoverPrimitive.Portal>
      </PopoverPrimitive.Root>
      {flow.dialog}
    </>
  );
}
