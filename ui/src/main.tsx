import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import App from "./App";
import * as ipc from "./shared/ipc";

// Automation and the console reach the call layer under one name.
(window as unknown as { __faktonIpc?: typeof ipc }).__faktonIpc = ipc;

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
