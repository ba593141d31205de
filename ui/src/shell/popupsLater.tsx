import { useState, useSyncExternalStore, type ReactNode } from "react";
import { laterPart } from "../shared/readLater";

type Popups = typeof import("./popups");

const part = laterPart(() => import("./popups"), "the shell's popups");

export const loadPopups = part.load;

export function usePopups(): Popups | undefined {
  return useSyncExternalStore(part.onArrived, part.loaded, part.loaded);
}

// A menu of the sidebar: until the popups arrive, its button alone (`face`), whose press reads
// them; the menu then opens as soon as it is drawn.
export function LaterMenu({
  face,
  menu,
}: {
  face: (press: () => void) => ReactNode;
  menu: (popups: Popups, initiallyOpen: boolean) => ReactNode;
}) {
  const popups = usePopups();
  const [asked, setAsked] = useState(false);
  if (popups) return menu(popups, asked);
  return face(() => {
    setAsked(true);
    loadPopups().catch(() => {});
  });
}

// A hint of the sidebar, shown once the popups are here; its element is drawn as it is before.
export function LaterHint({ text, children }: { text: string; children: ReactNode }) {
  const popups = usePopups();
  return popups ? <popups.Tooltip text={text}>{children}</popups.Tooltip> : children;
}
