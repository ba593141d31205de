// The invoices page's mode and how the shell's hand-overs move it. Pure.

export type Mode =
  | { kind: "list" }
  | { kind: "create" }
  | { kind: "create-from-template"; templateId: number }
  | { kind: "create-from-draft"; payload: unknown; fromXmlImport: boolean }
  | { kind: "detail"; invoiceId: number }
  | { kind: "edit"; invoiceId: number };

export type Handovers = {
  initialView?: "create";
  resetCounter?: number;
  pendingEditId?: number | null;
  pendingDetailId?: number | null;
  pendingDraft?: unknown | null;
};

export type Pending = "edit" | "detail" | "draft";

const present = <T,>(value: T | null | undefined): value is T => value !== null && value !== undefined;

export function initialMode(inputs: Handovers): Mode {
  if (present(inputs.pendingDraft)) return { kind: "create-from-draft", payload: inputs.pendingDraft, fromXmlImport: false };
  if (present(inputs.pendingEditId)) return { kind: "edit", invoiceId: inputs.pendingEditId };
  if (present(inputs.pendingDetailId)) return { kind: "detail", invoiceId: inputs.pendingDetailId };
  if (inputs.initialView === "create") return { kind: "create" };
  return { kind: "list" };
}

// What the frame last took: a value is taken once, and again only after the shell cleared it.
export type Taken = { editId: number | null; detailId: number | null; draft: unknown | null; resetCounter: number | undefined };

export function takenAtStart(inputs: Handovers): Taken {
  return {
    editId: inputs.pendingEditId ?? null,
    detailId: inputs.pendingDetailId ?? null,
    draft: inputs.pendingDraft ?? null,
    resetCounter: inputs.resetCounter,
  };
}

// Pending values present when the frame is created, to be consumed without a second switch.
export function pendingAtStart(inputs: Handovers): Pending[] {
  const consumed: Pending[] = [];
  if (present(inputs.pendingEditId)) consumed.push("edit");
  if (present(inputs.pendingDetailId)) consumed.push("detail");
  if (present(inputs.pendingDraft)) consumed.push("draft");
  return consumed;
}

export type Step = { mode: Mode | null; taken: Taken; consumed: Pending[] };

// Applied in the order edit id, detail id, draft, reset counter; the last one decides.
export function takeHandovers(taken: Taken, inputs: Handovers): Step {
  const next: Taken = { ...taken };
  const consumed: Pending[] = [];
  let mode: Mode | null = null;
  const edit = inputs.pendingEditId ?? null;
  if (edit !== taken.editId) {
    next.editId = edit;
    if (edit !== null) {
      mode = { kind: "edit", invoiceId: edit };
      consumed.push("edit");
    }
  }
  const detail = inputs.pendingDetailId ?? null;
  if (detail !== taken.detailId) {
    next.detailId = detail;
    if (detail !== null) {
      mode = { kind: "detail", invoiceId: detail };
      consumed.push("detail");
    }
  }
  const draft = inputs.pendingDraft ?? null;
  if (draft !== taken.draft) {
    next.draft = draft;
    if (draft !== null) {
      mode = { kind: "create-from-draft", payload: draft, fromXmlImport: false };
      consumed.push("draft");
    }
  }
  if (inputs.resetCounter !== taken.resetCounter) {
    if (taken.resetCounter !== undefined) mode = { kind: "list" };
    next.resetCounter = inputs.resetCounter;
  }
  return { mode, taken: next, consumed };
}

// The search is cleared when the company or the direction changes, but not when the first
// company becomes known.
export function clearsSearch(
  previous: { companyId: number | undefined; direction: string },
  now: { companyId: number | undefined; direction: string },
): boolean {
  if (previous.direction !== now.direction) return true;
  if (previous.companyId === now.companyId) return false;
  return previous.companyId !== undefined;
}

export const DUPLICATE_WARNING = (number: string | null | undefined) =>
  `Faktura o numerze ${number || "?"} już istnieje w bazie. Sprawdź dane przed zapisem.`;

export const SYNC_TOOLTIP_IDLE = "Synchronizuj z KSeF (⌘⇧S)";
export const SYNC_TOOLTIP_BUSY = "Synchronizacja w toku...";

// Ctrl+F or Cmd+F without Shift.
export const isFindShortcut = (event: { key: string; ctrlKey: boolean; metaKey: boolean; shiftKey: boolean }) =>
  (event.ctrlKey || event.metaKey) && !event.shiftKey && event.key.toLowerCase() === "f";
