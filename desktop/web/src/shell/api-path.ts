// Fills the `{name}` segments of a service path from api-paths.gen.ts.

// Replaces each `{name}` in the template with the param of that name,
// percent-encoded as one path segment; a name without a param throws, so a
// call never goes out with a placeholder in its path.
export function fillPath(template: string, params: Record<string, string>): string {
  return template.replace(/\{([^{}]*)\}/g, (_whole, name: string) => {
    if (!Object.prototype.hasOwnProperty.call(params, name)) {
      throw new Error(`fillPath: no value for {${name}} in ${template}`);
    }
    return encodeURIComponent(params[name]);
  });
}
