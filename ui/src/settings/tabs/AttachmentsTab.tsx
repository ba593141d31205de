// The attachments settings: the folder where invoice attachments are stored.

import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { commands } from "../../shared/commands";
import { formatError } from "../../shared/ipc";
import { notify } from "../../shared/notify";
import { queries } from "../../shared/queries";
import { logQueryFailure, refresh } from "../../shared/queryClient";
import { queryKeys } from "../../shared/queryKeys";
import { openDialog } from "../../shared/shellServices";
import { Button } from "../../shared/ui/button";
import { ConfirmDialog } from "../../shared/ui/ConfirmDialog";

export function AttachmentsTab() {
  const client = useQueryClient();
  const dir = useQuery(queries.attachmentsDir());
  logQueryFailure(dir.isError, dir.error, "attachments-dir");
  const [chosen, setChosen] = useState<string | null>(null);

  const change = useMutation({
    mutationFn: (folder: string) => commands.setAttachmentsDir(folder),
    onSuccess: () => {
      void refresh(client, queryKeys.attachmentsDir);
      notify.success("Katalog załączników zmieniony");
    },
    onError: (error) => {
      console.error("Failed to set attachments dir:", error);
      notify.error(`Błąd zmiany katalogu: ${formatError(error)}`);
    },
  });

  const pick = async () => {
    try {
      const folder = await openDialog({ directory: true });
      if (folder) setChosen(folder);
    } catch (error) {
      console.error("Failed to open directory picker:", error);
      notify.error(`Nie udało się otworzyć okna wyboru katalogu: ${formatError(error)}`);
    }
  };

  return (
    <div className="space-y-4" data-testid="attachments-tab">
      <h2 className="text-lg font-semibold">Załączniki</h2>
      <div className="space-y-1">
        <p className="text-sm font-medium">Katalog załączników</p>
        <p id="attachments-dir" className="font-mono text-sm break-all">
          {dir.isPending ? "Ładowanie..." : dir.isError ? "Nie udało się odczytać katalogu" : dir.data || "–"}
        </p>
      </div>
      <Button id="attachments-change" variant="outline" disabled={change.isPending} onClick={() => void pick()}>
        Zmień katalog
      </Button>
      <ConfirmDialog
        open={chosen !== null}
        onOpenChange={(open) => !open && setChosen(null)}
        title="Zmiana katalogu załączników"
        description="Zmiana katalogu nie przenosi istniejących plików. Wcześniej dodane załączniki mogą przestać być dostępne."
        confirmLabel="Zmień"
        confirmVariant="default"
        onConfirm={() => {
          const folder = chosen!;
          setChosen(null);
          change.mutate(folder);
        }}
      />
    </div>
  );
}
