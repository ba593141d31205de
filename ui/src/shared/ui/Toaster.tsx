import { useSyncExternalStore } from "react";
import { resolvedTheme, useTheme } from "../../stores/themeStore";
import { loadedToasts, onToastsArrived } from "../toasts";
import { ACTION_BAR_SPACE } from "./actionBarSpace";

// The page's one toast area: bottom right, three at a time, each with a close button, above
// the bottom action bar of the page when it has one. Drawn once the toast library is read.
export function Toaster() {
  const theme = useTheme((state) => state.theme);
  const toasts = useSyncExternalStore(onToastsArrived, loadedToasts, loadedToasts);
  if (!toasts) return null;
  return (
    <toasts.Toaster
      position="bottom-right"
      offset={{ right: 16, bottom: `calc(var(${ACTION_BAR_SPACE}, 0px) + 16px)` }}
      visibleToasts={3}
      closeButton
      richColors
      theme={resolvedTheme(theme)}
    />
  );
}
