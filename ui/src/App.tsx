import { useEffect, useRef, useState } from "react";
import { commands } from "./shared/commands";
import { NotificationCentre } from "./shared/ui/NotificationCentre";
import { appVersion, emit, formatError, onAnyEvent } from "./shared/ipc";

type ReturnedToDraft = { invoice_id: number; invoice_number: string; reason: string };
type LastEvent = { name: string; payload: string };

export default function App() {
  const [version, setVersion] = useState<string>("");
  const [environment, setEnvironment] = useState<string>("");
  const [lastEvent, setLastEvent] = useState<LastEvent | null>(null);
  const [returned, setReturned] = useState<ReturnedToDraft[]>([]);
  const [notices, setNotices] = useState<string[]>([]);
  const [error, setError] = useState<string>("");
  const started = useRef(false);

  useEffect(() => onAnyEvent(({ event, payload }) => setLastEvent({ name: event, payload: JSON.stringify(payload) })), []);

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    (async () => {
      try {
        setVersion(await appVersion());
        setEnvironment(await commands.getCurrentEnvironment());
        setNotices(await commands.takeCorruptPreferencesNotices());
        setReturned((await commands.takeQueueReturnedNotices()) as ReturnedToDraft[]);
        await commands.takeSendingRecoveryNotice();
      } catch (cause) {
        setError(formatError(cause));
      }
      await emit("app:ready");
    })();
  }, []);

  return (
    <main className="h-full overflow-auto p-8 font-sans">
      <h1 className="mb-4 text-2xl font-semibold">Fakton</h1>
      <p>
        Wersja: <span id="app-version">{version}</span>
      </p>
      <p>
        Środowisko KSeF: <span id="app-environment">{environment}</span>
      </p>
      <p>
        Ostatnie zdarzenie: <span id="last-event-name">{lastEvent?.name ?? "brak"}</span>{" "}
        <code id="last-event-payload">{lastEvent?.payload ?? ""}</code>
      </p>
      {returned.length > 0 && (
        <ul id="returned-to-draft">
          {returned.map((doc) => (
            <li key={doc.invoice_id} data-invoice-id={doc.invoice_id}>
              {doc.invoice_number}: {doc.reason}
            </li>
          ))}
        </ul>
      )}
      {notices.map((notice) => (
        <p key={notice} className="notice">
          {notice}
        </p>
      ))}
      {error && <p id="app-error">{error}</p>}
      <footer className="fixed bottom-4 left-4">
        <NotificationCentre />
      </footer>
    </main>
  );
}
