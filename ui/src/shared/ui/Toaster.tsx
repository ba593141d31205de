import { Toaster as Sonner } from "sonner";
import { resolvedTheme, useTheme } from "../../stores/themeStore";
import { ACTION_BAR_SPACE } from "./actionBarSpace";

// The page's one toast area: bottom right, three at a time, each with a close button, above
// the bottom action bar of the page when it has one.
export function Toaster() {
  const theme = useTheme((state) => state.theme);
  return (
    <Sonner
      position="bottom-right"
      offset={{ right: 16, bottom: `calc(var(${ACTION_BAR_SPACE}, 0px) + 16px)` }}
      visibleToasts={3}
      closeButton
      richColors
      theme={resolvedTheme(theme)}
    />
  );
}
