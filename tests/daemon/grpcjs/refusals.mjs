// Sends the daemon, over its socket, requests through @grpc/grpc-js (which shares no code with our
// gRPC stack) and prints one JSON line a request: the status code, its message and the value of
// "grpc-accept-encoding" in the status metadata.
//
//   node refusals.mjs <socket> <name>:<id bytes>[:gzip|deflate] ...
//
// Each request is GetProfile with an id of that many bytes ("x" repeated). With
// VANTREL_TEST_TLS_ADDRESS ("host:port") set, it reaches the daemon's TCP listener instead, with the
// client certificate of the folder VANTREL_TEST_MTLS_DIR names.
import * as grpc from '@grpc/grpc-js';
import * as fs from 'node:fs';

const [socket, ...cases] = process.argv.slice(2);
const algorithms = { deflate: 1, gzip: 2 };

// A GetProfileRequest of field 1 (id) holding `length` bytes: tag, varint length, the bytes.
function getProfileRequest(length) {
  const varint = [];
  let n = length;
  do {
    let b = n % 128;
    n = Math.floor(n / 128);
    if (n > 0) b |= 0x80;
    varint.push(b);
  } while (n > 0);
  return Buffer.concat([Buffer.from([0x0a, ...varint]), Buffer.alloc(length, 0x78)]);
}

function call(length, compression) {
  const options = { 'grpc.max_send_message_length': -1 };
  if (compression) options['grpc.default_compression_algorithm'] = algorithms[compression];
  const address = process.env.VANTREL_TEST_TLS_ADDRESS;
  let target = 'unix:' + socket;
  let credentials = grpc.credentials.createInsecure();
  if (address) {
    const dir = process.env.VANTREL_TEST_MTLS_DIR;
    target = address;
    credentials = grpc.credentials.createSsl(
      fs.readFileSync(dir + '/ca.crt'),
      fs.readFileSync(dir + '/client.key'),
      fs.readFileSync(dir + '/client.crt'),
    );
    options['grpc.ssl_target_name_override'] = 'localhost';
    options['grpc.default_authority'] = 'localhost';
  }
  const client = new grpc.Client(target, credentials, options);
  return new Promise((resolve) => {
    client.makeUnaryRequest(
      '/vantrel_daemon_protobuf.ProfileService/GetProfile',
      (b) => b,
      (b) => b,
      getProfileRequest(length),
      new grpc.Metadata(),
      { deadline: Date.now() + 60000 },
      (err) => {
        client.close();
        if (!err) return resolve({ code: 0, details: '', accept_encoding: [] });
        resolve({
          code: err.code,
          details: err.details,
          accept_encoding: err.metadata.get('grpc-accept-encoding').map(String),
        });
      },
    );
  });
}

for (const c of cases) {
  const [name, length, compression] = c.split(':');
  const answer = await call(Number(length), compression);
  console.log(JSON.stringify({ name, ...answer }));
}
