// Warnings of a configuration or data import: toasts for the first few, the notification
// centre for the next ones, and one summary toast naming where the rest went.

import { notify } from "../../shared/notify";
import { notificationStore } from "../../stores/notificationStore";
import { splitImportWarnings } from "./rules";

export function showImportWarnings(warnings: string[]): void {
  const { toasts, centreOnly, summary } = splitImportWarnings(warnings);
  for (const warning of toasts) notify.warning(warning);
  for (const warning of centreOnly) notificationStore.getState().add("warning", warning);
  if (summary) notify.warning(summary);
}
