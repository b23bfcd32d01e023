// Uploads a corpus to a running korvo-backend and writes the retrieval body
// that lists its blobs. Usage: node load_setup.mjs URL TOKEN CORPUS OUT_BODY
import { readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join, relative } from 'node:path';

const [url, token, corpus, out] = process.argv.slice(2);
const files = [];
(function walk(dir) {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    const st = statSync(p);
    if (st.isDirectory()) walk(p);
    else if (/\.(cpp|h|mjs|js|md)$/.test(name) && st.size < 128 * 1024) files.push(p);
  }
})(corpus);

const names = [];
for (let i = 0; i < files.length; i += 200) {
  const blobs = files.slice(i, i + 200).map((p) => ({
    path: relative(corpus, p),
    content: readFileSync(p, 'utf8'),
  }));
  const res = await fetch(`${url}/batch-upload`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', authorization: `Bearer ${token}` },
    body: JSON.stringify({ blobs }),
  });
  if (!res.ok) throw new Error(`upload failed: ${res.status} ${await res.text()}`);
  names.push(...(await res.json()).blob_names);
}
writeFileSync(out, JSON.stringify({
  information_request: 'retry policy for failed uploads',
  blobs: { checkpoint_id: null, added_blobs: names, deleted_blobs: [] },
  dialog: [],
  max_output_length: 0,
  disable_codebase_retrieval: false,
  enable_commit_retrieval: false,
}));
console.log(`${files.length} files, ${names.length} blobs`);
