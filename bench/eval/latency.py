#!/usr/bin/env python3
"""Latency of korvo-backend's retrieval at kernel scale, for pairing builds.

    bench/eval/latency.py BACKEND DATA_DIR N [NAME=VALUE...]

Starts BACKEND on a free port with DATA_DIR (a data directory that already
holds the Linux corpus, as bench/eval/run.sh leaves it), lists the names the
store holds padded with random ones to 100,000, and asks every 4th
kernel-doc question (N of them) and the first N/2 hand-written ones, one at
a time. Prints the wall time and the service's CPU time per request (its
threads' time on a core, /proc/PID/task/*/schedstat), median and p95, and
the load. Unlike korvo_eval it reads no corpus, so two builds can be
alternated within minutes on a shared machine; NAME=VALUE pairs go into the
service's environment (SPDLOG_LEVEL=debug logs each search's phases).
"""
import sys, os, json, sqlite3, subprocess, socket, time, random, http.client, glob
if len(sys.argv) < 4:
    sys.exit('usage: latency.py BACKEND DATA_DIR N [NAME=VALUE...]')
here = os.path.dirname(os.path.abspath(__file__))
backend, data, nq = sys.argv[1], sys.argv[2], int(sys.argv[3])
env = dict(os.environ)
for kv in sys.argv[4:]:
    k, v = kv.split('=', 1); env[k] = v
db = sqlite3.connect(f'file:{data}/korvo-backend.sqlite3?mode=ro', uri=True)
names = [r[0] for r in db.execute('SELECT name FROM blobs')]
rng = random.Random(42)
while len(names) < 100000: names.append('%064x' % rng.getrandbits(256))
rng.shuffle(names)
qs = [json.loads(l)['query'] for l in open(os.path.join(here, 'linux_doc.jsonl'))][::4][:nq]
qs += [json.loads(l)['query'] for l in open(os.path.join(here, 'linux_hand.jsonl'))][:nq//2]
tok = 'latency-' + os.urandom(12).hex()
env['KORVO_BACKEND_TOKEN'] = tok
s = socket.socket(); s.bind(('127.0.0.1', 0)); port = s.getsockname()[1]; s.close()
p = subprocess.Popen([backend, '--listen', f'127.0.0.1:{port}', '--data-dir', data], env=env, stderr=open(f'{data}/latency.log', 'w'))
for i in range(100):
    try: socket.create_connection(('127.0.0.1', port), 1).close(); break
    except OSError: time.sleep(0.1)
def cpu():
    t = 0
    for f in glob.glob(f'/proc/{p.pid}/task/*/schedstat'):
        try: t += int(open(f).read().split()[0])
        except Exception: pass
    return t / 1e6
blobs = json.dumps({'checkpoint_id': None, 'added_blobs': names, 'deleted_blobs': []})
c = http.client.HTTPConnection('127.0.0.1', port)
def ask(q):
    body = '{"information_request":' + json.dumps(q) + ',"blobs":' + blobs + ',"dialog":[],"max_output_length":0,"disable_codebase_retrieval":false,"enable_commit_retrieval":false}'
    c.request('POST', '/agents/codebase-retrieval', body, {'Authorization': 'Bearer ' + tok, 'Content-Type': 'application/json'})
    r = c.getresponse(); r.read(); assert r.status == 200, r.status
ask(qs[0]); ask(qs[1])
walls, cpus = [], []
for q in qs:
    c0 = cpu(); t0 = time.monotonic(); ask(q); walls.append((time.monotonic() - t0) * 1000); cpus.append(cpu() - c0)
p.terminate(); p.wait()
def pct(v, x): v = sorted(v); return v[min(len(v) - 1, int(x * (len(v) - 1) + 0.5))]
print(f'{os.path.basename(backend)} {" ".join(sys.argv[4:])}: n={len(qs)} wall median {pct(walls,.5):.1f} p95 {pct(walls,.95):.1f}; CPU median {pct(cpus,.5):.1f} p95 {pct(cpus,.95):.1f} mean {sum(cpus)/len(cpus):.1f} ms; load {os.getloadavg()[0]:.1f}')
