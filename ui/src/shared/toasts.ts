// The toast library is a part of the page's script of its own, read once the shell listens or
// when the first toast is raised, whichever comes first. A toast raised or closed before it
// arrives is passed on, in order, as soon as it does; the toast area shows the ones raised
// before it was drawn.

type ToastLibrary = typeof import("sonner");

let library: ToastLibrary | undefined;
let reading: Promise<ToastLibrary> | undefined;
const waiting: ((toasts: ToastLibrary) => void)[] = [];
const arrivalListeners = new Set<() => void>();

export function loadToasts(): Promise<ToastLibrary> {
  reading ??= import("sonner").then(
    (module) => {
      library = module;
      for (const run of waiting.splice(0)) run(module);
      for (const listener of arrivalListeners) listener();
      return module;
    },
    (error: unknown) => {
      // Read again on the next toast; the notification centre holds the entries meanwhile.
      reading = undefined;
      console.error("Failed to load the toasts:", error);
      throw error;
    },
  );
  return reading;
}

// Runs now when the library is here, otherwise once it arrives.
export function withToasts(run: (toasts: ToastLibrary) => void): void {
  if (library) return run(library);
  waiting.push(run);
  loadToasts().catch(() => {});
}

export function loadedToasts(): ToastLibrary | undefined {
  return library;
}

export function onToastsArrived(listener: () => void): () => void {
  arrivalListeners.add(listener);
  return () => arrivalListeners.delete(listener);
}
