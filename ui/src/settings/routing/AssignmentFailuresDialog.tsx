// The documents an assignment left in the queue, grouped by what can be done about them.

import { GroupedFailureList } from "../../shell/failures/FailureList";
import { PROBLEM_REPORT_HINT, type FailureKind, type SyncFailureRecord } from "../../shell/failures/failures";
import { Button } from "../../shared/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogTitle } from "../../shared/ui/dialog";

export type FailureRecord = SyncFailureRecord;

const HINTS: Record<FailureKind, string> = {
  needs_app_update: `Fakton nie potrafi jeszcze odczytać tych dokumentów i ponowne przypisanie tego nie zmieni. ${PROBLEM_REPORT_HINT}`,
  retry: 'Kliknij "Przypisz" przy tej nazwie jeszcze raz. Jeśli dokument znów wróci do kolejki, sprawdź NIP wybranego profilu.',
};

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
        <div className="max-h-[60vh] overflow-auto">
          <GroupedFailureList failures={failures} hints={HINTS} />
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
