/// <reference types="vite/client" />
// The invoices page: one frame showing the list, the editor (four ways in) or the detail,
// with the header's create actions, the direction tabs and the sync button above the list.

import { ChevronDown, RefreshCw } from "lucide-react";
import { DropdownMenu } from "radix-ui";
import { useEffect, useRef, useState, type ComponentType } from "react";
import { commands } from "../shared/commands";
import { emit, formatError } from "../shared/ipc";
import { notify } from "../shared/notify";
import { logQueryFailure, useActiveCompanyId } from "../shared/queryClient";
import { openDialog, readTextFile } from "../shared/shellServices";
import { useInvoiceTemplates } from "../shared/templates";
import { Button } from "../shared/ui/button";
import { cn } from "../shared/ui/cn";
import { Tooltip } from "../shared/ui/tooltip";
import { invoiceDisplayStore, useInvoiceDisplay, type DirectionFilter } from "../stores/invoiceDisplayStore";
import { useKsefBusy } from "../stores/ksefStore";
import { InvoiceList } from "./list/InvoiceList";
import {
  clearsSearch,
  DUPLICATE_WARNING,
  initialMode,
  isFindShortcut,
  pendingAtStart,
  SYNC_TOOLTIP_BUSY,
  SYNC_TOOLTIP_IDLE,
  takeHandovers,
  takenAtStart,
  type Mode,
  type Pending,
} from "./pageModel";

export type InvoicesPageProps = {
  initialView?: "create";
  resetCounter?: number;
  pendingEditId?: number | null;
  onPendingEditConsumed?: () => void;
  pendingDetailId?: number | null;
  onPendingDetailConsumed?: () => void;
  pendingDraft?: unknown | null;
  onPendingDraftConsumed?: () => void;
  onOpenSettings?: (tab?: string) => void;
};

// The editor and the detail screen are their own modules; the frame shows them once they exist.
export type InvoiceEditorProps = {
  invoiceId?: number;
  templateId?: number;
  draftPayload?: unknown;
  draftIsXmlImport?: boolean;
  documentKind?: "invoice" | "proforma";
  onCancel: () => void;
  onSaved: (id: number) => void;
};
export type InvoiceDetailProps = {
  invoiceId: number;
  onBack: () => void;
  onEdit: (id: number) => void;
  onViewDetail: (id: number) => void;
  onCopyAsNew: (payload: unknown) => void;
  onOpenSettings: (tab?: string) => void;
};

const editorModules = import.meta.glob<{ InvoiceEditor: ComponentType<InvoiceEditorProps> }>("./editor/InvoiceEditor.tsx", { eager: true });
const detailModules = import.meta.glob<{ InvoiceDetail: ComponentType<InvoiceDetailProps> }>("./detail/InvoiceDetail.tsx", { eager: true });
const InvoiceEditor = Object.values(editorModules)[0]?.InvoiceEditor;
const InvoiceDetail = Object.values(detailModules)[0]?.InvoiceDetail;

const TABS: { value: DirectionFilter; label: string }[] = [
  { value: "all", label: "Wszystkie" },
  { value: "issued", label: "Wystawione" },
  { value: "received", label: "Otrzymane" },
];

