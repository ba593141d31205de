// The live progress of this invoice's send, from "ksef:send-progress"; the listener goes when
// the screen goes, also one whose registration ends after that.

import { useEffect, useState } from "react";
import { flushSync } from "react-dom";
import { listen } from "../../shared/ipc";
import { nextProgress, type SendProgress } from "./ksefModel";

type Listen = typeof listen;

export function followSendProgress(
  invoiceId: number,
  onProgress: (update: (current: SendProgress | null) => SendProgress | null) => void,
  onFailed: () => void,
  listenTo: Listen = listen,
): () => void {
  let left = false;
  let unlisten: (() => void) | undefined;
  listenTo("ksef:send-progress", (event) => onProgress((current) => nextProgress(current, event.payload, invoiceId))).then(
    (stop) => {
      if (left) stop();
      else unlisten = stop;
    },
    (cause) => {
      console.error("Nie udało się nasłuchiwać postępu wysyłki KSeF:", cause);
      if (!left) onFailed();
    },
  );
  return () => {
    left = true;
    unlisten?.();
  };
}

export function useSendProgress(invoiceId: number) {
  const [progress, setProgress] = useState<SendProgress | null>(null);
  const [listenFailed, setListenFailed] = useState(false);
  useEffect(() => {
    setProgress(null);
    setListenFailed(false);
    // Each step is drawn as it comes: steps a few milliseconds apart would otherwise merge.
    return followSendProgress(invoiceId, (update) => flushSync(() => setProgress(update)), () => setListenFailed(true));
  }, [invoiceId]);
  return { progress: listenFailed ? null : progress, setProgress };
}
