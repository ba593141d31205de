import { Toaster as Sonner } from "sonner";
import { resolvedTheme, useTheme } from "../../stores/themeStore";

// The page's one toast area: bottom right, three at a time, each with a close button.
export function Toaster() {
  const theme = useTheme((state) => state.theme);
  return <Sonner position="bottom-right" visibleToasts={3} closeButton richColors theme={resolvedTheme(theme)} />;
}
