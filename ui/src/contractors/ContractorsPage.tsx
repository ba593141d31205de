// The contractors page: the active company's own and the shared contractors, the contractor
// form with the register lookup, the duplicate warning before a create, and deletes behind a
// confirmation.

import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { Pencil, Plus, Trash2, X } from "lucide-react";
import { useCallback, useEffect, useReducer, useRef, useState } from "react";
import { commands } from "../shared/commands";
import { formatError } from "../shared/ipc";
import { notify } from "../shared/notify";
import { queries } from "../shared/queries";
import { logQueryFailure, refresh, toCompanyInfo, useActiveCompany } from "../shared/queryClient";
import { queryKeys } from "../shared/queryKeys";
import { Button } from "../shared/ui/button";
import { ConfirmDialog } from "../shared/ui/ConfirmDialog";
import { Dialog, DialogContent, DialogDescription, DialogTitle } from "../shared/ui/dialog";
import { ErrorBox, TextInput } from "../settings/more/controls";
import { useMasterDataFormKeys } from "../settings/more/masterData";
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
  shownIdentifier,
  type Contractor,
  type ContractorForm,
  type ContractorPayload,
  type DuplicateFound,
} from "./contractorForm";

type Props = { openForm?: boolean; onOpenFormConsumed?: () => void };

export function ContractorsPage({ openForm, onOpenFormConsumed }: Props) {
  const client = useQueryClient();
  const company = toCompanyInfo(useActiveCompany().data);
  const cid = company?.id;
  const [search, setSearch] = useState("");
  const list = useQuery(queries.contractorsSearch(cid, search));
  logQueryFailure(list.isError, list.error, "load contractors");

  const [form, setForm] = useState<ContractorForm>(DEFAULT_CONTRACTOR_FORM);
  const [shown, setShown] = useState(false);
  const [editing, setEditing] = useState<Contractor | null>(null);
  const [deletingId, setDeletingId] = useState<number | null>(null);
  const [duplicate, dispatch] = useReducer(duplicateStep, { kind: "idle" });

  const stale = () => refresh(client, queryKeys.contractors);
  const resetForm = () => {
    setEditing(null);
    setForm(DEFAULT_CONTRACTOR_FORM);
  };
  const afterSave = (text: string) => {
    void stale();
    setShown(false);
    resetForm();
    notify.success(text);
  };

  const create = useMutation({
    mutationFn: (payload: ContractorPayload) => commands.createContractor(payload),
    onSuccess: () => afterSave("Kontrahent został dodany"),
    onError: (error) => {
      console.error("Failed to create contractor:", error);
      notify.error(`Nie udało się dodać kontrahenta: ${formatError(error)}`);
    },
  });
  const update = useMutation({
    mutationFn: ({ id, payload }: { id: number; payload: ContractorPayload }) => commands.updateContractor(id, payload),
    onSuccess: () => afterSave("Kontrahent został zaktualizowany"),
    onError: (error) => {
      console.error("Failed to update contractor:", error);
      notify.error(`Nie udało się zaktualizować kontrahenta: ${formatError(error)}`);
    },
  });
  const remove = useMutation({
    mutationFn: (id: number) => commands.deleteContractor(id),
    onSuccess: (_, id) => {
      void stale();
      if (editing?.id === id) {
        resetForm();
        setShown(false);
      }
      setDeletingId(null);
      notify.success("Kontrahent usunięty");
    },
    onError: (error) => {
      console.error("Failed to delete contractor:", error);
      setDeletingId(null);
      notify.error(`Nie udało się usunąć kontrahenta: ${formatError(error)}`);
    },
  });

  const resetMutations = () => {
    create.reset();
    update.reset();
    remove.reset();
  };

  const cancel = useCallback(() => {
    create.reset();
    update.reset();
    remove.reset();
    setEditing(null);
    setForm(DEFAULT_CONTRACTOR_FORM);
    setShown(false);
  }, [create, update, remove]);

  const openBlank = useCallback(() => {
    setEditing(null);
    setForm(DEFAULT_CONTRACTOR_FORM);
    setShown(true);
  }, []);

  useEffect(() => {
    if (!openForm) return;
    setShown(true);
    onOpenFormConsumed?.();
  }, [openForm, onOpenFormConsumed]);

  useMasterDataFormKeys(shown, openBlank, cancel);

  const openRow = (record: Contractor) => {
    create.reset();
    update.reset();
    setEditing(record);
    setForm(formFromContractor(record));
    setShown(true);
  };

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
  const submitText = editing
    ? update.isPending
      ? "Zapisywanie..."
      : "Zapisz zmiany"
    : checking
      ? "Sprawdzanie..."
      : create.isPending
        ? "Dodawanie..."
        : "Dodaj kontrahenta";
  const saveError = create.isError ? create.error : update.isError ? update.error : null;

  const rows = (list.data ?? []) as Contractor[];
  const groups = contractorGroups(rows, cid);

  return (
    <div className="space-y-6 p-6" data-testid="contractors-page">
      <div className="flex items-center justify-between">
        <h1 className="text-2xl font-semibold">Kontrahenci</h1>
        {shown && !editing ? (
          <Button id="contractors-toggle" variant="outline" onClick={cancel}>
            <X className="size-4" /> Anuluj
          </Button>
        ) : (
          <Button
            id="contractors-toggle"
            onClick={() => {
              resetMutations();
              openBlank();
            }}
          >
            <Plus className="size-4" /> Dodaj kontrahenta
          </Button>
        )}
      </div>

      {shown && (
        <form
          id="contractor-form"
          className="space-y-4 rounded-lg border border-border bg-card p-4 text-card-foreground"
          onSubmit={(event) => {
            event.preventDefault();
            void submit();
          }}
        >
          <h2 className="text-lg font-semibold">{editing ? "Edycja kontrahenta" : "Nowy kontrahent"}</h2>
          <PartyForm
            values={form}
            onFieldChange={(field, text) => setForm((current) => applyEdit(current, field, text))}
            requiredAddress
            showContactFields
            showJstGvFields
            allowFreeAddressLines
          />
          {saveError !== null && <ErrorBox>{formatError(saveError)}</ErrorBox>}
          <div className="flex justify-end gap-2">
            <Button type="button" variant="outline" onClick={cancel}>
              Anuluj
            </Button>
            <Button id="contractor-submit" type="submit" disabled={busy || !formComplete(form)}>
              {submitText}
            </Button>
          </div>
        </form>
      )}

      {remove.isError && <ErrorBox>{formatError(remove.error)}</ErrorBox>}

      <TextInput
        id="contractors-search"
        value={search}
        placeholder="Szukaj po nazwie lub identyfikatorze..."
        onChange={(e) => setSearch(e.target.value)}
      />

      {list.isError ? (
        <ErrorBox>Nie udało się załadować kontrahentów: {formatError(list.error)}</ErrorBox>
      ) : list.isPending ? (
        <p className="text-sm text-muted-foreground">Ładowanie...</p>
      ) : rows.length === 0 ? (
        <div className="space-y-2 rounded-lg border border-dashed border-border p-8 text-center">
          <p className="font-medium">Brak kontrahentów</p>
          <p className="text-sm text-muted-foreground">Dodaj kontrahenta ręcznie lub utwórz go przy okazji edycji faktury.</p>
          <Button onClick={openBlank}>
            <Plus className="size-4" /> Dodaj kontrahenta
          </Button>
        </div>
      ) : (
        <ContractorGroups
          key={search}
          assigned={groups.assigned}
          shared={groups.shared}
          companyName={company?.company_name ?? "firmy"}
          onOpen={openRow}
          onDelete={setDeletingId}
        />
      )}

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
                  openRow(found);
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

      <ConfirmDialog
        open={deletingId !== null}
        onOpenChange={(open) => !open && setDeletingId(null)}
        title="Usuń kontrahenta"
        description="Czy na pewno chcesz usunąć tego kontrahenta?"
        pending={remove.isPending}
        onConfirm={() => remove.mutate(deletingId!)}
      />
    </div>
  );
}

