import { Shell } from "./shell/Shell";
import { TooltipProvider } from "./shared/ui/tooltip";

export default function App() {
  return (
    <TooltipProvider delayDuration={300}>
      <Shell />
    </TooltipProvider>
  );
}
