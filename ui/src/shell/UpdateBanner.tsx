import { Download } from "lucide-react";
import { useEffect, useState } from "react";
import { commands } from "../shared/commands";
import { notify } from "../shared/notify";
import { pageSettings } from "../shared/settings";
import { openInBrowser } from "../shared/shellServices";
import { CHECK_EVERY_MS, FIRST_CHECK_MS, installOffer, openDownload, updateButtonLabel, type UpdateDeps, type UpdateOffer } from "./update";

const deps: UpdateDeps = {
  install: commands.installUpdate,
  restart: commands.restartForUpdate,
  openUrl: openInBrowser,
  get downloadPage() {
    return pageSettings()?.downloadPageUrl ?? "";
  },
  toast: { success: (text) => notify.success(text), warning: (text) => notify.warning(text), error: (text) => notify.error(text) },
  wait: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
};

export function UpdateBanner() {
  const [offer, setOffer] = useState<UpdateOffer | null>(null);
  const [installing, setInstalling] = useState(false);

  useEffect(() => {
    const check = async () => {
      try {
        const found = await commands.checkForUpdates();
        if (found) setOffer(found);
      } catch (error) {
        console.error("Update check failed:", error);
      }
    };
    let hourly: ReturnType<typeof setInterval> | undefined;
    const first = setTimeout(() => {
      void check();
      hourly = setInterval(() => void check(), CHECK_EVERY_MS);
    }, FIRST_CHECK_MS);
    return () => {
      clearTimeout(first);
      if (hourly) clearInterval(hourly);
    };
  }, []);

  if (!offer) return null;
  const act = async () => {
    if (offer.download_url) {
      await openDownload(offer, deps);
      return;
    }
    setInstalling(true);
    try {
      setOffer(await installOffer(offer, deps));
    } finally {
      setInstalling(false);
    }
  };
  return (
    <button
      type="button"
      data-slot="update-banner"
      disabled={installing}
      onClick={() => void act()}
      className="w-full rounded-md border border-blue-300 bg-blue-50 p-2 text-left text-xs text-blue-900 hover:bg-blue-100 disabled:opacity-60 dark:border-blue-800 dark:bg-blue-950 dark:text-blue-200"
    >
      <span className="block font-semibold">Nowa wersja {offer.version}</span>
      {offer.body && <span className="mt-1 block whitespace-pre-line">{offer.body}</span>}
      <span className="mt-2 inline-flex items-center gap-1 font-medium underline">
        <Download className="size-3" aria-hidden />
        {updateButtonLabel(offer, installing)}
      </span>
    </button>
  );
}
