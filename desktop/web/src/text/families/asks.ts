// Texts of the asks screens; joined into the one flat dictionary.
export const ASKS_TEXTS: Record<string, string> = {};
