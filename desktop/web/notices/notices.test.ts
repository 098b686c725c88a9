import { describe, expect, it } from 'vitest';

import { noticesText, packageDirOf } from './notices';

describe('the package of a bundled module', () => {
  it.each([
    ['/w/node_modules/preact/dist/preact.module.js', '/w/node_modules/preact'],
    ['/w/node_modules/preact/hooks/dist/hooks.module.js?v=1', '/w/node_modules/preact'],
    ['\0/w/node_modules/@fontsource/inter/files/inter-latin-400-normal.woff2', '/w/node_modules/@fontsource/inter'],
    ['/w/node_modules/a/node_modules/b/index.js', '/w/node_modules/a/node_modules/b'],
    ['/w/src/main.tsx', undefined],
    ['\0vite/preload-helper.js', undefined],
  ])('%j is in %j', (id, dir) => {
    expect(packageDirOf(id)).toBe(dir);
  });
});

describe('the notices text', () => {
  it('lists npm packages, then Debian packages, each sorted by name with version and text', () => {
    const text = noticesText(
      [
        { name: 'preact', version: '10.29.8', license: 'MIT', text: 'MIT text' },
        { name: '@fontsource/inter', version: '5.3.1', license: 'OFL-1.1', text: 'OFL text' },
      ],
      [
        { name: 'libssl3', version: '3.0.17-1', text: 'ssl copyright' },
        { name: 'libc6', version: '2.36-9', text: 'libc copyright' },
      ],
    );
    const headings = text.split('\n').filter((l) => /^(npm|Debian) package /.test(l));
    expect(headings).toEqual([
      'npm package @fontsource/inter 5.3.1 (OFL-1.1)',
      'npm package preact 10.29.8 (MIT)',
      'Debian package libc6 2.36-9',
      'Debian package libssl3 3.0.17-1',
    ]);
    expect(text.indexOf('OFL text')).toBeGreaterThan(text.indexOf('npm package @fontsource/inter'));
    expect(text.indexOf('libc copyright')).toBeLessThan(text.indexOf('Debian package libssl3'));
  });
});
