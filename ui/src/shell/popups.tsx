// The shell's popups: the sidebar's menus and hints, and the dialogs above the page. A part of
// the page's script of its own, with the headless components they are made of, read once the
// shell listens (see popupsLater.tsx); the first screen is drawn without them.
import { NotificationCentre } from "../shared/ui/NotificationCentre";
import { Tooltip } from "../shared/ui/tooltip";
import { CompanySwitcher } from "./CompanySwitcher";
import { RecurringFailuresDialog } from "./failures/RecurringFailures";
import { SyncFailuresDialog } from "./failures/SyncFailures";
import { ContactMenu, FeedbackDialog } from "./feedback/FeedbackDialog";
import { BackgroundPromptDialog, TestEnvironmentDialog, UnsavedChangesDialog } from "./Prompts";

export { CompanySwitcher, ContactMenu, NotificationCentre, Tooltip };

// Closed while their stores do not ask for them; one asked for before they arrived opens as it
// is drawn.
export function ShellDialogs() {
  return (
    <>
      <BackgroundPromptDialog />
      <TestEnvironmentDialog />
      <UnsavedChangesDialog />
      <SyncFailuresDialog />
      <RecurringFailuresDialog />
      <FeedbackDialog />
    </>
  );
}
