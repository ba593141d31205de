// The contractors page: the active company's own and the shared contractors, the contractor
// form with the register lookup, the duplicate warning before a create, and deletes behind a
// confirmation.

import { useQuery } from "@tanstack/react-query";
import { memo, useEffect, useMemo, useReducer, useRef, useState, type MouseEvent } from "react";
import { commands } from "../shared/commands";
import { formatError } from "../shared/ipc";
import { notify } from "../shared/notify";
import { queries } from "../shared/queries";
import { logQueryFailure, toCompanyInfo, useActiveCompany } from "../shared/queryClient";
import { queryKeys } from "../shared/queryKeys";
import { Button } from "../shared/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogTitle } from "../shared/ui/dialog";
import { TextInput } from "../settings/more/controls";
import { MasterForm, MasterListPage, RowActions, submitLabel, useMasterList } from "../settings/more/MasterListPage";
import { PartyForm } from "../parties/PartyForm";
import {
  applyEdit,
  contractorGroups,
  contractorPayload,
  DEFAULT_CONTRACTOR_FORM,
  duplicateDescription,
  duplicateStep,
  formComplete,
  formFromContractor,
  keptRows,
  narrowHeld,
  shownIdentifier,
  type HeldSearch,
  type Contractor,
  type ContractorForm,
  type ContractorPayload,
  type DuplicateFound,
} from "./contractorForm";

type Props = { openForm?: boolean; onOpenFormConsumed?: () => void };

const TEXTS = {
  created: "Kontrahent został dodany",
  updated: "Kontrahent został zaktualizowany",
  deleted: "Kontrahent usunięty",
  object: "kontrahenta",
  logName: "contractor",
};

export function ContractorsPage({ openForm, onOpenFormConsumed }: Props) {
  const company = toCompanyInfo(useActiveCompany().data);
  const cid = company?.id;
  const [search, setSearch] = useState("");
  // The whole list is held and the search narrows it here, as the list statement would: a
  // keystroke redraws without a round trip.
  const list = useQuery(queries.contractorsSearch(cid, ""));
  logQueryFailure(list.isError, list.error, "load contractors");

  const crud = useMasterList<Contractor, ContractorForm, ContractorPayload>({
    listKey: queryKeys.contractors,
    blankForm: DEFAULT_CONTRACTOR_FORM,
    formFromRow: formFromContractor,
    create: (payload) => commands.createContractor(payload),
    update: (id, payload) => commands.updateContractor(id, payload),
    remove: (id) => commands.deleteContractor(id),
    texts: TEXTS,
    openForm,
    onOpenFormConsumed,
  });
  const { form, setForm, editing, create, update } = crud;
  const [duplicate, dispatch] = useReducer(duplicateStep, { kind: "idle" });

  const submit = async () => {
    const payload = contractorPayload(form);
    if (!formComplete(form)) {
      console.warn("Contractor form incomplete:", payload);
      notify.error("Wypełnij wszystkie wymagane pola oznaczone gwiazdką (*)");
      return;
    }
    if (editing) {
      update.mutate({ id: editing.id, payload });
      return;
    }
    dispatch({ type: "check" });
    let found: DuplicateFound | null;
    try {
      found = (await commands.checkContractorDuplicate(payload.nip, payload.name)) as DuplicateFound | null;
    } catch (error) {
      console.error("Duplicate check failed:", error);
      notify.warning("Nie udało się wstępnie sprawdzić duplikatów — weryfikacja zostanie wykonana podczas zapisu.");
      dispatch({ type: "failed" });
      create.mutate(payload);
      return;
    }
    dispatch({ type: "result", found, payload });
    if (!found) create.mutate(payload);
  };

  const checking = duplicate.kind === "checking";
  const busy = create.isPending || update.isPending || checking;
  const held = useRef<HeldSearch | null>(null);
  const rows = useMemo(() => {
    held.current = narrowHeld((list.data ?? []) as Contractor[], held.current, search);
    return held.current.rows;
  }, [list.data, search]);
  const groups = useMemo(() => contractorGroups(rows, cid), [rows, cid]);

  return (
    <MasterListPage
      crud={crud}
      testId="contractors-page"
      title="Kontrahenci"
      toggleId="contractors-toggle"
      addLabel="Dodaj kontrahenta"
      form={
        <MasterForm
          id="contractor-form"
          heading={editing ? "Edycja kontrahenta" : "Nowy kontrahent"}
          onSubmit={() => void submit()}
          saveError={crud.saveError}
          onCancel={crud.cancel}
          submitId="contractor-submit"
          submitDisabled={busy || !formComplete(form)}
          submitText={submitLabel(editing !== null, update.isPending, create.isPending, "Dodaj kontrahenta", checking)}
        >
          <PartyForm
            values={form}
            onFieldChange={(field, text) => setForm((current) => applyEdit(current, field, text))}
            requiredAddress
            showContactFields
            showJstGvFields
            allowFreeAddressLines
          />
        </MasterForm>
      }
      search={
        <TextInput
          id="contractors-search"
          value={search}
          placeholder="Szukaj po nazwie lub identyfikatorze..."
          onChange={(e) => setSearch(e.target.value)}
        />
      }
      list={list}
      loadFailure="Nie udało się załadować kontrahentów"
      empty={{ title: "Brak kontrahentów", hint: "Dodaj kontrahenta ręcznie lub utwórz go przy okazji edycji faktury." }}
      rowCount={rows.length}
      deleteTitle="Usuń kontrahenta"
      deleteDescription="Czy na pewno chcesz usunąć tego kontrahenta?"
      dialogs={
        <Dialog open={duplicate.kind === "found"} onOpenChange={(open) => !open && dispatch({ type: "close" })}>
          {duplicate.kind === "found" && (
            <DialogContent id="duplicate-dialog">
              <DialogTitle>Znaleziono podobnego kontrahenta</DialogTitle>
              <DialogDescription>{duplicateDescription(duplicate.matchType, duplicate.contractor)}</DialogDescription>
              <div className="rounded-md border border-border p-3 text-sm">
                <p className="font-bold">{duplicate.contractor.name}</p>
                {duplicate.contractor.nip && <p>NIP: {duplicate.contractor.nip}</p>}
                {duplicate.contractor.city && <p>{duplicate.contractor.city}</p>}
              </div>
              <div className="flex justify-end gap-2">
                <Button
                  id="duplicate-open-existing"
                  variant="outline"
                  onClick={() => {
                    const found = duplicate.contractor;
                    dispatch({ type: "close" });
                    crud.openRow(found);
                  }}
                >
                  Przejdź do istniejącego
                </Button>
                <Button
                  id="duplicate-create-anyway"
                  onClick={() => {
                    const payload = duplicate.payload;
                    dispatch({ type: "close" });
                    create.mutate({ ...payload, allow_duplicate: true });
                  }}
                >
                  Utwórz mimo to
                </Button>
              </div>
            </DialogContent>
          )}
        </Dialog>
      }
    >
      <ContractorGroups
        search={search}
        assigned={groups.assigned}
        shared={groups.shared}
        companyName={company?.company_name ?? "firmy"}
        onOpen={crud.openRow}
        onDelete={crud.setDeletingId}
      />
    </MasterListPage>
  );
}

