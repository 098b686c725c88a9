// The paths the page may hand to the service: a path of the generated list,
// with its {name} parts filled in, and with or without a query.
import type { ApiPath } from './api-paths.gen';

export { apiPath, type ApiPath } from './api-paths.gen';

// The names of a template's {name} parts.
export type PathParams<T extends string> = T extends `${string}{${infer Name}}${infer Rest}` ? Name | PathParams<Rest> : never;

// A template with each {name} part standing for any text.
export type FilledPath<T extends string> = T extends `${infer Head}{${string}}${infer Rest}` ? `${Head}${string}${FilledPath<Rest>}` : T;

// What serviceCall accepts: a listed path, filled in, with or without a query.
export type ServicePath = FilledPath<ApiPath> | `${FilledPath<ApiPath>}?${string}`;

// Puts each parameter, encoded as one path segment, in place of its {name}.
// A name without a parameter throws, so a call never goes out with a
// placeholder in its path.
export function fillPath<T extends string>(template: T, params: Record<PathParams<T>, string>): FilledPath<T> {
  const values: Record<string, string> = params;
  return template.replace(/\{([^{}]*)\}/g, (_whole, name: string) => {
    if (!Object.prototype.hasOwnProperty.call(values, name)) {
      throw new Error(`fillPath: no value for {${name}} in ${template}`);
    }
    return encodeURIComponent(values[name]);
  }) as FilledPath<T>;
}
