// Texts of the setup screens; joined into the one flat dictionary.
export const SETUP_TEXTS: Record<string, string> = {};