// Rows are drawn a few hundred at a time, more as the end of the list scrolls into view: a
// search that matches thousands of contractors redraws at once instead of after seconds.
export const ROWS_AT_ONCE = 200;
// A row's height in CSS pixels until one is drawn to measure: its edit and delete buttons (h-8)
// with the cells' padding (py-2) and the border under it.
const ROW_HEIGHT = 49;

// How many rows the first frame after a search draws: those from the list's top to the bottom
// of the view, one more for a row cut in half. A list that starts below the view gets one.
// Taking rows for shorter than they are would draw rows below the view in that frame.
export function rowsInView(viewHeight: number, listTop: number, rowHeight = ROW_HEIGHT): number {
  return Math.max(0, Math.ceil((viewHeight - Math.max(0, listTop)) / rowHeight)) + 1;
}

type Drawn = { search: string; limit: number; settled: boolean; first: number; rows: Contractor[] };

// How many of its rows a list draws: up to its limit once its search has settled, before that
// only those of the search's first frame.
function drawnCount(drawn: Drawn): number {
  return drawn.settled ? drawn.limit : Math.min(drawn.limit, drawn.first);
}

// The ids of the rows a list draws: its first ones.
function drawnRows(drawn: Drawn): Set<number> {
  return new Set(drawn.rows.slice(0, drawnCount(drawn)).map((row) => row.id));
}