// Rows are drawn a few hundred at a time, more as the end of the list scrolls into view: a
// search that matches thousands of contractors redraws at once instead of after seconds.
export const ROWS_AT_ONCE = 200;

function ContractorGroups({
  assigned,
  shared,
  companyName,
  onOpen,
  onDelete,
}: {
  assigned: Contractor[];
  shared: Contractor[];
  companyName: string;
  onOpen: (row: Contractor) => void;
  onDelete: (id: number) => void;
}) {
  const [limit, setLimit] = useState(ROWS_AT_ONCE);
  const total = assigned.length + shared.length;
  const end = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const sentinel = end.current;
    if (!sentinel || limit >= total) return;
    const observer = new IntersectionObserver((entries) => {
      if (entries.some((entry) => entry.isIntersecting)) setLimit((current) => current + ROWS_AT_ONCE);
    });
    observer.observe(sentinel);
    return () => observer.disconnect();
  }, [limit, total]);
  const shownAssigned = assigned.slice(0, limit);
  const shownShared = shared.slice(0, Math.max(0, limit - assigned.length));
  return (
    <div className="space-y-6" id="contractors-list" data-total={total}>
      {assigned.length > 0 && (
        <ContractorTable title={`Przypisani do ${companyName}`} rows={shownAssigned} onOpen={onOpen} onDelete={onDelete} />
      )}
      {shared.length > 0 && shownShared.length > 0 && (
        <ContractorTable title="Nieprzypisani" rows={shownShared} onOpen={onOpen} onDelete={onDelete} />
      )}
      {limit < total && <div ref={end} className="h-8" aria-hidden />}
    </div>
  );
}

function ContractorTable({
  title,
  rows,
  onOpen,
  onDelete,
}: {
  title: string;
  rows: Contractor[];
  onOpen: (row: Contractor) => void;
  onDelete: (id: number) => void;
}) {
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
            <tr key={row.id} data-contractor-id={row.id} className="cursor-pointer border-b border-border hover:bg-muted/50" onClick={() => onOpen(row)}>
              <td className="truncate py-2 pr-2">{row.name}</td>
              <td className="truncate py-2 pr-2">{shownIdentifier(row)}</td>
              <td className="truncate py-2 pr-2">{row.city || "—"}</td>
              <td className="py-2 pr-2">{row.country_code}</td>
              <td className="py-2 pr-2" onClick={(event) => event.stopPropagation()}>
                <span className="block cursor-default truncate" title={row.notes || undefined}>
                  {row.notes || "—"}
                </span>
              </td>
              <td className="py-2 text-right whitespace-nowrap">
                <Button
                  variant="ghost"
                  className="h-8 px-2"
                  aria-label="Edytuj"
                  data-action="edit"
                  onClick={(event) => {
                    event.stopPropagation();
                    onOpen(row);
                  }}
                >
                  <Pencil className="size-4" />
                </Button>
                <Button
                  variant="ghost"
                  className="h-8 px-2 text-destructive-foreground"
                  aria-label="Usuń"
                  data-action="delete"
                  onClick={(event) => {
                    event.stopPropagation();
                    onDelete(row.id);
                  }}
                >
                  <Trash2 className="size-4" />
                </Button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </section>
  );
}