export function InvoicesPage(props: InvoicesPageProps) {
  const { onOpenSettings = () => {} } = props;
  const [mode, setMode] = useState<Mode>(() => initialMode(props));
  const [search, setSearch] = useState("");
  const direction = useInvoiceDisplay((state) => state.direction);
  const companyId = useActiveCompanyId();

  // ---------------------------------------------------------------- hand-overs from the shell
  const taken = useRef(takenAtStart(props));
  const consumers: Record<Pending, (() => void) | undefined> = {
    edit: props.onPendingEditConsumed,
    detail: props.onPendingDetailConsumed,
    draft: props.onPendingDraftConsumed,
  };
  const consumersRef = useRef(consumers);
  consumersRef.current = consumers;
  useEffect(() => {
    for (const pending of pendingAtStart(props)) consumersRef.current[pending]?.();
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    const step = takeHandovers(taken.current, props);
    taken.current = step.taken;
    if (step.mode) setMode(step.mode);
    for (const pending of step.consumed) consumersRef.current[pending]?.();
  }, [props.pendingEditId, props.pendingDetailId, props.pendingDraft, props.resetCounter]); // eslint-disable-line react-hooks/exhaustive-deps

  const previous = useRef({ companyId, direction });
  useEffect(() => {
    if (clearsSearch(previous.current, { companyId, direction })) setSearch("");
    previous.current = { companyId, direction };
  }, [companyId, direction]);

  useEffect(() => {
    const onCreateNew = () => setMode({ kind: "create" });
    window.addEventListener("app:create-new", onCreateNew);
    return () => window.removeEventListener("app:create-new", onCreateNew);
  }, []);

  useEffect(() => {
    if (mode.kind !== "list") return;
    const onKey = (event: KeyboardEvent) => {
      if (!isFindShortcut(event)) return;
      event.preventDefault();
      const field = document.querySelector<HTMLInputElement>('input[aria-label="Szukaj faktur"]');
      if (field) field.focus();
      else console.warn("Skrót wyszukiwania: brak pola \"Szukaj faktur\"");
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [mode.kind]);

  const toList = () => setMode({ kind: "list" });
  const toDetail = (invoiceId: number) => setMode({ kind: "detail", invoiceId });
  const toEdit = (invoiceId: number) => setMode({ kind: "edit", invoiceId });

  if (mode.kind === "detail")
    return InvoiceDetail ? (
      <InvoiceDetail
        invoiceId={mode.invoiceId}
        onBack={toList}
        onEdit={toEdit}
        onViewDetail={toDetail}
        onCopyAsNew={(payload) => setMode({ kind: "create-from-draft", payload, fromXmlImport: false })}
        onOpenSettings={onOpenSettings}
      />
    ) : (
      <NotYetHere onBack={toList} />
    );
  if (mode.kind !== "list") {
    if (!InvoiceEditor) return <NotYetHere onBack={toList} />;
    if (mode.kind === "edit")
      return <InvoiceEditor key={`edit-${mode.invoiceId}`} invoiceId={mode.invoiceId} onCancel={() => toDetail(mode.invoiceId)} onSaved={toDetail} />;
    return (
      <InvoiceEditor
        templateId={mode.kind === "create-from-template" ? mode.templateId : undefined}
        draftPayload={mode.kind === "create-from-draft" ? mode.payload : undefined}
        draftIsXmlImport={mode.kind === "create-from-draft" ? mode.fromXmlImport : undefined}
        onCancel={toList}
        onSaved={toDetail}
      />
    );
  }

  return (
    <div className="flex flex-col gap-4 px-6 pt-6" data-slot="invoices-page">
      <Header
        onCreate={() => setMode({ kind: "create" })}
        onTemplate={(templateId) => setMode({ kind: "create-from-template", templateId })}
        onDraft={(payload) => setMode({ kind: "create-from-draft", payload, fromXmlImport: true })}
      />
      <TabRow direction={direction} />
      <InvoiceList
        direction={direction}
        search={search}
        onSearchChange={setSearch}
        onCreate={() => setMode({ kind: "create" })}
        onViewDetail={toDetail}
        onEdit={toEdit}
      />
    </div>
  );
}

function NotYetHere({ onBack }: { onBack: () => void }) {
  return (
    <div className="flex flex-col items-start gap-3 p-6">
      <p className="text-sm text-muted-foreground">Ten widok faktury nie jest jeszcze dostępny w tej wersji programu.</p>
      <Button variant="outline" onClick={onBack}>
        Wróć do listy faktur
      </Button>
    </div>
  );
}

type Template = { id: number; name: string };

function Header({ onCreate, onTemplate, onDraft }: { onCreate: () => void; onTemplate: (id: number) => void; onDraft: (payload: unknown) => void }) {
  const templates = useInvoiceTemplates();
  logQueryFailure(templates.isError, templates.error, "load invoice templates");
  const list = (templates.isSuccess ? templates.data : []) as Template[];
  const [importing, setImporting] = useState(false);
  const running = useRef(false);

  const importXml = async () => {
    if (running.current) return;
    let path: string | null;
    try {
      path = await openDialog({ title: "Wybierz plik XML (FA3)", filters: [{ name: "XML", extensions: ["xml"] }] });
    } catch (cause) {
      notify.error(`Nie udało się otworzyć okna wyboru pliku: ${formatError(cause)}`);
      return;
    }
    const chosen = Array.isArray(path) ? (path[0] as string | undefined) : path;
    if (!chosen) return;
    running.current = true;
    setImporting(true);
    try {
      let text: string;
      try {
        text = await readTextFile(chosen);
      } catch (cause) {
        notify.error(`Nie udało się odczytać pliku: ${formatError(cause)}`);
        return;
      }
      let result: { payload: { invoice_number?: string | null }; duplicate_exists?: boolean; warnings?: string[] };
      try {
        result = (await commands.parseInvoiceXml(text)) as typeof result;
      } catch (cause) {
        notify.error(`Błąd parsowania XML: ${formatError(cause)}`);
        return;
      }
      if (result.duplicate_exists) notify.warning(DUPLICATE_WARNING(result.payload?.invoice_number));
      for (const warning of result.warnings ?? []) notify.warning(warning);
      onDraft(result.payload);
    } finally {
      running.current = false;
      setImporting(false);
    }
  };

  return (
    <div className="flex items-center gap-3">
      <h1 className="mr-auto text-2xl font-semibold">Faktury</h1>
      <Button variant="outline" disabled={importing} onClick={() => void importXml()}>
        Utwórz z XML
      </Button>
      {list.length > 0 ? (
        <span className="inline-flex">
          <Button className="rounded-r-none" onClick={onCreate}>
            Nowa faktura
          </Button>
          <DropdownMenu.Root>
            <DropdownMenu.Trigger asChild>
              <Button className="rounded-l-none border-l border-primary-foreground/20 px-2" aria-label="Nowa faktura z szablonu">
                <ChevronDown className="size-4" aria-hidden />
              </Button>
            </DropdownMenu.Trigger>
            <DropdownMenu.Portal>
              <DropdownMenu.Content
                align="end"
                sideOffset={4}
                className="z-50 min-w-48 rounded-md border border-border bg-popover p-1 text-sm text-popover-foreground shadow-md"
              >
                {list.map((template) => (
                  <DropdownMenu.Item
                    key={template.id}
                    className="cursor-pointer rounded px-2 py-1.5 outline-none data-[highlighted]:bg-accent"
                    onSelect={() => onTemplate(template.id)}
                  >
                    {template.name}
                  </DropdownMenu.Item>
                ))}
              </DropdownMenu.Content>
            </DropdownMenu.Portal>
          </DropdownMenu.Root>
        </span>
      ) : (
        <Button onClick={onCreate}>Nowa faktura</Button>
      )}
    </div>
  );
}

function TabRow({ direction }: { direction: DirectionFilter }) {
  const busy = useKsefBusy();
  const choose = (value: DirectionFilter) => {
    const store = invoiceDisplayStore.getState();
    store.setStatusFilter(null);
    store.setDirection(value);
  };
  const sync = async () => {
    if (busy) return;
    try {
      await emit("action:sync-ksef");
    } catch (cause) {
      console.error("Nie udało się wysłać żądania synchronizacji:", cause);
      notify.error("Nie udało się uruchomić synchronizacji. Spróbuj ponownie.");
    }
  };
  return (
    <div className="flex items-center gap-1.5" role="group" aria-label="Kierunek faktur">
      {TABS.map((tab) => (
        <Button
          key={tab.value}
          variant={tab.value === direction ? "default" : "ghost"}
          aria-pressed={tab.value === direction}
          className="h-8"
          onClick={() => choose(tab.value)}
        >
          {tab.label}
        </Button>
      ))}
      <Tooltip text={busy ? SYNC_TOOLTIP_BUSY : SYNC_TOOLTIP_IDLE}>
        <button
          type="button"
          className={cn(
            "ml-auto inline-flex size-8 items-center justify-center rounded-md hover:bg-accent hover:text-accent-foreground",
            busy && "cursor-default opacity-60",
          )}
          aria-label="Synchronizuj z KSeF"
          aria-disabled={busy}
          onClick={() => void sync()}
        >
          <RefreshCw className={cn("size-4 shrink-0", busy && "animate-spin")} aria-hidden />
        </button>
      </Tooltip>
    </div>
  );
}
