// What the contractors and products pages have in common: a searchable list of the company's
// records, one inline form to add or change a record, saves and deletes with their notices,
// and the delete confirmation. Each page brings its own form fields and table.

import { useOpenForm } from "../../shell/formsIdle";
import { useMutation, useQueryClient, type QueryKey } from "@tanstack/react-query";
import { Pencil, Plus, Trash2, X } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type MouseEvent, type ReactNode } from "react";
import { formatError } from "../../shared/ipc";
import { notify } from "../../shared/notify";
import { refresh } from "../../shared/queryClient";
import { Button } from "../../shared/ui/button";
import { ConfirmDialog } from "../../shared/ui/ConfirmDialog";
import { Loading } from "../../shared/ui/WorkSign";
import { ErrorBox } from "./controls";
import { useMasterDataFormKeys } from "./masterData";

// The notices of one kind of record ("kontrahenta", "produktu" in the sentences).
export type MasterTexts = {
  created: string;
  updated: string;
  deleted: string;
  // The record in the failure sentences: "Nie udało się dodać <object>".
  object: string;
  // The record in the log lines.
  logName: string;
};

type Options<R, F, P> = {
  listKey: QueryKey;
  blankForm: F;
  formFromRow: (row: R) => F;
  create: (payload: P) => Promise<unknown>;
  update: (id: number, payload: P) => Promise<unknown>;
  remove: (id: number) => Promise<unknown>;
  texts: MasterTexts;
  // Page state of its own that goes with a cleared or newly opened form.
  onFormReset?: () => void;
  openForm?: boolean;
  onOpenFormConsumed?: () => void;
};

export function useMasterList<R extends { id: number }, F, P>(options: Options<R, F, P>) {
  const { texts, blankForm, onFormReset, openForm, onOpenFormConsumed } = options;
  const client = useQueryClient();
  const [form, setForm] = useState<F>(blankForm);
  const [shown, setShown] = useState(false);
  const [editing, setEditing] = useState<R | null>(null);
  const [deletingId, setDeletingId] = useState<number | null>(null);

  const stale = () => refresh(client, options.listKey);
  const clearForm = () => {
    setEditing(null);
    setForm(blankForm);
    onFormReset?.();
  };
  const afterSave = (text: string) => {
    void stale();
    setShown(false);
    clearForm();
    notify.success(text);
  };

  const create = useMutation({
    mutationFn: (payload: P) => options.create(payload),
    onSuccess: () => afterSave(texts.created),
    onError: (error) => {
      console.error(`Failed to create ${texts.logName}:`, error);
      notify.error(`Nie udało się dodać ${texts.object}: ${formatError(error)}`);
    },
  });
  const update = useMutation({
    mutationFn: ({ id, payload }: { id: number; payload: P }) => options.update(id, payload),
    onSuccess: () => afterSave(texts.updated),
    onError: (error) => {
      console.error(`Failed to update ${texts.logName}:`, error);
      notify.error(`Nie udało się zaktualizować ${texts.object}: ${formatError(error)}`);
    },
  });
  const remove = useMutation({
    mutationFn: (id: number) => options.remove(id),
    onSuccess: (_, id) => {
      void stale();
      if (editing?.id === id) {
        clearForm();
        setShown(false);
      }
      setDeletingId(null);
      notify.success(texts.deleted);
    },
    onError: (error) => {
      console.error(`Failed to delete ${texts.logName}:`, error);
      setDeletingId(null);
      notify.error(`Nie udało się usunąć ${texts.object}: ${formatError(error)}`);
    },
  });

  const cancel = useCallback(() => {
    create.reset();
    update.reset();
    remove.reset();
    setEditing(null);
    setForm(blankForm);
    onFormReset?.();
    setShown(false);
  }, [create, update, remove]); // eslint-disable-line react-hooks/exhaustive-deps

  const openBlank = useCallback(() => {
    setEditing(null);
    setForm(blankForm);
    onFormReset?.();
    setShown(true);
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    if (!openForm) return;
    setShown(true);
    onOpenFormConsumed?.();
  }, [openForm, onOpenFormConsumed]);

  useMasterDataFormKeys(shown, openBlank, cancel);

  const openRow = (row: R) => {
    create.reset();
    update.reset();
    setEditing(row);
    onFormReset?.();
    setForm(options.formFromRow(row));
    setShown(true);
  };
  // The header's button: a blank form with no outcome of an earlier save or delete left.
  const startAdding = () => {
    create.reset();
    update.reset();
    remove.reset();
    openBlank();
  };
  // A refused save speaks of the form as it was sent: the first change to it (the corrected
  // field) takes the refusal away.
  const failed = useRef({ create, update });
  failed.current = { create, update };
  useEffect(() => {
    if (failed.current.create.isError) failed.current.create.reset();
    if (failed.current.update.isError) failed.current.update.reset();
  }, [form]);
  const saveError = create.isError ? create.error : update.isError ? update.error : null;

  return { form, setForm, shown, editing, deletingId, setDeletingId, create, update, remove, cancel, openBlank, openRow, startAdding, saveError };
}

