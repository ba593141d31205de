// The white-list verdict beside a payee account of a received invoice, with a check on demand.

import { useQueryClient } from "@tanstack/react-query";
import { AlertTriangle, CheckCircle2, List, Loader2, XCircle } from "lucide-react";
import { Popover as PopoverPrimitive } from "radix-ui";
import { useState } from "react";
import { commands } from "../../../shared/commands";
import { refresh } from "../../../shared/queryClient";
import { queryKeys } from "../../../shared/queryKeys";
import { Button } from "../../../shared/ui/button";
import { Tooltip } from "../../../shared/ui/tooltip";
import { showToast } from "../../list/payments/usePaymentFileFlow";
import { accountFailureText, accountStateText, runAccountCheck, type AccountState } from "../../list/payments/whitelist";
import { badgeView, type WhitelistState } from "./model";
import { CopyValue } from "./parts/Copy";

const NOT_LISTED_NOTE =
  "Sprzedawca jest czynnym podatnikiem VAT, a tego rachunku nie ma w wykazie. Przy płatności powyżej 15 000 zł na rachunek spoza wykazu kupujący traci koszt i odpowiada solidarnie za VAT, chyba że w ciągu 7 dni od zlecenia przelewu złoży zawiadomienie ZAW-NR.";

const ICONS = {
  listed: <CheckCircle2 className="size-4 text-emerald-600 dark:text-emerald-400" aria-hidden />,
  not_listed: <XCircle className="size-4 text-red-600 dark:text-red-400" aria-hidden />,
  failed: <AlertTriangle className="size-4 text-amber-600 dark:text-amber-400" aria-hidden />,
};

export function WhitelistBadge({ invoiceId, nrb, whitelist }: { invoiceId: number; nrb: string; whitelist: WhitelistState }) {
  const client = useQueryClient();
  const [checking, setChecking] = useState(false);
  const view = badgeView(nrb, whitelist, checking);

  const check = async () => {
    setChecking(true);
    try {
      await runAccountCheck({
        check: () => commands.checkInvoiceAccountWhitelist(invoiceId, nrb) as Promise<{ account: AccountState; error?: string | null }>,
        refresh: () => Promise.all([refresh(client, queryKeys.invoiceWhitelist.detail(invoiceId)), refresh(client, queryKeys.invoices.all)]),
        toast: showToast,
      });
    } finally {
      setChecking(false);
    }
  };

  switch (view.kind) {
    case "none":
      return null;
    case "load_error":
      return (
        <Tooltip text="Nie udało się odczytać stanu białej listy VAT">
          <span tabIndex={0} role="img" aria-label="Nie udało się odczytać stanu białej listy VAT" data-slot="whitelist-badge">
            <AlertTriangle className="size-4 text-amber-600 dark:text-amber-400" aria-hidden />
          </span>
        </Tooltip>
      );
    case "checking":
      return <Loader2 className="size-4 animate-spin" role="img" aria-label="Sprawdzanie na białej liście VAT" data-slot="whitelist-badge" />;
    case "unchecked": {
      const text = accountStateText({ state: "unchecked" });
      return (
        <Tooltip text={text}>
          <button type="button" aria-label={text} data-slot="whitelist-badge" data-state="unchecked" onClick={() => void check()}>
            <List className="size-4 text-muted-foreground" aria-hidden />
          </button>
        </Tooltip>
      );
    }
    case "state": {
      const { account } = view;
      const text = accountStateText(account);
      return (
        <PopoverPrimitive.Root>
          <Tooltip text={text}>
            <PopoverPrimitive.Trigger asChild>
              <button type="button" aria-label={text} data-slot="whitelist-badge" data-state={account.state}>
                {ICONS[account.state as keyof typeof ICONS] ?? ICONS.failed}
              </button>
            </PopoverPrimitive.Trigger>
          </Tooltip>
          <PopoverPrimitive.Portal>
            <PopoverPrimitive.Content
              side="bottom"
              align="start"
              sideOffset={6}
              className="z-50 flex w-80 flex-col gap-2 rounded-md border border-border bg-popover p-3 text-sm text-popover-foreground shadow-md"
              data-slot="whitelist-panel"
            >
              <p className="font-medium">{text}</p>
              {account.state === "not_listed" && <p>{NOT_LISTED_NOTE}</p>}
              {account.state === "failed" && <p>{accountFailureText(account)}</p>}
              {account.request_id && (
                <p className="flex items-center gap-1">
                  Potwierdzenie MF: <span className="font-mono">{account.request_id}</span>
                  <CopyValue
                    label="Kopiuj numer potwierdzenia MF"
                    text={account.request_id}
                    successMessage="Numer potwierdzenia skopiowany do schowka"
                  />
                </p>
              )}
              <Button variant="outline" className="h-8 self-start" onClick={() => void check()}>
                {account.state === "failed" ? "Spróbuj ponownie" : "Sprawdź ponownie"}
              </Button>
            </PopoverPrimitive.Content>
          </PopoverPrimitive.Portal>
        </PopoverPrimitive.Root>
      );
    }
  }
}
