import { TriangleAlert } from "lucide-react";
import { useKsef } from "../stores/ksefStore";

// While KSeF reports an outage, above every page.
export function OutageBanner() {
  const outage = useKsef((state) => state.ksefOutage);
  if (!outage) return null;
  return (
    <div role="alert" className="flex items-start gap-3 border-b border-amber-300 bg-amber-50 px-4 py-3 text-sm text-amber-900 dark:border-amber-800 dark:bg-amber-950 dark:text-amber-200">
      <TriangleAlert className="mt-0.5 size-4 shrink-0" aria-hidden />
      <div>
        <p className="font-medium">KSeF zgłasza awarię</p>
        <p>
          Faktury ze statusem „Do wysłania” zostaną wysłane automatycznie po zakończeniu awarii. Ustawowy termin: 7 dni
          roboczych od przywrócenia systemu.
        </p>
      </div>
    </div>
  );
}
