// The fake cloud against @grpc/grpc-js, an implementation of gRPC that shares no code with ours:
// unary calls on the model and on scripts, a server stream with pushed items and an end status,
// trailers-only refusals with their trailers, and an escaped status message.
//
//   node check.mjs <path of vantrel-cloud-fake> <proto folder>
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import path from 'node:path';
import grpc from '@grpc/grpc-js';
import protoLoader from '@grpc/proto-loader';

const [fakePath, protoDir] = process.argv.slice(2);
if (!fakePath || !protoDir) {
  console.error('usage: node check.mjs <vantrel-cloud-fake> <proto folder>');
  process.exit(2);
}

// The fake: its first line names its port, then one answer line per command line.
const fake = spawn(fakePath, [], { stdio: ['pipe', 'pipe', 'inherit'] });
const lines = createInterface({ input: fake.stdout });
const waiting = [];
lines.on('line', (line) => waiting.shift()?.(JSON.parse(line)));
const nextLine = () => new Promise((resolve) => waiting.push(resolve));
const control = async (cmd) => {
  const answer = nextLine();
  fake.stdin.write(JSON.stringify(cmd) + '\n');
  const got = await answer;
  assert.equal(got.ok, true, `control ${JSON.stringify(cmd)}: ${JSON.stringify(got)}`);
  return got;
};

const { port } = await nextLine();
const definition = protoLoader.loadSync(
  ['sync.proto', 'partners.proto', 'groups.proto'].map((f) => path.join(protoDir, f)),
  { keepCase: true, longs: String, enums: String, defaults: true, oneofs: true, includeDirs: [protoDir] },
);
const pkg = grpc.loadPackageDefinition(definition).vantrel_daemon_protobuf;
const target = `127.0.0.1:${port}`;
const sync = new pkg.SyncService(target, grpc.credentials.createInsecure());
const partner = new pkg.PartnerService(target, grpc.credentials.createInsecure());
const groups = new pkg.GroupService(target, grpc.credentials.createInsecure());

const { token } = await control({ cmd: 'token', iss: 'https://id.test', sub: 'grace' });
const auth = () => {
  const md = new grpc.Metadata();
  md.set('authorization', `Bearer ${token}`);
  return md;
};
const unary = (client, method, request) =>
  new Promise((resolve) => {
    client[method](request, auth(), { deadline: Date.now() + 10000 }, (error, response) =>
      resolve({ error, response }),
    );
  });

const checks = [];
const check = (name, fn) => checks.push([name, fn]);

check('a unary call answered by the model', async () => {
  await control({ cmd: 'grant', account: 'https://id.test|grace', profile_id: 'p1', token: 'tok', kind: 2,
                  duration_seconds: 600 });
  const { error, response } = await unary(partner, 'VerifyApprovalToken', { profile_id: 'p1', approval_token: 'tok' });
  assert.equal(error, null);
  assert.equal(response.valid, true);
  assert.equal(response.kind, 'UNLOCK_REQUEST_KIND_TEMPORARY_DISABLE');
  assert.equal(response.duration_seconds, '600');
  const { calls } = await control({ cmd: 'calls', method: 'PartnerService/VerifyApprovalToken' });
  assert.equal(calls.length, 1);
  assert.equal(calls[0].account, 'https://id.test|grace');
  assert.deepEqual(calls[0].request, { profile_id: 'p1', approval_token: 'tok' });
});

check('a scripted reply, and a push and pull on the model', async () => {
  await control({ cmd: 'script', method: 'GroupService/ListMyGroups', action: { reply: {} } });
  assert.equal((await unary(groups, 'ListMyGroups', {})).error, null);
  const pushed = await unary(sync, 'PushChanges', { device_id: 'js', writes: [{ upsert: { profile: { id: 'p9' } } }] });
  assert.equal(pushed.error, null);
  assert.equal(pushed.response.results[0].success.new_revision, '1');
  const pulled = await unary(sync, 'PullChanges', { since_revision: 0 });
  assert.equal(pulled.error, null);
  assert.equal(pulled.response.upserts[0].profile.id, 'p9');
  assert.equal(pulled.response.history_id, 'history-1');
});

