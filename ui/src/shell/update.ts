// The update offer in the sidebar: asked for 5 s after start and every hour, installed in
// place or, where this installation cannot update itself, downloaded by the user.

import { errorCode, formatError } from "../shared/ipc";

export type UpdateOffer = { version: string; body: string; download_url?: string | null };

export const FIRST_CHECK_MS = 5000;
export const CHECK_EVERY_MS = 3_600_000;
export const RESTART_DELAY_MS = 1500;

export type UpdateDeps = {
  install: () => Promise<unknown>;
  restart: () => Promise<unknown>;
  openUrl: (url: string) => Promise<void>;
  downloadPage: string;
  toast: { success: (text: string) => void; warning: (text: string) => void; error: (text: string) => void };
  wait: (ms: number) => Promise<void>;
};

// The offer after an installation attempt: unchanged, hidden (none) or turned into a download.
export async function installOffer(offer: UpdateOffer, deps: UpdateDeps): Promise<UpdateOffer | null> {
  try {
    await deps.install();
  } catch (error) {
    deps.toast.error(`Nie udało się zainstalować aktualizacji: ${formatError(error)}`);
    const code = errorCode(error);
    if (code === "UPDATE_NOT_AVAILABLE") return null;
    if (code === "UPDATE_NOT_INSTALLABLE") return { ...offer, download_url: deps.downloadPage };
    return offer;
  }
  deps.toast.success("Aktualizacja zainstalowana. Aplikacja zostanie uruchomiona ponownie.");
  await deps.wait(RESTART_DELAY_MS);
  try {
    await deps.restart();
  } catch (error) {
    console.error("Restart after the update failed:", error);
    deps.toast.warning(
      "Aktualizacja zainstalowana, ale automatyczny restart nie powiódł się. Zamknij i uruchom aplikację ponownie.",
    );
  }
  return offer;
}

export async function openDownload(offer: UpdateOffer, deps: UpdateDeps): Promise<void> {
  if (!offer.download_url) {
    deps.toast.error(`Brak adresu strony pobierania — otwórz ${deps.downloadPage} ręcznie.`);
    return;
  }
  try {
    await deps.openUrl(offer.download_url);
  } catch (error) {
    deps.toast.error(`Nie udało się otworzyć strony pobierania: ${formatError(error)}`);
  }
}

export function updateButtonLabel(offer: UpdateOffer, installing: boolean): string {
  if (offer.download_url) return "Otwórz stronę pobierania";
  return installing ? "Instalowanie..." : "Pobierz i zainstaluj";
}
