// Texts of the proof screens; joined into the one flat dictionary.
export const PROOF_TEXTS: Record<string, string> = {};
