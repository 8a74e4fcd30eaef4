// Every code sample a panel author copies (the guide, the library's README,
// the example page's script) type-checks against the library's declarations
// with tsc --strict: the types accept what the documents show.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..', '..');
const library = path.join(repo, 'clients', 'js', 'kelvane-connector.js');
const LIBRARY_IMPORT = /(from\s+|import\()'(?:\.\/|\.\.\/clients\/js\/|\.\.\/\.\.\/clients\/js\/)kelvane-connector\.js'/g;

// The page's own helpers the samples call, and what a page has anyway.
const PAGE = `
declare const OBSWebSocket: typeof import('obs-websocket-js').default;
declare const password: string;
declare const merged: any;
declare function render(...args: any[]): void;
declare function startPanel(...args: any[]): void;
declare function showProblem(...args: any[]): void;
declare function showFolder(...args: any[]): void;
declare function showList(...args: any[]): void;
declare function updateList(...args: any[]): void;
declare function showConnected(...args: any[]): void;
declare function showClosed(...args: any[]): void;
declare function showState(...args: any[]): void;
declare function showEditor(...args: any[]): void;
declare function showNotice(...args: any[]): void;
declare function readEditor(): any;
declare function showConflict(...args: any[]): void;
declare function showError(...args: any[]): void;
declare function showObsProblem(...args: any[]): void;
declare function showUpdate(...args: any[]): void;
declare function showConnectButton(...args: any[]): void;
declare function merge(base: any, mine: any, theirs: any): any;
`;

// [name, source]: the ```js blocks and the module scripts of ```html blocks.
function markdownSamples(file) {
  const text = fs.readFileSync(path.join(repo, file), 'utf8');
  const samples = [];
  for (const [, lang, body] of text.matchAll(/^```(js|javascript|html|ts)\n([\s\S]*?)^```/gm)) {
    const line = text.slice(0, text.indexOf(body)).split('\n').length;
    const code = lang === 'html' ? moduleScripts(body) : body;
    if (code.trim()) samples.push([`${file}:${line}`, code, lang === 'ts' ? 'ts' : 'mjs']);
  }
  return samples;
}

function moduleScripts(html) {
  return [...html.matchAll(/<script type="module">([\s\S]*?)<\/script>/g)].map((m) => m[1]).join('\n');
}

test('the samples of the guide and README and the example page type-check with tsc --strict', (t) => {
  const samples = [
    ...markdownSamples('docs/panel-authors.md'),
    ...markdownSamples('clients/js/README.md'),
    ['examples/panel.html', moduleScripts(fs.readFileSync(path.join(repo, 'examples', 'panel.html'), 'utf8')), 'mjs'],
  ];
  assert.ok(samples.length >= 7, `samples found: ${samples.length}`);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvane-samples-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const names = new Map();
  samples.forEach(([name, code, ext], i) => {
    const file = `sample-${i}.${ext}`;
    names.set(file, name);
    // Each sample is a module of its own; those that import nothing get every export.
    const imports = LIBRARY_IMPORT.test(code) || code.includes("from 'kelvane-overlay-connector'");
    LIBRARY_IMPORT.lastIndex = 0;
    const source = imports ? code.replace(LIBRARY_IMPORT, `$1'${library}'`)
      : `import * as __lib from '${library}';\nconst { ${EXPORTS} } = __lib;\n${code}\nexport {};`;
    LIBRARY_IMPORT.lastIndex = 0;
    fs.writeFileSync(path.join(dir, file), source);
  });
  // The guide's later samples go on with the FilesClient of section 4.
  fs.writeFileSync(path.join(dir, 'page.d.ts'), `${PAGE}declare const files: import('${library}').FilesClient;\n`);
  fs.writeFileSync(path.join(dir, 'tsconfig.json'), JSON.stringify({
    compilerOptions: {
      strict: true, allowJs: true, checkJs: true, noEmit: true, skipLibCheck: false,
      target: 'es2022', module: 'esnext', moduleResolution: 'bundler', lib: ['es2022', 'dom', 'dom.iterable'],
      types: [],
      paths: {
        'obs-websocket-js': [path.join(here, 'node_modules', 'obs-websocket-js')],
        'ws': [path.join(here, 'node_modules', '@types', 'ws')],
        // The npm package's name, as a bundler or node resolves it.
        'kelvane-overlay-connector': [library.replace(/\.js$/, '.d.ts')],
      },
    },
    include: ['*.mjs', '*.ts'],
  }));
  let out = '';
  try {
    execFileSync(path.join(here, 'node_modules', '.bin', 'tsc'), ['-p', dir, '--pretty', 'false'], { encoding: 'utf8' });
  } catch (err) {
    out = `${err.stdout}${err.stderr}`;
  }
  // Name each error by the document it came from.
  const report = out.replace(/sample-\d+\.m?[jt]s/g, (f) => names.get(f) ?? f);
  assert.equal(report, '', 'tsc --strict');
});

const EXPORTS = 'DEFAULT_ADDRESS, Edit, FilesClient, classifyClose, compareVersions, detect, keepObsConnected, localNetworkPermission, obsRelayUrl';
