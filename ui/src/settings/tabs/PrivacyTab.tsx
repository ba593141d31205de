// The privacy settings: what the program sends about the installation, and the reset of its
// anonymous install tag.

import { useMutation } from "@tanstack/react-query";
import { useState } from "react";
import { commands } from "../../shared/commands";
import { formatError } from "../../shared/ipc";
import { notify } from "../../shared/notify";
import { pageSettings } from "../../shared/settings";
import { openInBrowser } from "../../shared/shellServices";
import { Button } from "../../shared/ui/button";
import { ConfirmDialog } from "../../shared/ui/ConfirmDialog";
import { Code } from "../more/controls";

export function PrivacyTab() {
  const [asking, setAsking] = useState(false);
  const reset = useMutation({
    mutationFn: () => commands.resetUsageTag(),
    onSuccess: () => notify.success("Identyfikator użycia został zresetowany"),
    onError: (error) => {
      console.error("Failed to reset usage tag:", error);
      notify.error(`Nie udało się zresetować identyfikatora: ${formatError(error)}`);
    },
  });
  const privacyUrl = pageSettings()?.privacyUrl ?? "";

  return (
    <div className="space-y-4" data-testid="privacy-tab">
      <h2 className="text-lg font-semibold">Prywatność</h2>
      <p className="max-w-2xl text-sm text-muted-foreground">
        Sprawdzanie aktualizacji i uruchomienie procesu w tle (polecenie <Code>fakton serve</Code>) wysyłają anonimowy identyfikator
        instalacji, który można zresetować, razem z wersją aplikacji i systemem operacyjnym. Te dane nie zawierają danych osobowych i służą
        wyłącznie do statystyk instalacji — więcej w{" "}
        <a
          href={privacyUrl}
          className="underline"
          onClick={(event) => {
            event.preventDefault();
            if (privacyUrl) void openInBrowser(privacyUrl).catch((error) => notify.error(formatError(error)));
          }}
        >
          polityce prywatności
        </a>
        . Reset nadaje nowy identyfikator i trwale odłącza dotychczasowe statystyki od tej instalacji.
      </p>
      <Button id="usage-reset" variant="outline" disabled={reset.isPending} onClick={() => setAsking(true)}>
        Resetuj identyfikator użycia
      </Button>
      <ConfirmDialog
        open={asking}
        onOpenChange={setAsking}
        title="Reset identyfikatora użycia"
        description="Aplikacja nada nowy anonimowy identyfikator instalacji. Dotychczasowy zostanie trwale odłączony od statystyk użycia. Kontynuować?"
        confirmLabel="Resetuj"
        onConfirm={() => {
          setAsking(false);
          reset.mutate();
        }}
      />
    </div>
  );
}
