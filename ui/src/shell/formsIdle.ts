// Whether the user is at work in a form: a question the program asks by itself waits until not,
// so that it never opens over a field being typed in.

import { useEffect, useState } from "react";
import { navigationGuard } from "../stores/navigationGuard";

const EDITABLE = "input, textarea, select, [contenteditable=''], [contenteditable='true']";

// How long the page must stay out of every form before a question shows; moving between two
// fields passes through the page itself for a moment.
export const IDLE_MS = 1500;

export type FocusedElement = { matches: (selector: string) => boolean; closest: (selector: string) => unknown } | null;

// Unsaved changes, or the focus in a field of the page (not in a dialog of its own).
export function editingForm(focused: FocusedElement, dirty: boolean): boolean {
  if (dirty) return true;
  if (!focused || !focused.matches(EDITABLE)) return false;
  return focused.closest("[role='dialog'], [role='alertdialog']") === null;
}

const editingNow = () => editingForm(document.activeElement as FocusedElement, navigationGuard.getState().isDirty);

// True once the page has been out of every form for IDLE_MS.
export function useFormsIdle(): boolean {
  const [idle, setIdle] = useState(false);
  useEffect(() => {
    let timer: number | undefined;
    const check = () => {
      window.clearTimeout(timer);
      if (editingNow()) {
        setIdle(false);
        return;
      }
      timer = window.setTimeout(() => setIdle(!editingNow()), IDLE_MS);
    };
    check();
    document.addEventListener("focusin", check);
    document.addEventListener("focusout", check);
    const unsubscribe = navigationGuard.subscribe(check);
    return () => {
      window.clearTimeout(timer);
      document.removeEventListener("focusin", check);
      document.removeEventListener("focusout", check);
      unsubscribe();
    };
  }, []);
  return idle;
}
