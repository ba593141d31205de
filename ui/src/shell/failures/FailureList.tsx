import { ChevronRight, Copy } from "lucide-react";
import type { ReactNode } from "react";
import { notify } from "../../shared/notify";
import { Button } from "../../shared/ui/button";
import { failureItemTitle, groupFailures, type FailureKind, type SyncFailureRecord } from "./failures";

export type Clipboard = { writeText: (text: string) => Promise<void> } | undefined;

// Writes the details to the clipboard and says how it went.
export async function copyDetails(text: string, clipboard: Clipboard): Promise<void> {
  if (!clipboard?.writeText) {
    notify.error("Schowek niedostępny w tym środowisku");
    return;
  }
  try {
    await clipboard.writeText(text);
    notify.success("Szczegóły techniczne skopiowane do schowka");
  } catch (error) {
    console.error("Clipboard write failed:", error);
    notify.error("Nie udało się skopiować do schowka");
  }
}

export function TechnicalDetails({ text }: { text: string | null | undefined }) {
  if (!text) return null;
  return (
    <details className="group mt-1 text-xs">
      <summary className="flex cursor-pointer list-none items-center gap-1 text-muted-foreground select-none">
        <ChevronRight className="size-3 transition-transform group-open:rotate-90" aria-hidden />
        Szczegóły techniczne
      </summary>
      <div className="mt-1 flex items-start gap-2">
        <pre className="max-h-40 flex-1 overflow-auto rounded bg-muted p-2 font-mono text-[11px] whitespace-pre-wrap">{text}</pre>
        <Button variant="outline" className="h-7 px-2 text-xs" aria-label="Kopiuj szczegóły techniczne" onClick={() => void copyDetails(text, navigator.clipboard)}>
          <Copy className="size-3" aria-hidden />
          Kopiuj
        </Button>
      </div>
    </details>
  );
}

export function FailureItem({ record, extra }: { record: SyncFailureRecord; extra?: ReactNode }) {
  const title = failureItemTitle(record);
  return (
    <li className="rounded-md border border-border p-3 text-sm">
      {title === null ? (
        <p>{record.message}</p>
      ) : (
        <>
          <div className="flex items-start justify-between gap-2">
            <p className="font-medium">{title}</p>
            {extra}
          </div>
          <p className="text-xs text-muted-foreground">
            Numer KSeF: <span className="font-mono select-text">{record.ksef_number || record.file_name}</span>
          </p>
          <p className="mt-1">Przyczyna: {record.message}</p>
        </>
      )}
      <TechnicalDetails text={record.details} />
    </li>
  );
}

// The failed documents grouped by kind, each group with its hint.
export function GroupedFailureList({
  failures,
  hints,
  extra,
}: {
  failures: SyncFailureRecord[];
  hints: Record<FailureKind, string>;
  extra?: (record: SyncFailureRecord) => ReactNode;
}) {
  return (
    <div className="space-y-4">
      {groupFailures(failures, hints).map((section) => (
        <section key={section.kind} aria-label={section.title}>
          <h3 className="text-sm font-semibold">{section.heading}</h3>
          <p className="mb-2 text-xs text-muted-foreground">{section.hint}</p>
          <ul className="space-y-2">
            {section.records.map((record, at) => (
              <FailureItem key={`${record.file_name ?? "none"}-${at}`} record={record} extra={extra?.(record)} />
            ))}
          </ul>
        </section>
      ))}
    </div>
  );
}