function ContractorGroups({
  search,
  assigned,
  shared,
  companyName,
  onOpen,
  onDelete,
}: {
  search: string;
  assigned: Contractor[];
  shared: Contractor[];
  companyName: string;
  onOpen: (row: Contractor) => void;
  onDelete: (id: number) => void;
}) {
  const total = assigned.length + shared.length;
  const box = useRef<HTMLDivElement>(null);
  // Each search starts again from the first rows. Its first frame draws only the rows in view
  // (the rows that stay from the last search are reused, not drawn anew); the others up to
  // `limit` follow in the next frame.
  const [drawn, setDrawn] = useState<Drawn>(() => ({
    search,
    limit: ROWS_AT_ONCE,
    settled: false,
    first: rowsInView(window.innerHeight, 0),
    rows: [...assigned, ...shared],
  }));
  // The height of a drawn row, read once and kept: beside the list's top, which lays the page
  // out, the read costs no layout of its own.
  const rowHeight = useRef(0);
  if (drawn.search !== search) {
    const top = box.current?.getBoundingClientRect().top ?? 0;
    if (!rowHeight.current) rowHeight.current = box.current?.querySelector("tbody tr")?.getBoundingClientRect().height ?? 0;
    const rows = [...assigned, ...shared];
    const first = Math.max(rowsInView(window.innerHeight, top, rowHeight.current || ROW_HEIGHT), keptRows(drawnRows(drawn), rows));
    setDrawn({ search, limit: ROWS_AT_ONCE, settled: false, first, rows });
  }
  useEffect(() => {
    if (drawn.settled) return;
    let task = 0;
    // The frame's callbacks run before it is drawn; a task queued from them runs after.
    const frame = requestAnimationFrame(() => {
      task = window.setTimeout(() => setDrawn((current) => (current.search === drawn.search ? { ...current, settled: true } : current)));
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(task);
    };
  }, [drawn.search, drawn.settled]);
  const limit = drawnCount(drawn);

  // The end of the list stays while there are more rows, watched once the search has settled:
  // taking it out and back would lay the whole table out again on every keystroke.
  const end = useRef<HTMLDivElement>(null);
  const more = limit < total;
  useEffect(() => {
    const sentinel = end.current;
    if (!sentinel || !more || !drawn.settled) return;
    const observer = new IntersectionObserver((entries) => {
      if (entries.some((entry) => entry.isIntersecting)) setDrawn((current) => ({ ...current, limit: current.limit + ROWS_AT_ONCE }));
    });
    observer.observe(sentinel);
    return () => observer.disconnect();
  }, [more, limit, drawn.settled]);

  // One handler for every row: the rows themselves hold no functions, so a row that stays
  // from one keystroke to the next is not drawn again.
  const click = (event: MouseEvent<HTMLDivElement>) => {
    const target = event.target as HTMLElement;
    const line = target.closest<HTMLElement>("tr[data-contractor-id]");
    if (!line || target.closest("[data-row-inert]")) return;
    const id = Number(line.dataset.contractorId);
    const row = assigned.find((r) => r.id === id) ?? shared.find((r) => r.id === id);
    if (!row) return;
    if (target.closest("[data-action]")?.getAttribute("data-action") === "delete") onDelete(row.id);
    else onOpen(row);
  };

  const shownAssigned = assigned.slice(0, limit);
  const shownShared = shared.slice(0, Math.max(0, limit - assigned.length));
  return (
    <div ref={box} className="space-y-6" id="contractors-list" data-total={total} data-search={search} onClick={click}>
      {assigned.length > 0 && <ContractorTable title={`Przypisani do ${companyName}`} rows={shownAssigned} />}
      {shared.length > 0 && shownShared.length > 0 && <ContractorTable title="Nieprzypisani" rows={shownShared} />}
      {more && <div ref={end} className="h-8" aria-hidden />}
    </div>
  );
}

function ContractorTable({ title, rows }: { title: string; rows: Contractor[] }) {
  return (
    <section className="space-y-2">
      <h2 className="text-sm font-semibold text-muted-foreground">{title}</h2>
      <table className="w-full table-fixed text-sm">
        <thead>
          <tr className="border-b border-border text-left text-muted-foreground">
            <th className="w-[30%] py-2 pr-2 font-medium">Nazwa</th>
            <th className="w-[18%] py-2 pr-2 font-medium">Identyfikator</th>
            <th className="w-[14%] py-2 pr-2 font-medium">Miasto</th>
            <th className="w-[8%] py-2 pr-2 font-medium">Kraj</th>
            <th className="py-2 pr-2 font-medium">Uwagi</th>
            <th className="w-24 py-2 text-right font-medium">Akcje</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((row) => (
            <ContractorRow key={row.id} row={row} />
          ))}
        </tbody>
      </table>
    </section>
  );
}

// A click on the row opens it, on its notes nothing (their tooltip is read there), on its
// buttons what they name: all in the list's handler.
const ContractorRow = memo(function ContractorRow({ row }: { row: Contractor }) {
  return (
    <tr data-contractor-id={row.id} className="cursor-pointer border-b border-border hover:bg-muted/50">
      <td className="truncate py-2 pr-2">{row.name}</td>
      <td className="truncate py-2 pr-2">{shownIdentifier(row)}</td>
      <td className="truncate py-2 pr-2">{row.city || "—"}</td>
      <td className="py-2 pr-2">{row.country_code}</td>
      <td className="py-2 pr-2" data-row-inert>
        <span className="block cursor-default truncate" title={row.notes || undefined}>
          {row.notes || "—"}
        </span>
      </td>
      <RowActions />
    </tr>
  );
});