check('trailers-only refusals keep their code, message and trailers', async () => {
  await control({ cmd: 'script', method: 'SyncService/ListUserDevices', action: { busy: { hint_ms: 300, code: 14 } } });
  await control({ cmd: 'script', method: 'SyncService/ListUserDevices', action: { too_many_active: {} } });
  await control({ cmd: 'script', method: 'SyncService/ListUserDevices',
                  action: { status: { code: 9, message: '100% caf\u00e9: too old',
                                      trailers: { 'x-vantrel-min-client-version': '6' } } } });
  const busy = await unary(sync, 'ListUserDevices', {});
  assert.equal(busy.error.code, grpc.status.UNAVAILABLE);
  assert.deepEqual(busy.error.metadata.get('retry-after-ms'), ['300']);
  const exhausted = await unary(sync, 'ListUserDevices', {});
  assert.equal(exhausted.error.code, grpc.status.RESOURCE_EXHAUSTED);
  assert.equal(exhausted.error.details, 'Too many active requests for the connection');
  const old = await unary(sync, 'ListUserDevices', {});
  assert.equal(old.error.code, grpc.status.FAILED_PRECONDITION);
  assert.equal(old.error.details, '100% caf\u00e9: too old');
  assert.deepEqual(old.error.metadata.get('x-vantrel-min-client-version'), ['6']);
  const { calls } = await control({ cmd: 'calls', method: 'SyncService/ListUserDevices' });
  assert.deepEqual(calls.map((c) => [c.answered_status, c.trailers_only]), [[14, true], [8, true], [9, true]]);
});

check('a server stream: items pushed by the test, then an end status with trailers', async () => {
  const stream = sync.WatchSyncUpdates({}, auth());
  const items = [];
  const ended = new Promise((resolve) => {
    stream.on('data', (item) => items.push(item));
    stream.on('error', (error) => resolve(error));
  });
  await control({ cmd: 'wait_streams', method: 'SyncService/WatchSyncUpdates', count: 1 });
  await control({ cmd: 'push', method: 'SyncService/WatchSyncUpdates', item: { head_revision: '5', origin_device_id: 'a' } });
  await control({ cmd: 'push', method: 'SyncService/WatchSyncUpdates', item: { head_revision: '6' } });
  // Give the items a moment on the wire before the end overtakes nothing.
  await new Promise((resolve) => setTimeout(resolve, 100));
  await control({ cmd: 'end', method: 'SyncService/WatchSyncUpdates', code: 14, message: 'bye',
                  trailers: { 'retry-after-ms': '50' } });
  const error = await ended;
  assert.deepEqual(items.map((i) => i.head_revision), ['5', '6']);
  assert.equal(items[0].origin_device_id, 'a');
  assert.equal(error.code, grpc.status.UNAVAILABLE);
  assert.equal(error.details, 'bye');
  assert.deepEqual(error.metadata.get('retry-after-ms'), ['50']);
});

check('a refused opening of a stream is a trailers-only answer', async () => {
  await control({ cmd: 'script', method: 'PartnerService/WatchPartnerEvents', action: { busy: { hint_ms: 10 } } });
  const stream = partner.WatchPartnerEvents({}, auth());
  const error = await new Promise((resolve) => stream.on('error', resolve));
  assert.equal(error.code, grpc.status.UNAVAILABLE);
  assert.deepEqual(error.metadata.get('retry-after-ms'), ['10']);
});

let failed = 0;
for (const [name, fn] of checks) {
  try {
    await fn();
    console.log(`ok - ${name}`);
  } catch (error) {
    failed += 1;
    console.log(`not ok - ${name}\n  ${String(error?.stack ?? error).replaceAll('\n', '\n  ')}`);
  }
}
for (const c of [sync, partner, groups]) c.close();
fake.kill('SIGTERM');
process.exit(failed ? 1 : 0);
