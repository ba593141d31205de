// The documents an assignment left in the queue, grouped by what can be done about them.

import { Button } from "../../shared/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogTitle } from "../../shared/ui/dialog";

export type FailureRecord = {
  kind: "needs_app_update" | "retry" | string;
  file_name: string | null;
  invoice_number: string | null;
  counterparty_name: string | null;
  ksef_number: string | null;
  message: string;
  details: string | null;
};

const PROBLEM_REPORT_HINT = 'Zgłoś nam problem: ikona "Kontakt" w pasku bocznym, potem "Zgłoś błąd". Podaj numer KSeF z listy.';

const GROUPS = [
  {
    kind: "needs_app_update",
    title: "Wymaga poprawki w aplikacji",
    hint: `Fakton nie potrafi jeszcze odczytać tych dokumentów i ponowne przypisanie tego nie zmieni. ${PROBLEM_REPORT_HINT}`,
  },
  {
    kind: "retry",
    title: "Do ponowienia",
    hint: 'Kliknij "Przypisz" przy tej nazwie jeszcze raz. Jeśli dokument znów wróci do kolejki, sprawdź NIP wybranego profilu.',
  },
];

function FailureItem({ failure }: { failure: FailureRecord }) {
  return (
    <li className="flex flex-col gap-0.5 rounded-md border border-border px-3 py-2 text-sm">
      {failure.file_name ? (
        <>
          <span className="font-medium">
            {failure.invoice_number ? `Faktura ${failure.invoice_number}` : "Faktura bez odczytanego numeru"}
            {failure.counterparty_name ? ` · ${failure.counterparty_name}` : ""}
          </span>
          <span>
            Numer KSeF: <code className="select-text">{failure.ksef_number ?? failure.file_name}</code>
          </span>
          <span>Przyczyna: {failure.message}</span>
        </>
      ) : (
        <span>{failure.message}</span>
      )}
      {failure.details && (
        <details>
          <summary className="cursor-pointer text-xs text-muted-foreground">Szczegóły techniczne</summary>
          <pre className="mt-1 whitespace-pre-wrap rounded bg-muted p-2 text-xs">{failure.details}</pre>
        </details>
      )}
    </li>
  );
}

type Props = {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  nip: string;
  partyName: string;
  failures: FailureRecord[];
};

export function AssignmentFailuresDialog({ open, onOpenChange, nip, partyName, failures }: Props) {
  const name = partyName.trim() === "" ? "bez nazwy" : `"${partyName}"`;
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent className="max-w-2xl">
        <DialogTitle>Dokumenty, które zostały w kolejce</DialogTitle>
        <DialogDescription>
          Nazwa {name}, NIP {nip}. Aplikacja nie zapisała tych dokumentów w wybranym profilu.
        </DialogDescription>
        <div className="flex max-h-[60vh] flex-col gap-4 overflow-auto">
          {GROUPS.map((group) => {
            const members = failures.filter((failure) =>
              group.kind === "retry" ? failure.kind !== "needs_app_update" : failure.kind === group.kind,
            );
            if (members.length === 0) return null;
            return (
              <section key={group.kind} className="flex flex-col gap-2">
                <h4 className="font-medium">
                  {group.title} ({members.length})
                </h4>
                <p className="text-sm text-muted-foreground">{group.hint}</p>
                <ul className="flex flex-col gap-2">
                  {members.map((failure, index) => (
                    <FailureItem key={`${failure.file_name ?? ""}-${index}`} failure={failure} />
                  ))}
                </ul>
              </section>
            );
          })}
        </div>
        <div className="flex justify-end">
          <Button variant="outline" onClick={() => onOpenChange(false)}>
            Zamknij
          </Button>
        </div>
      </DialogContent>
    </Dialog>
  );
}
