// The page's sign of work: a bar running along the top of the content, and the label of a
// place whose data has not come yet. Both appear only once the work has taken a while
// (shared/workSign).

import { Loader2 } from "lucide-react";
import { useWorkSign, useWorkSignShown } from "../workSign";
import { cn } from "./cn";

export const LOADING_TEXT = "Ładowanie...";

// Lies over the content's top edge, so that it moves nothing when it comes or goes.
export function WorkBar() {
  const shown = useWorkSignShown();
  if (!shown) return null;
  return (
    <div
      data-slot="work-sign"
      role="progressbar"
      aria-label={LOADING_TEXT}
      className="pointer-events-none absolute inset-x-0 top-0 z-30 h-1 overflow-hidden bg-primary/15"
    >
      <div className="work-sign-run h-full w-1/3 bg-primary" />
    </div>
  );
}

// In place of what is still being read; counts as work while it is drawn. Its line is kept
// from the start, empty until the sign shows, so the label moves nothing either.
export function Loading({ className, text = LOADING_TEXT }: { className?: string; text?: string }) {
  useWorkSign(true);
  const shown = useWorkSignShown();
  return (
    <p
      data-slot="loading"
      aria-hidden={!shown || undefined}
      className={cn("flex items-center gap-2 text-sm text-muted-foreground", !shown && "invisible", className)}
    >
      <Loader2 className="size-4 shrink-0 animate-spin" aria-hidden />
      {text}
    </p>
  );
}
