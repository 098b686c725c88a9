// Texts of the today screens; joined into the one flat dictionary.
export const TODAY_TEXTS: Record<string, string> = {};
