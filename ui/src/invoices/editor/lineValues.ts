// How the editor reads and writes its lines. The form copies all its values for every change
// that a watch hears; with its lines watched, each keystroke in one of a thousand lines copied
// all thousand, twice. So no watch here hears a line's field: the readers of a line or of all
// lines watch the list exactly (they hear a line added, removed or replaced and a reset) and
// are told of a field's change by `setLineField`, the one way the editor writes a line's
// field.

import { useCallback, useMemo, useSyncExternalStore } from "react";
import { useWatch, type Control, type SetValueConfig, type UseFormReturn } from "react-hook-form";
import type { InvoiceFormValues, LineValues } from "./formModel";

type Form = Pick<UseFormReturn<InvoiceFormValues>, "getValues" | "control">;

// The count of field changes, of all lines and of each line, and who listens to them.
class FieldEdits {
  count = 0;
  private readonly ofLine = new Map<number, number>();
  private readonly listeners = new Map<number | "all", Set<() => void>>();

  edited(index: number): void {
    this.count += 1;
    this.ofLine.set(index, (this.ofLine.get(index) ?? 0) + 1);
    for (const listener of [...(this.listeners.get(index) ?? []), ...(this.listeners.get("all") ?? [])]) listener();
  }
  countOf(index: number | "all"): number {
    return index === "all" ? this.count : (this.ofLine.get(index) ?? 0);
  }
  listen(index: number | "all", listener: () => void): () => void {
    let set = this.listeners.get(index);
    if (set === undefined) this.listeners.set(index, (set = new Set()));
    set.add(listener);
    return () => set.delete(listener);
  }
}

const editsOf = new WeakMap<Control<InvoiceFormValues>, FieldEdits>();

function edits(control: Control<InvoiceFormValues>): FieldEdits {
  let found = editsOf.get(control);
  if (found === undefined) editsOf.set(control, (found = new FieldEdits()));
  return found;
}

export function setLineField<K extends keyof LineValues>(
  form: Pick<UseFormReturn<InvoiceFormValues>, "setValue" | "control">,
  index: number,
  field: K,
  value: LineValues[K],
  options?: SetValueConfig,
): void {
  form.setValue(`line_items.${index}.${field}` as `line_items.${number}.name`, value as string, options);
  edits(form.control).edited(index);
}

// The list's own changes and the field changes of one line (`index`) or of all lines.
function useChanges({ control }: Form, index: number | "all"): [unknown, number] {
  const list = useWatch({ control, name: "line_items", exact: true });
  const told = edits(control);
  const subscribe = useCallback((listener: () => void) => told.listen(index, listener), [told, index]);
  const read = () => told.countOf(index);
  const count = useSyncExternalStore(subscribe, read, read);
  return [list, count];
}

// One line, a new value whenever any of its fields changed.
export function useLine(form: Form, index: number): LineValues | undefined {
  const [list, count] = useChanges(form, index);
  const { getValues } = form;
  return useMemo(() => {
    const line = getValues(`line_items.${index}`);
    return line === undefined ? undefined : { ...line };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [list, count, index, getValues]);
}

// All lines, a new list whenever the list or a field of a line changed. The lines are the
// form's own: read them, never change them.
export function useLines(form: Form): readonly LineValues[] {
  const [list, count] = useChanges(form, "all");
  const { getValues } = form;
  // eslint-disable-next-line react-hooks/exhaustive-deps
  return useMemo(() => [...(getValues("line_items") ?? [])], [list, count, getValues]);
}
