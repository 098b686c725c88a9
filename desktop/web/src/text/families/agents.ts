// Texts of the agents screens; joined into the one flat dictionary.
export const AGENTS_TEXTS: Record<string, string> = {};
