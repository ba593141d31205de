// The appearance tab: light, dark or the system's theme, applied at once.

import { Monitor, Moon, Sun } from "lucide-react";
import { Button } from "../shared/ui/button";
import { themeStore, useTheme, type Theme } from "../stores/themeStore";
import { Section } from "../parties/controls";

const THEMES: { value: Theme; label: string; Icon: typeof Sun }[] = [
  { value: "light", label: "Jasny", Icon: Sun },
  { value: "dark", label: "Ciemny", Icon: Moon },
  { value: "system", label: "Systemowy", Icon: Monitor },
];

export function AppearanceTab() {
  const theme = useTheme((state) => state.theme);
  return (
    <Section>
      <p className="text-sm font-medium">Motyw</p>
      <div className="flex gap-2">
        {THEMES.map(({ value, label, Icon }) => (
          <Button
            key={value}
            data-theme-choice={value}
            aria-pressed={theme === value}
            variant={theme === value ? "default" : "outline"}
            onClick={() => themeStore.getState().setTheme(value)}
          >
            <Icon className="size-4" />
            {label}
          </Button>
        ))}
      </div>
      <p className="text-sm text-muted-foreground">
        Opcja „Systemowy" automatycznie przełącza motyw zgodnie z ustawieniami systemu operacyjnego.
      </p>
    </Section>
  );
}
