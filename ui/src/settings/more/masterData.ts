// The keys the master-data pages share around their inline form: the window event
// "app:create-new" opens a blank form, and Escape cancels a shown form unless a dialog is open.

import { useEffect } from "react";
import { modalDialogOpen } from "./controls";

export const CREATE_NEW_EVENT = "app:create-new";

export function useMasterDataFormKeys(shown: boolean, openBlank: () => void, cancel: () => void): void {
  useEffect(() => {
    window.addEventListener(CREATE_NEW_EVENT, openBlank);
    return () => window.removeEventListener(CREATE_NEW_EVENT, openBlank);
  }, [openBlank]);

  useEffect(() => {
    if (!shown) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || modalDialogOpen()) return;
      event.preventDefault();
      cancel();
    };
    // Ahead of the dialogs' own handling, so an open dialog is still seen here.
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [shown, cancel]);
}
