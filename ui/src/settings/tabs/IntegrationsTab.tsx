// The integrations settings: the webhook told of each invoice newly received from KSeF, and
// the JSON Lines event log fed with the same events.

import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { commands } from "../../shared/commands";
import { formatError } from "../../shared/ipc";
import { notify } from "../../shared/notify";
import { queries } from "../../shared/queries";
import { logQueryFailure, refresh } from "../../shared/queryClient";
import { queryKeys } from "../../shared/queryKeys";
import { saveDefaultPath, saveDialog } from "../../shared/shellServices";
import { Button } from "../../shared/ui/button";
import { Field, Section, Switch, TextInput } from "../more/controls";
import { formatSize, trimmedOrNull, webhookTestable } from "../more/rules";

export function IntegrationsTab() {
  return (
    <div className="space-y-6" data-testid="integrations-tab">
      <div>
        <h2 className="text-lg font-semibold">Integracje</h2>
        <p className="text-sm text-muted-foreground">
          Wysyłaj zdarzenia do zewnętrznych systemów (n8n, Make, Zapier, własne endpointy) gdy Fakton odbierze nową fakturę z
          synchronizacji.
        </p>
      </div>
      <WebhookSection />
      <EventLogSection />
    </div>
  );
}

function WebhookSection() {
  const client = useQueryClient();
  const stored = useQuery(queries.webhookUrl());
  logQueryFailure(stored.isError, stored.error, "get_webhook_url");
  // The field follows the stored value until the user types.
  const [typed, setTyped] = useState<string | null>(null);
  const url = typed ?? stored.data ?? "";

  const save = useMutation({
    mutationFn: () => commands.setWebhookUrl(trimmedOrNull(url)),
    onSuccess: () => {
      setTyped(null);
      void refresh(client, queryKeys.webhookUrl);
      notify.success("Webhook zapisany");
    },
    onError: (error) => notify.error(`Nie udało się zapisać: ${formatError(error)}`),
  });
  const test = useMutation({
    mutationFn: () => commands.testWebhook(url.trim()),
    onSuccess: () => notify.success("Webhook odpowiedział poprawnie (HTTP 2xx)"),
    onError: (error) => notify.error(`Test nie powiódł się: ${formatError(error)}`),
  });

  return (
    <Section title="Webhook HTTP">
      <Field label="Webhook nowej faktury (otrzymanej z KSeF)" htmlFor="webhook-url">
        <TextInput
          id="webhook-url"
          type="url"
          value={url}
          placeholder="https://n8n.example.com/webhook/fakton"
          onChange={(e) => setTyped(e.target.value)}
        />
      </Field>
      <p className="text-xs text-muted-foreground">
        POST z payloadem JSON (invoice_id, ksef_reference_number, sync_timestamp, raw FA(3) XML). Pozostaw puste aby wyłączyć. Dla
        endpointów poza siecią lokalną używaj HTTPS — payload zawiera dane fiskalne.
      </p>
      <div className="flex gap-2">
        <Button id="webhook-save" disabled={save.isPending} onClick={() => save.mutate()}>
          {save.isPending ? "Zapisywanie..." : "Zapisz"}
        </Button>
        <Button id="webhook-test" variant="outline" disabled={!webhookTestable(url) || test.isPending} onClick={() => test.mutate()}>
          {test.isPending ? "Wysyłanie..." : "Wyślij testowy event"}
        </Button>
      </div>
    </Section>
  );
}

function EventLogSection() {
  const client = useQueryClient();
  const config = useQuery(queries.eventLogConfig());
  logQueryFailure(config.isError, config.error, "get_event_log_config");
  const size = useQuery(queries.eventLogSize(true));
  logQueryFailure(size.isError, size.error, "get_event_log_size");

  // Both fields follow the stored configuration until the user changes either.
  const [edited, setEdited] = useState<{ path: string; enabled: boolean } | null>(null);
  const shown = edited ?? { path: config.data?.path ?? "", enabled: config.data?.enabled ?? false };
  const change = (next: Partial<{ path: string; enabled: boolean }>) => setEdited({ ...shown, ...next });

  const choose = async () => {
    try {
      const picked = await saveDialog({
        title: "Wybierz plik event logu",
        defaultPath: await saveDefaultPath("fakton-events.jsonl"),
        filters: [{ name: "JSONL", extensions: ["jsonl"] }],
      });
      if (picked) change({ path: picked });
    } catch (error) {
      console.error("Failed to open save dialog:", error);
      notify.error("Nie udało się otworzyć okna wyboru pliku");
    }
  };

  const save = useMutation({
    mutationFn: () => commands.setEventLogConfig({ path: trimmedOrNull(shown.path), enabled: shown.enabled }),
    onSuccess: () => {
      setEdited(null);
      void refresh(client, queryKeys.eventLogConfig);
      void refresh(client, queryKeys.eventLogSize);
      notify.success("Konfiguracja event logu zapisana");
    },
    onError: (error) => notify.error(`Nie udało się zapisać: ${formatError(error)}`),
  });
  const clear = useMutation({
    mutationFn: () => commands.clearEventLog(),
    onSuccess: () => {
      void refresh(client, queryKeys.eventLogSize);
      notify.success("Plik event logu wyczyszczony");
    },
    onError: (error) => notify.error(`Nie udało się wyczyścić: ${formatError(error)}`),
  });

  const blankPath = shown.path.trim() === "";
  const storedPath = (config.data?.path ?? "") !== "";

  return (
    <Section title="Event log (plik JSONL)">
      <Field label="Ścieżka pliku" htmlFor="event-log-path">
        <div className="flex gap-2">
          <TextInput
            id="event-log-path"
            value={shown.path}
            placeholder="/Users/.../fakton-events.jsonl"
            onChange={(e) => change({ path: e.target.value })}
          />
          <Button id="event-log-choose" variant="outline" onClick={() => void choose()}>
            Wybierz...
          </Button>
        </div>
      </Field>
      <p className="text-xs text-muted-foreground">
        Każde nowe zdarzenie dopisywane jako jedna linia JSON (NDJSON / JSONL). n8n "Watch File" albo skrypt z <code>tail -f</code> może
        konsumować log. Katalog musi istnieć — plik tworzymy automatycznie.
      </p>
      <Switch
        id="event-log-enabled"
        checked={shown.enabled}
        disabled={blankPath}
        onChange={(checked) => change({ enabled: checked })}
      >
        Włącz zapis do pliku
      </Switch>
      {typeof size.data === "number" && (
        <p id="event-log-size" className="text-sm">
          Aktualny rozmiar: {formatSize(size.data)}
        </p>
      )}
      <div className="flex gap-2">
        <Button id="event-log-save" disabled={save.isPending} onClick={() => save.mutate()}>
          {save.isPending ? "Zapisywanie..." : "Zapisz"}
        </Button>
        <Button id="event-log-clear" variant="outline" disabled={!storedPath || clear.isPending} onClick={() => clear.mutate()}>
          {clear.isPending ? "Czyszczenie..." : "Wyczyść plik"}
        </Button>
      </div>
    </Section>
  );
}
