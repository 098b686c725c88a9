// Texts of the frame screens; joined into the one flat dictionary.
export const FRAME_TEXTS: Record<string, string> = {};
