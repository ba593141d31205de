export function themeIsDark(storedEntry: string | null, systemPrefersDark: boolean): boolean;
