import { QueryClientProvider } from "@tanstack/react-query";
import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import App from "./App";
import "./index.css";
import { commands } from "./shared/commands";
import * as ipc from "./shared/ipc";
import { notify } from "./shared/notify";
import { queryClient } from "./shared/queryClient";
import * as shellServices from "./shared/shellServices";
import { Toaster } from "./shared/ui/Toaster";
import { fontSizeStore } from "./stores/fontSizeStore";
import { notificationStore } from "./stores/notificationStore";
import { themeStore } from "./stores/themeStore";
import { shellStore } from "./shell/shellStore";
import { ksefStore } from "./stores/ksefStore";
import { navigationGuard } from "./stores/navigationGuard";

// Automation and the console reach the call layer and the page's services under fixed names.
Object.assign(window, {
  __faktonIpc: ipc,
  __faktonPage: { commands, notify, queryClient, shell: shellServices, stores: { themeStore, fontSizeStore, notificationStore, shellStore, ksefStore, navigationGuard } },
});

// The first draw is made while this script runs, not in a task queued after it: the page tells
// the window it is ready as soon as it is drawn.
const root = createRoot(document.getElementById("root")!);
flushSync(() =>
  root.render(
    <StrictMode>
      <QueryClientProvider client={queryClient}>
        <App />
        <Toaster />
      </QueryClientProvider>
    </StrictMode>,
  ),
);
