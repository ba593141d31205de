// The toast library is a part of the page's script of its own, read once the shell listens or
// when the first toast is raised, whichever comes first. A toast raised or closed before it
// arrives is passed on, in order, as soon as it does; the toast area shows the ones raised
// before it was drawn. A failed reading is tried again at the next toast; the notification
// centre holds the entries meanwhile.
import { laterPart } from "./readLater";

type ToastLibrary = typeof import("sonner");

const part = laterPart(() => import("sonner"), "the toasts");
const waiting: ((toasts: ToastLibrary) => void)[] = [];
// Added first, so the waiting toasts are passed on before the toast area hears of the arrival.
part.onArrived(() => {
  const library = part.loaded()!;
  for (const run of waiting.splice(0)) run(library);
});

export const loadToasts = part.load;
export const loadedToasts = part.loaded;
export const onToastsArrived = part.onArrived;

// Runs now when the library is here, otherwise once it arrives.
export function withToasts(run: (toasts: ToastLibrary) => void): void {
  const library = part.loaded();
  if (library) return run(library);
  waiting.push(run);
  part.load().catch(() => {});
}