export type MasterList<R extends { id: number }, F, P> = ReturnType<typeof useMasterList<R, F, P>>;

// The submit button's text while a save (or a check before it) runs.
export function submitLabel(editing: boolean, updating: boolean, creating: boolean, addLabel: string, checking = false): string {
  if (editing) return updating ? "Zapisywanie..." : "Zapisz zmiany";
  if (checking) return "Sprawdzanie...";
  return creating ? "Dodawanie..." : addLabel;
}

type PageProps<R extends { id: number }, F, P> = {
  crud: MasterList<R, F, P>;
  testId: string;
  title: string;
  toggleId: string;
  addLabel: string;
  // Shown while the form is open.
  form: ReactNode;
  search: ReactNode;
  list: { isError: boolean; error: unknown; isPending: boolean };
  loadFailure: string;
  empty: { title: string; hint: string };
  rowCount: number;
  deleteTitle: string;
  deleteDescription: string;
  // The table of the rows.
  children: ReactNode;
  // Dialogs of the page's own.
  dialogs?: ReactNode;
};

export function MasterListPage<R extends { id: number }, F, P>(props: PageProps<R, F, P>) {
  const { crud, list } = props;
  return (
    <div className="space-y-6 p-6" data-testid={props.testId}>
      <div className="flex items-center justify-between">
        <h1 className="text-2xl font-semibold">{props.title}</h1>
        {crud.shown && !crud.editing ? (
          <Button id={props.toggleId} variant="outline" onClick={crud.cancel}>
            <X className="size-4" /> Anuluj
          </Button>
        ) : (
          <Button id={props.toggleId} onClick={crud.startAdding}>
            <Plus className="size-4" /> {props.addLabel}
          </Button>
        )}
      </div>

      {crud.shown && props.form}

      {crud.remove.isError && <ErrorBox>{formatError(crud.remove.error)}</ErrorBox>}

      {props.search}

      {list.isError ? (
        <ErrorBox>
          {props.loadFailure}: {formatError(list.error)}
        </ErrorBox>
      ) : list.isPending ? (
        <Loading />
      ) : props.rowCount === 0 ? (
        <div className="space-y-2 rounded-lg border border-dashed border-border p-8 text-center">
          <p className="font-medium">{props.empty.title}</p>
          <p className="text-sm text-muted-foreground">{props.empty.hint}</p>
          <Button onClick={crud.openBlank}>
            <Plus className="size-4" /> {props.addLabel}
          </Button>
        </div>
      ) : (
        props.children
      )}

      {props.dialogs}

      <ConfirmDialog
        open={crud.deletingId !== null}
        onOpenChange={(open) => !open && crud.setDeletingId(null)}
        title={props.deleteTitle}
        description={props.deleteDescription}
        pending={crud.remove.isPending}
        onConfirm={() => crud.remove.mutate(crud.deletingId!)}
      />
    </div>
  );
}

type FormProps = {
  id: string;
  heading: string;
  onSubmit: () => void;
  saveError: unknown;
  onCancel: () => void;
  submitId: string;
  submitDisabled: boolean;
  submitText: string;
  children: ReactNode;
};

// The inline form: its heading, the page's fields, the save's failure and the two buttons.
export function MasterForm(props: FormProps) {
  useOpenForm();
  return (
    <form
      id={props.id}
      className="space-y-4 rounded-lg border border-border bg-card p-4 text-card-foreground"
      onSubmit={(event) => {
        event.preventDefault();
        props.onSubmit();
      }}
    >
      <h2 className="text-lg font-semibold">{props.heading}</h2>
      {props.children}
      {props.saveError !== null && <ErrorBox>{formatError(props.saveError)}</ErrorBox>}
      <div className="flex justify-end gap-2">
        <Button type="button" variant="outline" onClick={props.onCancel}>
          Anuluj
        </Button>
        <Button id={props.submitId} type="submit" disabled={props.submitDisabled}>
          {props.submitText}
        </Button>
      </div>
    </form>
  );
}

// The edit and delete buttons of a row; a click on them does not also open the row. Without
// handlers the buttons only name their action (`data-action`) and the table's own click
// handler acts on it: a long list then creates no functions per row.
export function RowActions({ onEdit, onDelete }: { onEdit?: () => void; onDelete?: () => void }) {
  const act = (handler: (() => void) | undefined) =>
    handler &&
    ((event: MouseEvent<HTMLButtonElement>) => {
      event.stopPropagation();
      handler();
    });
  return (
    <td className="py-2 text-right whitespace-nowrap">
      <Button variant="ghost" className="h-8 px-2" aria-label="Edytuj" data-action="edit" onClick={act(onEdit)}>
        <Pencil className="size-4" />
      </Button>
      <Button variant="ghost" className="h-8 px-2 text-destructive-foreground" aria-label="Usuń" data-action="delete" onClick={act(onDelete)}>
        <Trash2 className="size-4" />
      </Button>
    </td>
  );
}
