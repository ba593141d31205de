// Whether the user is at work in a form: a question the program asks by itself waits until not,
// so that it never opens over a field being typed in.

import { useEffect, useState } from "react";
import { createStore } from "zustand/vanilla";
import { navigationGuard } from "../stores/navigationGuard";

const EDITABLE = "input, textarea, select, [contenteditable=''], [contenteditable='true']";

// How long the page must stay out of every form before a question shows; moving between two
// fields passes through the page itself for a moment.
export const IDLE_MS = 1500;

export type FocusedElement = { matches: (selector: string) => boolean; closest: (selector: string) => unknown } | null;

// The forms open on the page (the invoice editor, a contractor's or product's form): one just
// opened is at work before its first key.
export const openForms = createStore<{ count: number }>()(() => ({ count: 0 }));

export function useOpenForm(): void {
  useEffect(() => {
    openForms.setState((state) => ({ count: state.count + 1 }));
    return () => openForms.setState((state) => ({ count: Math.max(0, state.count - 1) }));
  }, []);
}

// Unsaved changes, a form open, or the focus in a field of the page (not in a dialog of its own).
export function editingForm(focused: FocusedElement, dirty: boolean, formsOpen = 0): boolean {
  if (dirty || formsOpen > 0) return true;
  if (!focused || !focused.matches(EDITABLE)) return false;
  return focused.closest("[role='dialog'], [role='alertdialog']") === null;
}

const editingNow = () =>
  editingForm(document.activeElement as FocusedElement, navigationGuard.getState().isDirty, openForms.getState().count);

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
    const unsubscribeForms = openForms.subscribe(check);
    return () => {
      unsubscribeForms();
      window.clearTimeout(timer);
      document.removeEventListener("focusin", check);
      document.removeEventListener("focusout", check);
      unsubscribe();
    };
  }, []);
  return idle;
}
