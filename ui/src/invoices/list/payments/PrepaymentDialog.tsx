// The choice, before an Elixir-0 file is written, of how to pay the transfers whose payee
// accounts are not confirmed on the white list.

import { AlertTriangle, XCircle } from "lucide-react";
import { useEffect, useState } from "react";
import { formatAccountNumber, formatCurrency } from "../../../shared/texts";
import { Button } from "../../../shared/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogTitle } from "../../../shared/ui/dialog";
import { accountFailureText, accountStateText, initialDecision, mppOptionLabel, type Decision, type FlaggedTransfer } from "./whitelist";

type Props = {
  flagged: FlaggedTransfer[] | null;
  rateLimited: boolean;
  onConfirm: (choices: { invoice_id: number; decision: Decision }[]) => void;
  onCancel: () => void;
};

export function PrepaymentDialog({ flagged, rateLimited, onConfirm, onCancel }: Props) {
  const [choices, setChoices] = useState<Record<number, Decision>>({});
  useEffect(() => {
    setChoices(Object.fromEntries((flagged ?? []).map((transfer) => [transfer.invoice_id, initialDecision(transfer)])));
  }, [flagged]);
  const chosen = (transfer: FlaggedTransfer) => choices[transfer.invoice_id] ?? initialDecision(transfer);

  return (
    <Dialog open={flagged !== null} onOpenChange={(open) => !open && onCancel()}>
      <DialogContent className="max-w-2xl" data-slot="prepayment-dialog">
        <DialogTitle>Biała lista VAT przed przelewem</DialogTitle>
        <DialogDescription>
          Rachunki odbiorców sprawdziliśmy w Wykazie podatników VAT — przy każdej fakturze jest data wyniku albo powód, dla którego nie
          udało się jej sprawdzić. Wybierz, jak zapłacić poniższe faktury. Próg 15 000 zł liczy się od całej transakcji, nie od
          pojedynczej faktury. Zapłata w mechanizmie podzielonej płatności (MPP) chroni przed utratą kosztu i odpowiedzialnością
          solidarną za VAT.
        </DialogDescription>
        {rateLimited && (
          <p className="rounded-md border border-amber-300 bg-amber-50 p-2 text-sm text-amber-800 dark:border-amber-800 dark:bg-amber-950 dark:text-amber-300">
            Dzienny limit zapytań do MF wyczerpany — części rachunków nie udało się dziś sprawdzić. Kolejne sprawdzenie po północy.
          </p>
        )}
        <ul className="max-h-[50vh] space-y-3 overflow-y-auto">
          {(flagged ?? []).map((transfer) => {
            const notListed = transfer.account.state === "not_listed";
            return (
              <li key={transfer.invoice_id} className="rounded-md border border-border p-3 text-sm" data-invoice-id={transfer.invoice_id}>
                <div>
                  <span className="font-medium">{transfer.invoice_number}</span>{" "}
                  <span className="text-muted-foreground">{transfer.seller_name}</span>
                </div>
                <div>
                  {formatCurrency(transfer.amount, "PLN")} · <span className="font-mono">{formatAccountNumber(transfer.account.nrb)}</span>
                </div>
                {notListed ? (
                  <div className="flex items-center gap-1 text-red-600 dark:text-red-400">
                    <XCircle className="size-4" aria-hidden /> {accountStateText(transfer.account)}
                  </div>
                ) : (
                  <div className="flex items-center gap-1 text-amber-700 dark:text-amber-400">
                    <AlertTriangle className="size-4" aria-hidden /> {accountStateText(transfer.account)}: {accountFailureText(transfer.account)}
                  </div>
                )}
                <select
                  aria-label={`Sposób zapłaty faktury ${transfer.invoice_number}`}
                  className="mt-2 h-8 rounded-md border border-border bg-background px-2"
                  value={chosen(transfer)}
                  onChange={(event) => setChoices((current) => ({ ...current, [transfer.invoice_id]: event.target.value as Decision }))}
                >
                  <option value="remove">Usuń z pliku</option>
                  <option value="split_payment" disabled={!transfer.mpp_possible}>
                    {mppOptionLabel(transfer.mpp_possible)}
                  </option>
                  <option value="pay_anyway">Zapłać mimo to</option>
                </select>
              </li>
            );
          })}
        </ul>
        <div className="flex justify-end gap-2">
          <Button variant="outline" onClick={onCancel}>
            Anuluj
          </Button>
          <Button
            onClick={() => onConfirm((flagged ?? []).map((transfer) => ({ invoice_id: transfer.invoice_id, decision: chosen(transfer) })))}
          >
            Dalej
          </Button>
        </div>
      </DialogContent>
    </Dialog>
  );
}
