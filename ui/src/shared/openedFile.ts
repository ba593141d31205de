// What the page says after a saved file was handed to the desktop's viewer. The desktop answers
// {opened: false, folder} when it names no application for the file's type: the file is saved
// and nothing failed, so the user is told where it is.

export function folderWithoutViewer(answer: unknown): string | null {
  if (typeof answer !== "object" || answer === null) return null;
  const { opened, folder } = answer as { opened?: unknown; folder?: unknown };
  return opened === false && typeof folder === "string" ? folder : null;
}

export function savedWithoutViewerText(path: string, folder: string): string {
  const name = path.split("/").pop() || path;
  return `Zapisano plik ${name} w folderze ${folder}. W systemie nie ma programu do otwierania plików PDF, więc otwórz plik z tego folderu.`;
}

// The one notice after a save and an open: saved and opened, or saved where the user can find it.
export function savedFileNotice(answer: unknown, path: string): { type: "success" | "info"; text: string } {
  const folder = folderWithoutViewer(answer);
  return folder === null ? { type: "success", text: "PDF zapisany pomyślnie" } : { type: "info", text: savedWithoutViewerText(path, folder) };
}
